// The client side of domain resources: the host's A queries for a resource's names go to the
// resource's gateway with this node's overlay address as source, and the gateway's answer comes
// back to the host only once the driver has routed its addresses through that gateway. AAAA
// queries for those names are answered empty at once; every other query is left to the DNS
// server.
//
// Flow: `handle_local_query` runs on the TUN transmit task, `handle_gateway_response` on each
// NodePeer worker; the pending table is their one shared state, under "client DNS pending query"
// held for one table operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/events.hpp"

namespace tavrine_agent::agent {

inline constexpr auto kPendingQueryLifetime = std::chrono::seconds(30);
inline constexpr std::size_t kPendingQueryCap = 4096;

struct PendingQueryKey {
  network::PubKey gateway;
  std::uint32_t gateway_ip = 0;
  std::uint32_t client_ip = 0;
  std::uint16_t client_port = 0;
  std::uint16_t id = 0;
  friend auto operator<=>(const PendingQueryKey&, const PendingQueryKey&) = default;
};

struct PendingClientQuery {
  std::uint32_t local_dns_ip = 0;
  std::uint32_t host_ip = 0;
  std::string domain;
  std::vector<std::uint8_t> query;
  runtime::Instant deadline;
  components::ClientResource resource;
};

class DnsInterceptor {
 public:
  explicit DnsInterceptor(std::optional<EventSender> route_sink)
      : route_sink_(std::move(route_sink)) {}

  struct LocalOutcome {
    enum class Kind { NotHandled, Forward, Respond };
    Kind kind = Kind::NotHandled;
    std::vector<std::uint8_t> packet;
    network::PubKey gateway;
    firewall::RouteContext reply_context;
  };
  LocalOutcome handle_local_query(const components::DnsInterceptorSnapshot& snapshot,
                                  const std::set<network::Ipv4Addr>& local_dns,
                                  std::span<const std::uint8_t> packet, std::size_t header_len,
                                  runtime::Instant now);

  struct GatewayOutcome {
    enum class Kind { NotHandled, Consumed, Deliver, AwaitRoute };
    Kind kind = Kind::NotHandled;
    std::vector<std::uint8_t> packet;        // Deliver; AwaitRoute's answer
    std::vector<std::uint8_t> apply_failed;  // AwaitRoute: SERVFAIL for the host (may be empty)
    firewall::RouteContext reply_context;
    std::optional<runtime::oneshot::Receiver<CommandResult>> reply;  // AwaitRoute
  };
  GatewayOutcome handle_gateway_response(const network::PubKey& peer,
                                         std::span<const std::uint8_t> packet,
                                         std::size_t header_len, runtime::Instant now);

  std::size_t pending_count();

 private:
  std::optional<EventSender> route_sink_;
  base::PoisonMutex<std::map<PendingQueryKey, PendingClientQuery>> pending_{
      "client DNS pending query"};
};

// The A addresses of a gateway's answer for the question's name (following its CNAMEs); empty
// for NXDOMAIN, none for other response codes.
std::optional<std::vector<network::Ipv4Addr>> answer_addresses(std::span<const std::uint8_t> wire);

}  // namespace tavrine_agent::agent
