/*
 * Builds the receive and transmit route tables from the agent's networks and learned host routes,
 * and answers per-packet lookups in them. A rebuild prunes the traffic counters, enters the
 * networks' rules, adds the host routes on top and gathers the peers that must stay connected,
 * then hands out both tables as immutable shared objects. Both lookups do two longest-prefix
 * matches, first on the remote address and then on the local one within the entry found.
 */
#include "tavrine-agent/agent/firewall/firewall.hpp"

#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"

namespace tavrine_agent::agent::firewall {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::firewall";

using base::log::kv;

// Puts the wildcard flag back into the text: "corp" with the flag set becomes "*.corp", while
// "*.corp" stays as it is.
std::string pattern_text(const std::string& pattern, std::uint8_t wildcard) {
  if (wildcard && !pattern.starts_with("*.")) return "*." + pattern;
  return pattern;
}

// A missing value admits every flow, whereas a present but empty list admits none, so the two must
// not be merged.
InboundRuleList rule_list(const dynamic_dns::DynamicValue& value) {
  return value ? InboundRuleList::only(*value) : InboundRuleList::all();
}

// Needs at least at + 4 bytes. The callers pass 12 (source) and 16 (destination), hence the
// 20-byte minimum for a header.
Ipv4Addr read_addr(std::span<const std::uint8_t> header, std::size_t at) {
  return Ipv4Addr{{header[at], header[at + 1], header[at + 2], header[at + 3]}};
}

// A network counts as enabled when there is no persisted table or it has no entry there.
bool disabled(const components::FirewallInputs& in, const base::Url& url) {
  if (!in.persisted) return false;
  auto it = in.persisted->find(url);
  return it != in.persisted->end() && it->second.disabled;
}

// Reads the desired state, so a peer is wanted as soon as the rules naming it are, even before
// they are applied. Without a desired address or rules the network adds no peer.
void add_desired_rule_peers(const NetworkState& state, std::set<PubKey>& needed) {
  const auto& desired = state.desired_state;
  if (!desired.address.value || !desired.access_rules.value) return;
  const auto& peers = desired.access_rules.value->views().allowed_peers;
  needed.insert(peers.begin(), peers.end());
}

}  // namespace

// The peer's own address is the remote end and the forwarded destination the local one, as the
// peer sends to that destination through this node.
std::vector<HostRoute> forwarding_host_routes(const dynamic_dns::DynamicForwardings& table) {
  std::vector<HostRoute> out;
  out.reserve(table.size());
  for (const auto& [key, value] : table.entries()) {
    const auto& s = key.subject;
    out.push_back(HostRoute{s.network_url, pattern_text(s.pattern, s.pattern_flag), s.domain,
                            s.peer, s.peer_ip, key.destination, rule_list(value)});
  }
  return out;
}

// The reverse of the forwarding case: the learned destination is the remote end, reached through
// the gateway, and the client address is the local one.
std::vector<HostRoute> client_dns_host_routes(const dynamic_dns::DynamicClientRoutes& table) {
  std::vector<HostRoute> out;
  out.reserve(table.size());
  for (const auto& [key, value] : table.entries()) {
    const auto& s = key.subject;
    out.push_back(HostRoute{s.network_url, pattern_text(s.pattern, s.pattern_flag), s.domain,
                            s.gateway, key.destination, s.client_ip, rule_list(value)});
  }
  return out;
}

