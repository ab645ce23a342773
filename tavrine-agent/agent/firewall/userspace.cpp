/*
 * Decides for each packet whether it may pass. An inbound packet must first match a route and its
 * sender; a route without a rule list then admits it at once, and otherwise the rules and the
 * connection tracker decide together under one lock. Outbound packets that find a route are
 * recorded in the tracker, which is how their replies get in later. Table builds take a separate
 * lock around the split memo and so do not hold up packets.
 */
#include "tavrine-agent/agent/firewall/userspace.hpp"

#include "base/fatal.hpp"
#include "tavrine-agent/agent/firewall/packet.hpp"

namespace tavrine_agent::agent::firewall {
namespace {

using tavrine_controller_api::policy::PolicyProtocol;
using tavrine_controller_api::policy::PortSpec;

// No list means any port, while an empty list matches none. Ranges include both ends: 8000 to 8080
// admits 8080 but not 8081.
bool ports_match(const std::optional<std::vector<PortSpec>>& ports, std::uint16_t port) {
  if (!ports) return true;
  for (const auto& range : *ports) {
    if (range.kind == PortSpec::Kind::Single ? port == range.start
                                             : port >= range.start && port <= range.end)
      return true;
  }
  return false;
}

bool rule_matches(const InitiatingPolicyRule& rule, std::span<const std::uint8_t> p,
                  std::size_t h) {
  std::uint8_t proto = packet::protocol(p);
  switch (rule.protocol) {
    case PolicyProtocol::Tcp:
      // The header check must stand before the port read, since && stops there for a packet too
      // short to hold the port. The destination port lies two bytes into both the TCP and the UDP
      // header.
      return proto == packet::kTcp && packet::tcp_header_whole(p, h) &&
             ports_match(rule.ports, packet::be16(p, h + 2));
    case PolicyProtocol::Udp:
      return proto == packet::kUdp && packet::udp_header_whole(p, h) &&
             ports_match(rule.ports, packet::be16(p, h + 2));
    case PolicyProtocol::Icmp:
      return proto == packet::kIcmp && packet::icmp_header_whole(p, h);
  }
  return false;
}

}  // namespace

bool match_inbound_rules(const InboundRuleList& rules, std::span<const std::uint8_t> packet,
                         std::size_t header_len) {
  if (rules.allows_all()) return true;
  for (const auto& rule : *rules.rules)
    if (rule_matches(rule, packet, header_len)) return true;
  return false;
}

components::FirewallRebuild UserspaceFirewall::rebuild(const components::FirewallInputs& inputs,
                                                       bool refresh) {
  // Held for the whole build, because the build works on the memo that build_tries shares.
  std::lock_guard lock(splits_mutex_);
  return rebuild_firewall_tries(inputs, refresh, &splits_);
}

components::FirewallTriesPair UserspaceFirewall::build_tries(
    const components::FirewallInputs& inputs) {
  // A scratch traffic map, so that the reference build leaves the agent's counters alone.
  components::FirewallInputs scratch = inputs;
  scratch.traffic = nullptr;
  std::lock_guard lock(splits_mutex_);
  auto built = rebuild_firewall_tries(scratch, true, &splits_);
  // A build that yields no tables is reported as a pair of default ones.
  return built.tries ? *built.tries : components::FirewallTriesPair{};
}

InboundVerdict UserspaceFirewall::evaluate_inbound(const RouteTable& rx,
                                                   std::span<const std::uint8_t> packet,
                                                   std::size_t header_len, const PubKey& sender,
                                                   base::Instant now) {
  SourceCheck check = check_inbound_source(rx, packet, sender);
  if (check.kind == SourceCheck::Kind::NoRoute) return {InboundVerdict::Kind::NoRoute};
  if (check.kind == SourceCheck::Kind::SourceMismatch) return {InboundVerdict::Kind::Deny};
  const RouteEntry& e = *check.entry;
  // The verdict points at the entry inside rx, so the table has to outlive it.
  const InboundVerdict allow{InboundVerdict::Kind::Allow, &e};
  // Leaves before the tracker is consulted, so inbound packets on such a route record no flow.
  if (e.rules.allows_all()) return allow;
  std::uint8_t proto = packet::protocol(packet);
  if (proto != packet::kIcmp && proto != packet::kTcp && proto != packet::kUdp)
    return {InboundVerdict::Kind::Deny};
  bool admitted;
  {
    auto guard = conntrack_.lock();
    if (!guard) base::fatal("firewall conntrack");
    // A mismatch is not yet a refusal: the tracker gets the result as an input and can still admit
    // a packet of a flow it knows, such as a reply.
    bool rules = match_inbound_rules(e.rules, packet, header_len);
    admitted = (*guard)->match_inbound(packet, header_len, now, rules);
  }
  return admitted ? allow : InboundVerdict{InboundVerdict::Kind::Deny};
}

InboundVerdict UserspaceFirewall::evaluate_inbound_gateway(const RouteTable& rx,
                                                           std::span<const std::uint8_t> packet,
                                                           std::size_t header_len,
                                                           const PubKey& sender,
                                                           base::Instant now) {
  return evaluate_inbound(rx, packet, header_len, sender, now);
}

std::optional<OutboundRoute> UserspaceFirewall::evaluate_outbound(
    const RouteTable& tx, std::span<const std::uint8_t> packet, std::size_t header_len,
    base::Instant now) {
  // Without a route the function returns before tracking, so a packet that is not sent opens no
  // way in for a reply.
  auto route = lookup_outbound_route(tx, packet);
  if (!route) return std::nullopt;
  auto guard = conntrack_.lock();
  if (!guard) base::fatal("firewall conntrack");
  (*guard)->track_outbound(packet, header_len, now);
  return route;
}

std::shared_ptr<components::Firewall> create_userspace_firewall() {
  return std::make_shared<UserspaceFirewall>();
}

}  // namespace tavrine_agent::agent::firewall
