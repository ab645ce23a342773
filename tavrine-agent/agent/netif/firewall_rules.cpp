/*
 * Keeps one inbound allow rule per overlay address in the host firewall, where the rule's name is
 * the link back from an address to its rule. The list-based calls open the rule set once, through
 * the caller's opener or the host's own, and pass it down to the per-address remove and add.
 * Failures to open, add or clear end in the log, so callers of the list-based functions get no
 * result to check.
 */
#include "tavrine-agent/agent/netif/firewall_rules.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace tavrine_agent::agent::netif {
namespace {

// A failed add is logged under the second name, everything else under the first.
constexpr std::string_view kRulesLog = "tavrine_agent::agent::netif::firewall_windows";
constexpr std::string_view kDesktopLog = "tavrine_agent::agent::netif::desktop";

constexpr std::string_view kDescription =
    "Allow inbound traffic to the tavrine overlay interface (managed by tavrine).";
constexpr std::string_view kGrouping = "Tavrine";

std::string dotted(const base::Ipv4Addr& a) {
  return fmt::format("{}.{}.{}.{}", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
}

}  // namespace

std::string firewall_rule_name(const base::Ipv4Addr& address) {
  // Add and remove both derive the name here from the address alone. A changed format would put
  // rules already in the firewall out of reach of a removal by address.
  return fmt::format("Tavrine ({})", dotted(address));
}

std::optional<std::string> add_firewall_inbound_rule(host_firewall::RuleSet& rules,
                                                     const base::Ipv4Addr& address,
                                                     const std::string& interface_name) {
  host_firewall::InboundRule rule{firewall_rule_name(address), std::string(kDescription),
                                  std::string(kGrouping), address, interface_name};
  // A rule left behind under the same name is replaced, not duplicated.
  (void)rules.remove(rule.name);
  // The removal has already run, so a failed add can leave the address without a rule.
  if (auto added = rules.add(rule); !added) return added.error().to_string();
  BASE_LOG_DEBUG(kRulesLog, "Added Windows Firewall inbound allow rule for {}", dotted(address));
  return std::nullopt;
}

void remove_firewall_inbound_rule(host_firewall::RuleSet& rules, const base::Ipv4Addr& address) {
  (void)rules.remove(firewall_rule_name(address));
  BASE_LOG_DEBUG(kRulesLog, "Removed Windows Firewall inbound allow rule for {}", dotted(address));
}

void update_firewall_rule(host_firewall::RuleSet& rules, const std::vector<base::Ipv4Addr>& remove,
                          const std::vector<base::Ipv4Addr>& add,
                          const std::string& interface_name) {
  for (const auto& a : remove) remove_firewall_inbound_rule(rules, a);
  for (const auto& a : add) {
    // The optional carries the failure text, so a true condition means the add failed.
    if (auto failed = add_firewall_inbound_rule(rules, a, interface_name))
      BASE_LOG_WARN(kDesktopLog, "Failed to add Windows Firewall rule: {}", *failed);
  }
}

void apply_firewall_rules(const RuleSetOpener& open, const std::vector<base::Ipv4Addr>& remove,
                          const std::vector<base::Ipv4Addr>& add,
                          const std::string& interface_name) {
  if (remove.empty() && add.empty()) return;
  // An empty std::function tests false and selects the host's own rule set.
  auto rules = open ? open() : host_firewall::open_rules();
  if (!rules) {
    BASE_LOG_WARN(kRulesLog, "Failed to open the Windows Firewall rule set: {}",
                  rules.error().to_string());
    return;
  }
  // The first * unwraps the result, the second the unique_ptr; the set is released when this
  // function returns.
  update_firewall_rule(**rules, remove, add, interface_name);
}

void clear_firewall_rules(const RuleSetOpener& open) {
  auto rules = open ? open() : host_firewall::open_rules();
  if (!rules) {
    BASE_LOG_WARN(kRulesLog, "Failed to open the Windows Firewall rule set: {}",
                  rules.error().to_string());
    return;
  }
  // Takes no addresses, so the caller need not know which ones an earlier run used.
  if (auto cleared = (*rules)->clear(); !cleared)
    BASE_LOG_WARN(kRulesLog, "Failed to remove the host firewall rules left behind: {}",
                  cleared.error().to_string());
}

}  // namespace tavrine_agent::agent::netif