components::FirewallRebuild rebuild_firewall_tries(const components::FirewallInputs& in,
                                                   bool active, RuleSplitMemo* splits) {
  if (!active) return {};
  BASE_LOG_TRACE(kLog, "Rebuild tries");
  TrafficMap scratch;
  // With the scratch map, the counters are not carried over to the next rebuild.
  TrafficMap& traffic = in.traffic ? *in.traffic : scratch;
  std::set<NetworkId> present;
  if (in.networks)
    for (const auto& [url, state] : *in.networks)
      if (auto id = network_id_of(url)) present.insert(*id);
  // Only entries of absent networks go, so the totals of those that remain survive the rebuild.
  // Without `in.networks` the map is emptied.
  std::erase_if(traffic, [&](const auto& e) { return !present.contains(e.first); });

  TriesBuilder builder(traffic);
  builder.splits = splits;
  if (in.networks) {
    for (const auto& [url, state] : *in.networks) {
      RouteContext ctx = make_route_context(url, traffic);
      build_tries(builder, url, state, ctx);
      // A disabled network is still passed to build_tries above; being disabled only keeps its
      // desired peers out of the set.
      if (!disabled(in, url)) add_desired_rule_peers(state, builder.needed_peers);
      // Moves `ctx` away, so this has to follow build_tries.
      builder.contexts.insert_or_assign(std::string(url.href()), std::move(ctx));
    }
  }
  if (splits) splits->sweep();
  // Host routes go in after the networks' rules because they extend the entries those created.
  // Forwardings precede client routes, since a client route leaves alone an exact address pair
  // that a forwarding already holds.
  if (in.dynamic_forwardings)
    add_forwarding_routes(forwarding_host_routes(*in.dynamic_forwardings), builder);
  if (in.client_routes) add_client_dns_routes(client_dns_host_routes(*in.client_routes), builder);
  // The peers the forwarder serves and the gateways of the client resources.
  if (in.forwarding_snapshot)
    for (const auto& entry : in.forwarding_snapshot->entries)
      for (const auto& client : entry.clients) builder.needed_peers.insert(client.key);
  if (in.client_resources)
    for (const auto& r : *in.client_resources) builder.needed_peers.insert(r.gateway);

  // Logged before the moves below empty the builder. The route counts tally what was entered, so a
  // route that a later network replaced is still included.
  BASE_LOG_DEBUG(kLog, "Rebuilt firewall tries",
                 kv("networks", in.networks ? in.networks->size() : 0),
                 kv("rx_routes", builder.rx_routes), kv("tx_routes", builder.tx_routes),
                 kv("needed_peers", builder.needed_peers.size()),
                 kv("tun_device_present", in.tun_device != nullptr));
  components::FirewallRebuild out;
  out.needed_peers = std::move(builder.needed_peers);
  // Shared ownership lets a reader finish with an earlier pair while a new one takes its place.
  out.tries =
      components::FirewallTriesPair{std::make_shared<const RouteTable>(std::move(builder.rx)),
                                    std::make_shared<const RouteTable>(std::move(builder.tx))};
  return out;
}

std::optional<OutboundRoute> lookup_outbound_route(const RouteTable& tx,
                                                   std::span<const std::uint8_t> header) {
  Ipv4Addr src = read_addr(header, 12);
  Ipv4Addr dst = read_addr(header, 16);
  auto outer = tx.trie.v4.longest_match(dst);
  if (!outer) return std::nullopt;
  BASE_LOG_TRACE(kLog, "Found dest trie entry with net {}", outer->prefix.to_string(),
                 kv("src", src.to_string()), kv("dst", dst.to_string()));
  auto inner = outer->value->longest_match(src);
  if (!inner) {
    BASE_LOG_DEBUG(
        kLog, "No outbound route found for source: {} -> {} (source IP not in routing table)",
        src.to_string(), dst.to_string(), kv("src", src.to_string()), kv("dst", dst.to_string()));
    return std::nullopt;
  }
  const RouteEntry& e = *inner->value;
  BASE_LOG_TRACE(kLog, "Found corresponding source entry: {} -> {}", src.to_string(),
                 e.peer.to_string());
  BASE_LOG_TRACE(kLog, "Successfully forwarded packet to channel: {} -> {}", src.to_string(),
                 dst.to_string(), kv("src", src.to_string()), kv("dst", dst.to_string()));
  return OutboundRoute{e.network, e.traffic, e.network_id, e.peer};
}

// The roles swap against the outbound lookup: the packet's source is now the remote address and
// picks the outer entry. A miss at either level gives NoRoute without a log event.
SourceCheck check_inbound_source(const RouteTable& rx, std::span<const std::uint8_t> header,
                                 const PubKey& sender) {
  Ipv4Addr src = read_addr(header, 12);
  Ipv4Addr dst = read_addr(header, 16);
  auto outer = rx.trie.v4.longest_match(src);
  if (!outer) return {};
  auto inner = outer->value->longest_match(dst);
  if (!inner) return {};
  const RouteEntry& e = *inner->value;
  if (e.peer == sender) {
    BASE_LOG_TRACE(kLog, "Successfully forwarded packet to TUN device: {} -> {}", src.to_string(),
                   dst.to_string(), kv("peer", sender.to_string()), kv("src", src.to_string()),
                   kv("dst", dst.to_string()));
    return {SourceCheck::Kind::Matched, &e};
  }
  // The rate-limited form keeps a run of mismatching packets from flooding the log, as this runs
  // per packet.
  BASE_LOG_WARN_LIMITED(
      kLog,
      "Security violation: packet source mismatch - received from peer {} with source "
      "IP {} but expected peer {} for this route",
      sender.to_string(), src.to_string(), e.peer.to_string(), kv("peer", sender.to_string()),
      kv("expected_peer", e.peer.to_string()), kv("src", src.to_string()),
      kv("dst", dst.to_string()));
  return {SourceCheck::Kind::SourceMismatch, nullptr};
}

}  // namespace tavrine_agent::agent::firewall
