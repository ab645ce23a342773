/*
 * Chooses, for each route served by several gateways, the one member that carries it, and keeps
 * that choice steady between passes. A reconcile pass gathers the members the access rules grant,
 * rates each by its current connection, runs the choice on a copy of the pool's state and writes
 * changes back once all networks have been visited. The exit node is then moved to match its
 * network's default route. The stored choices also feed the access rule evaluation of the next
 * pass, through pool_choices.
 */
#include "tavrine-agent/agent/gateway_pool.hpp"

#include <algorithm>
#include <set>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/network_views.hpp"
#include "tavrine-agent/agent/status/report.hpp"
#include "tavrine-agent/agent/status/snapshot.hpp"
#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/network/access_rules.hpp"

namespace tavrine_agent::agent::gateway_pool {
namespace {

using base::log::kv;
using network::PubKey;
constexpr std::string_view kLog = "tavrine_agent::agent::gateway_pool";
// How long one challenger must remain the best before it replaces a working member.
constexpr auto kHold = std::chrono::seconds(10);
// Milliseconds by which a challenger must be faster, so that small swings in round-trip time do
// not move the route.
constexpr std::uint64_t kMargin = 10;

// An unmeasured member sorts behind every measured one.
std::uint64_t rtt_of(const GatewayPoolCandidate& c) {
  return c.rtt_ms.value_or(UINT64_MAX);
}

// Available first (where it takes part), then direct, then faster, then earlier.
const GatewayPoolCandidate* best_of(const std::vector<const GatewayPoolCandidate*>& cs,
                                    bool by_availability) {
  const GatewayPoolCandidate* best = nullptr;
  for (const auto* c : cs) {
    if (!best) {
      best = c;
      continue;
    }
    auto key = [&](const GatewayPoolCandidate* x) {
      // False sorts before true, so the negated fields put available and direct members first.
      return std::make_tuple(by_availability ? !x->available : false, !x->direct, rtt_of(*x));
    };
    // The strict comparison leaves ties with the earlier candidate.
    if (key(c) < key(best)) best = c;
  }
  return best;
}

// Gaining a direct path wins outright, whatever the times; losing one never does. Between equals
// both times must be known: against an active member at 40 ms, 30 ms wins (30 + 10 <= 40) and 31
// ms does not.
bool beats(const GatewayPoolCandidate& c, const GatewayPoolCandidate& active) {
  if (!c.available || c.member == active.member) return false;
  if (c.direct && !active.direct) return true;
  if (c.direct != active.direct || !c.rtt_ms || !active.rtt_ms) return false;
  // Saturates rather than wrapping, since a wrapped sum would look very fast.
  std::uint64_t plus = *c.rtt_ms > UINT64_MAX - kMargin ? UINT64_MAX : *c.rtt_ms + kMargin;
  return plus <= *active.rtt_ms;
}

// Null when the retrieval result holds something else or an empty pointer, so callers need a
// single check.
const network::NetworkConfig* definition_of(const NetworkState& st) {
  auto* def = std::get_if<std::shared_ptr<const network::NetworkConfig>>(&st.retrieval_result);
  return def && *def ? def->get() : nullptr;
}

// A route that more than one gateway serves: the only kind a pool chooses for.
bool is_pooled(const auto& route) {
  return route.gateways.size() >= 2;
}

std::string key_text(const std::optional<PubKey>& k) {
  return k ? fmt::format("Some({})", k->to_string()) : std::string("None");
}

}  // namespace

// The space between the two parts matters: pool_choices finds a network's keys by its URL plus a
// space and parses the rest as the destination.
std::string pool_key(const base::Url& network, const network::Ipv4Net& destination) {
  return fmt::format("{} {}", network.href(), destination.to_string());
}

GatewayPoolCandidate gateway_pool_candidate(AgentInner& inner, const PubKey& member,
                                            runtime::Instant now) {
  // Starts as unavailable, so every early return reports the member as unusable.
  GatewayPoolCandidate out{std::nullopt, member, false, false};
  auto it = inner.node_peer_handles.find(member);
  if (it == inner.node_peer_handles.end() || !it->second) return out;
  auto* source = dynamic_cast<status::NodePeerStatusSource*>(it->second.get());
  if (!source) return out;
  auto facts = source->refresh_connections(now);
  const status::NodePeerConnectionInfo* conn = nullptr;
  for (const auto& c : facts.connections)
    if (c.preferred) conn = &c;
  // With no preferred connection the first one is judged; with several, the loop above settles on
  // the last.
  if (!conn && !facts.connections.empty()) conn = &facts.connections.front();
  if (!conn || conn->state != status::NodePeerConnectionState::Connected) return out;
  out.available = true;
  // A connected member with no active path still counts as available, but as neither direct nor
  // measured.
  if (const auto* path = status::report::select_active_path(*conn)) {
    out.direct = !path->via_masque && !path->masque_proxy;
    out.rtt_ms = path->stats.rtt_ms;
  }
  return out;
}

// Updates the state in place and returns its active member. A working active member gives way only
// to a challenger that has lasted, a failed one gives way at once, and an empty candidate list
// resets everything.
std::optional<PubKey> choose_active_member(GatewayPoolState& state,
                                           const std::vector<GatewayPoolCandidate>& cands,
                                           bool hold_active, runtime::Instant now) {
  if (cands.empty()) {
    state = {};
    return std::nullopt;
  }
  std::vector<const GatewayPoolCandidate*> all;
  for (const auto& c : cands) all.push_back(&c);
  const GatewayPoolCandidate* active = nullptr;
  if (state.active)
    for (const auto& c : cands)
      if (c.member == *state.active) active = &c;
  if (active) {
    if (!active->available) {
      std::vector<const GatewayPoolCandidate*> up;
      for (const auto* c : all)
        if (c->available) up.push_back(c);
      // If nobody is available the failed member stays active, so the route keeps an owner.
      if (const auto* b = best_of(up, false)) state.active = b->member;
      state.challenger.reset();
      return state.active;
    }
    // A held pool ignores better members while the active one works; the failure case above still
    // moves it.
    if (hold_active) {
      state.challenger.reset();
      return state.active;
    }
    std::vector<const GatewayPoolCandidate*> better;
    for (const auto* c : all)
      if (beats(*c, *active)) better.push_back(c);
    const auto* b = best_of(better, false);
    if (!b) {
      state.challenger.reset();
    } else if (!state.challenger || state.challenger->member != b->member) {
      state.challenger = GatewayPoolChallenger{b->member, now};
    } else if (now - state.challenger->since >= kHold) {
      state.active = b->member;
      state.challenger.reset();
    }
    return state.active;
  }
  // Reached with no active member, or one that is no longer a candidate. Somebody is chosen even
  // if all are unavailable.
  state.active = cands.size() == 1 ? cands.front().member : best_of(all, true)->member;
  state.challenger.reset();
  return state.active;
}

void reconcile_pools(AgentInner& inner, runtime::Instant now) {
  std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> underlay;
  if (inner.node) underlay = inner.node->underlay_addresses();
  struct Decision {
    std::string key;
    std::optional<PubKey> previous;
    GatewayPoolState state;
    std::string network, destination;
  };
  std::vector<Decision> decisions;
  std::set<std::string> handled;
  for (const auto& [url, st] : inner.networks) {
    const auto* def = definition_of(st);
    if (!def) continue;
    // The access rules cost the whole definition's weight: only a pooled route needs them.
    if (std::none_of(def->routes.begin(), def->routes.end(),
                     [](const auto& r) { return is_pooled(r.second); }))
      continue;
    // Uses the choices stored before this pass, as the pool map is not written until the loop is
    // done.
    auto rules = network::evaluate_network_acl(*def, inner.public_key, underlay,
                                               pool_choices(inner, url), cli::build_info().version);
    if (!rules) continue;
    const network_views::GrantedRoutes granted(*rules);
    for (const auto& [dest, route] : def->routes) {
      if (!is_pooled(route)) continue;
      std::vector<GatewayPoolCandidate> cands;
      for (const auto& gw : route.gateways)
        if (granted.through(dest, gw)) cands.push_back(gateway_pool_candidate(inner, gw, now));
      // Skipping before the key enters handled lets the erase below drop the state of a pool with
      // no granted member.
      if (cands.empty()) continue;
      std::string key = pool_key(url, dest);
      if (!handled.insert(key).second) continue;
      // Only the default route of the exit node's own network is held.
      bool hold = inner.exit_node && inner.exit_node->network == url.href() && dest.prefix == 0;
      GatewayPoolState state;
      if (auto it = inner.gateway_pools.find(key); it != inner.gateway_pools.end())
        state = it->second;
      GatewayPoolState before = state;
      auto existed = inner.gateway_pools.contains(key);
      choose_active_member(state, cands, hold, now);
      // A change of challenger alone must be stored too, or its waiting time would be lost; only a
      // change of active member is logged.
      if (!existed || !(state == before))
        decisions.push_back({key, before.active, state, std::string(url.href()), dest.to_string()});
    }
  }
  std::erase_if(inner.gateway_pools, [&](const auto& e) { return !handled.contains(e.first); });
  for (auto& d : decisions) {
    if (d.previous != d.state.active)
      BASE_LOG_INFO(kLog, "Gateway pool moved its route to another member",
                    kv("network", d.network), kv("destination", d.destination),
                    kv("previous", key_text(d.previous)), kv("active", key_text(d.state.active)));
    inner.gateway_pools.insert_or_assign(d.key, d.state);
  }
  // The exit node follows the member its default route is on.
  if (!inner.exit_node) return;
  for (const auto& [url, st] : inner.networks) {
    if (url.href() != inner.exit_node->network) continue;
    const auto* def = definition_of(st);
    if (!def) return;
    // Pools exist only for routes of several gateways; its active member is the one preferred.
    std::optional<PubKey> active;
    if (auto p = inner.gateway_pools.find(pool_key(url, network::Ipv4Net{{}, 0}));
        p != inner.gateway_pools.end())
      active = p->second.active;
    // Runs after the pools are written back, so a member chosen in this pass counts at once.
    // Without a pool for the default route, active is empty.
    auto choice = network_views::choose_exit_node(*def, inner.public_key, underlay, active);
    if (!choice || !choice->permitted) return;
    if (choice->node == inner.exit_node->public_key) return;
    BASE_LOG_DEBUG(kLog, "Exit node follows the member its default route is on",
                   kv("network", inner.exit_node->network),
                   kv("previous", inner.exit_node->public_key.to_string()),
                   kv("active", choice->node.to_string()));
    // Key and address change together, so both describe the same node.
    inner.exit_node->public_key = choice->node;
    inner.exit_node->ip = choice->ip;
    return;
  }
}

network::GatewaySelection pool_choices(const AgentInner& inner, const base::Url& network) {
  network::GatewaySelection out;
  // The trailing space keeps a URL from matching a longer one that begins with it.
  const std::string prefix = std::string(network.href()) + " ";
  for (const auto& [key, state] : inner.gateway_pools) {
    if (!key.starts_with(prefix) || !state.active) continue;
    if (auto dest = tavrine_controller_api::ip::parse_ipv4_net(key.substr(prefix.size())))
      out.emplace(*dest, *state.active);
  }
  return out;
}

}  // namespace tavrine_agent::agent::gateway_pool
