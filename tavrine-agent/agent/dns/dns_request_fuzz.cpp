// A DNS payload as a local program sends it to the DNS service address: the error reply built
// from its raw bytes, and the whole request path (decode, the catalog's answer, the CNAME chase,
// the reply packet). The error reply keeps the ID and is a 12-byte header with at most the
// question after it; every query gets exactly one reply packet carrying its ID, and a response
// gets none. A reply remembered for the payload is, under another ID, byte for byte what the
// request path sends for it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/dns/reply_packet.hpp"
#include "tavrine-agent/agent/dns/request.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"

namespace dns = tavrine_agent::agent::dns;

namespace {

std::shared_ptr<const dns::Catalog> catalog() {
  static auto built = [] {
    auto name = [](const char* t) { return *dns::Name::parse(t); };
    auto a = std::make_shared<dns::InMemoryZone>(name("a."), dns::ZoneType::External);
    a->add(dns::Record::cname(name("www.a."), 60, name("x.b.")));
    a->add(dns::Record::a(name("h.a."), 10, dns::Ipv4Addr::from_u32(0x0a000001)));
    auto b = std::make_shared<dns::InMemoryZone>(name("b."), dns::ZoneType::External);
    b->add(dns::Record::a(name("x.b."), 10, dns::Ipv4Addr::from_u32(0x0a000002)));
    auto c = std::make_shared<dns::Catalog>();
    for (auto& z : {a, b}) c->upsert(z->origin(), {std::make_shared<dns::LocalZoneHandler>(z)});
    return c;
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  auto reply = dns::build_error_reply(payload, dns::kRcodeFormErr);
  if (reply.size() < 12 || reply.size() > 12 + size) std::abort();
  if (size >= 2 && (reply[0] != data[0] || reply[1] != data[1])) std::abort();

  runtime::ManualRuntime rt;
  auto device = std::make_shared<dns::testing::CapturedDevice>();
  auto request = [&](std::span<const std::uint8_t> bytes) {
    return tavrine_agent::agent::dns_receiver::DnsServerRequest{
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
        dns::SocketAddr{dns::IpAddr{dns::Ipv4Addr::from_u32(0x0a000005)}, 40000},
        dns::SocketAddr{dns::IpAddr{dns::Ipv4Addr::from_u32(0x0a0000fe)}, 53}, device};
  };
  dns::ReplyMemo memo;
  rt.block_on(dns::handle_dns_request(request(payload), catalog(), &memo));
  auto sent = device->packets();
  if (size >= 2) {
    std::vector<std::uint8_t> again(payload.begin(), payload.end());
    again[0] ^= 0x5a;
    if (dns::answer_from_memo(memo, request(again))) {
      auto other = std::make_shared<dns::testing::CapturedDevice>();
      auto fresh = request(again);
      fresh.device = other;
      rt.block_on(dns::handle_dns_request(std::move(fresh), catalog()));
      auto recalled = device->packets();
      if (recalled.size() != sent.size() + 1 || other->packets().size() != 1 ||
          recalled.back() != other->packets()[0])
        std::abort();
    }
  }
  const bool response = size >= 3 && (data[2] & 0x80) != 0 && dns::decode_message(payload);
  if (response) {
    if (!sent.empty()) std::abort();
    return 0;
  }
  if (sent.size() != 1) std::abort();
  auto answer = dns::testing::udp_payload(sent[0]);
  if (answer.size() < 12) std::abort();
  if (size >= 2 && (answer[0] != data[0] || answer[1] != data[1])) std::abort();
  if ((answer[2] & 0x80) == 0) std::abort();
  return 0;
}
