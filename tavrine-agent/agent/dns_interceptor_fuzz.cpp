// The client side of domain resources, fed from both ends: a local program's query (any payload
// to the DNS service address), and a gateway's answer to a host's A query for a resource, whose
// header, counts and sections come from the input after the query's ID and question. A matched
// answer is consumed or goes back to the host byte for byte, from the service address to the
// host's port; the addresses handed to the driver (none for a name that is gone) are /32 routes,
// each one an A record of the answer could have carried.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-agent/agent/dns_interceptor.hpp"

namespace agent = tavrine_agent::agent;
namespace dns = tavrine_agent::agent::dns;
using tavrine_agent::network::Ipv4Addr;

namespace {

constexpr std::uint32_t kClient = 0x0a4d0001;   // this node
constexpr std::uint32_t kGateway = 0x0a4d0002;  // the gateway node
constexpr std::uint32_t kService = 0x0a4d00fe;  // where the host and the gateway answer
constexpr std::uint16_t kHostPort = 40000;
const runtime::Instant kNow = runtime::Instant{} + std::chrono::seconds(1000);
const char* const kUrl = "file:///corp.toml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  auto [driver_tx, driver_rx] = runtime::mpsc::unbounded_channel<agent::AgentEvent>();
  agent::components::DnsInterceptorSnapshot snapshot;
  auto resource = [](std::string_view pattern) {
    return agent::components::client_resource(pattern, agent::components::test_key(2), kUrl,
                                              kGateway, kService, kClient);
  };
  snapshot.client_resources = {resource("www.corp.test"), resource("*.corp.test")};
  snapshot.interceptor = std::make_shared<agent::DnsInterceptor>(driver_tx);
  agent::DnsInterceptor& interceptor = *snapshot.interceptor;
  const std::set<Ipv4Addr> local{Ipv4Addr::from_u32(kService)};
  auto from_host = [&](std::span<const std::uint8_t> payload) {
    auto packet = dns::testing::udp_packet(Ipv4Addr::from_u32(kClient), kHostPort,
                                           Ipv4Addr::from_u32(kService), 53, payload);
    return interceptor.handle_local_query(snapshot, local, packet, 20, kNow);
  };

  if ((pick & 1) == 0) {
    auto out = from_host(body);
    if (out.kind == agent::DnsInterceptor::LocalOutcome::Kind::Respond &&
        !dns::decode_message(dns::testing::udp_payload(out.packet)))
      std::abort();
    return 0;
  }
  const char* name = (pick & 2) != 0 ? "deep.a.corp.test." : "www.corp.test.";
  auto query = dns::testing::query_bytes(name, dns::kTypeA, 0x1234);
  if (from_host(query).kind != agent::DnsInterceptor::LocalOutcome::Kind::Forward) std::abort();
  const auto answer = dns::testing::answer_from(query, body);
  auto packet = dns::testing::udp_packet(Ipv4Addr::from_u32(kService), 53,
                                         Ipv4Addr::from_u32(kClient), kHostPort, answer);
  using Gw = agent::DnsInterceptor::GatewayOutcome::Kind;
  auto out = interceptor.handle_gateway_response(agent::components::test_key(2), packet, 20, kNow);
  if (out.kind == Gw::NotHandled) std::abort();
  if (out.kind == Gw::Deliver || out.kind == Gw::AwaitRoute) {
    auto payload = dns::testing::udp_payload(out.packet);
    if (!std::equal(payload.begin(), payload.end(), answer.begin(), answer.end())) std::abort();
    if (dns::read_ipv4(out.packet, 12).to_u32() != kService ||
        dns::read_u16(out.packet, 22) != kHostPort)
      std::abort();
  }
  if (auto ev = driver_rx.try_recv()) {
    if (out.kind != Gw::AwaitRoute) std::abort();
    const auto& resolved = std::get<agent::ClientDnsResolved>(*ev);
    if (resolved.destinations.size() > answer.size() / 14) std::abort();
    for (const auto& d : resolved.destinations)
      if (d.prefix != 32) std::abort();
  }
  if (interceptor.pending_count() != 0) std::abort();
  return 0;
}
