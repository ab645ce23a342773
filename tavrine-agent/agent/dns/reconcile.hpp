// The DNS desired-state reconciliation, one run per apply: it brings the DNS server (upstream
// servers, exit-DNS sink, catalog), the set of DNS service addresses the datapath intercepts and
// the system's one name-resolution rule in line with the applied state, and flushes the system
// DNS cache when any of them changed. It never fails: each failure is logged and written into
// the networks' host-name status. Log target `tavrine_agent::agent::dns::common`.
//
// Runs on the apply's task, one run at a time; the settings' blocking parts run on the blocking
// pool.
#pragma once

#include <optional>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/dns/exit_forward.hpp"
#include "tavrine-agent/agent/dns/server.hpp"
#include "tavrine-agent/agent/dns/settings.hpp"

namespace tavrine_agent::agent::dns {

// The routing, search and host-name domains the agent wants: the default node domain and every
// network's host-name domain, the domain resources offered to this node, the node's zones and
// forward zones (search flags adding search domains), and "." while an exit node carries all
// IPv4 traffic; normalised and merged. `interceptor` gives the domain resources (may be null).
DnsDomains desired_dns_domains(const PubKey& node, const Networks& networks,
                               const components::DnsInterceptorSnapshot* interceptor);

// Reconciles `plan` (its network table, DNS service addresses and system DNS server address).
runtime::Task<void> reconcile_dns(DnsServer& server, SystemDnsSettings& settings,
                                  const PubKey& node, std::optional<ExitDnsSink> exit_dns,
                                  components::ApplyPlan& plan);

}  // namespace tavrine_agent::agent::dns
