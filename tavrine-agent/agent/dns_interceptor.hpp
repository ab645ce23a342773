// The client side of domain resources: the host's A queries for a resource's names go to the
// resource's gateway with this node's overlay address as source, and the gateway's answer comes
// back to the host only once the driver has routed its addresses through that gateway. AAAA
// queries for those names are answered empty at once; every other query is left to the DNS
// server.
//
// Each non-wildcard resource is also resolved by the interceptor itself, from port 53535: when it
// appears in the configuration and whenever the TTL of its last answer runs out, so its routes
// follow the name without a host asking.
//
// Flow: `handle_local_query` runs on the TUN transmit task, `handle_gateway_response` on each
// NodePeer worker, the own queries on the driver's task. They share the pending table, the
// resolution schedule and the list of appeared resources, each under its own lock held for one
// short operation and never two at once. This object outlives the snapshots that refer to it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/alias_names.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/dns_interceptor_pending.hpp"
#include "tavrine-agent/agent/dns_interceptor_renewal.hpp"
#include "tavrine-agent/agent/events.hpp"

struct ldns_struct_pkt;

namespace tavrine_agent::agent {

using TunEventSender = runtime::mpsc::UnboundedSender<components::TunDeviceEvent>;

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

  // The shared parts carried into a new snapshot of `current` resources, `previous` those of
  // the snapshot before (none for a first one): the appeared list keeps only what is still
  // configured and gains the new non-wildcard resources; the schedule keeps only what is still
  // configured.
  void carry_over(const std::vector<components::ClientResource>* previous,
                  const std::vector<components::ClientResource>& current);

  // One own query per resource through `tun` (none: nothing is sent), each resource's schedule
  // entry advanced whether or not the query went out.
  void issue_self_issued_queries(TunEventSender* tun,
                                 const std::vector<components::ClientResource>& resources,
                                 RenewalReason why, runtime::Instant now);
  // Empties the appeared list and resolves what was in it.
  void resolve_appeared(TunEventSender* tun, runtime::Instant now);
  // One renewal pass: the due resources of `snapshot` are resolved again, due entries of
  // resources it no longer has are dropped.
  void drop_stale_renewal(const components::DnsInterceptorSnapshot& snapshot, TunEventSender* tun,
                          runtime::Instant now);
  // An answer to `query` that carried an address list; `ttl`: its smallest A record TTL, none
  // without A records.
  void schedule_after_answer(const PendingClientQuery& query, std::optional<std::uint32_t> ttl,
                             runtime::Instant now);
  std::optional<runtime::Instant> next_due();
  std::optional<ScheduleEntry> schedule_entry(const ClientDnsResourceKey& key);
  std::vector<components::ClientResource> appeared();

  SharedPendingQueries& pending() { return pending_; }
  std::size_t pending_count();

 private:
  // Hands the answer's addresses to the driver; the reply receiver, or none when it is gone.
  std::optional<runtime::oneshot::Receiver<CommandResult>> emit_client_dns_resolution(
      const PendingClientQuery& query, const std::vector<network::Ipv4Addr>& addresses);
  // The SERVFAIL for the host's stored query, addressed like the rewritten answer; empty when it
  // cannot be built.
  std::vector<std::uint8_t> build_apply_failed_response(const PendingClientQuery& query,
                                                        const network::PubKey& peer);

  std::optional<EventSender> route_sink_;
  SharedPendingQueries pending_{"client DNS pending query"};
  base::PoisonMutex<ResolutionSchedule> schedule_{"client DNS resolution schedule"};
  base::PoisonMutex<std::vector<components::ClientResource>> appeared_{
      "client DNS appeared resource"};
};

// A gateway's decoded answer as the alias reader takes it (the response code extended by the
// OPT record's bits).
DecodedDnsMessage decoded_gateway_answer(const ldns_struct_pkt* answer);
// An A query for `domain` with `id`, RD set, no EDNS; an error for a text that is no DNS name.
std::expected<std::vector<std::uint8_t>, std::string> build_self_issued_query(
    std::string_view domain, std::uint16_t id);

}  // namespace tavrine_agent::agent
