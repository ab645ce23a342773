/*
 * Keeps the agent's rule of the Windows Name Resolution Policy Table in the registry: writes it,
 * reads it back and removes it through a `PolicyTable`. Setting or removing the rule is followed
 * by a policy refresh, which makes the system take up the change. A read treats a missing rule as
 * an ordinary result and marks one whose values do not read back as stale. Refresh and cache flush
 * run as blocking jobs, while registry reads and writes run directly on the calling task.
 */
#include "tavrine-agent/agent/dns/windows.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "runtime/core.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::windows";
namespace pol = platform::dns_policy;
namespace reg = platform::registry;

std::string_view trim(std::string_view s) {
  return tavrine_controller_api::ip::trim(s);
}

bool not_found(const platform::OsError& e) {
  // Either the key itself or a parent on its path can be missing; both mean that there is no rule.
  return e.code == platform::kErrorFileNotFound || e.code == pol::kErrorPathNotFound;
}

// RegOpenKeyExW for reading: none when there is no rule.
std::expected<bool, std::string> open_nrpt_rule_key(pol::PolicyTable& table,
                                                    std::string_view description) {
  auto opened = table.open_rule_key();
  if (opened) return true;
  if (not_found(opened.error())) {
    BASE_LOG_TRACE(kLog, "{} does not exist: {}", description, hresult_text(opened.error()));
    return false;
  }
  return std::unexpected(
      fmt::format("Failed to open registry key: {}", hresult_text(opened.error())));
}

}  // namespace

// Shows a Win32 code in HRESULT form: its low 16 bits are added to 0x80070000, so code 5 prints as
// 0x80070005.
std::string hresult_text(const platform::OsError& error) {
  return fmt::format("{} (0x{:08X})", platform::error_message(error.code),
                     0x80070000u + (error.code & 0xffffu));
}

// Turns a domain into the rule's form, where a leading dot makes the entry match by suffix:
// `corp.example.` becomes `.corp.example`. Blank input, or several dots and nothing else, gives no
// entry.
std::optional<std::string> nrpt_name_entry(std::string_view name) {
  std::string_view n = trim(name);
  // The root is matched before dots are stripped; otherwise it would be reduced to nothing and
  // dropped.
  if (n == ".") return std::string(".");
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  while (!n.empty() && n.front() == '.') n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  return "." + std::string(n);
}

// Undoes `nrpt_name_entry` except for a trailing dot: `corp.example.` is written as
// `.corp.example` and comes back as `corp.example`.
std::optional<std::string> nrpt_read_entry(std::string_view entry) {
  std::string_view n = trim(entry);
  if (n == ".") return std::string(".");
  while (!n.empty() && n.front() == '.') n.remove_prefix(1);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty()) return std::nullopt;
  return std::string(n);
}

std::expected<void, std::string> add_nrpt_rule(pol::PolicyTable& table, Ipv4Addr address,
                                               const std::vector<std::string>& routing) {
  BASE_LOG_TRACE(kLog, "Adding DNS configuration to registry: IP={}, domains={}",
                 address.to_string(), quoted_names(routing));
  if (auto created = table.create_rule_key(); !created)
    return std::unexpected(
        fmt::format("Failed to create registry key: {}", hresult_text(created.error())));
  std::vector<std::string> entries;
  for (const auto& name : routing)
    if (auto e = nrpt_name_entry(name)) entries.push_back(std::move(*e));
  const std::pair<std::string_view, reg::Value> values[] = {
      {"Version", reg::dword_value(2)},
      {"Name", pol::multi_string_value(entries)},
      {"GenericDNSServers", reg::string_value(address.to_string())},
      {"ConfigOptions", reg::dword_value(8)},
      {"Comment", reg::string_value("Managed by Tavrine")},
      {"DisplayName", reg::string_value("")},
      {"IPSECCARestriction", reg::string_value("")},
  };
  // Values are set one by one, and the first failure ends the write with the earlier ones left in
  // place. If `GenericDNSServers` fails in a new key, the key exists without an address, and
  // `get_dns_server_ip` reports a stale rule.
  for (const auto& [name, value] : values) {
    if (auto set = table.set_rule_value(name, value); !set)
      return std::unexpected(fmt::format("Failed to set {}: {}", name, hresult_text(set.error())));
  }
  BASE_LOG_TRACE(kLog, "Registry configuration completed successfully");
  return {};
}

