/*
 * Runs the agent's central loop: under the state lock, each poll drains queued events, then acts
 * on due deadlines, and both paths can end in a request to apply the configuration. Fetch outcomes
 * and the periodic cycle update the desired state of each network. An apply plan is then built
 * from the shared AgentInner, handed to a separate task, and its result returns as an event that
 * is merged into the applied state. One apply runs at a time, and requests made meanwhile collapse
 * into one rerun. When the loop ends, the finishing step has to run so that callers still waiting
 * get an error.
 */
#include "tavrine-agent/agent/driver/driver.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/agent/apply_merge.hpp"
#include "tavrine-agent/agent/driver/controller_session.hpp"
#include "tavrine-agent/agent/driver/dns_rules.hpp"
#include "tavrine-agent/agent/driver/reconcile.hpp"
#include "tavrine-agent/agent/driver/state_report.hpp"
#include "tavrine-agent/agent/gateway_pool.hpp"
#include "tavrine-agent/agent/netif/state_collect.hpp"
#include "tavrine-agent/agent/network_state.hpp"
#include "tavrine-agent/agent/node_peers.hpp"
#include "tavrine-agent/agent/reconcile.hpp"
#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/network/access_rules.hpp"

namespace tavrine_agent::agent::driver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::driver";
constexpr std::string_view kUnwrap = "called `Result::unwrap()` on an `Err` value";
using base::log::kv;

// Deadline rounds within one pass before the pass hands over to a fresh one.
constexpr int kClockRounds = 4;
// The event queue's room kept once drained: the events of everyday work fit, and a burst (every
// peer of a mesh announced at once) does not leave its room behind.
constexpr std::size_t kKeptEventSlots = 16;

// The set holds pointers into `inner`, not copies, so it must not outlive `inner` or be used after
// the state lock is released.
DeadlineSet deadlines_of(AgentInner& inner) {
  return {&inner.fetch_cycle_at, &inner.tun_retry_at, &inner.dns_renewal_at, &inner.armed_deadline,
          &inner.armed_timer};
}

// Posts the fetch's outcome; a task dropped before it finished still reports, so that its URL
// never stays in `in_flight_fetches`.
runtime::Task<void> config_fetch_task(std::shared_ptr<apply::NetworkConfigFetcher> fetcher,
                                      base::Url url,
                                      std::optional<config::SecretString> with_credentials,
                                      network::PubKey node, EventSender events) {
  // The guard points at the coroutine's own parameters. They live in the frame and are destroyed
  // after its locals, so the destructor can still read the URL and send when a suspended task is
  // destroyed.
  struct Guard {
    EventSender* events;
    const base::Url* url;
    bool done = false;
    ~Guard() {
      if (done) return;
      (void)events->send(event::NetworkFetched{
          std::make_unique<NetworkFetchOutcome>(
              std::unexpected(AgentError::wrapped("the fetch ended before it finished"))),
          *url});
    }
  } guard{&events, &url};
  // This error stands only when `fetcher` is null; both branches below overwrite it.
  NetworkFetchOutcome outcome = std::unexpected(AgentError::wrapped("no definition fetcher"));
  // A dynamic_cast of a null pointer yields null, so a missing fetcher falls through both tests.
  // Only a RecordFetcher receives the credentials; any other fetcher gets the bare URL.
  if (auto* records = dynamic_cast<RecordFetcher*>(fetcher.get())) {
    outcome = co_await records->fetch_record(url, std::move(with_credentials), node);
  } else if (fetcher) {
    auto r = co_await fetcher->fetch(node, url, std::nullopt);
    if (r) {
      outcome = NetworkFetchSuccess{std::make_shared<const network::NetworkConfig>(std::move(*r)),
                                    std::nullopt};
    } else {
      outcome = std::unexpected(AgentError::wrapped(r.error().full()));
    }
  }
  // Set before the send so that the guard's destructor stays silent and one run posts one outcome.
  // `url` is copied into the event because the guard still points at it.
  guard.done = true;
  (void)events.send(
      event::NetworkFetched{std::make_unique<NetworkFetchOutcome>(std::move(outcome)), url});
}

void answer_command(ReplySender& reply, CommandResult result) {
  (void)reply.send(std::move(result));
}

}  // namespace

// Returns nullopt on success. A missing store counts as an error, so a caller cannot mistake an
// unsaved change for a saved one.
std::optional<AgentError> save_config(AgentInner& inner) {
  if (!inner.config_store) return AgentError::wrapped(std::string(kNoConfigStore));
  auto r = inner.config_store->save(inner.config);
  if (r) return std::nullopt;
  return r.error();
}

