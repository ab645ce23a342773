// Login: the login target, the refusal of a node already logged in, the provider's discovery and
// device code, the pending login in the agent's state and the token exchange handed to the agent;
// then the answer stream that waits for the flow's result. Also Logout, JoinNetworks and
// LeaveNetwork as calls.
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/url.hpp"
#include "runtime/oneshot.hpp"
#include "tavrine-agent/agent/auth.hpp"
#include "tavrine-agent/agent/device_auth.hpp"
#include "tavrine-agent/controller/auth.hpp"
#include "tavrine-agent/grpc/account.hpp"
#include "tavrine-agent/grpc/server_frame.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::grpc {
namespace {

constexpr std::string_view kLoginLog = "tavrine_agent::grpc::login";
constexpr std::string_view kLeaveLog = "tavrine_agent::grpc::leave";
constexpr std::string_view kAgentCoreLog = "tavrine_agent::agent";
// Used at both points where a login finds no running agent: before the pending login is recorded,
// and when the stream starts to wait for the result.
constexpr std::string_view kServiceUnavailable = "Service unavailable (503)";

using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::OperationResult;
using ::rpc::grpc::Response;
using ::rpc::grpc::StreamItem;
namespace auth = agent::auth;
namespace device_auth = agent::device_auth;

OperationResult reply_with(AnyMessage message) {
  Response r;
  r.message = std::move(message);
  return OperationResult(std::move(r));
}

// The handler's result: the pending login, or why the login did not start.
using LoginProgress = std::variant<auth::Pending, auth::Failed, auth::Succeeded>;

// Takes the progress by value and moves its strings out. The last branch assumes Failed, so
// another alternative in LoginProgress would need a branch of its own, or std::get would throw.
av1::LoginEvent login_event_from_progress(LoginProgress progress) {
  av1::LoginEvent ev;
  if (auto* p = std::get_if<auth::Pending>(&progress)) {
    auto& e = ev.event.emplace<av1::LoginEvent::kPending>();
    e.verification_url = std::move(p->verification_url);
    e.verification_url_complete = std::move(p->verification_url_complete);
    e.user_code = std::move(p->user_code);
  } else if (auto* s = std::get_if<auth::Succeeded>(&progress)) {
    auto& e = ev.event.emplace<av1::LoginEvent::kSucceeded>();
    // The token is copied out of its wrapper into a plain string, so the event carries it in the
    // clear to the client.
    e.access_token = std::string(s->access_token.expose());
    e.email = std::move(s->email);
  } else {
    ev.event.emplace<av1::LoginEvent::kFailed>().message =
        std::move(std::get<auth::Failed>(progress).message);
  }
  return ev;
}

// The state lock lasts only for the return expression, while the reference stays in use after it.
// Callers therefore keep their agent handle until they are done with the record.
auth::FlowLock& flow_of(const agent::AgentHandle& agent, std::string_view label) {
  // The flow record has a lock of its own and lives as long as the agent's shared object.
  return agent::lock_state(agent.shared(), label)->device_auth_flow;
}

// Holds the server's lock only long enough to clone the handle, so callers can go on to slow work
// without it. The clone belongs to the caller, who ends it with drop(). `state` is taken by value
// so that the suspended coroutine keeps it alive.
runtime::Task<std::optional<agent::AgentHandle>> clone_agent(
    std::shared_ptr<SharedApiServerState> state) {
  auto guard = co_await state->lock();
  if (!guard->agent) co_return std::nullopt;
  co_return guard->agent->agent.clone();
}

runtime::Task<LoginProgress> wait_for_login_completion(
    std::shared_ptr<SharedApiServerState> state) {
  BASE_LOG_TRACE(kLoginLog, "Wait for login completion");
  auto agent = co_await clone_agent(state);
  if (!agent) co_return auth::Failed{std::string(kServiceUnavailable)};
  // The wait may last as long as the user takes to approve the login. The server's lock is not
  // held meanwhile, so another login can still get in and cancel this flow. The handle is dropped
  // only after the wait, because the flow record is in use until then.
  auto result =
      co_await auth::wait_for_login_result(flow_of(*agent, "grpc_login_status_read_current"));
  agent->drop();
  // A plain string is the wait's own error; it reaches the client in the same form as a login that
  // failed.
  if (auto* text = std::get_if<std::string>(&result)) co_return auth::Failed{std::move(*text)};
  if (auto* f = std::get_if<auth::Failed>(&result)) co_return std::move(*f);
  co_return std::move(std::get<auth::Succeeded>(result));
}

// The pending event at once, then the flow's result once the caller reads on.
class LoginStream final : public MessageStream {
 public:
  LoginStream(LoginProgress first, std::shared_ptr<SharedApiServerState> state)
      : first_(std::move(first)), state_(std::move(state)) {}

