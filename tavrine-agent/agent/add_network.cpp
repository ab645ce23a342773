#include "tavrine-agent/agent/add_network.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "base/url.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::agent {
namespace {
constexpr std::string_view kLog = "tavrine_agent::agent";
constexpr std::string_view kNetworkLog = "tavrine_agent::grpc::network";
}  // namespace

runtime::Task<CommandResult> add_network(const AgentHandle& agent, std::string config_url) {
  auto parsed = base::Url::parse(config_url);
  // The typed text may hold a password; from here on only the parsed forms are used.
  std::fill(config_url.begin(), config_url.end(), '\0');
  if (!parsed)
    co_return std::unexpected(AgentError::config_parse(
        fmt::format("Failed to parse URL: {}", base::to_string(parsed.error()))));
  auto [clean, credentials] = network::credentials::url_without_credentials(std::move(*parsed));
  if (clean.scheme() == "controller")
    co_return std::unexpected(
        AgentError::with_url(AgentError::Kind::ControllerManagedNetworkNotAllowed, clean));
  BASE_LOG_TRACE(kLog, "Sending add network command");
  std::string clean_text(clean.href());
  auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
  auto sent = send_driver_command(
      agent.shared(),
      event::Command{command::AddNetwork{std::move(clean), std::move(credentials), std::move(tx)}});
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await std::move(rx);
  if (!reply) co_return std::unexpected(driver_reply_channel_closed_error());
  if (!*reply) co_return std::move(*reply);
  BASE_LOG_INFO(kLog, "Network '{}' added successfully", clean_text);
  co_return CommandResult{};
}

runtime::Task<AddNetworkReply> add_network_request(
    std::function<runtime::Task<std::optional<AgentHandle>>()> clone_running_agent,
    std::string config_url) {
  auto redacted = network::credentials::redact_url_credentials(config_url);
  BASE_LOG_TRACE(kNetworkLog, "Add network request received: {}", redacted);
  auto agent = co_await clone_running_agent();
  if (!agent) co_return AddNetworkReply{false, "Agent is not running"};
  auto result = co_await add_network(*agent, std::move(config_url));
  agent->drop();
  if (result)
    co_return AddNetworkReply{true, fmt::format("Network '{}' added successfully", redacted)};
  co_return AddNetworkReply{
      false, fmt::format("Failed to add network '{}': {}", redacted, result.error().to_string())};
}

}  // namespace tavrine_agent::agent
