/*
 * Brings the running peer workers in line with the configuration. A pass decides whether anything
 * changed, from the access rules, the drift check and four fingerprints. It then has the firewall
 * rebuild its tries and name the needed peers, creates and releases workers to match, and sends
 * the new tries to the workers and the TUN side. A pass that gets no tries stops before it touches
 * workers, holds or scopes. The fingerprints are stored near the end, so a pass that stopped early
 * leaves their difference to be found again.
 */
#include "tavrine-agent/agent/node_peers.hpp"

#include <atomic>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/agent/firewall/effective.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::string_view kInnerLog = "tavrine_agent::agent::inner";
constexpr std::string_view kTriesLog = "tavrine_agent::agent::firewall::tries";

// Relaxed order is enough: ids have to differ, and nothing else is published through the counter.
std::atomic<components::NodePeerInstanceId> next_instance{1};

bool network_active(const network::Network& persisted, const NetworkState& state) {
  return !persisted.disabled && state.has_address();
}

// `traffic`: the counters a rebuild may prune and extend; none for a build without effects.
components::FirewallInputs firewall_inputs(const AgentInner& inner,
                                           firewall::TrafficMap* traffic = nullptr) {
  // Holds plain pointers into `inner`, so it is built for one call and must not outlive the state
  // lock or a change of those members.
  components::FirewallInputs in;
  in.networks = &inner.networks;
  in.persisted = &inner.config.network;
  in.dynamic_forwardings = &inner.dynamic_forwardings;
  in.client_routes = &inner.client_routes;
  in.domain_resources = &inner.domain_resource_map;
  in.client_resources = inner.dns_interceptor ? &inner.dns_interceptor->client_resources : nullptr;
  in.forwarding_snapshot = inner.forwarding_snapshot.get();
  in.tun_device = inner.tun_device.get();
  in.traffic = traffic;
  return in;
}

// Union of three sources: peers allowed by the desired rules of active networks, gateways of DNS
// client resources, and clients in the forwarding snapshot. Workers are created from the set the
// firewall returns instead, so the two must agree: a worker outside this set counts as stale on
// the next check.
std::set<network::PubKey> needed_peers(const AgentInner& inner) {
  std::set<network::PubKey> out;
  for (const auto& [url, persisted] : inner.config.network) {
    auto it = inner.networks.find(url);
    if (it == inner.networks.end() || !network_active(persisted, it->second)) continue;
    const auto& rules = it->second.desired_state.access_rules.value;
    if (!rules) continue;
    const auto& peers = rules->views().allowed_peers;
    out.insert(peers.begin(), peers.end());
  }
  if (inner.dns_interceptor)
    for (const auto& r : inner.dns_interceptor->client_resources) out.insert(r.gateway);
  if (inner.forwarding_snapshot)
    for (const auto& e : inner.forwarding_snapshot->entries)
      for (const auto& c : e.clients) out.insert(c.key);
  return out;
}

// An entry alone is not enough: the worker pointer may be null, and a worker may have no handle to
// share.
bool has_live_handle(const AgentInner& inner, const network::PubKey& key) {
  auto it = inner.node_peer_handles.find(key);
  return it != inner.node_peer_handles.end() && it->second && it->second->shared_handle();
}

// The key set of the holds differs from the peers that have a live handle.
bool hold_drift(const AgentInner& inner, const std::map<network::PubKey, PeerHold>& holds,
                const std::set<network::PubKey>& peers) {
  // A peer without a live handle is passed over, as there is nothing to take a hold on; counting
  // it would ask for a refresh on each pass until a worker appears.
  for (const auto& peer : peers)
    if (!holds.contains(peer) && has_live_handle(inner, peer)) return true;
  for (const auto& [key, hold] : holds)
    if (!peers.contains(key) || !has_live_handle(inner, key)) return true;
  return false;
}

// A failed send is ignored: a closed channel means its receiver is gone, and the rest of the pass
// must still run.
template <typename Tx, typename Item>
void send(Tx& tx, Item item) {
  (void)tx.send(std::move(item));
}

}  // namespace