  // A login that did not start gives one Failed event and then the end. A pending one gives
  // Pending, then the outcome, then the end, and the poll after Pending is what begins the wait.
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    if (first_) {
      bool pending = std::holds_alternative<auth::Pending>(*first_);
      auto ev = login_event_from_progress(std::move(*first_));
      first_.reset();
      // An empty state_ marks that no event is to follow; the next poll then reports the end of
      // the stream.
      if (!pending) state_.reset();
      return std::optional<StreamItem>(AnyMessage::from(std::move(ev)));
    }
    if (!state_) return std::optional<StreamItem>();
    // The task is made once and kept across polls, since a new one on each wake would start the
    // wait over.
    if (!waiting_) waiting_.emplace(wait_for_login_completion(state_));
    auto r = waiting_->poll(cx);
    if (r.is_pending()) return runtime::pending;
    // The result is already in `r`, so the task and the state can be let go before the last event
    // is built.
    waiting_.reset();
    state_.reset();
    return std::optional<StreamItem>(
        AnyMessage::from(login_event_from_progress(std::move(r.value()))));
  }

 private:
  std::optional<LoginProgress> first_;
  std::shared_ptr<SharedApiServerState> state_;
  std::optional<runtime::Task<LoginProgress>> waiting_;
};

// Trims white space and treats a blank field as not given, so that it does not override a setting.
// The view points into `text`, which must outlive it.
std::optional<std::string_view> given(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  auto e = text.find_last_not_of(" \t\r\n\f\v");
  // For "  abc " the first kept index is 2 and the last is 4, which gives a length of 3 and the
  // view "abc".
  return std::string_view(text).substr(b, e - b + 1);
}

// Sends the agent a command that carries the sending half of a one-shot channel and waits for the
// answer on the other half. `agent` is a reference held across the wait, so the caller must keep
// the handle alive until this task ends.
runtime::Task<std::expected<void, agent::AgentError>> update_login_target(
    const agent::AgentHandle& agent, agent::config::LoginTarget target) {
  BASE_LOG_TRACE(kAgentCoreLog, "Login: Updating controller login target");
  auto [tx, rx] = runtime::oneshot::channel<agent::CommandResult>();
  auto waiting = driver_answer(
      agent, agent::command::SetLoginTarget{std::move(target), std::move(tx)}, std::move(rx));
  auto updated = co_await std::move(waiting);
  if (updated) BASE_LOG_INFO(kAgentCoreLog, "Login: controller login target updated successfully");
  co_return updated;
}

// With a running agent the change goes through the agent, and the server's copy of the config is
// then synced from it; without one the server's copy is changed and saved here. `state` is a
// reference, kept valid by the caller's frame during the await.
runtime::Task<std::expected<void, agent::AgentError>> apply_login_target(
    const std::shared_ptr<SharedApiServerState>& state, agent::config::LoginTarget target) {
  auto guard = co_await state->lock();
  if (guard->agent) {
    auto agent = guard->agent->agent.clone();
    // The server's lock stays held during this wait, so no other holder can see or change the
    // server's config between the agent's update and the sync that follows.
    auto updated = co_await update_login_target(agent, std::move(target));
    if (updated) grpc_sync_config_from_agent(guard->config, agent);
    agent.drop();
    co_return updated;
  }
  guard->config.apply_login_target(target);
  auto saved = guard->config.save(guard->config_path);
  if (!saved) co_return std::unexpected(agent::AgentError::wrapped(saved.error().to_string()));
  co_return std::expected<void, agent::AgentError>{};
}

