// The host firewall's inbound allow rules of the overlay addresses: one rule per address on the
// TUN interface, named "Tavrine ({address})" and found again by that name alone. Keeps no state;
// the rules live in the host firewall. Synchronous, on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_addr.hpp"
#include "platform/host_firewall.hpp"

namespace tavrine_agent::agent::netif {

namespace host_firewall = ::platform::host_firewall;

// Opens the rule collection; the production one is `host_firewall::open_rules`.
using RuleSetOpener =
    std::function<host_firewall::Result<std::unique_ptr<host_firewall::RuleSet>>()>;

// "Tavrine (10.1.2.3)".
std::string firewall_rule_name(const base::Ipv4Addr& address);

// Replaces the rule of the address arriving on the overlay interface; the failure text when the
// add fails.
std::optional<std::string> add_firewall_inbound_rule(host_firewall::RuleSet& rules,
                                                     const base::Ipv4Addr& address,
                                                     const std::string& interface_name);
// Removes the rule of the address; an absent rule is no failure, and nothing is reported.
void remove_firewall_inbound_rule(host_firewall::RuleSet& rules, const base::Ipv4Addr& address);

// Every removal, then every addition, each failure logged at WARN and the rest still done: an
// address in both lists ends with its rule present.
void update_firewall_rule(host_firewall::RuleSet& rules, const std::vector<base::Ipv4Addr>& remove,
                          const std::vector<base::Ipv4Addr>& add,
                          const std::string& interface_name);

// Opens the collection and applies both lists; an empty pair opens nothing. A collection that
// cannot be opened is logged at WARN and no rule changes.
void apply_firewall_rules(const RuleSetOpener& open, const std::vector<base::Ipv4Addr>& remove,
                          const std::vector<base::Ipv4Addr>& add,
                          const std::string& interface_name);

// Removes every rule of this program's, those an earlier run left behind included (it ended
// without its stop); failures are logged at WARN.
void clear_firewall_rules(const RuleSetOpener& open);

}  // namespace tavrine_agent::agent::netif