// Networks with this scheme are left out of the periodic definition fetch, and logout replies wait
// until none of them remains in the configuration.
bool is_controller_managed(const base::Url& url) {
  return url.scheme() == "controller";
}

// Adapts the record fetch to the plain fetcher interface: no credentials are passed on, the last
// argument is ignored, and the definition is copied out because the record holds it as shared and
// const.
runtime::Task<std::expected<network::NetworkConfig, error::ContextError>> RecordFetcher::fetch(
    network::PubKey node, base::Url url, std::optional<std::string>) {
  auto r = co_await fetch_record(std::move(url), std::nullopt, node);
  if (!r) co_return std::unexpected(error::ContextError{r.error().to_string(), {}});
  co_return *r->definition;
}

// Disabled networks and those without state contribute nothing. When two networks name the same
// key K, one with URL a and the other with URL b, `by_key[K]` ends up as {a, b}, since the sets
// are united and not replaced.
SuperPeerLookup build_super_peer_lookup(const AgentInner& inner) {
  SuperPeerLookup out;
  for (const auto& [url, net] : inner.config.network) {
    if (net.disabled) continue;
    auto it = inner.networks.find(url);
    if (it == inner.networks.end()) continue;
    std::set<std::string> urls;
    for (const auto& u : it->second.super_peer_urls) urls.emplace(u.href());
    out.all.insert(urls.begin(), urls.end());
    for (const auto& key : it->second.super_peer_keys)
      out.by_key[key].insert(urls.begin(), urls.end());
  }
  return out;
}

std::set<tavrine_controller_api::ip::IpNet> collect_ignored_routes(
    const AgentInner& inner,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay) {
  std::set<tavrine_controller_api::ip::IpNet> out;
  for (const auto& [url, net] : inner.config.network) {
    if (net.disabled) continue;
    auto it = inner.networks.find(url);
    if (it == inner.networks.end()) continue;
    const auto* def =
        std::get_if<std::shared_ptr<const network::NetworkConfig>>(&it->second.retrieval_result);
    // A network whose retrieval holds something other than a definition, or a null one, adds no
    // routes, so the result covers just the networks whose contents are known.
    if (!def || !*def) continue;
    out.merge(network::network_ignored_destinations(**def, inner.public_key, underlay));
  }
  return out;
}

// ---- spawning -------------------------------------------------------------------------------

components::ApplyPlan build_apply_plan(AgentInner& inner, DriverHooks& hooks) {
  // Building a plan also changes `inner`: the device is attached, peer workers are reconciled, and
  // snapshots and applied parts are replaced. Call it only when the plan will be handed on, as
  // request_apply does after its in-flight check.
  components::ApplyPlan plan;
  // What was learned from DNS answers under the previous definitions goes first, so that nothing
  // rebuilt below refers to it.
  prune_dynamic_dns_state(inner);
  // The device step programs the overlay address and the firewall rebuild the access rules while
  // the plan is built; the other parts are programmed by the apply's steps.
  if (inner.tun_platform) {
    // request_apply reads this flag right after the plan is built to decide whether to schedule
    // another attempt at the device.
    inner.tun_device_missing = inner.tun_platform->attach(inner);
  } else {
    // No interface lifecycle: the addresses count as applied unless the hook says otherwise.
    inner.tun_device_missing = hooks.tun_device_missing ? hooks.tun_device_missing(inner) : false;
    // While the device is missing the address is not recorded as applied, so it keeps differing
    // from the desired one.
    for (auto& [url, st] : inner.networks)
      if (!inner.tun_device_missing) st.applied_state.address = st.desired_state.address;
  }
  reconcile_node_peer_workers(inner);
  // Without a peer endpoint the worker reconciliation leaves the rules; nothing enforces them
  // then, so they count as applied.
  for (auto& [url, st] : inner.networks)
    st.applied_state.access_rules = st.desired_state.access_rules;
  // Each apply step reconciles against what it last applied and records what it applied itself,
  // so the plan carries the applied state as it stands; the address is what the device step left.
  plan.network_table = inner.networks;
  // False marks a network whose desired state is empty, meaning there is nothing left to set up
  // for it.
  for (auto& [url, st] : plan.network_table)
    plan.networks[std::string(url.href())] = !st.desired_state.empty();
  add_router_inputs(inner, plan);
  // The resources this node serves and reaches follow the definitions of this apply.
  inner.forwarding_snapshot = build_forwarding_snapshot(inner);
  inner.dns_interceptor = build_client_dns_snapshot(inner);
  plan.forwarding_snapshot = inner.forwarding_snapshot;
  plan.mtu = inner.mtu;
  // The domain resources' addresses learned from DNS answers are forwarded too.
  for (const auto& [key, rules] : inner.dynamic_forwardings.entries())
    plan.extra_forwardings.insert(network::Ipv4Net{key.destination, 32});
  plan.dns_interceptor = inner.dns_interceptor;
  // Kept in `inner` as the lookup belonging to this apply; the node below receives its URLs in the
  // sorted, duplicate-free order of the set.
  inner.applied_super_peers = build_super_peer_lookup(inner);
  if (inner.node) {
    const auto& all = inner.applied_super_peers.all;
    inner.node->set_super_peers(std::vector<std::string>(all.begin(), all.end()));
    // Depends on the endpoint's current underlay addresses as well as on the definitions, so the
    // set is computed anew for each plan.
    const auto routes = collect_ignored_routes(inner, read_endpoint_underlay(inner.node));
    if (inner.node->set_ignored_routes(routes)) {
      std::vector<std::string> text;
      for (const auto& r : routes) text.push_back(r.to_string());
      BASE_LOG_DEBUG("tavrine_agent::agent::inner", "Ignored physical routes changed",
                     kv("routes", fmt::format("[{}]", fmt::join(text, ", "))));
    }
  }
  return plan;
}