// Ends with Pending once the token exchange is handed to the agent, or with Failed; Succeeded
// comes only later, through the stream. The steps that change state run in a fixed order: cancel
// the earlier flow, apply the target, record Pending, start the new flow.
runtime::Task<LoginProgress> login_body(std::shared_ptr<SharedApiServerState> state,
                                        av1::LoginRequest request) {
  BASE_LOG_TRACE(kLoginLog, "Starting device authorization flow");
  auto target = agent::config::resolve_login_target(
      given(request.controller_url), given(request.auth_url), given(request.auth_client_id));
  // An unusable target ends the call before anything is cancelled or changed.
  if (!target) co_return auth::Failed{std::move(target.error())};

  // The earlier flow is cancelled before the target changes, so it does not run on under the new
  // settings. It stays cancelled even if this login fails further down.
  if (auto cancel = co_await clone_agent(state)) {
    auth::cancel_device_auth_flow(flow_of(*cancel, "grpc_login_cancel_device_auth_flow"));
    cancel->drop();
  }
  // A request that names no target keeps the one already configured.
  if (!target->empty()) {
    auto applied = co_await apply_login_target(state, *target);
    if (!applied) {
      co_return auth::Failed{
          fmt::format("Failed to update login target: {}", applied.error().to_string())};
    }
  }

  std::optional<agent::AgentHandle> agent;
  std::optional<agent::config::AgentConfig> snapshot;
  {
    // The handle and the config are taken under one lock, so they belong to the same moment. The
    // block ends the lock before the network requests below.
    auto guard = co_await state->lock();
    if (guard->agent) agent.emplace(guard->agent->agent.clone());
    snapshot.emplace(guard->config);
  }
  std::optional<agent::config::ControllerConfig> section;
  if (agent) {
    // A running agent's own config wins over the server's copy. The agent's lock is released at
    // the end of this statement, before any co_await.
    section =
        agent::lock_state(agent->shared(), "grpc_login_read_logged_in_state")->config.controller;
  } else {
    section = snapshot->controller;
  }
  // Both the email and the shared secret must be present; either one alone does not count as
  // logged in. The new target has been applied by now, so this reads the config as it stands after
  // that change.
  if (section && section->display_login_email && section->shared_secret)
    co_return auth::Failed{fmt::format("Already logged in as {}", *section->display_login_email)};
  std::string auth_url = section && section->auth_url ? *section->auth_url
                                                      : std::string(agent::config::kDefaultAuthUrl);
  std::string client_id = section && section->auth_client_id
                              ? *section->auth_client_id
                              : std::string(agent::config::kDefaultAuthClientId);

  auto http = device_auth::build_oidc_http_client();
  if (!http) {
    auto error = agent::AgentError::config_parse(
        fmt::format("Failed to create OIDC HTTP client: {}", http.error()));
    BASE_LOG_ERROR(kLoginLog, "Failed to create OIDC HTTP client: {}", error.to_string());
    co_return auth::Failed{fmt::format("Failed to start login: {}", error.to_string())};
  }
  // Parsed only to give a malformed address its own message; discovery receives the text as it was
  // configured.
  if (auto issuer = base::Url::parse(auth_url); !issuer) {
    auto why = base::to_string(issuer.error());
    BASE_LOG_ERROR(kLoginLog, "Invalid issuer URL '{}': {}", auth_url, why);
    co_return auth::Failed{fmt::format("Invalid authorization server URL: {}", why)};
  }
  auto provider = co_await device_auth::discover_oidc_provider(*http, auth_url, client_id);
  if (!provider) {
    BASE_LOG_ERROR(kLoginLog, "Failed to discover OIDC provider metadata: {}", provider.error());
    co_return auth::Failed{
        fmt::format("Could not connect to authentication provider: {}", provider.error())};
  }
  // In OpenID Connect the "openid" scope is what makes this a login request, and "email" asks for
  // the address that is later shown as the account.
  auto device =
      co_await device_auth::request_device_authorization(*http, *provider, "openid email");
  if (!device) {
    auto text = fmt::format("Device authorization request failed: {}", device.error());
    BASE_LOG_ERROR(kLoginLog, "{}", text);
    co_return auth::Failed{std::move(text)};
  }
  BASE_LOG_TRACE(kLoginLog, "Device authorization successful");
  // These fields are copied, not moved, because the whole device answer is still needed by the
  // flow started below.
  auth::Pending pending{device->user_code, device->verification_uri,
                        device->verification_uri_complete};
  // With the default authorization server the user is sent to the link page instead of the address
  // the provider returned. A user code of ABCD gives the link page's address followed by
  // "?code=ABCD"; without a code there is no complete link to offer.
  if (auth_url == agent::config::kDefaultAuthUrl) {
    pending.verification_url = std::string(kLinkPageUrl);
    if (pending.user_code.empty()) {
      pending.verification_url_complete.reset();
    } else {
      pending.verification_url_complete =
          fmt::format("{}?code={}", kLinkPageUrl, pending.user_code);
    }
  }
  // The missing agent is reported only here, so on a server without one the target has already
  // been saved and the provider contacted. From this point an agent is needed to hold the flow.
  if (!agent) co_return auth::Failed{std::string(kServiceUnavailable)};
  // Pending is recorded before the flow starts. In the other order a flow that ended quickly could
  // have its result overwritten by Pending, and the waiting stream would miss it.
  auth::device_auth_flow_set_status(flow_of(*agent, "grpc_login_set_pending_status"), pending);
  // Moves the device answer, the provider and the HTTP client into the flow, so none of them may
  // be used after this call. The callback runs with the token once the user has approved, and
  // links the node with the controller.
  device_auth::start_device_auth_flow(
      *agent, std::move(*device), std::move(*provider), std::move(*http),
      [](const agent::AgentHandle& a, agent::config::SecretString token,
         std::optional<std::string> email) {
        return controller::link_node_with_controller(a, std::move(token), std::move(email));
      });
  agent->drop();
  BASE_LOG_TRACE(kLoginLog,
                 "Device authorization started: verification_url={}, "
                 "verification_url_complete={}",
                 pending.verification_url,
                 pending.verification_url_complete
                     ? fmt::format("Some({:?})", *pending.verification_url_complete)
                     : std::string("None"));
  co_return pending;
}

