// The system side of the DNS settings: the one name-resolution policy rule "Tavrine-Rule-0" that
// sends the overlay's namespaces to one of the agent's DNS service addresses, the policy refresh
// and cache flush that make the system pick a change up at once, and the start-up clean-up of a
// rule an unclean stop left behind. Written over the platform's policy table (registry
// semantics); log target `tavrine_agent::agent::dns::windows`.
//
// The rule operations are synchronous and run on the caller's task; the refresh and the flush run
// on the blocking pool. One writer: the reconciliation, one run at a time, and before it the
// start-up clean-up.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns_policy.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/dns/settings.hpp"

namespace tavrine_agent::agent::dns {

// "corp.example" becomes ".corp.example", "." stays, trailing then leading dots are stripped
// first; a name left empty gives none.
std::optional<std::string> nrpt_name_entry(std::string_view name);
// ".corp.example" gives "corp.example", "." stays; leading then trailing dots stripped.
std::optional<std::string> nrpt_read_entry(std::string_view entry);
// "{message} (0x8007xxxx)": a Windows error as the rule's error texts show it.
std::string hresult_text(const platform::OsError& error);

// The rule operations. Errors: "Failed to create registry key: {}", "Failed to set {}: {}",
// "Failed to open registry key: {}", "Failed to read GenericDNSServers from registry: {}",
// "Failed to parse DNS server IP '{}': {}", "Failed to read Name from registry: {}", "Failed to
// remove registry key: {}".
std::expected<void, std::string> add_nrpt_rule(platform::dns_policy::PolicyTable& table,
                                               Ipv4Addr address,
                                               const std::vector<std::string>& routing);
std::expected<std::optional<Ipv4Addr>, RuleReadError> get_dns_server_ip(
    platform::dns_policy::PolicyTable& table);
std::expected<DnsDomains, RuleReadError> get_dns_domains(platform::dns_policy::PolicyTable& table);
// Whether a rule was removed.
std::expected<bool, std::string> remove_nrpt_rule(platform::dns_policy::PolicyTable& table);

// "DNS policy refresh task failed: {}", "DNS policy refresh failed: {}".
runtime::Task<std::expected<void, std::string>> refresh_dns_policies(
    std::shared_ptr<platform::dns_policy::PolicyTable> table);
// "Failed to spawn ipconfig: {}", "ipconfig /flushdns failed with status {}: {}".
runtime::Task<std::expected<void, std::string>> flush_dns_caches(
    std::shared_ptr<platform::dns_policy::PolicyTable> table);
// "exit code: {}" in decimal, or in hexadecimal after "0x" for a code whose top bit is set.
std::string exit_status_text(int code);

// Removes a rule left by an unclean stop; only when one was removed, refreshes the policy and
// then flushes the cache. The first failure is returned (a failed refresh skips the flush).
runtime::Task<std::expected<void, std::string>> clean_unclean_dns_state(
    std::shared_ptr<platform::dns_policy::PolicyTable> table);

// The settings interface over the rule: routing domains yes, search domains no.
class WindowsDnsSettings final : public SystemDnsSettings {
 public:
  using ServerReader =
      std::function<runtime::Task<std::vector<NameServerConfig>>(std::set<Ipv4Addr>)>;
  WindowsDnsSettings(std::shared_ptr<platform::dns_policy::PolicyTable> table, ServerReader reader)
      : table_(std::move(table)), reader_(std::move(reader)) {}

  runtime::Task<std::expected<std::optional<Ipv4Addr>, RuleReadError>> get_dns_server_ip() override;
  bool supports_routing_domains() const override { return true; }
  bool supports_search_domains() const override { return false; }
  runtime::Task<std::expected<DnsDomains, RuleReadError>> get_dns_domains() override;
  runtime::Task<std::vector<NameServerConfig>> read_system_dns_servers(
      std::set<Ipv4Addr> service_addresses) override;
  runtime::Task<std::expected<void, std::string>> set_dns_server(Ipv4Addr address,
                                                                 DnsDomains domains) override;
  runtime::Task<std::expected<void, std::string>> remove_dns_server() override;
  runtime::Task<std::expected<void, std::string>> flush_dns_caches() override;

 private:
  std::shared_ptr<platform::dns_policy::PolicyTable> table_;
  ServerReader reader_;
};

}  // namespace tavrine_agent::agent::dns