// Returns true when an apply was started and false when the request was folded into the running
// one. The poll loop uses this to tell whether it made progress.
bool request_apply(AgentInner& inner, DriverHooks& hooks) {
  if (inner.apply_in_flight) {
    // A flag is enough, not a counter: the plan for the rerun is built only once the current run
    // completes, so a single rerun picks up the changes of all requests made in between.
    inner.apply_rerun_requested = true;
    return false;
  }
  components::ApplyPlan plan = build_apply_plan(inner, hooks);
  runtime::Instant now = runtime::Handle::current().now();
  if (inner.tun_device_missing) {
    BASE_LOG_TRACE(kLog, "Scheduling another attempt at the TUN device",
                   kv("delay", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   inner.tun_retry_backoff)));
    // The current delay is used first and doubled afterwards. Following a reset, a failed attempt
    // is retried after 1 s, the next after 2 s, and so on up to kTunRetryMax.
    inner.tun_retry_at = now + inner.tun_retry_backoff;
    inner.tun_retry_backoff =
        std::min<runtime::Duration>(inner.tun_retry_backoff * 2, kTunRetryMax);
  } else {
    inner.tun_retry_backoff = std::chrono::seconds(1);
    // Clears a retry left from an earlier failure, which would otherwise trigger a needless apply.
    inner.tun_retry_at.reset();
  }
  // Set before the work is handed out, because the last branch below calls `done` at once. Even
  // then the completion is only queued: the flag is cleared by handle_apply_completed, not inside
  // this call.
  inner.apply_in_flight = true;
  std::function<void(std::optional<ApplyResult>)> done;
  if (inner.event_tx) {
    // The closure owns a copy of the sender, so it does not touch `inner` from the apply task,
    // which runs without the state lock. An empty result becomes a null pointer, which the handler
    // reads as a run that did not complete.
    done = [events = *inner.event_tx](std::optional<ApplyResult> result) mutable {
      (void)events.send(event::ApplyCompleted{
          result ? std::make_unique<ApplyResult>(std::move(*result)) : nullptr});
    };
  } else {
    done = [](std::optional<ApplyResult>) {};
  }
  if (hooks.spawn_apply) {
    // A hook takes precedence over the real components. The built-in task needs the firewall,
    // router and gateway together; the DNS server is passed along without being checked.
    hooks.spawn_apply(std::move(plan), std::move(done));
  } else if (inner.firewall && inner.router && inner.gateway) {
    runtime::spawn(apply::run_apply_task(
        std::move(plan), {inner.firewall, inner.router, inner.gateway, inner.dns_server},
        inner.apply_tracker, std::move(done)));
  } else {
    // Nothing to program: the plan stands as applied.
    done(std::move(plan));
  }
  return true;
}

bool start_config_fetch_tasks(AgentInner& inner, network::PubKey node,
                              std::vector<base::Url> urls) {
  bool started = false;
  for (auto& url : urls) {
    // The set doubles as a duplicate check: a URL whose fetch is still running is already present,
    // so a slow fetch is not started a second time by the next cycle.
    if (!inner.in_flight_fetches.emplace(url.href()).second) continue;
    if (!inner.event_tx) continue;
    std::optional<config::SecretString> with_credentials;
    // Looked up before `url` is moved into the task. The credentials travel separately, so the
    // outcome is reported under the plain URL that keys the configuration.
    if (auto it = inner.config.network.find(url); it != inner.config.network.end())
      with_credentials = it->second.url_with_credentials;
    runtime::spawn(config_fetch_task(inner.config_fetcher, std::move(url),
                                     std::move(with_credentials), node, *inner.event_tx));
    started = true;
  }
  return started;
}

