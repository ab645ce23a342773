/*
 * Formats firewall errors as text and keeps inbound rules in a map by name, counting each call so
 * that tests can check what was asked for.
 */
#include "platform/host_firewall.hpp"

#include <fmt/format.h>

namespace platform::host_firewall {

std::string FirewallError::to_string() const {
  return fmt::format("{} (0x{:08X})", message, hresult);
}

Result<void> MemoryRuleSet::add(const InboundRule& rule) {
  // Counted before an injected failure returns, so failed adds count too.
  ++adds;
  if (fail_add) return std::unexpected(*fail_add);
  rules.insert_or_assign(rule.name, rule);
  return {};
}

Result<void> MemoryRuleSet::remove(std::string_view name) {
  ++removes;
  if (auto it = rules.find(name); it != rules.end()) rules.erase(it);
  return {};
}

Result<void> MemoryRuleSet::clear() {
  ++clears;
  rules.clear();
  return {};
}

}  // namespace platform::host_firewall
