// A peer's UDP payload at a gateway's DNS service address, which is both a domain resource's and
// an exit node's, and what the node's own resolvers answer for it, made of the rest of the input
// (the addresses of a resource name, or a name server's answer to an exit query read as the
// upstream reads one). The intake answers at once, queues or passes; a queued request runs to
// its end. Every answer is one IPv4/UDP packet from the service address to the query's source
// port that fits the overlay's MTU, decodes and carries the query's ID; an answer without TC
// holds every address or record the upstream gave, and one with TC no more of them; the driver
// is asked to route exactly the addresses the upstream gave.
//
// Input: a byte of choices, two bytes of the query's length, the query, the upstream's part.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <span>
#include <vector>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/dns/ldns.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-agent/agent/dns_forwarder.hpp"

namespace agent = tavrine_agent::agent;
namespace dns = tavrine_agent::agent::dns;
using tavrine_agent::network::Ipv4Addr;

namespace {

constexpr std::uint32_t kService = 0x644000fe;
constexpr std::uint32_t kPeerIp = 0x64400001;
constexpr std::uint16_t kPeerPort = 40000;
const char* const kUrl = "https://example.com/net";

// Answers each lookup once with what the input gave it.
struct InputUpstream final : agent::ForwarderUpstream {
  std::uint8_t pick = 0;
  std::span<const std::uint8_t> query, body;
  std::size_t asked = 0;

  runtime::Task<agent::Ipv4LookupResult> lookup_ipv4(std::string) override {
    ++asked;
    agent::Ipv4LookupResult r;
    switch ((pick >> 1) & 3) {
      case 0:
      case 1: {
        std::set<std::uint32_t> seen;
        for (std::size_t i = 0; i + 4 <= body.size(); i += 4)
          seen.insert(dns::read_ipv4(body, i).to_u32());
        r.kind = agent::Ipv4LookupResult::Kind::Addresses;
        for (auto a : seen) r.addresses.push_back(Ipv4Addr::from_u32(a));
        r.ttl = std::chrono::seconds(5 + (body.empty() ? 0 : body[0]));
        break;
      }
      case 2:
        r.kind = agent::Ipv4LookupResult::Kind::NoRecords;
        if (!body.empty()) r.negative_ttl = body[0];
        break;
      default:
        r.error = "DNS lookup timed out";
    }
    co_return r;
  }