// A login that could not start is still answered with a stream, whose single event is Failed, and
// not with a gRPC error status. login_body gets a copy of `state`, because the stream takes the
// original afterwards.
runtime::Task<OperationResult> login_call(std::shared_ptr<SharedApiServerState> state,
                                          av1::LoginRequest request) {
  auto progress = co_await login_body(state, std::move(request));
  Response r;
  r.stream = std::make_unique<LoginStream>(std::move(progress), std::move(state));
  co_return OperationResult(std::move(r));
}

runtime::Task<OperationResult> join_call(std::shared_ptr<SharedApiServerState> state,
                                         std::vector<std::string> keys) {
  std::vector<agent::config::SecretString> secret_keys;
  secret_keys.reserve(keys.size());
  for (auto& k : keys) secret_keys.emplace_back(std::move(k));
  // Every argument named: GCC 12 destroys a defaulted argument built inside co_await twice.
  auto joining = join_networks_with_keys(std::move(state), std::move(secret_keys), JoinOptions{});
  auto joined = co_await std::move(joining);
  av1::JoinNetworksResponse reply;
  if (!joined) {
    reply.success = false;
    // A failed join is an ordinary reply with success set to false, so clients have to check the
    // field and not just the call's status.
    reply.message = join_error_message(std::move(joined.error()));
  } else {
    reply.success = true;
    for (auto& n : *joined) {
      auto& entry = reply.joined_networks.emplace_back();
      entry.id = std::move(n.id);
      entry.name = std::move(n.name);
    }
  }
  co_return reply_with(AnyMessage::from(std::move(reply)));
}

