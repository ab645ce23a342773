// What an upstream name server answers, through a forwarding zone for the root and the whole
// request path back to the local program: the answer's header, counts and sections come from
// the input, its ID and question from each query the zone sends, so that every answer gets past
// the match and into the records, the CNAME chase and the reply. Every query gets exactly one
// reply packet carrying its ID that decodes again and fits what the client takes (4096 bytes
// without EDNS).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/dns/forwarder.hpp"
#include "tavrine-agent/agent/dns/request.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"

namespace dns = tavrine_agent::agent::dns;

namespace {

const dns::IpAddr kServer{dns::Ipv4Addr::from_u32(0xc0000235)};  // 192.0.2.53

class Socket final : public dns::ResolverUdpSocket {
 public:
  explicit Socket(std::span<const std::uint8_t> body) : body_(body) {}
  std::expected<std::size_t, dns::IoError> send_to(std::span<const std::uint8_t> payload,
                                                   const dns::SocketAddr&) override {
    query_.assign(payload.begin(), payload.end());
    return payload.size();
  }
  runtime::Poll<std::expected<std::pair<std::size_t, dns::SocketAddr>, dns::IoError>>
  poll_recv_from(runtime::Context&, std::span<std::uint8_t> buffer) override {
    if (query_.size() < 12)
      return std::unexpected(dns::IoError::of(dns::IoError::Kind::NotConnected, "no query"));
    const auto answer = dns::testing::answer_from(query_, body_);
    const std::size_t n = std::min(answer.size(), buffer.size());
    std::copy_n(answer.begin(), n, buffer.begin());
    return std::pair{n, dns::SocketAddr{kServer, 53}};
  }

 private:
  std::span<const std::uint8_t> body_;
  std::vector<std::uint8_t> query_;
};

class Upstream final : public dns::ResolverRuntime {
 public:
  explicit Upstream(std::span<const std::uint8_t> body) : body_(body) {}
  std::expected<std::unique_ptr<dns::ResolverUdpSocket>, dns::IoError> bind_udp(
      const dns::SocketAddr&, const dns::SocketAddr&) override {
    if (++exchanges_ > 64) std::abort();  // the chase and the retries are bounded
    return std::make_unique<Socket>(body_);
  }
  runtime::Task<std::expected<std::unique_ptr<dns::ResolverTcpStream>, dns::IoError>> connect_tcp(
      dns::SocketAddr, std::optional<dns::SocketAddr>, std::optional<runtime::Duration>) override {
    co_return std::unexpected(dns::IoError::of(dns::IoError::Kind::ConnectionRefused, "refused"));
  }

 private:
  std::span<const std::uint8_t> body_;
  int exchanges_ = 0;
};

constexpr std::uint16_t kTypes[] = {1, 28, 5, 16, 15, 33, 12, 2, 6, 255};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  auto name = [](const char* t) { return *dns::Name::parse(t); };

  auto catalog = std::make_shared<dns::Catalog>();
  auto upstream = std::make_shared<Upstream>(body);
  dns::NameServerConfig server{kServer, {{dns::Protocol::Udp, 53, std::nullopt, {}}}, true};
  auto root = *dns::ForwardZoneHandler::create(dns::Name::root(), {server}, dns::ResolverOptions{},
                                               upstream);
  catalog->upsert(dns::Name::root(), {root});
  // A local name whose alias leaves its zone for the forwarded space.
  auto local = std::make_shared<dns::InMemoryZone>(name("a."), dns::ZoneType::External);
  local->add(dns::Record::cname(name("www.a."), 60, name("host.example.")));
  catalog->upsert(local->origin(), {std::make_shared<dns::LocalZoneHandler>(local)});

  const bool edns = (pick & 0x80) != 0;
  const std::uint16_t type = kTypes[(pick & 0x0f) % std::size(kTypes)];
  const char* qname = (pick & 0x40) != 0 ? "www.a." : "host.example.";
  auto query = dns::testing::query_bytes(qname, type, 0x4242,
                                         edns ? std::optional<std::uint16_t>(1232) : std::nullopt);

  runtime::ManualRuntime rt;
  auto device = std::make_shared<dns::testing::CapturedDevice>();
  rt.block_on(dns::handle_dns_request(
      tavrine_agent::agent::dns_receiver::DnsServerRequest{
          query, dns::SocketAddr{dns::IpAddr{dns::Ipv4Addr::from_u32(0x0a000005)}, 40000},
          dns::SocketAddr{dns::IpAddr{dns::Ipv4Addr::from_u32(0x0a0000fe)}, 53}, device},
      catalog));
  auto sent = device->packets();
  if (sent.size() != 1) std::abort();
  auto reply = dns::testing::udp_payload(sent[0]);
  if (reply.size() < 12 || reply.size() > (edns ? 1232u : 4096u)) std::abort();
  if (reply[0] != 0x42 || reply[1] != 0x42 || (reply[2] & 0x80) == 0) std::abort();
  if (!dns::decode_message(reply)) std::abort();
  return 0;
}