components::NodePeerInstanceId next_node_peer_instance_id() {
  return next_instance.fetch_add(1, std::memory_order_relaxed);
}

// Works in two stages. The first compares key sets and holds, and a mismatch returns true before
// any tries are built. The second builds reference tries and compares them with those in effect.
bool check_runtime_state_drift(const AgentInner& inner) {
  // All five flags are worked out before the result is tested, so one log line names each kind of
  // drift found.
  auto needed = needed_peers(inner);
  bool missing_needed_peer = false;
  for (const auto& k : needed)
    if (!inner.node_peer_handles.contains(k) || !inner.node_peer_senders.contains(k))
      missing_needed_peer = true;
  bool stale_handle = false;
  for (const auto& [k, w] : inner.node_peer_handles)
    if (!needed.contains(k)) stale_handle = true;
  bool stale_sender = false;
  for (const auto& [k, tx] : inner.node_peer_senders)
    if (!inner.node_peer_handles.contains(k)) stale_sender = true;
  bool gateway_hold_drift = hold_drift(inner, inner.want_holds, collect_gateway_peers(inner));
  bool client_keep_drift = hold_drift(inner, inner.keep_holds, collect_client_peers(inner));
  if (missing_needed_peer || stale_handle || stale_sender || gateway_hold_drift ||
      client_keep_drift) {
    BASE_LOG_TRACE(kInnerLog, "NodePeer runtime state drift detected; rebuilding firewall tries",
                   base::log::kv("missing_needed_peer", missing_needed_peer),
                   base::log::kv("stale_handle", stale_handle),
                   base::log::kv("stale_sender", stale_sender),
                   base::log::kv("gateway_hold_drift", gateway_hold_drift),
                   base::log::kv("client_keep_drift", client_keep_drift));
    return true;
  }
  if (!inner.firewall) return false;
  auto expected = inner.firewall->build_tries(firewall_inputs(inner));
  const auto& exp_rx = expected.rx->entry_set();
  const auto& exp_tx = expected.tx->entry_set();
  const auto& act_rx = inner.firewall_tries.rx->entry_set();
  const auto& act_tx = inner.firewall_tries.tx->entry_set();
  // Compares the entries, not their number, so the counts logged below can be equal although there
  // is drift.
  bool rx_drift = exp_rx != act_rx;
  bool tx_drift = exp_tx != act_tx;
  if (rx_drift || tx_drift) {
    BASE_LOG_TRACE(kTriesLog,
                   "Firewall route runtime state drift detected; rebuilding firewall tries",
                   base::log::kv("rx_drift", rx_drift), base::log::kv("tx_drift", tx_drift),
                   base::log::kv("expected_rx_routes", exp_rx.size()),
                   base::log::kv("actual_rx_routes", act_rx.size()),
                   base::log::kv("expected_tx_routes", exp_tx.size()),
                   base::log::kv("actual_tx_routes", act_tx.size()));
    return true;
  }
  return false;
}