bool run_fetch_cycle(AgentInner& inner, DriverHooks& hooks, runtime::Instant now) {
  network::PubKey node = inner.public_key;
  // Counted from `now` and not from the missed deadline, so a late cycle does not lead to a burst
  // of catch-up cycles.
  inner.fetch_cycle_at = now + kFetchCyclePeriod;
  ensure_controller_session(inner, hooks);
  std::vector<base::Url> urls;
  for (const auto& [url, net] : inner.config.network)
    if (!net.disabled && !is_controller_managed(url)) urls.push_back(url);
  // The fetches run in their own tasks and report later through events, so the refresh further
  // down works on results that have already arrived.
  bool started = start_config_fetch_tasks(inner, node, std::move(urls));
  run_status_pass(inner, now);
  // Has to precede the refresh, which reads the pool choices for each network.
  gateway_pool::reconcile_pools(inner, now);
  bool desired_changed = refresh_desired_states(inner);
  bool reconciled = reconcile_networks(inner, hooks, desired_changed);
  return started || desired_changed || reconciled;
}

// ---- the desired state -----------------------------------------------------------------------

std::string debug_name(const std::optional<std::string>& name) {
  // Renders a name for logs: a name of home gives Some("home"), a missing one gives None. Quotes
  // inside the name are not escaped.
  return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

// Returns true only if some network's desired state changed. A changed name alone leads to a save,
// not to a true result, and a repeated call with the same inputs reports no change.
bool refresh_desired_states(AgentInner& inner) {
  bool changed = false;
  bool names_changed = false;
  // One input object serves all networks. The node, DNS choice and version are fixed here; the
  // fields that differ per network must be set again in each iteration, or they would carry over
  // from the previous one.
  reconcile::ReconcileInputs in;
  in.node = inner.public_key;
  // A missing DNS section and an unset flag both mean a decision per network; only an explicit
  // true turns DNS off everywhere.
  in.dns = inner.config.dns && inner.config.dns->disabled.value_or(false)
               ? reconcile::DnsDecision::Off
               : reconcile::DnsDecision::PerNetwork;
  in.facts.agent_version = cli::build_info().version;
  for (auto& [url, net] : inner.config.network) {
    // operator[] creates an empty state for a network that was just configured, so this is also
    // where new networks enter the state table.
    NetworkState& st = inner.networks[url];
    in.active_gateways = gateway_pool::pool_choices(inner, url);
    in.marked_for_removal = inner.networks_pending_removal.contains(std::string(url.href()));
    // The selection carries no network: it narrows the default routes of the network that has
    // the chosen node; every other network keeps no default route.
    in.exit_node.reset();
    // The exit node applies to a network only if its definition lists that node and the selection
    // names either no network or this one. A selection with an empty network can therefore match
    // several networks that contain the node.
    if (auto* def =
            std::get_if<std::shared_ptr<const network::NetworkConfig>>(&st.retrieval_result);
        def && inner.exit_node && (*def)->nodes.contains(inner.exit_node->public_key) &&
        (inner.exit_node->network.empty() || inner.exit_node->network == url.href())) {
      in.exit_node = inner.exit_node->public_key;
    }
    auto r = reconcile::reconcile_network_config(net, st, in);
    st.status = std::move(r.status);
    st.domain = std::move(r.domain);
    net.dns_disabled_reason = std::move(r.dns_disabled_reason);
    st.super_peer_urls = std::move(r.super_peer_urls);
    st.super_peer_keys = std::move(r.super_peer_keys);
    if (r.name_changed) {
      net.name = std::move(r.name);
      names_changed = true;
    }
    // Compared before it is replaced, since the result tells run_fetch_cycle and
    // reconcile_networks whether there is new work; assigning blindly would report a change on
    // each pass.
    if (!network_settings_eq(r.desired_state, st.desired_state)) {
      st.desired_state = std::move(r.desired_state);
      changed = true;
    }
  }
  // Saved once after the loop, however many names changed. A failed save is only logged, and the
  // new name stays in memory.
  if (names_changed) {
    if (auto err = save_config(inner))
      BASE_LOG_WARN(kLog, "Failed to save config after network name change: {}", err->to_string());
  }
  return changed;
}

// ---- events ---------------------------------------------------------------------------------

namespace {

void handle_tun_device_failed(AgentInner& inner, DriverHooks& hooks, event::TunDeviceFailed ev) {
  BASE_LOG_WARN(kLog, "TUN device driver failed; releasing the device and requesting apply",
                kv("error", ev.error));
  if (inner.tun_platform) inner.tun_platform->detach(inner);
  // These parts went away with the device. Emptying them makes the next plan differ from the
  // desired state, so they are programmed again; left alone, they would look as if they were still
  // in place.
  for (auto& [url, st] : inner.networks) {
    st.applied_state.routes = {};
    st.applied_state.forwardings = {};
    st.applied_state.ipv6_blackhole = {};
  }
  request_apply(inner, hooks);
}

void handle_node_peer(AgentInner& inner, DriverHooks&, event::NodePeer ev) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, node_peer_event::RegisterCommandSender>) {
          BASE_LOG_TRACE(kLog, "Registering peer datapath sender", kv("pk", ev.peer.to_string()));
          // A new worker's sender replaces the previous one for the same peer, and the sends below
          // bring it up to date without waiting for the next change. The alternatives are chosen
          // by index, so reordering the variant's types would alter what these messages mean.
          auto& tx = inner.node_peer_command_senders.insert_or_assign(ev.peer, std::move(e.sender))
                         .first->second;
          using C = components::NodePeerCommand;
          (void)tx.send(C(std::in_place_index<1>, inner.firewall_tries.rx));
          (void)tx.send(C(std::in_place_index<2>, inner.gateway_snapshot));
          (void)tx.send(C(std::in_place_index<3>, inner.forwarding_snapshot));
          (void)tx.send(C(std::in_place_index<4>, inner.dns_interceptor));
          (void)tx.send(C(std::in_place_index<5>, inner.peer_shared));
        } else if constexpr (std::is_same_v<T, components::OutgoingCommunication>) {
          auto it = inner.node_peer_senders.find(ev.peer);
          // The peer's entry may have been erased while this event was queued, so an unknown peer
          // is an ordinary case and not an error.
          if (it == inner.node_peer_senders.end()) {
            BASE_LOG_TRACE(kLog, "Dropping outgoing communication update for unknown peer",
                           kv("pk", ev.peer.to_string()), kv("present", e.present));
            return;
          }
          (void)it->second.send(components::PeerDatapathEvent(std::in_place_index<1>, e));
        } else if constexpr (std::is_same_v<T, components::OutgoingNetworkCommunication>) {
          auto it = inner.node_peer_senders.find(ev.peer);
          if (it == inner.node_peer_senders.end()) {
            BASE_LOG_TRACE(kLog, "Dropping outgoing network communication update for unknown peer",
                           kv("pk", ev.peer.to_string()));
            return;
          }
          (void)it->second.send(components::PeerDatapathEvent(
              std::in_place_index<2>, components::NetworkActivity{e.network, true, e.a}));
        } else {
          auto it = inner.node_peer_handles.find(ev.peer);
          // A worker may already have been replaced when its drop event is handled. If instance 7
          // ended and 8 now serves the peer, the event for 7 must not remove the entries of 8.
          if (it == inner.node_peer_handles.end() || !it->second ||
              it->second->instance_id() != e.instance_id) {
            BASE_LOG_TRACE(kLog, "Ignoring stale NodePeer drop event",
                           kv("pk", ev.peer.to_string()), kv("instance_id", e.instance_id));
            return;
          }
          inner.node_peer_handles.erase(it);
          // An entry left here would also keep the driver alive, since the poll loop ends only
          // once this map is empty.
          inner.node_peer_senders.erase(ev.peer);
          inner.node_peer_command_senders.erase(ev.peer);
          // Runs after all three entries are gone, so the reconciliation sees the peer as having
          // no worker.
          reconcile_node_peer_workers(inner);
        }
      },
      ev.event);
}

