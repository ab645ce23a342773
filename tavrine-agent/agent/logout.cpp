#include "tavrine-agent/agent/logout.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/http_status.hpp"
#include "base/log/log.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::logout";
constexpr std::string_view kGrpcLog = "tavrine_agent::grpc::logout";

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

runtime::Task<std::expected<void, ControllerClientError>> unlink_node(
    ControllerClient& client, const tavrine_p2p_proto::identity::SecretKey& sk) {
  auto challenge = co_await client.request_device_auth_challenge(true);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  auto body = client.sign_device_auth_challenge(*challenge, sk);
  auto response =
      co_await client.send_controller_json_request("DELETE", "/nodes/me/unlink", std::move(body));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 200 || response->status == 404)
    co_return std::expected<void, ControllerClientError>{};
  co_return std::unexpected(ControllerClientError{
      ControllerClientError::Kind::ResponseError, {}, response->status, std::move(response->body)});
}

runtime::Task<std::expected<void, ControllerClientError>> delete_node_on_controller(
    const config::AgentConfig& config, std::optional<std::string> interface,
    const ControllerClientFactory& make_client) {
  auto client = make_client(config.controller_url(), config.identity.pk, std::move(interface));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await unlink_node(**client, config.identity.sk);
}

std::string logout_failure_text(const ControllerClientError& error) {
  using K = ControllerClientError::Kind;
  switch (error.kind) {
    case K::RequestFailed:
      return fmt::format("The controller could not be reached: {}", error.text);
    case K::SystemClockSkew:
      return error.text;
    case K::ResponseError: {
      std::string detail;
      auto parsed = nlohmann::json::parse(trim(error.body), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error") &&
          parsed["error"].is_string())
        detail = parsed["error"].get<std::string>();
      else
        detail = base::http_status_text(error.status);
      return fmt::format("The controller did not remove this device: {}", detail);
    }
    case K::Other:
      break;
  }
  return fmt::format("The controller did not remove this device: {}", error.text);
}

runtime::Task<std::expected<LogoutOutcome, AgentError>> logout(
    const AgentHandle& agent, bool force, const ControllerClientFactory& make_client) {
  BASE_LOG_TRACE(kLog, "Logout: deleting the node on the controller");
  auto config = lock_state(agent.shared(), "logout_read_config")->config;
  auto interface = endpoint_primary_interface(agent_node(agent));
  auto deleted = co_await delete_node_on_controller(config, std::move(interface), make_client);
  std::optional<std::string> held;
  if (!deleted) {
    auto text = logout_failure_text(deleted.error());
    if (!force) co_return std::unexpected(AgentError::controller_delete_failed(std::move(text)));
    held = std::move(text);
  }
  auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
  auto sent = send_driver_command(agent.shared(), event::Command{command::Logout{std::move(tx)}});
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await std::move(rx);
  if (!reply) co_return std::unexpected(driver_reply_channel_closed_error());
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  if (!held) {
    BASE_LOG_INFO(kLog, "Logout: node deleted on the controller, login cleared");
    co_return LogoutOutcome{};
  }
  BASE_LOG_WARN(kLog,
                "Logout forced: login cleared on this device only, the node stays on the "
                "controller: {}",
                *held);
  co_return LogoutOutcome{LogoutOutcome::Kind::ClearedLocally, std::move(*held)};
}

LogoutReply logout_response_from_result(const std::expected<LogoutOutcome, AgentError>& result) {
  if (!result) {
    if (result.error().kind == AgentError::Kind::ControllerDeleteFailed)
      return {false, true, result.error().text};
    return {false, false, result.error().to_string()};
  }
  if (result->kind == LogoutOutcome::Kind::Deleted) return {true, false, {}};
  return {true, true, result->failure_text};
}

runtime::Task<LogoutReply> logout_request(
    std::function<runtime::Task<std::optional<AgentHandle>>()> clone_running_agent, bool force,
    ControllerClientFactory make_client) {
  BASE_LOG_TRACE(kGrpcLog, "Logging out, force: {}", force);
  auto agent = co_await clone_running_agent();
  if (!agent) {
    BASE_LOG_WARN(kGrpcLog, "Agent not running, logout not available");
    co_return LogoutReply{false, false, "Agent is not running"};
  }
  auto result = co_await logout(*agent, force, make_client);
  if (!result) BASE_LOG_WARN(kGrpcLog, "Logout failed: {}", result.error().to_string());
  auto reply = logout_response_from_result(result);
  agent->drop();
  co_return reply;
}

}  // namespace tavrine_agent::agent
