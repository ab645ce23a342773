/*
 * Fills the two-level route tables from a network's access rules and from host routes that pair
 * single addresses. Access rules are first split by direction into rule tables, through a memo
 * when the builder has one, and each split entry then becomes a route entry stamped with the
 * network's context. Host routes are laid over copies of what the tables already hold, so the
 * access rules of all networks must be entered before them; rules entered later would be missing
 * from those copies. For comparison, a table's entries can be taken as a sorted list without
 * duplicates.
 */
#include "tavrine-agent/agent/firewall/tries.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <tuple>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-controller-api/network_toml.hpp"

namespace tavrine_agent::agent::firewall {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::firewall::tries";

using base::log::kv;

// Each outer prefix gets a newly built inner table, and all its entries share the context's
// network text and counters. The counter grows by one per split entry; host routes do not touch
// it.
void enter_rule_table(const RuleTable& rules, const RouteContext& ctx, RouteTable& table,
                      std::set<PubKey>& needed, std::size_t& counter) {
  for (const auto& [outer, inner_rules] : rules.entries()) {
    InnerTable inner;
    for (const auto& [prefix, route] : inner_rules.entries()) {
      needed.insert(route.peer);
      ++counter;
      inner.insert(prefix,
                   RouteEntry{route.rules, ctx.network, ctx.traffic, ctx.network_id, route.peer});
    }
    table.trie.v4.insert(outer, std::move(inner));
  }
}

RouteContext context_for(const TriesBuilder& builder, const std::string& url) {
  auto it = builder.contexts.find(url);
  // A network without a registered context still gets its route, only with no network text,
  // counters or id.
  return it == builder.contexts.end() ? RouteContext{} : it->second;
}

// far/32 -> near/32 on top of a copy of the covering inner table; `keep_existing` leaves an
// exact entry for the pair as it is.
void enter_host_route(RouteTable& table, const HostRoute& route, const RouteContext& ctx,
                      bool keep_existing) {
  Ipv4Net far{route.far, 32};
  Ipv4Net near{route.near, 32};
  // Built once here and moved into exactly one of the two inserts below.
  RouteEntry entry{route.rules, ctx.network, ctx.traffic, ctx.network_id, route.peer};
  // A far address's own table takes its host routes in place: a gateway's forwardings for one
  // peer all share the peer's address, and copying that table for each of a name's thousands of
  // addresses cost the square of their number.
  if (InnerTable* own = table.trie.v4.exact(far)) {
    if (keep_existing && own->exact(near)) return;
    own->insert(near, std::move(entry));
    return;
  }
  // A longest-match lookup on the far address will stop at the new /32 and no longer reach the
  // covering prefix. With a /16 covering the address, its inner entries are therefore copied
  // first; otherwise one host route would hide them all. If nothing covers the address, the new
  // table holds just this entry.
  InnerTable inner;
  if (auto m = table.trie.v4.longest_match(route.far)) {
    // A route for this very source, static or dynamic, already decides, even from a covering
    // prefix: a host route copied over it would only repeat or override it.
    if (keep_existing && m->value->exact(near)) return;
    // Copied, not moved: the covering prefix goes on serving its other addresses.
    inner = *m->value;
  }
  inner.insert(near, std::move(entry));
  table.trie.v4.insert(far, std::move(inner));
}

std::weak_ordering compare_entries(const RouteTableEntryRef& a, const RouteTableEntryRef& b) {
  if (auto c = a.outer <=> b.outer; c != 0) return c;
  if (auto c = a.inner <=> b.inner; c != 0) return c;
  const RouteEntry& x = *a.entry;
  const RouteEntry& y = *b.entry;
  if (auto c = x.peer <=> y.peer; c != 0) return c;
  // Compares the text and not the pointers, because make_route_context allocates a new string on
  // each call and equal networks from two builds would otherwise differ.
  const std::string_view xn = x.network ? std::string_view(*x.network) : std::string_view();
  const std::string_view yn = y.network ? std::string_view(*y.network) : std::string_view();
  if (auto c = xn <=> yn; c != 0) return c;
  if (auto c = x.network_id <=> y.network_id; c != 0) return c;
  const auto* xr = x.rules.rules.get();
  const auto* yr = y.rules.rules.get();
  // Returns before either pointer is dereferenced. False orders before true, so an absent list
  // comes first, and two absent lists are equal.
  if (!xr || !yr) return (xr != nullptr) <=> (yr != nullptr);
  return *xr <=> *yr;
}

}  // namespace

