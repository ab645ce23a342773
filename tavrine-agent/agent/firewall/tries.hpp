// The two-level route tables of the datapath and how one rebuild fills them.
//
// Outer key: the far end of a packet (destination of outbound, source of inbound packets); inner
// key: the near end. An entry names the peer that carries the traffic, the network it belongs to
// and, for inbound traffic, the rules that say which new flows the peer may open.
//
// Built on the task that owns the agent state; once built a table is shared read-only and looked
// up without a lock (see firewall.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "tavrine-agent/agent/firewall/prefix_trie.hpp"
#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-controller-api/policy.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::agent {
struct NetworkState;
}

namespace tavrine_agent::agent::firewall {

using tavrine_controller_api::policy::InitiatingPolicyRule;
using tavrine_p2p_proto::identity::PubKey;

// Absent: every flow is allowed. Present: the flows the rules admit (none for an empty list).
// Shared, so that copying an entry never copies the rules.
struct InboundRuleList {
  std::shared_ptr<const std::vector<InitiatingPolicyRule>> rules;
  static InboundRuleList all() { return {}; }
  static InboundRuleList only(std::vector<InitiatingPolicyRule> r) {
    return {std::make_shared<const std::vector<InitiatingPolicyRule>>(std::move(r))};
  }
  bool allows_all() const { return !rules; }
  // Equal when both absent or both hold equal rules.
  friend bool operator==(const InboundRuleList& a, const InboundRuleList& b) {
    if (!a.rules || !b.rules) return !a.rules && !b.rules;
    return *a.rules == *b.rules;
  }
};

// Received then sent bytes of one network; updated by the datapath with relaxed additions. The
// receiving and the sending thread each write their own cache line, apart from the reference
// counts that share the counters' allocation.
struct NetworkTrafficCounters {
  alignas(64) std::atomic<std::uint64_t> rx_bytes{0};
  alignas(64) std::atomic<std::uint64_t> tx_bytes{0};
};

using NetworkId = std::array<std::uint8_t, 16>;
// Outlives every rebuild so that a network's counters survive them.
using TrafficMap = std::map<NetworkId, std::shared_ptr<NetworkTrafficCounters>>;

// What every entry of one network carries besides its rules and peer.
struct RouteContext {
  std::shared_ptr<const std::string> network;
  std::shared_ptr<NetworkTrafficCounters> traffic;  // only with a network id
  std::optional<NetworkId> network_id;              // only for controller-managed networks
};

struct RouteEntry {
  InboundRuleList rules;
  std::shared_ptr<const std::string> network;
  std::shared_ptr<NetworkTrafficCounters> traffic;
  std::optional<NetworkId> network_id;
  PubKey peer;
};

using InnerTable = Ipv4Trie<RouteEntry>;

// One entry of a table, referred to where it lies.
struct RouteTableEntryRef {
  Ipv4Net outer, inner;
  const RouteEntry* entry;
};

// A table's entries as a set, for comparing two tables: by outer and inner prefix, peer,
// network (none as the empty text), network id and rules (none before any). The traffic handle
// is left out: it is shared state, not part of the route. The entries are referred to, not
// copied, so the comparison on every fetch cycle copies no rule; the set lives no longer than
// its table.
class RouteTableEntries {
 public:
  explicit RouteTableEntries(std::vector<RouteTableEntryRef> refs);
  std::size_t size() const { return refs_.size(); }
  friend bool operator==(const RouteTableEntries& a, const RouteTableEntries& b);

 private:
  std::vector<RouteTableEntryRef> refs_;  // ordered, no two equal
};

class RouteTable {
 public:
  IpPrefixTrie<InnerTable> trie;

  RouteTableEntries entry_set() const;
  // Inner entries over all outer prefixes.
  std::size_t route_count() const;
};

// The network id of a controller-managed network (`controller://{uuid}`), or none.
std::optional<NetworkId> network_id_of(const base::Url& url);
// A fresh context for the network; the counters are looked up in (and, when missing, entered
// into) the traffic map.
RouteContext make_route_context(const base::Url& url, TrafficMap& traffic);

// One rule of a network's split rule tables: the ALLOW action's rules and the peer.
struct RuleRoute {
  InboundRuleList rules;
  PubKey peer;
};
using RuleTable = Ipv4Trie<Ipv4Trie<RuleRoute>>;
struct NetworkRuleTables {
  RuleTable out;  // outer: dest, inner: source
  RuleTable in;   // outer: source, inner: dest
};

// DENY rules are dropped; ALLOW rules go into the table of their direction. Rules whose masked
// prefix pair collides (10.1.2.3/16 and 10.1.0.0/16 are one key) resolve by the table's order:
// the last in (direction, source, dest) order wins, so the outcome never depends on how the
// table was filled.
NetworkRuleTables collect_network_route_entries(const network::AccessRuleTable& rules);

// A host route learned from DNS: traffic between the far and the near address goes to `peer`.
struct HostRoute {
  std::string network_url;
  std::string pattern;  // the domain pattern's text form ("*.name" for a wildcard)
  std::string name;
  PubKey peer;
  Ipv4Addr far, near;
  InboundRuleList rules;
};

// Each network's applied rules as last split: a rule table is never changed once made, so an
// unchanged one splits as before, and the fetch cycle builds the tables twice (once to check them
// against those in effect) from a gateway's rule each way for every node and subnet it serves.
class RuleSplitMemo {
 public:
  const NetworkRuleTables& split(std::string_view url, const network::SharedAccessRuleTable& rules);
  // Forgets the networks not split since the last sweep.
  void sweep();

 private:
  struct Entry {
    network::SharedAccessRuleTable rules;
    NetworkRuleTables tables;
    bool used = true;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

struct TriesBuilder {
  explicit TriesBuilder(TrafficMap& traffic_map) : traffic(traffic_map) {}
  RuleSplitMemo* splits = nullptr;  // none: each build splits afresh
  RouteTable rx, tx;
  std::set<PubKey> needed_peers;
  std::size_t rx_routes = 0, tx_routes = 0;
  TrafficMap& traffic;
  std::map<std::string, RouteContext, std::less<>> contexts;  // by network URL text
};

// Adds one network's applied access rules (its applied state); a network whose address is not
// applied contributes nothing ("Skipping network: ..." at TRACE).
void build_tries(TriesBuilder& builder, const base::Url& url, const NetworkState& network,
                 const RouteContext& context);

// Sorts the entries (network, peer hex, far, pattern, name, near) and enters each as far/32 ->
// near/32 in rx, then tx, on top of a copy of the covering inner table; a later entry for the
// same pair replaces an earlier one.
void add_forwarding_routes(std::vector<HostRoute> entries, TriesBuilder& builder);
// Keeps one entry per (network, far address), the last in (network, peer hex, near, pattern,
// name, far) order, and enters those like forwarding routes, except that a route already there
// for the near address at the covering far prefix (static or dynamic) is kept.
void add_client_dns_routes(std::vector<HostRoute> entries, TriesBuilder& builder);

}  // namespace tavrine_agent::agent::firewall
