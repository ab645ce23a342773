// The driver's handling of local API commands: check against the state, change it, save, then
// answer at once or park the reply until the awaited work is done.
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/driver/controller_session.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"
#include "tavrine-agent/agent/gateway_pool.hpp"

namespace tavrine_agent::agent::driver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::driver";

// The follow-up work a handler asks for, carried out by handle_driver_command once the handler has
// returned. An empty outcome, as after a refusal, asks for nothing.
struct CommandOutcome {
  std::vector<base::Url> fetch_urls;
  bool apply_requested = false;
  bool check_controller_session = false;
};

// A save that failed after the change was made: the change stands in the running agent, and
// the answer says so rather than suggesting that nothing happened.
AgentError not_saved(std::string_view change, const AgentError& err) {
  return AgentError::wrapped(
      fmt::format("{}, but saving the configuration failed: {}", change, err.to_string()));
}

AgentError with_url(AgentError::Kind kind, const base::Url& url) {
  return AgentError::with_url(kind, url);
}

// The result of the send is ignored, because what a command did to the state does not depend on
// whether its reply arrives.
void answer(ReplySender& reply, CommandResult result) {
  (void)reply.send(std::move(result));
}

void refuse(ReplySender& reply, AgentError::Kind kind, const base::Url& url) {
  answer(reply, std::unexpected(with_url(kind, url)));
}

// Saves the configuration; on failure answers the command with what was changed anyway. The
// change stands either way, so the caller still starts the work it needs; only the reply is taken.
bool saved_or_answered(AgentInner& state, ReplySender& reply, std::string_view change) {
  // True leaves the reply unused, and the caller must then answer or park it. After false it has
  // been sent and must not be used again.
  auto err = save_config(state);
  if (!err) return true;
  answer(reply, std::unexpected(not_saved(change, *err)));
  return false;
}

// Emptying the cache and incrementing the seed go together, both when a login is cleared and when
// new credentials are stored.
void reset_login_cache(AgentInner& state) {
  state.login_scoped_cache = {};
  ++state.login_scoped_cache_seed;
}

// Drops the login and marks the controller-managed networks for removal without erasing them from
// the configuration, so the loop does not change the map it walks. The return value tells whether
// there were any, which decides if the reply has to wait. Saving is left to login_cleared.
bool clear_controller_login(AgentInner& state) {
  ++state.controller_generation;
  state.config.clear_login_credentials();
  reset_login_cache(state);
  bool any = false;
  for (const auto& [url, net] : state.config.network) {
    if (!is_controller_managed(url)) continue;
    state.networks[url].desired_state = {};
    state.networks_pending_removal.emplace(url.href());
    any = true;
  }
  return any;
}

// The shared ending for selecting and unselecting, called once the new choice is in the state. The
// reply is parked before the save, so a failed save is a warning in the log here and not an error
// to the caller. An apply is requested even when no desired state changed, since the reply is
// parked in either case.
CommandOutcome exit_node_changed(AgentInner& state, ReplySender reply) {
  gateway_pool::reconcile_pools(state, runtime::Handle::current().now());
  bool changed = refresh_desired_states(state);
  state.pending_replies.push_back(std::move(reply));
  if (changed) {
    if (auto err = save_config(state))
      BASE_LOG_WARN(kLog, "Failed to save config after exit-node selection change: {}",
                    err->to_string());
  }
  return {{}, true, false};
}

// Both refusals come before the first change, so a refused command leaves the state as it was.
CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::AddNetwork& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  if (is_controller_managed(c.config_url)) {
    refuse(reply, AgentError::Kind::ControllerManagedNetworkNotAllowed, c.config_url);
    return {};
  }
  if (state.config.network.contains(c.config_url)) {
    refuse(reply, AgentError::Kind::NetworkAlreadyExists, c.config_url);
    return {};
  }
  // The URL is passed without a move because the fetch below needs it again, whereas the version
  // with credentials is given away.
  state.insert_network(network::Network(c.config_url, std::move(c.config_url_with_credentials)));
  // The reply does not wait for the first fetch: success means that the network was added and
  // saved.
  if (saved_or_answered(state, reply, "the network was added")) answer(reply, {});
  return {{c.config_url}, false, false};
}

CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::RemoveNetwork& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  if (is_controller_managed(c.config_url)) {
    refuse(reply, AgentError::Kind::ControllerManagedNetworkNotAllowed, c.config_url);
    return {};
  }
  if (!state.config.network.contains(c.config_url)) {
    refuse(reply, AgentError::Kind::NetworkNotFound, c.config_url);
    return {};
  }
  // The network stays in the configuration for now. Its desired state is emptied and its URL
  // marked as pending, and the apply requested below starts the rest.
  state.networks[c.config_url].desired_state = {};
  state.networks_pending_removal.emplace(c.config_url.href());
  // Replies are kept as a list for each URL, so a second removal of the same network before it is
  // gone adds its reply to the first. After a failed save nothing is parked, since the caller
  // already has its answer.
  if (saved_or_answered(state, reply, "the network is being removed"))
    state.waiting_replies[std::string(c.config_url.href())].push_back(std::move(reply));
  return {{}, true, false};
}

// Open to controller-managed networks as well, unlike adding and removing. Disabling a network
// that is already disabled passes through the same steps and is no error.
CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::DisableNetwork& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  auto it = state.config.network.find(c.config_url);
  if (it == state.config.network.end()) {
    refuse(reply, AgentError::Kind::NetworkNotFound, c.config_url);
    return {};
  }
  it->second.disabled = true;
  NetworkState& rt = state.networks[c.config_url];
  rt.desired_state = {};
  rt.super_peer_urls.clear();
  rt.super_peer_keys.clear();
  rt.status = {NetworkStatus::Kind::Disabled, {}};
  // A controller-managed network keeps its last retrieval result, so enabling it again can go
  // straight to an apply. The others return to having no result and depend on the fetch that
  // enabling starts.
  if (!is_controller_managed(c.config_url)) {
    rt.retrieval_result = std::monostate{};
    rt.from_last_known = false;
  }
  if (saved_or_answered(state, reply, "the network was disabled"))
    state.pending_replies.push_back(std::move(reply));
  return {{}, true, false};
}

CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::EnableNetwork& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  auto it = state.config.network.find(c.config_url);
  if (it == state.config.network.end()) {
    refuse(reply, AgentError::Kind::NetworkNotFound, c.config_url);
    return {};
  }
  it->second.disabled = false;
  bool controller = is_controller_managed(c.config_url);
  // Whether anything changed does not matter here, because the cleared disabled flag has to be
  // saved in any case.
  refresh_desired_states(state);
  const bool saved = saved_or_answered(state, reply, "the network was enabled");
  CommandOutcome out;
  // Without a retrieved configuration there is nothing to apply yet, so the caller is answered now
  // and not made to wait for a fetch. Otherwise the reply waits for the apply, which is requested
  // even if the save failed.
  if (std::holds_alternative<std::monostate>(state.networks[c.config_url].retrieval_result)) {
    if (saved) answer(reply, {});
  } else {
    if (saved) state.pending_replies.push_back(std::move(reply));
    out.apply_requested = true;
  }
  // The two kinds get a fresh configuration in different ways: through the controller session, or
  // by a fetch from the network's own URL.
  if (controller) {
    out.check_controller_session = true;
  } else {
    out.fetch_urls.push_back(c.config_url);
  }
  return out;
}

CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::SelectExitNode& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  // A missing probe counts as not pinned and is not called. The check stands before the
  // assignment, so a refusal keeps the earlier selection.
  if (!state.underlay_pin_probe || !state.underlay_pin_probe()) {
    answer(reply, std::unexpected(AgentError{AgentError::Kind::ExitNodeUnderlayNotPinned, {}}));
    return {};
  }
  state.exit_node = std::move(c.selection);
  return exit_node_changed(state, std::move(reply));
}

CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::UnselectExitNode& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  // Needs no pin check. With nothing selected the command takes the same path and its reply is
  // parked like any other.
  state.exit_node.reset();
  return exit_node_changed(state, std::move(reply));
}

CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::SetSharedSecret& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  // Credentials obtained for one controller must not be stored for another. If the configured URL
  // differs from the one in the command, the command is refused before anything changes.
  if (state.config.controller_url() != c.controller_url) {
    answer(reply, std::unexpected(AgentError{AgentError::Kind::ControllerLoginTargetChanged, {}}));
    return {};
  }
  // Works on a copy of the section, or on a default one if there is none, so fields not set below
  // keep their values.
  config::ControllerConfig section = state.config.controller.value_or(config::ControllerConfig{});
  section.shared_secret = std::move(c.shared_secret);
  section.display_login_email = std::move(c.display_login_email);
  section.status = {config::ControllerConnectionStatus::Kind::Disconnected, {}};
  state.config.controller = std::move(section);
  ++state.controller_generation;
  reset_login_cache(state);
  // Success means that the credentials were stored. The session check requested below runs after
  // this answer, so the answer says nothing about a connection.
  if (saved_or_answered(state, reply, "the credentials were stored")) answer(reply, {});
  return {{}, false, true};
}

// Without controller-managed networks the logout is complete once saved and is answered at once.
// Otherwise the reply waits in logout_replies and an apply is requested for the networks marked
// for removal.
CommandOutcome login_cleared(AgentInner& state, bool any, ReplySender& reply) {
  const bool saved = saved_or_answered(state, reply, "the login was cleared");
  if (!any) {
    if (saved) answer(reply, {});
    return {};
  }
  if (saved) state.logout_replies.push_back(std::move(reply));
  return {{}, true, false};
}

CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::SetLoginTarget& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  // The comparison has to come before set_login_target, which overwrites the configuration it
  // reads.
  bool changed = config::login_target_changed(c.target, state.config);
  state.config.set_login_target(c.target);
  // Setting the same target again skips the clearing, so the stored login and its networks
  // survive.
  bool any = changed && clear_controller_login(state);
  if (!changed) {
    if (saved_or_answered(state, reply, "the login target was set")) answer(reply, {});
    return {};
  }
  return login_cleared(state, any, reply);
}

CommandOutcome handle(AgentInner& state, DriverHooks& hooks, command::Logout& c) {
  ReplySender& reply = c.reply;
  (void)hooks;
  // There is no check for an existing login: with no controller-managed networks the command saves
  // and succeeds.
  bool any = clear_controller_login(state);
  return login_cleared(state, any, reply);
}

}  // namespace

void handle_driver_command(AgentInner& state, DriverHooks& hooks, AgentCommand command) {
  // The handler is chosen by the command's type, so a new kind of command does not compile until
  // it has one. Each gets a mutable reference into the command, which lets it move the reply and
  // other fields out.
  CommandOutcome out = std::visit([&](auto& body) { return handle(state, hooks, body); }, command);
  // The requests are independent and can come together. Enabling a controller-managed network that
  // kept its result asks for both the session check and the apply, in which case the session is
  // handled first.
  if (out.check_controller_session) ensure_controller_session(state, hooks);
  if (!out.fetch_urls.empty())
    start_config_fetch_tasks(state, state.public_key, std::move(out.fetch_urls));
  if (out.apply_requested) request_apply(state, hooks);
}

}  // namespace tavrine_agent::agent::driver