RouteTableEntries::RouteTableEntries(std::vector<RouteTableEntryRef> refs)
    : refs_(std::move(refs)) {
  auto less = [](const auto& a, const auto& b) { return compare_entries(a, b) < 0; };
  auto same = [](const auto& a, const auto& b) { return compare_entries(a, b) == 0; };
  std::sort(refs_.begin(), refs_.end(), less);
  // std::unique drops only neighbours, which suffices because the sort used the same comparison
  // and left equal entries side by side.
  refs_.erase(std::unique(refs_.begin(), refs_.end(), same), refs_.end());
}

bool operator==(const RouteTableEntries& a, const RouteTableEntries& b) {
  // Both lists are sorted and free of duplicates, so comparing them position by position is set
  // equality. The form with four iterators also returns false when the lengths differ.
  return std::equal(a.refs_.begin(), a.refs_.end(), b.refs_.begin(), b.refs_.end(),
                    [](const auto& x, const auto& y) { return compare_entries(x, y) == 0; });
}

RouteTableEntries RouteTable::entry_set() const {
  std::vector<RouteTableEntryRef> refs;
  for (const auto& [outer, inner] : trie.v4.entries()) {
    // The address points into the trie itself, so the table must stay unchanged while the set is
    // in use.
    for (const auto& [prefix, e] : inner.entries()) refs.push_back({outer, prefix, &e});
  }
  return RouteTableEntries(std::move(refs));
}

std::size_t RouteTable::route_count() const {
  std::size_t n = 0;
  for (const auto& [outer, inner] : trie.v4.entries()) n += inner.size();
  return n;
}

std::optional<NetworkId> network_id_of(const base::Url& url) {
  if (url.scheme() != "controller") return std::nullopt;
  // The host part has to parse as a UUID; a controller URL with any other host has no id, just
  // like a URL of another scheme.
  auto id = tavrine_controller_api::Uuid::parse(url.hostname());
  if (!id) return std::nullopt;
  return id->bytes;
}

RouteContext make_route_context(const base::Url& url, TrafficMap& traffic) {
  RouteContext ctx;
  ctx.network = std::make_shared<const std::string>(url.href());
  ctx.network_id = network_id_of(url);
  if (ctx.network_id) {
    // Indexing creates an empty slot for an id seen for the first time, which the next line fills.
    // A later rebuild finds the same counters there, so the totals carry on.
    auto& slot = traffic[*ctx.network_id];
    if (!slot) slot = std::make_shared<NetworkTrafficCounters>();
    ctx.traffic = slot;
  }
  return ctx;
}

NetworkRuleTables collect_network_route_entries(const network::AccessRuleTable& rules) {
  NetworkRuleTables out;
  for (const auto& [key, rule] : rules) {
    InboundRuleList list;
    switch (rule.action.kind) {
      case network::AccessAction::Kind::Deny:
        // Goes on to the next rule, past the inserts after the switch.
        continue;
      case network::AccessAction::Kind::AllowAll:
        list = InboundRuleList::all();
        break;
      case network::AccessAction::Kind::Allow:
        list = InboundRuleList::only(rule.action.rules);
        break;
    }
    // The far end is always the outer key: an outbound rule is filed under its destination, an
    // inbound one under its source. Rules for several near prefixes behind one far prefix thus
    // share an inner table.
    bool outbound = rule.direction == network::AccessDirection::Out;
    RuleTable& table = outbound ? out.out : out.in;
    const Ipv4Net& outer = outbound ? rule.dest : rule.source;
    const Ipv4Net& inner = outbound ? rule.source : rule.dest;
    auto* shared = table.exact(outer);
    if (!shared) {
      table.insert(outer, {});
      // Looked up again to get a pointer to the table as it lies in the trie, so that the insert
      // below changes it in place.
      shared = table.exact(outer);
    }
    shared->insert(inner, RuleRoute{std::move(list), rule.public_key});
  }
  return out;
}

