// The name-resolution policy table as the agent's DNS settings use it: one rule key, created,
// written value by value in order, read back and deleted with registry semantics (a missing key
// or value reads as "file not found"), the machine policy refresh that makes the system resolver
// apply the table, and the resolver cache flush.
//
// Backings:
// - systemd-resolved (`open_resolved_policy`): the rule applies to the overlay interface through
//   resolved's per-link settings over D-Bus: "GenericDNSServers" is the link's DNS server
//   (default route off), "Name" its routing domains (`~domain`); reading asks the link back, and
//   deleting reverts the link. Where resolved does not run (no system bus, no resolve1 service,
//   or a service in another network namespace), the rule lives in memory only, the system
//   resolver is left alone and one warning says so; the overlay's names then resolve through the
//   agent's DNS service address alone.
// - `MemoryPolicyTable`: the rule's Windows semantics in memory, with failures to inject.
//
// One caller at a time per table (the DNS reconciliation runs one at a time); the backings
// guard themselves anyway and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"
#include "platform/win_error.hpp"

namespace platform::dns_policy {

inline constexpr std::uint32_t kErrorPathNotFound = 3;

// The cache flush's outcome, as a flush program reports it.
struct FlushOutput {
  int exit_code = 0;
  std::string stderr_text;  // raw bytes
};

class PolicyTable {
 public:
  virtual ~PolicyTable() = default;
  // RegCreateKeyExW of the rule key with read and write access: created when absent.
  virtual std::expected<void, OsError> create_rule_key() = 0;
  // RegSetValueExW of one value of the rule key; a value that exists is overwritten.
  virtual std::expected<void, OsError> set_rule_value(std::string_view name,
                                                      const registry::Value& value) = 0;
  // RegOpenKeyExW of the rule key for reading: kErrorFileNotFound or kErrorPathNotFound when
  // there is no rule.
  virtual std::expected<void, OsError> open_rule_key() = 0;
  // RegQueryValueExW of one value: its type and data; kErrorFileNotFound when missing.
  virtual std::expected<registry::Value, OsError> query_rule_value(std::string_view name) = 0;
  // RegOpenKeyExW of the key that holds the rule key.
  virtual std::expected<void, OsError> open_parent_key() = 0;
  // RegDeleteTreeW of the rule key under its parent.
  virtual std::expected<void, OsError> delete_rule_key() = 0;
  // RefreshPolicyEx for the computer policy, forced. Blocking.
  virtual std::expected<void, OsError> refresh_machine_policy() = 0;
  // Empties the system resolver's cache. Blocking. The error: the flush could not be started
  // or waited for.
  virtual std::expected<FlushOutput, std::string> flush_caches() = 0;
};

// The production table for the overlay interface `interface_name` (the TUN interface, looked up
// by name at each call).
std::shared_ptr<PolicyTable> open_resolved_policy(std::string interface_name);

// The rule key in an in-memory registry, with the Windows semantics, a journal of the calls
// ("create", "set Name", "open", "query GenericDNSServers", "open parent", "delete", "refresh",
// "flush") and scripted failures.
class MemoryPolicyTable final : public PolicyTable {
 public:
  // A table that holds the rule for as long as the agent runs keeps no journal: it would grow
  // with every reconciliation.
  enum class Journal { kKept, kNone };
  explicit MemoryPolicyTable(Journal journal = Journal::kKept)
      : keep_journal_(journal == Journal::kKept) {}

  std::expected<void, OsError> create_rule_key() override;
  std::expected<void, OsError> set_rule_value(std::string_view name,
                                              const registry::Value& value) override;
  std::expected<void, OsError> open_rule_key() override;
  std::expected<registry::Value, OsError> query_rule_value(std::string_view name) override;
  std::expected<void, OsError> open_parent_key() override;
  std::expected<void, OsError> delete_rule_key() override;
  std::expected<void, OsError> refresh_machine_policy() override;
  std::expected<FlushOutput, std::string> flush_caches() override;

  // Script: the next call of the operation named like the journal ("set Name" for one value)
  // fails with the code, once; `fail_always` keeps failing until cleared.
  void fail_next(std::string op, std::uint32_t code);
  void fail_always(std::string op, std::uint32_t code);
  void clear_failures();
  // What the flush reports.
  void set_flush_result(std::expected<FlushOutput, std::string> result);

  // Direct access for set-up and checks.
  registry::Registry& registry() { return registry_; }
  bool has_rule() const;
  std::vector<std::string> journal() const;
  void clear_journal();

  static constexpr std::string_view kRulePath =
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
      "Tavrine-Rule-0";

 private:
  std::optional<OsError> failure(const std::string& op);
  const bool keep_journal_;
  mutable std::mutex mu_;
  std::vector<std::string> journal_;                              // guarded by mu_
  std::map<std::string, std::uint32_t> fail_once_;                // guarded by mu_
  std::map<std::string, std::uint32_t> fail_always_;              // guarded by mu_
  std::expected<FlushOutput, std::string> flush_{FlushOutput{}};  // guarded by mu_
  registry::Registry registry_;
};

// The Name entries of a REG_MULTI_SZ value; none when it is not one.
std::optional<std::vector<std::string>> multi_string_entries(const registry::Value& value);
registry::Value multi_string_value(const std::vector<std::string>& entries);
// The text of a REG_SZ or REG_EXPAND_SZ value, trailing NULs dropped; none otherwise.
std::optional<std::string> string_entry(const registry::Value& value);

}  // namespace platform::dns_policy