  runtime::Task<agent::RecordLookupResult> lookup_records(std::string domain,
                                                          std::uint16_t) override {
    ++asked;
    auto answer = dns::decode_message(dns::testing::answer_from(query, body));
    if (!answer) {
      agent::RecordLookupResult failed;
      failed.error = answer.error();
      co_return failed;
    }
    co_return agent::records_from_answer(answer->get(), domain);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t pick = data[0];
  const std::size_t query_len = std::min<std::size_t>(size - 3, (data[1] << 8) | data[2]);
  const std::span<const std::uint8_t> query(data + 3, query_len);
  const std::span<const std::uint8_t> body(data + 3 + query_len, size - 3 - query_len);
  static constexpr std::uint16_t kMtus[] = {1280, 576, 1500, 9000};
  const std::uint16_t mtu = kMtus[(pick >> 4) & 3];

  auto [forwarder, inputs] = agent::DnsForwarder::create();
  agent::components::ForwardingSnapshot snapshot;
  agent::components::ForwardingEntry entry{kUrl, "*.corp.test", {}};
  entry.clients.insert({agent::components::test_key(1), kPeerIp});
  entry.pattern_name = "corp.test";
  entry.wildcard = true;
  entry.gateway_ip = kService;
  snapshot.entries.push_back(entry);
  snapshot.exit_services.push_back({kUrl, {{agent::components::test_key(1), kPeerIp}}, kService});
  snapshot.forwarder = forwarder;

  const auto packet = dns::testing::udp_packet(Ipv4Addr::from_u32(kPeerIp), kPeerPort,
                                               Ipv4Addr::from_u32(kService), 53, query);
  // An answer as the peer gets it: from the service address's port 53 to the query's source, in
  // one packet the tunnel carries, the query's ID on it.
  auto check_answer = [&](std::span<const std::uint8_t> sent) {
    if (sent.size() > mtu || dns::read_ipv4(sent, 12).to_u32() != kService ||
        dns::read_ipv4(sent, 16).to_u32() != kPeerIp || dns::read_u16(sent, 20) != 53 ||
        dns::read_u16(sent, 22) != kPeerPort)
      std::abort();
    auto answer = dns::decode_message(dns::testing::udp_payload(sent));
    if (!answer || query.size() < 2 || ldns_pkt_id(answer->get()) != dns::read_u16(query, 0) ||
        !ldns_pkt_qr(answer->get()))
      std::abort();
    return answer;
  };

  using K = agent::PeerDnsOutcome::Kind;
  auto out = agent::handle_peer_packet(snapshot, agent::components::test_key(1), packet, 20);
  if (out.kind == K::Respond) (void)check_answer(out.packet);
  auto request = inputs.requests.try_recv();
  if (request.has_value() != (out.kind == K::Queued)) std::abort();
  if (!request) return 0;

  runtime::ManualRuntime rt;
  auto upstream = std::make_shared<InputUpstream>();
  upstream->pick = pick;
  upstream->query = query;
  upstream->body = body;
  auto context = std::make_shared<agent::ForwarderContext>();
  context->upstream = upstream;
  context->mtu = mtu;
  auto [driver_tx, driver_rx] = runtime::mpsc::unbounded_channel<agent::AgentEvent>();
  auto [tun_tx, tun_rx] = runtime::mpsc::unbounded_channel<agent::components::TunDeviceEvent>();
  context->driver_events = driver_tx;
  context->tun_events = tun_tx;

  const bool exit = request->kind == agent::ForwarderRequest::Kind::Exit;
  // The driver keeps its handler for as long as the request runs.
  const auto handler = agent::make_forwarder_request_handler(context);
  auto job = rt.spawn(handler(*request));
  rt.run_until_stalled();
  std::optional<std::vector<Ipv4Addr>> routed;
  if (auto ev = driver_rx.try_recv()) {
    auto& resolved = std::get<agent::DomainResourceResolved>(*ev);
    routed.emplace();
    for (const auto& d : resolved.destinations) {
      if (d.prefix != 32) std::abort();
      routed->push_back(d.addr);
    }
    (void)resolved.reply->send(
        (pick & 1) != 0 ? agent::CommandResult(std::unexpected(agent::AgentError::config_parse(
                              "stale domain-resource forwarding update")))
                        : agent::CommandResult{});
    rt.run_until_stalled();
  }
  if (!job.is_finished() || driver_rx.try_recv()) std::abort();
  // Every queued query gets exactly one answer.
  auto ev = tun_rx.try_recv();
  if (!ev || tun_rx.try_recv()) std::abort();
  const auto& send = std::get<agent::components::SendToPeer>(*ev);
  if (send.peer != agent::components::test_key(1)) std::abort();
  auto answer = check_answer(send.packet.span());
  const auto answers = dns::answer_records(answer->get());
  const bool tc = ldns_pkt_tc(answer->get());
  const bool noerror = ldns_pkt_get_rcode(answer->get()) == LDNS_RCODE_NOERROR;
  if (exit) {
    if (routed) std::abort();  // exit answers install nothing
    if (upstream->asked == 0 || !noerror) return 0;
    auto upstream_answer = dns::decode_message(dns::testing::answer_from(query, body));
    auto given = agent::records_from_answer(upstream_answer->get(), "x");
    if (given.kind == agent::RecordLookupResult::Kind::Records &&
        (answers.size() > given.records.size() || (!tc && answers.size() != given.records.size())))
      std::abort();
    return 0;
  }
  if (routed && upstream->asked == 1 && ((pick >> 1) & 3) < 2) {
    // What the driver routes is what the upstream gave; the peer hears of no other address.
    std::set<std::uint32_t> given;
    for (std::size_t i = 0; i + 4 <= body.size(); i += 4)
      given.insert(dns::read_ipv4(body, i).to_u32());
    if (routed->size() != given.size()) std::abort();
    if (noerror) {
      if (answers.size() > given.size() || (!tc && answers.size() != given.size())) std::abort();
      for (const auto& r : answers) {
        const ldns_rdf* rd = ldns_rr_rd_count(r.rr()) == 1 ? ldns_rr_rdf(r.rr(), 0) : nullptr;
        if (r.type() != dns::kTypeA || !rd || ldns_rdf_size(rd) != 4 ||
            !given.contains(dns::read_ipv4({ldns_rdf_data(rd), 4}, 0).to_u32()))
          std::abort();
      }
    }
  }
  return 0;
}