std::expected<std::optional<Ipv4Addr>, RuleReadError> get_dns_server_ip(pol::PolicyTable& table) {
  BASE_LOG_TRACE(kLog, "Checking if DNS configuration exists in registry and getting server IP");
  auto opened = open_nrpt_rule_key(table, "DNS configuration");
  if (!opened) return std::unexpected(RuleReadError{opened.error(), false});
  if (!*opened) return std::optional<Ipv4Addr>{};
  auto value = table.query_rule_value("GenericDNSServers");
  std::optional<std::string> text;
  if (value) text = pol::string_entry(*value);
  if (!text) {
    // A value that was read but yields no text carries no system error, so the invalid-data code
    // is used as the cause.
    std::string cause = value ? hresult_text(platform::OsError{platform::kErrorInvalidData, 0})
                              : hresult_text(value.error());
    return std::unexpected(RuleReadError{
        fmt::format("Failed to read GenericDNSServers from registry: {}", cause), true});
  }
  auto parsed = tavrine_controller_api::ip::parse_ipv4(*text);
  if (!parsed)
    return std::unexpected(RuleReadError{
        fmt::format("Failed to parse DNS server IP '{}': {}", *text, parsed.error()), true});
  BASE_LOG_TRACE(kLog, "Found DNS server IP: {}", parsed->to_string());
  return std::optional<Ipv4Addr>(*parsed);
}

std::expected<DnsDomains, RuleReadError> get_dns_domains(pol::PolicyTable& table) {
  BASE_LOG_TRACE(kLog, "Checking if DNS routing domains exist in registry");
  auto opened = open_nrpt_rule_key(table, "DNS routing domain configuration");
  if (!opened) return std::unexpected(RuleReadError{opened.error(), false});
  // A missing rule gives empty lists, the same result as a rule with no names; `get_dns_server_ip`
  // can tell the two apart.
  if (!*opened) return DnsDomains{};
  auto value = table.query_rule_value("Name");
  std::optional<std::vector<std::string>> entries;
  if (value) entries = pol::multi_string_entries(*value);
  if (!entries) {
    std::string cause = value ? hresult_text(platform::OsError{platform::kErrorInvalidData, 0})
                              : hresult_text(value.error());
    return std::unexpected(
        RuleReadError{fmt::format("Failed to read Name from registry: {}", cause), true});
  }
  DnsDomains out;
  // Only `routing` is filled, because the rule holds no search or host name domains.
  for (const auto& e : *entries)
    if (auto d = nrpt_read_entry(e)) out.routing.push_back(std::move(*d));
  return out;
}

// Returns true only after a deletion and false when there was no rule, which lets
// `clean_unclean_dns_state` skip its remaining steps.
std::expected<bool, std::string> remove_nrpt_rule(pol::PolicyTable& table) {
  BASE_LOG_TRACE(kLog, "Removing DNS configuration from registry");
  auto opened = open_nrpt_rule_key(table, "DNS policy registry key");
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return false;
  // This comes before the deletion, so a failure here leaves the rule in place.
  if (auto parent = table.open_parent_key(); !parent)
    return std::unexpected(
        fmt::format("Failed to open registry key: {}", hresult_text(parent.error())));
  if (auto deleted = table.delete_rule_key(); !deleted)
    return std::unexpected(
        fmt::format("Failed to remove registry key: {}", hresult_text(deleted.error())));
  BASE_LOG_TRACE(kLog, "Registry remove completed successfully");
  return true;
}

