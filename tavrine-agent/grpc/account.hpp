// The account and controller-network calls of the local API: Login (the device authorization
// flow and its wait), Logout, JoinNetworks with the join procedure it shares with the service's
// start, and LeaveNetwork. Each builds its controller client per request.
//
// Flow: every call runs as its own task of the API server. The server state lock is held only to
// copy the handle and the configuration (and, without an agent, around a change of the copy
// together with its save); the agent state lock only briefly, never across a controller request
// or the driver's answer.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/logout.hpp"
#include "tavrine-agent/controller/client.hpp"
#include "tavrine-agent/grpc/server.hpp"
#include "tavrine-agent/grpc/status_service.hpp"

namespace tavrine_agent::grpc {

// A network ID may go into a controller path only as one plain segment: not empty, not "." or
// "..", and without "/", "\", "?", "#", "%" or control characters.
bool is_plain_path_segment(std::string_view id);

// The controller's detail of a failed reply: the `error` text of its JSON error document, else
// the body as received.
std::string controller_error_detail(const controller::ControllerClientError& error);

// The JoinNetworks reply text of a controller client failure: "Error: {detail}" for 403, the
// clock guidance unchanged, else "Failed to join: " with the detail or the reason.
std::string join_error_text(const controller::ControllerClientError& error);

struct JoinedNetworkEntry {
  std::string id;
  std::string name;
};

struct JoinOptions {
  std::string host_name;  // empty: this machine's (the device label is its first label)
};

// Joins with `keys` (sent as given, in order): device authentication first when no shared secret
// is stored, which stores the new secret through the driver or, without an agent, in the
// configuration copy and its file under one hold of the server state lock. The failure's text is
// the reply message (join_error_message).
runtime::Task<std::expected<std::vector<JoinedNetworkEntry>, JoinFailure>> join_networks_with_keys(
    std::shared_ptr<SharedApiServerState> state, std::vector<agent::config::SecretString> keys,
    JoinOptions options = {});

// The driver's store-credentials command for the running agent's current controller URL.
runtime::Task<std::expected<void, agent::AgentError>> set_controller_credentials(
    const agent::AgentHandle& agent, agent::config::SecretString shared_secret,
    std::optional<std::string> display_login_email);

// Sends a command to the running agent's driver and waits for its answer, without a time limit
// ("Agent driver is not running", "Agent driver reply channel closed" or the driver's error).
runtime::Task<std::expected<void, agent::AgentError>> driver_answer(const agent::AgentHandle& agent,
                                                                    agent::AgentCommand command,
                                                                    agent::ReplyReceiver reply);

// The network ID of "controller://{id}" (or "controller:/{id}"), else the INVALID_ARGUMENT text.
std::expected<std::string, std::string> network_id_from_url(std::string_view url);

// The LeaveNetwork reply text of a controller client failure.
std::string leave_failure_message(const controller::ControllerClientError& error);

// The logout body's controller client over the REST client (device-delete challenge signed with
// the host's label).
agent::ControllerClientFactory rest_controller_client_factory();

// Where users of the built-in provider enter their device code ("?code={}" fills it in).
inline constexpr std::string_view kLinkPageUrl = "https://app.tavrine.net/link";

// Login, Logout, JoinNetworks and LeaveNetwork over the server state; the status calls are
// StatusService's and the rest the stand-in's.
class AccountService : public StatusService {
 public:
  explicit AccountService(std::shared_ptr<const ApiService> service,
                          agent::ControllerClientFactory make_client = {})
      : StatusService(service),
        account_service_(std::move(service)),
        make_client_(make_client ? std::move(make_client) : rest_controller_client_factory()) {}
  OperationPtr login(Request<av1::LoginRequest> req) override;
  OperationPtr logout(Request<av1::LogoutRequest> req) override;
  OperationPtr join_networks(Request<av1::JoinNetworksRequest> req) override;
  OperationPtr leave_network(Request<av1::LeaveNetworkRequest> req) override;

 private:
  std::shared_ptr<const ApiService> account_service_;
  agent::ControllerClientFactory make_client_;
};

}  // namespace tavrine_agent::grpc
