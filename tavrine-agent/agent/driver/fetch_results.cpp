// Controller and network fetch results merged into the network table. When the controller is
// unreachable or reports an error the controller-managed networks stay as they are; only an
// explicit list (or a rejected authentication) removes networks, and only after their teardown.
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"
#include "tavrine-agent/agent/driver/reconcile.hpp"

namespace tavrine_agent::agent::driver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::driver";
constexpr std::string_view kNotReachable = "Controller not reachable";
using base::log::kv;
using Status = config::ControllerConnectionStatus;

void set_status(AgentInner& state, Status status) {
  state.config.set_connection_status(std::move(status));
}

using NetworkList = std::unordered_map<std::string, std::shared_ptr<const network::NetworkConfig>>;

bool merge_list(AgentInner& state, const NetworkList& list) {
  bool config_changed = false;
  // By URL text, so that the logs do not depend on hashing.
  std::map<std::string, std::shared_ptr<const network::NetworkConfig>> ordered(list.begin(),
                                                                               list.end());
  for (const auto& [url_text, def] : ordered) {
    auto url = base::Url::parse(url_text);
    if (!url) continue;
    auto it = state.config.network.find(*url);
    if (it != state.config.network.end()) {
      BASE_LOG_TRACE(kLog, "Updating existing controller network: {}", url_text);
      NetworkState& rt = state.networks[*url];
      rt.retrieval_result = def;
      rt.from_last_known = false;
      if (it->second.name != def->name) {
        BASE_LOG_TRACE(kLog, "Network name changed from '{}' to '{}'", debug_name(it->second.name),
                       debug_name(def->name));
        it->second.name = def->name;
        config_changed = true;
      }
    } else {
      BASE_LOG_TRACE(kLog, "Adding new controller network: {}", url_text);
      network::Network net(*url, std::nullopt);
      net.name = def->name;
      NetworkState rt;
      rt.retrieval_result = def;
      state.insert_network(std::move(net), std::move(rt));
      config_changed = true;
    }
    state.networks_pending_removal.erase(url_text);
  }
  std::vector<base::Url> gone;
  for (const auto& [url, net] : state.config.network)
    if (is_controller_managed(url) && !list.contains(std::string(url.href()))) gone.push_back(url);
  for (const auto& url : gone) {
    BASE_LOG_TRACE(kLog, "Scheduling controller network removal: {}", url.href());
    state.networks[url].desired_state = {};
    state.networks_pending_removal.emplace(url.href());
  }
  return config_changed;
}

void save_last_known(AgentInner& state) {
  if (!state.last_known_store) return;
  if (auto r = state.last_known_store->write_known_networks(state.last_known_networks); !r)
    BASE_LOG_WARN(kLog, "Failed to save last-known network configs: {}", r.error().to_string());
}

void save_config_logged(AgentInner& state, std::string_view what) {
  if (auto err = save_config(state))
    BASE_LOG_WARN(kLog, "Failed to save config after {}: {}", what, err->to_string());
}

}  // namespace

void handle_controller_fetched(AgentInner& state, DriverHooks& hooks, event::ControllerFetched ev) {
  if (ev.generation != state.controller_generation) {
    BASE_LOG_TRACE(kLog, "Ignoring stale controller fetch result", kv("generation", ev.generation),
                   kv("current_generation", state.controller_generation));
    return;
  }
  bool config_changed = false, last_known_changed = false;
  if (!ev.result) {
    const AgentError& r = ev.result.error();
    BASE_LOG_TRACE(kLog, "Unexpected error fetching controller networks: {}", r.to_string());
    set_status(state, {Status::Kind::Error, r.to_string()});
  } else {
    std::visit(
        [&](auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, controller_fetch::Networks>) {
            set_status(state, {Status::Kind::Connected, {}});
            last_known_changed = known_networks::replace_pushed_configs(state.last_known_networks,
                                                                        std::move(r.pushed));
            config_changed = merge_list(state, r.networks);
          } else if constexpr (std::is_same_v<T, controller_fetch::AuthenticationRejected>) {
            set_status(state, {Status::Kind::Error, r.status});
            config_changed = merge_list(state, {});
          } else if constexpr (std::is_same_v<T, controller_fetch::ControllerError>) {
            BASE_LOG_TRACE(kLog, "Controller error occurred, preserving existing networks");
            set_status(state, {Status::Kind::Error, r.status});
          } else {
            BASE_LOG_TRACE(kLog, "Controller connection error, preserving existing networks");
            const auto& c = state.config.controller;
            bool already =
                c && c->status.kind == Status::Kind::Error && c->status.error == kNotReachable;
            if (!already)
              BASE_LOG_WARN(
                  kLog,
                  "Controller not reachable; preserving existing controller-managed networks");
            set_status(state, {Status::Kind::Error, std::string(kNotReachable)});
          }
        },
        *ev.result);
  }
  bool desired_changed = refresh_desired_states(state);
  if (config_changed) save_config_logged(state, "controller fetch");
  if (last_known_changed) save_last_known(state);
  reconcile_networks(state, hooks, desired_changed);
}

void handle_network_fetched(AgentInner& state, DriverHooks& hooks, event::NetworkFetched ev) {
  state.in_flight_fetches.erase(std::string(ev.url.href()));
  bool last_known_changed = false;
  bool unchanged = false;
  auto it = state.config.network.find(ev.url);
  if (it == state.config.network.end()) {
    BASE_LOG_TRACE(kLog, "Network {} not found in config, skipping", ev.url.href());
  } else if (it->second.disabled) {
    BASE_LOG_TRACE(kLog, "Network {} is disabled, dropping fetched config", ev.url.href());
    NetworkState& rt = state.networks[ev.url];
    rt.retrieval_result = std::monostate{};
    rt.from_last_known = false;
  } else if (!ev.outcome || !*ev.outcome) {
    auto err = ev.outcome ? std::move(ev.outcome->error())
                          : AgentError::wrapped("the fetch ended before it finished");
    state.networks[ev.url].retrieval_result = std::make_shared<const AgentError>(std::move(err));
  } else {
    NetworkState& rt = state.networks[ev.url];
    NetworkFetchSuccess& got = **ev.outcome;
    // The fetcher gives back the very definition it gave before when the document did not
    // change. Held already, it moves nothing that the planning reads, and the fetch cycle that
    // asked for it has just reconciled: reconciling again rebuilt the firewall tries for every
    // peer, and started a second apply when the cycle's own had already ended.
    const auto* held =
        std::get_if<std::shared_ptr<const network::NetworkConfig>>(&rt.retrieval_result);
    unchanged = held && *held == got.definition && !rt.from_last_known;
    rt.retrieval_result = got.definition;
    rt.from_last_known = false;
    if (got.last_known) {
      last_known_changed = known_networks::keep_fetched_config(state.last_known_networks, ev.url,
                                                               std::move(*got.last_known));
    }
  }
  if (unchanged && !last_known_changed) {
    BASE_LOG_TRACE(kLog, "Network {} fetched unchanged", ev.url.href());
    return;
  }
  bool desired_changed = refresh_desired_states(state);
  if (last_known_changed) save_last_known(state);
  reconcile_networks(state, hooks, desired_changed);
}

}  // namespace tavrine_agent::agent::driver