void handle_update_offered(AgentInner& inner, event::UpdateOffered ev) {
  // Offers are tied to the controller generation that was current when they were requested. One
  // carrying generation 3 is dropped once the current generation is 4.
  if (ev.generation != inner.controller_generation) {
    BASE_LOG_TRACE(kLog, "Ignoring a stale controller update offer",
                   kv("generation", ev.generation),
                   kv("current_generation", inner.controller_generation));
    return;
  }
  if (!ev.offer) return;
  auto info = cli::build_info();
  // Falls back to the build time as written when it cannot be normalized.
  auto running_built_at = update::normalize_rfc3339(info.build_time).value_or(info.build_time);
  update::apply_update_offer(inner.update_offer, inner.update_notice, std::move(*ev.offer),
                             info.version, running_built_at);
}

}  // namespace

void handle_apply_completed(AgentInner& inner, DriverHooks& hooks, event::ApplyCompleted ev) {
  // Cleared first, because the rerun at the end goes through request_apply, which would otherwise
  // only set the rerun flag again.
  inner.apply_in_flight = false;
  bool applied = ev.result != nullptr;
  if (applied) {
    merge_apply_result(inner, std::move(*ev.result));
    // The datapath holds the new snapshot now: its new resources can be resolved through it.
    resolve_appeared_client_dns(inner, hooks);
  } else {
    BASE_LOG_WARN(kLog,
                  "The apply run did not complete; the routes, firewall and DNS may lag the "
                  "configuration");
  }

  // Collected first and erased in a second loop, since erasing from the set while iterating over
  // it would invalidate the iterator.
  std::vector<std::string> removable;
  for (const auto& url : inner.networks_pending_removal) {
    auto parsed = base::Url::parse(url);
    if (!parsed) {
      // A URL that does not parse cannot match a configured network, so its entry is dropped
      // instead of waiting forever.
      removable.push_back(url);
      continue;
    }
    auto it = inner.networks.find(*parsed);
    // A network may go once it has left the configuration, has no state, or has nothing applied
    // any more. Otherwise it stays pending and is looked at again after the next apply.
    if (!inner.config.network.contains(*parsed) || it == inner.networks.end() ||
        it->second.applied_state.empty())
      removable.push_back(url);
  }
  bool removed = false;
  for (const auto& url : removable) {
    BASE_LOG_TRACE(kLog, "Removing network after successful teardown: {}", url);
    inner.networks_pending_removal.erase(url);
    if (auto parsed = base::Url::parse(url); parsed && inner.erase_network(*parsed)) removed = true;
  }

  // Built after the removals above, so that the teardown check sees the configuration as it now
  // stands.
  std::set<std::string> table;
  bool controller_left = false;
  for (const auto& [url, net] : inner.config.network) {
    table.emplace(url.href());
    controller_left |= is_controller_managed(url);
  }
  std::vector<ReplySender> collected;
  for (auto it = inner.waiting_replies.begin(); it != inner.waiting_replies.end();) {
    if (network_state::network_teardown_complete(it->first, inner.networks_pending_removal,
                                                 table)) {
      for (auto& r : it->second) collected.push_back(std::move(r));
      it = inner.waiting_replies.erase(it);
    } else {
      ++it;
    }
  }
  // A logout is finished only when the last controller-managed network has left the configuration;
  // until then its replies stay queued across applies.
  if (!inner.logout_replies.empty() && !controller_left) {
    for (auto& r : inner.logout_replies) collected.push_back(std::move(r));
    inner.logout_replies.clear();
  }

  // A default-constructed result means success. It is sent unchanged when nothing was removed in
  // this pass.
  CommandResult outcome;
  if (removed) {
    // Saving comes before the replies go out, so a requester told of success can rely on the
    // removal being on disk.
    if (auto err = save_config(inner)) {
      BASE_LOG_WARN(kLog, "Failed to save config after apply completion: {}", err->to_string());
      // The removal stands in the running agent; the requester must learn it is not on disk.
      outcome = std::unexpected(AgentError::wrapped(fmt::format(
          "the network was removed, but saving the configuration failed: {}", err->to_string())));
    }
  }
  for (auto& r : collected) answer_command(r, outcome);

  bool dropped =
      known_networks::drop_last_known_config(inner.last_known_networks, inner.config.network);
  // The file is written only if an entry was really dropped, not after each apply. A failed write
  // is logged and does not affect the replies.
  if (dropped && inner.last_known_store) {
    if (auto r = inner.last_known_store->write_known_networks(inner.last_known_networks); !r)
      BASE_LOG_WARN(kLog, "Failed to drop the last-known configs of removed networks: {}",
                    r.error().to_string());
  }

  // Replies in `pending_replies` stay queued through a rerun, because the finished plan may lack
  // their change. If A starts an apply and B arrives during it, the first completion answers
  // neither and the second answers both.
  if (inner.apply_rerun_requested) {
    inner.apply_rerun_requested = false;
    request_apply(inner, hooks);
    return;
  }
  CommandResult apply_result;
  if (!applied)
    apply_result = std::unexpected(AgentError::wrapped("the apply run did not complete"));
  // The list is taken out before anyone is answered, so `inner` holds no spent reply senders
  // afterwards.
  auto replies = std::exchange(inner.pending_replies, {});
  for (auto& r : replies) answer_command(r, apply_result);
}