void build_tries(TriesBuilder& builder, const base::Url& url, const NetworkState& network,
                 const RouteContext& context) {
  const auto& applied = network.applied_state;
  if (!applied.address.value) {
    BASE_LOG_TRACE(kLog,
                   "Skipping network: no TUN device available (IP not applied). No routing "
                   "entries will be created.",
                   kv("network", url.href()));
    return;
  }
  if (!applied.access_rules.value) return;
  // Outbound rules fill tx and inbound rules rx, each with its own count, while both add to the
  // same set of needed peers.
  const auto enter = [&](const NetworkRuleTables& tables) {
    enter_rule_table(tables.out, context, builder.tx, builder.needed_peers, builder.tx_routes);
    enter_rule_table(tables.in, context, builder.rx, builder.needed_peers, builder.rx_routes);
  };
  if (builder.splits)
    enter(builder.splits->split(url.href(), *applied.access_rules.value));
  else
    enter(collect_network_route_entries(*applied.access_rules.value));
}

const NetworkRuleTables& RuleSplitMemo::split(std::string_view url,
                                              const network::SharedAccessRuleTable& rules) {
  // std::less<> lets the map search by string_view, so a hit allocates no string.
  auto it = entries_.find(url);
  if (it == entries_.end())
    it = entries_.emplace(std::string(url), Entry{rules, collect_network_route_entries(rules)})
             .first;
  else if (!it->second.rules.shares(rules))
    it->second = Entry{rules, collect_network_route_entries(rules)};
  // The mark protects the entry from the next sweep. The returned reference points into the map
  // node and holds until this network is split again from another rule table or swept away.
  it->second.used = true;
  return it->second.tables;
}

void RuleSplitMemo::sweep() {
  // Erasing comes before the marks are cleared. An entry split once survives the first sweep,
  // which clears its mark, and goes at the second unless it was split in between.
  std::erase_if(entries_, [](const auto& e) { return !e.second.used; });
  for (auto& [url, e] : entries_) e.used = false;
}

void add_forwarding_routes(std::vector<HostRoute> entries, TriesBuilder& builder) {
  // Stable, so entries equal in all six keys keep the caller's order and the last one given takes
  // effect.
  std::stable_sort(entries.begin(), entries.end(), [](const HostRoute& a, const HostRoute& b) {
    // Hex text of the key orders like its bytes.
    return std::tie(a.network_url, a.peer, a.far, a.pattern, a.name, a.near) <
           std::tie(b.network_url, b.peer, b.far, b.pattern, b.name, b.near);
  });
  for (const auto& e : entries) {
    builder.needed_peers.insert(e.peer);
    RouteContext ctx = context_for(builder, e.network_url);
    // Both tables are keyed by the far end first, so the same far and near pair serves rx and tx.
    enter_host_route(builder.rx, e, ctx, false);
    enter_host_route(builder.tx, e, ctx, false);
  }
}

void add_client_dns_routes(std::vector<HostRoute> entries, TriesBuilder& builder) {
  const auto order = [](const HostRoute& a, const HostRoute& b) {
    return std::tie(a.network_url, a.peer, a.near, a.pattern, a.name, a.far) <
           std::tie(b.network_url, b.peer, b.near, b.pattern, b.name, b.far);
  };
  std::sort(entries.begin(), entries.end(), order);
  // One route per address in a network: where gateways or resources share an address, the
  // entry that sorts last wins, whichever was learned first.
  std::map<std::pair<std::string_view, Ipv4Addr>, std::size_t> last;
  for (std::size_t i = 0; i < entries.size(); ++i)
    last[{entries[i].network_url, entries[i].far}] = i;
  std::vector<HostRoute> selected;
  selected.reserve(last.size());
  for (const auto& [pair, i] : last) selected.push_back(entries[i]);
  // The map hands the winners out by network and far address, so the order is restored. It matters
  // when two networks hold the same far and near pair: enter_host_route keeps the existing entry
  // here, so the network whose URL sorts first gets the route.
  std::sort(selected.begin(), selected.end(), order);
  for (const auto& e : selected) {
    builder.needed_peers.insert(e.peer);
    RouteContext ctx = context_for(builder, e.network_url);
    enter_host_route(builder.rx, e, ctx, true);
    enter_host_route(builder.tx, e, ctx, true);
  }
}

}  // namespace tavrine_agent::agent::firewall
