// Ending the node's login: the controller delete (a signed device-delete challenge sent with
// DELETE "/nodes/me/unlink"), then, when it worked or the caller forced it, the driver clears the
// login on this device. The identity is never touched. Also the local API request body.
//
// Runs on the task serving the call; the agent state lock is held only to copy the
// configuration and inside `agent_node`, never across the controller exchange or the wait.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent {

// The controller client's failures, as far as the logout tells them apart.
struct ControllerClientError {
  enum class Kind { RequestFailed, SystemClockSkew, ResponseError, Other };
  Kind kind = Kind::Other;
  std::string text;  // the reason (RequestFailed), the display text (SystemClockSkew, Other)
  std::uint16_t status = 0;  // ResponseError
  std::string body;          // ResponseError
};

struct ControllerResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The controller HTTP client of one node (authenticated by its key, pinned to an interface).
class ControllerClient {
 public:
  virtual ~ControllerClient() = default;
  // GET "/nodes/me/auth-challenge?type=device-delete"; a status outside 200..299 is an error.
  virtual runtime::Task<std::expected<std::string, ControllerClientError>>
  request_device_auth_challenge(bool device_delete) = 0;
  // The signed challenge as its JSON body (no label).
  virtual std::string sign_device_auth_challenge(
      const std::string& challenge, const tavrine_p2p_proto::identity::SecretKey& sk) = 0;
  virtual runtime::Task<std::expected<ControllerResponse, ControllerClientError>>
  send_controller_json_request(std::string method, std::string path, std::string body) = 0;
};

// Builds the client for a base URL, without shared secret, with the node key and the interface.
using ControllerClientFactory =
    std::function<std::expected<std::shared_ptr<ControllerClient>, ControllerClientError>(
        std::string base_url, network::PubKey pk, std::optional<std::string> interface)>;

// 200 and 404 count as removed; any other status is a ResponseError.
runtime::Task<std::expected<void, ControllerClientError>> unlink_node(
    ControllerClient& client, const tavrine_p2p_proto::identity::SecretKey& sk);

runtime::Task<std::expected<void, ControllerClientError>> delete_node_on_controller(
    const config::AgentConfig& config, std::optional<std::string> interface,
    const ControllerClientFactory& make_client);

// "The controller could not be reached: {}", the clock-skew text, or "The controller did not
// remove this device: {}" with the body's `error` member or the status and its reason phrase.
std::string logout_failure_text(const ControllerClientError& error);

struct LogoutOutcome {
  enum class Kind { Deleted, ClearedLocally };
  Kind kind = Kind::Deleted;
  std::string failure_text;  // ClearedLocally
};

// Without `force` a failed delete is `ControllerDeleteFailed` with the failure text and nothing
// is cleared; with it the login is cleared anyway.
runtime::Task<std::expected<LogoutOutcome, AgentError>> logout(
    const AgentHandle& agent, bool force, const ControllerClientFactory& make_client);

struct LogoutReply {
  bool success = false;
  bool controller_delete_failed = false;
  std::string message;
};

LogoutReply logout_response_from_result(const std::expected<LogoutOutcome, AgentError>& result);

// The request body after authorization; `clone_running_agent` as for the add-network request.
runtime::Task<LogoutReply> logout_request(
    std::function<runtime::Task<std::optional<AgentHandle>>()> clone_running_agent, bool force,
    ControllerClientFactory make_client);

}  // namespace tavrine_agent::agent