// Dispatches by type. The final branch takes whatever is left, which is ClientDnsResolved, so a
// new event type needs its own branch above it.
void handle_driver_event(AgentInner& inner, DriverHooks& hooks, AgentEvent ev) {
  std::visit(
      [&](auto&& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, event::Command>) {
          handle_driver_command(inner, hooks, std::move(body.command));
        } else if constexpr (std::is_same_v<T, event::NodePeer>) {
          handle_node_peer(inner, hooks, std::move(body));
        } else if constexpr (std::is_same_v<T, event::ControllerFetched>) {
          handle_controller_fetched(inner, hooks, std::move(body));
        } else if constexpr (std::is_same_v<T, event::UpdateOffered>) {
          handle_update_offered(inner, std::move(body));
        } else if constexpr (std::is_same_v<T, event::NetworkFetched>) {
          handle_network_fetched(inner, hooks, std::move(body));
        } else if constexpr (std::is_same_v<T, event::ApplyCompleted>) {
          handle_apply_completed(inner, hooks, std::move(body));
        } else if constexpr (std::is_same_v<T, event::TunDeviceFailed>) {
          handle_tun_device_failed(inner, hooks, std::move(body));
        } else if constexpr (std::is_same_v<T, DomainResourceResolved>) {
          handle_domain_resource_resolved(inner, hooks, std::move(body));
        } else {
          handle_client_dns_resolved(inner, hooks, std::move(body));
        }
      },
      std::move(ev));
}