// Asks the controller to remove this node from the network. The server's and the agent's configs
// are only read here, not changed.
runtime::Task<OperationResult> leave_call(std::shared_ptr<SharedApiServerState> state,
                                          std::string id) {
  // Every outcome below goes through this helper, so even a failure arrives as a normal reply with
  // success set to false.
  auto answer = [](bool success, std::string message) {
    av1::LeaveNetworkResponse r;
    r.success = success;
    r.message = std::move(message);
    return reply_with(AnyMessage::from(std::move(r)));
  };
  BASE_LOG_TRACE(kLeaveLog, "Acquiring server state for config");
  std::optional<agent::AgentHandle> agent;
  std::optional<agent::config::AgentConfig> config;
  {
    auto guard = co_await state->lock();
    if (guard->agent) agent.emplace(guard->agent->agent.clone());
    config.emplace(guard->config);
  }
  // Has to run before the handle is dropped below; with no agent it is given a null pointer.
  auto interface = agent::agent_primary_interface(agent ? &*agent : nullptr);
  if (agent) {
    BASE_LOG_TRACE(kLeaveLog, "Using config from running agent");
    // Replaces the copy taken from the server's state, so the secret and controller address used
    // below are the running agent's own.
    config.emplace(agent::lock_state(agent->shared(), "grpc_leave_config")->config);
    agent->drop();
  } else {
    BASE_LOG_TRACE(kLeaveLog, "Using config from server state");
  }
  // Also guards the dereference of the secret where the client is built below.
  if (!config->controller || !config->controller->shared_secret) {
    BASE_LOG_TRACE(kLeaveLog, "Leave aborted: no shared_secret (HMAC auth required)");
    co_return answer(false,
                     "Error: Leave requires HMAC authentication. Log in first with: tavrine login");
  }
  auto base_url = config->controller_url();
  BASE_LOG_TRACE(kLeaveLog, "Controller URL: {}", base_url);
  BASE_LOG_TRACE(kLeaveLog, "Calling controller leave_network for network_id: {}", id);
  auto client = controller::ControllerClient::create(
      base_url,
      controller::ControllerAuth{
          controller::ControllerAuth::Hmac{*config->controller->shared_secret}},
      config->identity.pk, std::move(interface));
  if (!client) {
    auto text = client.error().to_string();
    BASE_LOG_TRACE(kLeaveLog, "Failed to create controller client for leave: {}", text);
    co_return answer(
        false,
        fmt::format("Failed to leave network: Failed to create controller client: {}", text));
  }
  auto response = co_await (*client)->send_controller_request(
      "DELETE", fmt::format("/nodes/me/networks/{}/leave", id), std::nullopt);
  // A request that got no response and a response outside 200 to 299 end up in the same error
  // type, so one function words both. A 204 counts as success, while a 404 becomes a ResponseError
  // with that status and the response text.
  std::optional<controller::ControllerClientError> failed;
  if (!response) {
    failed = std::move(response.error());
  } else if (response->status < 200 || response->status > 299) {
    failed.emplace();
    failed->kind = controller::ControllerClientError::Kind::ResponseError;
    failed->status = response->status;
    failed->body = std::move(response->text);
  }
  if (failed) {
    BASE_LOG_TRACE(kLeaveLog, "Controller leave failed: error={}", failed->debug());
    co_return answer(false, leave_failure_message(*failed));
  }
  BASE_LOG_TRACE(kLeaveLog, "Controller leave succeeded for network_id: {}", id);
  co_return answer(true, "");
}

runtime::Task<OperationResult> logout_call(std::shared_ptr<SharedApiServerState> state, bool force,
                                           agent::ControllerClientFactory make_client) {
  // Logout receives a way to get a handle, not a handle, so the clone is made only when it asks.
  // The lambda passes clone_agent its own copy of `state`, so a returned task does not depend on
  // the lambda still existing.
  std::function<runtime::Task<std::optional<agent::AgentHandle>>()> clone = [state] {
    return clone_agent(state);
  };
  auto logging_out = agent::logout_request(std::move(clone), force, std::move(make_client));
  auto reply = co_await std::move(logging_out);
  av1::LogoutResponse r;
  r.success = reply.success;
  // Carried apart from `success`, so that a client can tell when the deletion at the controller
  // failed.
  r.controller_delete_failed = reply.controller_delete_failed;
  r.message = std::move(reply.message);
  co_return reply_with(AnyMessage::from(std::move(r)));
}

}  // namespace

OperationPtr AccountService::login(Request<av1::LoginRequest> req) {
  return std::make_unique<TaskOperation>(
      login_call(account_service_->state, std::move(req.message)));
}

OperationPtr AccountService::logout(Request<av1::LogoutRequest> req) {
  return std::make_unique<TaskOperation>(
      logout_call(account_service_->state, req.message.force, make_client_));
}

OperationPtr AccountService::join_networks(Request<av1::JoinNetworksRequest> req) {
  return std::make_unique<TaskOperation>(
      join_call(account_service_->state, std::move(req.message.join_keys)));
}

// The address is checked before any task is made, and one without a network id is answered at once
// with InvalidArgument. Failures after that come from leave_call as replies. The address may hold
// credentials, so only its redacted form is logged.
OperationPtr AccountService::leave_network(Request<av1::LeaveNetworkRequest> req) {
  BASE_LOG_TRACE(kLeaveLog, "Leave request received for network_url: {}",
                 network::credentials::redact_url_credentials(req.message.network_url));
  auto id = network_id_from_url(req.message.network_url);
  if (!id) {
    return std::make_unique<::rpc::grpc::ReadyOperation>(OperationResult(
        std::unexpected(::rpc::grpc::Status(::rpc::grpc::Code::InvalidArgument, id.error()))));
  }
  return std::make_unique<TaskOperation>(leave_call(account_service_->state, std::move(*id)));
}

}  // namespace tavrine_agent::grpc
