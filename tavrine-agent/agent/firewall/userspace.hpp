// The firewall the agent installs: routes from the tables, inbound rule lists, and a connection
// tracker behind one lock ("firewall conntrack") taken at most once per packet. An inbound packet
// whose route carries no rule list takes no lock. Outbound packets with a route always pass.
//
// Shared by the TUN transmit loop and every peer worker; the route lookups run outside the lock
// on shared read-only tables. A poisoned lock is fatal with "firewall conntrack".
#pragma once

#include <memory>

#include "base/poison_mutex.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/firewall/conntrack.hpp"
#include "tavrine-agent/agent/firewall/firewall.hpp"

namespace tavrine_agent::agent::firewall {

// Whether the rule list admits the packet: absent admits everything, an empty list nothing,
// otherwise any matching rule (protocol, a whole transport header, the destination port).
bool match_inbound_rules(const InboundRuleList& rules, std::span<const std::uint8_t> packet,
                         std::size_t header_len);

class UserspaceFirewall : public components::Firewall {
 public:
  UserspaceFirewall() = default;
  // With a tracker of known hash keys, for tests.
  explicit UserspaceFirewall(Conntrack conntrack)
      : conntrack_("firewall conntrack", std::move(conntrack)) {}

  components::FirewallRebuild rebuild(const components::FirewallInputs& inputs,
                                      bool refresh) override;
  void plan_hook(const components::ApplyPlan&) override {}
  components::FirewallTriesPair build_tries(const components::FirewallInputs& inputs) override;
  InboundVerdict evaluate_inbound(const RouteTable& rx, std::span<const std::uint8_t> packet,
                                  std::size_t header_len, const PubKey& sender,
                                  base::Instant now) override;
  InboundVerdict evaluate_inbound_gateway(const RouteTable& rx,
                                          std::span<const std::uint8_t> packet,
                                          std::size_t header_len, const PubKey& sender,
                                          base::Instant now) override;
  std::optional<OutboundRoute> evaluate_outbound(const RouteTable& tx,
                                                 std::span<const std::uint8_t> packet,
                                                 std::size_t header_len,
                                                 base::Instant now) override;

 private:
  base::PoisonMutex<Conntrack> conntrack_{"firewall conntrack"};
  std::mutex splits_mutex_;
  RuleSplitMemo splits_;  // shared by the rebuilds and the reference builds
};

// The agent's firewall, for the start's factory.
std::shared_ptr<components::Firewall> create_userspace_firewall();

}  // namespace tavrine_agent::agent::firewall