// ---- the loop -------------------------------------------------------------------------------

AgentDriver::AgentDriver(AgentHandle handle, std::shared_ptr<DriverHooks> hooks)
    : handle_(std::move(handle)),
      hooks_(hooks ? std::move(hooks) : std::make_shared<DriverHooks>()),
      cancelled_(handle_.shared().cancel_token.cancelled()) {}

// Checks in a fixed order: cancellation, events, deadlines, then whether anyone still needs the
// driver. An error is returned only when the event channel is closed; cancellation and running out
// of users both end it with success.
runtime::Poll<std::expected<void, std::string>> AgentDriver::poll(runtime::Context& cx) {
  BASE_LOG_TRACE(kLog, "AgentDriver poll");
  auto guard = lock_state(handle_.shared(), "poll");
  AgentInner& inner = *guard;
  // Stored on the first poll and kept until the driver finishes.
  if (!inner.driver_waker) inner.driver_waker = cx.waker();

  // Events still queued at this point are not handled; finish answers those that carry a reply.
  if (cancelled_.poll(cx).is_ready()) {
    BASE_LOG_TRACE(kLog, "AgentDriver: cancellation requested, finishing");
    return std::expected<void, std::string>{};
  }

  bool progress = false;
  for (;;) {
    if (!inner.event_rx) break;
    // The queue is polled until it reports pending, which is what registers this task to be woken
    // by the next event. Leaving the loop earlier without waking the task could leave an event
    // unnoticed.
    auto next = inner.event_rx->poll_recv(cx);
    if (next.is_pending()) {
      if (progress) inner.event_rx->shrink_to(kKeptEventSlots);
      break;
    }
    auto ev = std::move(next).value();
    if (!ev) {
      BASE_LOG_TRACE(kLog, "AgentDriver: event channel closed, finishing");
      return std::expected<void, std::string>(std::unexpect, std::string(kEventChannelClosed));
    }
    handle_driver_event(inner, *hooks_, std::move(*ev));
    progress = true;
  }

  // Handling one deadline can arm another that is already due, hence several rounds. The limit
  // keeps one pass from holding the state lock indefinitely.
  for (int round = 0; round < kClockRounds; ++round) {
    auto due = poll_due(deadlines_of(inner), cx);
    if (!due) break;
    // `|=` evaluates the call even when progress is already true; a short-circuiting `||` would
    // skip the cycle.
    if (due->fetch_cycle) progress |= run_fetch_cycle(inner, *hooks_, due->now);
    if (due->tun_retry) {
      BASE_LOG_TRACE(kLog, "Retrying the TUN device the last apply could not create");
      progress |= request_apply(inner, *hooks_);
    }
    if (due->dns_renewal) run_client_dns_renewal(inner, *hooks_, due->now);
    // Reached in the fourth round (3 + 1 == 4). Deadlines set by that round have not been polled,
    // so the task must wake itself instead of sleeping without a timer for them.
    if (round + 1 == kClockRounds) progress = true;
  }

  if (progress) cx.waker().wake_by_ref();
  // With no handles left and no peer workers, nobody can send further work, so the driver ends.
  if (inner.handle_count == 0 && inner.node_peer_senders.empty())
    return std::expected<void, std::string>{};
  return runtime::pending;
}

