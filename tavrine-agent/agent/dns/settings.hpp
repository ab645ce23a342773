// The system DNS settings as the reconciliation sees them: the three domain lists and the
// platform interface that reads and writes the one rule sending the overlay's names to the agent.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/dns/forwarder.hpp"

namespace tavrine_agent::agent::dns {

struct DnsDomains {
  std::vector<std::string> routing;   // names whose queries the system sends to the agent
  std::vector<std::string> search;    // search domains
  std::vector<std::string> hostname;  // the domains node host names live under
  friend bool operator==(const DnsDomains&, const DnsDomains&) = default;
};
// `DnsDomains { routing: ["a"], search: [], hostname: ["b"] }`.
std::string to_string(const DnsDomains& domains);
// `["a", "b"]`: names as the log lines list them.
std::string quoted_names(const std::vector<std::string>& names);

// A failed read of the rule. `stale_rule`: a rule of the agent's own is there but its values do
// not read back (a write that stopped half way, or values changed by hand).
struct RuleReadError {
  std::string text;
  bool stale_rule = false;
};

class SystemDnsSettings {
 public:
  virtual ~SystemDnsSettings() = default;
  // The server address of the rule; none when there is no rule.
  virtual runtime::Task<std::expected<std::optional<Ipv4Addr>, RuleReadError>>
  get_dns_server_ip() = 0;
  virtual bool supports_routing_domains() const = 0;
  virtual bool supports_search_domains() const = 0;
  virtual runtime::Task<std::expected<DnsDomains, RuleReadError>> get_dns_domains() = 0;
  // The system's own DNS servers without those pointing back at the agent. Never fails.
  virtual runtime::Task<std::vector<NameServerConfig>> read_system_dns_servers(
      std::set<Ipv4Addr> service_addresses) = 0;
  virtual runtime::Task<std::expected<void, std::string>> set_dns_server(Ipv4Addr address,
                                                                         DnsDomains domains) = 0;
  virtual runtime::Task<std::expected<void, std::string>> remove_dns_server() = 0;
  virtual runtime::Task<std::expected<void, std::string>> flush_dns_caches() = 0;
};

}  // namespace tavrine_agent::agent::dns