runtime::Task<std::expected<void, std::string>> refresh_dns_policies(
    std::shared_ptr<pol::PolicyTable> table) {
  BASE_LOG_TRACE(kLog, "Refreshing DNS policies");
  // The job captures its own `shared_ptr`, so the table lives until the job ends even if the
  // waiting task is dropped.
  auto job = runtime::spawn_blocking([table]() -> std::expected<void, std::string> {
    if (auto r = table->refresh_machine_policy(); !r)
      return std::unexpected(fmt::format("DNS policy refresh failed: {}", hresult_text(r.error())));
    BASE_LOG_TRACE(kLog, "DNS policy refresh successful");
    return {};
  });
  auto done = co_await std::move(job);
  // Two results are nested: the outer one says whether the job ran to its end, the inner one
  // whether the refresh worked.
  if (!done)
    co_return std::unexpected(
        fmt::format("DNS policy refresh task failed: {}", done.error().message()));
  co_return std::move(*done);
}

std::string exit_status_text(int code) {
  // Windows crash statuses come out negative as an `int` and are recognisable only in hex:
  // -1073741819 prints as 0xc0000005, while 1 prints as plain 1.
  if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

runtime::Task<std::expected<void, std::string>> flush_dns_caches(
    std::shared_ptr<pol::PolicyTable> table) {
  BASE_LOG_TRACE(kLog, "Flushing DNS caches on Windows");
  auto job = runtime::spawn_blocking([table] { return table->flush_caches(); });
  auto done = co_await std::move(job);
  if (!done)
    co_return std::unexpected(fmt::format("Failed to spawn ipconfig: {}", done.error().message()));
  if (!*done) co_return std::unexpected(fmt::format("Failed to spawn ipconfig: {}", done->error()));
  const auto& out = **done;
  if (out.exit_code != 0)
    co_return std::unexpected(fmt::format("ipconfig /flushdns failed with status {}: {}",
                                          exit_status_text(out.exit_code),
                                          base::utf8_lossy(out.stderr_text)));
  BASE_LOG_TRACE(kLog, "ipconfig /flushdns completed successfully");
  BASE_LOG_TRACE(kLog, "DNS cache flush successful");
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> clean_unclean_dns_state(
    std::shared_ptr<pol::PolicyTable> table) {
  auto removed = remove_nrpt_rule(*table);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (!*removed) co_return std::expected<void, std::string>{};
  // The refresh comes before the flush, so that the removed rule no longer applies when cached
  // answers are thrown away. A failed refresh ends the sequence without a flush.
  auto refresh = refresh_dns_policies(table);
  if (auto r = co_await refresh; !r) co_return r;
  auto flush = flush_dns_caches(table);
  co_return co_await flush;
}

// ---- the settings interface -----------------------------------------------------------------

runtime::Task<std::expected<std::optional<Ipv4Addr>, RuleReadError>>
WindowsDnsSettings::get_dns_server_ip() {
  co_return dns::get_dns_server_ip(*table_);
}

runtime::Task<std::expected<DnsDomains, RuleReadError>> WindowsDnsSettings::get_dns_domains() {
  co_return dns::get_dns_domains(*table_);
}

runtime::Task<std::vector<NameServerConfig>> WindowsDnsSettings::read_system_dns_servers(
    std::set<Ipv4Addr> service_addresses) {
  // Without a reader the result is an empty list, since this call has no way to report an error.
  if (!reader_) co_return std::vector<NameServerConfig>{};
  auto read = reader_(std::move(service_addresses));
  co_return co_await read;
}

runtime::Task<std::expected<void, std::string>> WindowsDnsSettings::set_dns_server(
    Ipv4Addr address, DnsDomains domains) {
  // Only the routing domains reach the registry; the search and host name lists are not written.
  // If the refresh below fails, the rule stays written.
  if (auto added = add_nrpt_rule(*table_, address, domains.routing); !added) co_return added;
  auto refresh = refresh_dns_policies(table_);
  co_return co_await refresh;
}

runtime::Task<std::expected<void, std::string>> WindowsDnsSettings::remove_dns_server() {
  if (auto removed = remove_nrpt_rule(*table_); !removed)
    co_return std::unexpected(std::move(removed.error()));
  // The refresh runs even when there was no rule to remove, so a repeated call after a failed
  // refresh still refreshes.
  auto refresh = refresh_dns_policies(table_);
  co_return co_await refresh;
}

runtime::Task<std::expected<void, std::string>> WindowsDnsSettings::flush_dns_caches() {
  auto flush = dns::flush_dns_caches(table_);
  co_return co_await flush;
}

}  // namespace tavrine_agent::agent::dns