void reconcile_node_peer_workers(AgentInner& inner) {
  // 1-2. The refresh decision.
  std::array<std::uint64_t, 4> candidate{
      inner.dynamic_forwardings_generation, inner.client_routes_generation,
      gateway_peers_fingerprint(inner.dns_interceptor.get()),
      forwarder_clients_fingerprint(inner.forwarding_snapshot.get())};
  bool rules_changed = false;
  for (const auto& [url, state] : inner.networks)
    if (!access_rules_eq(state.applied_state.access_rules, state.desired_state.access_rules))
      rules_changed = true;
  bool refresh = rules_changed;
  // Runs just when the rules are unchanged, since it may build a full set of tries.
  if (!refresh) refresh = check_runtime_state_drift(inner);
  if (!refresh) refresh = candidate != inner.access_fingerprints;
  // Without an endpoint no peer can be added. The applied rules then stay as they are, so a rule
  // change is still pending once a node exists.
  if (!inner.node) refresh = false;

  // 3. The access rules the tries are built from.
  if (refresh) {
    for (auto& [url, state] : inner.networks) {
      auto& applied = state.applied_state.access_rules;
      const auto& desired = state.desired_state.access_rules;
      if (access_rules_eq(applied, desired)) continue;
      BASE_LOG_TRACE(kInnerLog, "Access rules change: current=\n{}; desired=\n{}",
                     firewall::fmt_applied_status(applied), firewall::fmt_applied_status(desired));
      applied = desired;
    }
  }
  // 4-5.
  auto gateway_peers = collect_gateway_peers(inner);
  auto client_peers = collect_client_peers(inner);
  if (!inner.firewall) return;
  auto rebuilt = inner.firewall->rebuild(firewall_inputs(inner, &inner.network_traffic), refresh);
  if (!rebuilt.tries) return;
  // Just the tries are moved out; `needed` refers to another member of `rebuilt` and stays valid
  // to the end of the pass.
  auto tries = std::move(*rebuilt.tries);
  const auto& needed = rebuilt.needed_peers;

  if (inner.node) {
    // 6. Workers for needed peers that have none.
    std::size_t created = 0;
    bool tun_present = inner.tun_device != nullptr;
    for (const auto& key : needed) {
      if (inner.node_peer_handles.contains(key)) continue;
      // Dropping a left-over sender lets the receiver it belonged to see its channel close; the
      // new worker starts with a channel of its own.
      inner.node_peer_senders.erase(key);
      auto [dtx, drx] = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>();
      inner.node_peer_senders.insert_or_assign(key, dtx);
      // Queued before the worker exists, so the device is the first thing in its datapath channel.
      if (inner.tun_device) send(dtx, components::PeerDatapathEvent(inner.tun_device));
      BASE_LOG_DEBUG(kInnerLog, "Creating NodePeer worker", base::log::kv("pk", key.to_string()),
                     base::log::kv("tun_device_present", tun_present));
      std::shared_ptr<components::NodePeer> worker;
      components::NodePeerInstanceId id = next_node_peer_instance_id();
      {
        BASE_LOG_SPAN(span, base::log::Level::Info, kInnerLog, "node_peer",
                      base::log::kv("pk", key.to_string()));
        auto notifier = inner.event_tx ? std::make_shared<AgentNotifier>(*inner.event_tx) : nullptr;
        auto handle = inner.node->add_peer(key);
        auto [ctx, crx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
        // A worker made after the device exists learns it here; later devices reach it through
        // the interface lifecycle.
        if (inner.tun_current_device)
          send(ctx,
               components::NodePeerCommand(components::ForwardTunDevice{inner.tun_current_device}));
        // The command sender is registered through the event queue and not stored by this pass, so
        // the broadcast at the end may miss the new worker. It gets the inbound tries in its
        // launch data instead.
        if (inner.event_tx)
          send(*inner.event_tx,
               AgentEvent(event::NodePeer{key, node_peer_event::RegisterCommandSender{ctx}}));
        // Filled by position: the values must follow the field order of `NodePeerSpec`. `dtx` and
        // `ctx` are copied, so the worker has senders to its own channels beside the ones kept
        // elsewhere.
        NodePeerSpec launch{key,
                            id,
                            std::move(drx),
                            dtx,
                            std::move(crx),
                            ctx,
                            std::move(notifier),
                            inner.tun_event_tx,
                            std::move(handle),
                            inner.mtu,
                            inner.node->local_port(),
                            inner.firewall,
                            tries.rx};
        if (inner.node_peer_factory) worker = inner.node_peer_factory->spawn(std::move(launch));
        // The alternative is picked by its index, here and in the sends below: reordering
        // `TunDeviceEvent` or the other message variants would change what is sent without a
        // change in this code.
        if (worker && inner.tun_event_tx)
          send(*inner.tun_event_tx, components::TunDeviceEvent(std::in_place_index<2>,
                                                               components::RoutePeer{key, worker}));
      }
      BASE_LOG_DEBUG(kInnerLog, "Created NodePeer worker", base::log::kv("pk", key.to_string()),
                     base::log::kv("instance_id", fmt::format("NodePeerInstanceId({})", id)),
                     base::log::kv("tun_device_present", tun_present));
      // With no factory, or when it gives no worker, no handle is stored; the sender inserted
      // above is then cleared in step 8.
      if (worker) {
        inner.node_peer_handles.insert_or_assign(key, std::move(worker));
        ++created;
      }
    }
    // 7. Workers no longer needed: withdrawn from the TUN device first, then released.
    std::vector<network::PubKey> removed;
    // Collected first, since erasing while iterating over the map would invalidate the iterator.
    for (const auto& [key, worker] : inner.node_peer_handles)
      if (!needed.contains(key)) removed.push_back(key);
    for (const auto& key : removed) {
      BASE_LOG_TRACE(kInnerLog, "Removing NodePeer no longer in access rules",
                     base::log::kv("peer", key.to_string()));
      if (inner.tun_event_tx)
        send(*inner.tun_event_tx, components::TunDeviceEvent(std::in_place_index<2>,
                                                             components::RoutePeer{key, nullptr}));
      inner.node_peer_handles.erase(key);
      inner.node_peer_senders.erase(key);
    }
    // 8. Senders whose worker is gone.
    std::size_t before = inner.node_peer_senders.size();
    std::erase_if(inner.node_peer_senders,
                  [&](const auto& e) { return !inner.node_peer_handles.contains(e.first); });
    std::size_t stale = before - inner.node_peer_senders.size();
    // 9.
    BASE_LOG_DEBUG(
        kInnerLog, "Reconciled NodePeer workers", base::log::kv("needed_peers", needed.size()),
        base::log::kv("created_peers", created), base::log::kv("removed_peers", removed.size()),
        base::log::kv("stale_senders_removed", stale),
        base::log::kv("node_peer_handles", inner.node_peer_handles.size()),
        base::log::kv("node_peer_senders", inner.node_peer_senders.size()));
    // 10.
    reconcile_peer_holds(inner, gateway_peers, client_peers);
  }
  // 11.
  inner.firewall_tries = tries;
  // 12. Signalling scopes.
  if (inner.node) {
    for (const auto& [key, worker] : inner.node_peer_handles) {
      auto handle = worker ? worker->shared_handle() : nullptr;
      if (!handle) continue;
      auto found = inner.applied_super_peers.by_key.find(key);
      // Before the first apply the lookup is empty: an empty scope would admit no super peer,
      // and the peer keeps none (every super peer) until there is a lookup to take it from.
      if (found == inner.applied_super_peers.by_key.end() && inner.applied_super_peers.all.empty())
        continue;
      // A peer with an entry of its own gets that set, even an empty one; the others get `all`.
      const auto& wanted = found != inner.applied_super_peers.by_key.end()
                               ? found->second
                               : inner.applied_super_peers.all;
      {
        // Held just for this block: the lock is released before the endpoint is called for the
        // open connections.
        auto scope = handle->signalling_scope.lock();
        if (!scope) base::fatal("peer signalling scope lock poisoned");
        // An unset scope differs from any set, so the first known scope is stored too. An equal
        // one skips the registration below.
        if (**scope == wanted) continue;
        **scope = wanted;
      }
      for (auto connection : inner.node->connected_peers(*handle))
        inner.node->register_connection_nat_traversal(connection, wanted);
    }
  }
  // 13.
  inner.access_fingerprints = candidate;
  // 14.
  for (auto& [key, tx] : inner.node_peer_command_senders)
    send(tx, components::NodePeerCommand(std::in_place_index<1>, tries.rx));
  for (auto& [key, tx] : inner.node_peer_senders)
    send(tx, components::PeerDatapathEvent(std::in_place_index<4>, tries.rx));
  if (inner.tun_event_tx)
    send(*inner.tun_event_tx, components::TunDeviceEvent(std::in_place_index<4>, tries.tx));
  auto urls = std::make_shared<std::set<std::string>>();
  // Takes in disabled networks too, as it reads the configuration and does not filter. The workers
  // share one set.
  for (const auto& [url, state] : inner.config.network) urls->insert(std::string(url.href()));
  std::shared_ptr<const std::set<std::string>> shared_urls = urls;
  for (auto& [key, tx] : inner.node_peer_senders)
    send(tx, components::PeerDatapathEvent(std::in_place_index<3>, shared_urls));
}

}  // namespace tavrine_agent::agent