// Called after the loop ended, with success or an error. Replies can wait in queued events and in
// three lists of `inner`; a new place that holds replies has to be drained here too.
void AgentDriver::finish() {
  std::vector<AgentEvent> unhandled;
  {
    auto guard = lock_state(handle_.shared(), kUnwrap);
    AgentInner& inner = *guard;
    inner.node_peer_command_senders.clear();
    inner.node_peer_senders.clear();
    if (inner.tun_event_tx)
      (void)inner.tun_event_tx->send(components::TunDeviceEvent(components::ReleaseTunDevice{}));
    inner.node_peer_handles.clear();
    inner.want_holds.clear();
    inner.keep_holds.clear();
    inner.controller_session.reset();
    inner.driver_waker.reset();
    // Nothing will handle what is queued: refuse further sends first (they then fail at once
    // with "Agent driver is not running"), then answer everything that waits.
    if (inner.event_rx) {
      inner.event_rx->close();
      for (;;) {
        // Since the queue is closed, nothing is added behind this loop, and an empty result means
        // it is fully drained.
        auto ev = inner.event_rx->try_recv();
        if (!ev) break;
        unhandled.push_back(std::move(*ev));
      }
    }
    auto fail = [](ReplySender& r) {
      answer_command(r, std::unexpected(driver_not_running_error()));
    };
    for (auto& ev : unhandled) {
      std::visit(
          [&](auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, event::Command>) {
              fail(command_reply(body.command));
            } else if constexpr (std::is_same_v<T, DomainResourceResolved> ||
                                 std::is_same_v<T, ClientDnsResolved>) {
              // The reply is optional for these two types: a resolution may have been started
              // without a command waiting for it.
              if (body.reply) fail(*body.reply);
            }
          },
          ev);
    }
    for (auto& r : std::exchange(inner.pending_replies, {})) fail(r);
    for (auto& r : std::exchange(inner.logout_replies, {})) fail(r);
    for (auto& [url, list] : std::exchange(inner.waiting_replies, {}))
      for (auto& r : list) fail(r);
  }
  // Events are released outside the lock: their payloads may hold channels and handles.
  unhandled.clear();
}

runtime::Task<void> run_driver_task(AgentDriver driver) {
  // Adapts the driver to co_await. Despite the name, poll is called again on each wake until it is
  // ready. The pointer stays valid because `driver` lives in this coroutine's frame.
  struct PollOnce {
    AgentDriver* d;
    runtime::Poll<std::expected<void, std::string>> poll(runtime::Context& cx) {
      return d->poll(cx);
    }
  };
  auto result = co_await PollOnce{&driver};
  if (!result) BASE_LOG_ERROR(kLog, "I/O error: {}", result.error());
  driver.finish();
}

// ---- learned DNS destinations ----------------------------------------------------------------

OwnRanges own_ranges(const AgentInner& inner) {
  // Gathers ranges from both the fetched definition and the desired address, as a network may have
  // only one of them. The same address can appear twice, which does no harm to the containment
  // tests made on the lists.
  OwnRanges out;
  for (const auto& [url, st] : inner.networks) {
    if (auto* def =
            std::get_if<std::shared_ptr<const network::NetworkConfig>>(&st.retrieval_result)) {
      out.overlays.push_back((*def)->network);
      if (auto self = (*def)->nodes.find(inner.public_key); self != (*def)->nodes.end())
        out.own_addresses.push_back(self->second.ip);
    }
    if (const auto& a = st.desired_state.address.value) {
      out.overlays.push_back(network::Ipv4Net{a->ip, a->prefix_len});
      out.own_addresses.push_back(a->ip);
    }
  }
  return out;
}

// Returns the reason for a refusal, or nullopt when the destination may be used. The first match
// wins, so an own address inside an overlay is reported as "own address".
std::optional<std::string_view> refuse_learned_destination(const network::Ipv4Net& destination,
                                                           const OwnRanges& own) {
  if (dynamic_dns::is_special_use(destination.addr)) return "special-use";
  for (const auto& ip : own.own_addresses)
    if (destination.contains(ip)) return "own address";
  for (const auto& net : own.overlays) {
    // Overlapping either way: the destination lies in the overlay, or covers part of it.
    if (net.contains(destination.addr) ||
        destination.contains(network::Ipv4Addr::from_u32(net.network())))
      return "overlay";
  }
  return std::nullopt;
}

}  // namespace tavrine_agent::agent::driver
