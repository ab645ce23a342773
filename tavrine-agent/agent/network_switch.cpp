#include "tavrine-agent/agent/network_switch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "base/url.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent";
constexpr std::string_view kSwitchLog = "tavrine_agent::grpc::network";

struct Texts {
  std::string_view request;  // request log line
  std::string_view done;     // success log line and message
  std::string_view failed;   // failure message
};

Texts texts(NetworkSwitch change) {
  switch (change) {
    case NetworkSwitch::Enable:
      return {"Enable network request received: {}", "Network '{}' enabled successfully",
              "Failed to enable network '{}': {}"};
    case NetworkSwitch::Disable:
      return {"Disable network request received: {}", "Network '{}' disabled successfully",
              "Failed to disable network '{}': {}"};
    case NetworkSwitch::Remove:
      break;
  }
  return {"Remove network request received: {}", "Network '{}' removed successfully",
          "Failed to remove network '{}': {}"};
}

event::Command make_command(NetworkSwitch change, base::Url url, ReplySender reply) {
  switch (change) {
    case NetworkSwitch::Enable:
      return event::Command{command::EnableNetwork{std::move(url), std::move(reply)}};
    case NetworkSwitch::Disable:
      return event::Command{command::DisableNetwork{std::move(url), std::move(reply)}};
    case NetworkSwitch::Remove:
      break;
  }
  return event::Command{command::RemoveNetwork{std::move(url), std::move(reply)}};
}

}  // namespace

runtime::Task<CommandResult> switch_network(const AgentHandle& agent, NetworkSwitch change,
                                            std::string config_url) {
  auto parsed = base::Url::parse(config_url);
  // The typed text may hold a password; from here on only the parsed forms are used.
  std::fill(config_url.begin(), config_url.end(), '\0');
  if (!parsed)
    co_return std::unexpected(AgentError::config_parse(
        fmt::format("Failed to parse URL: {}", base::to_string(parsed.error()))));
  // The credential text is not needed to find a configured network; it is wiped as it goes.
  auto clean = network::credentials::url_without_credentials(std::move(*parsed)).first;
  if (change == NetworkSwitch::Remove && clean.scheme() == "controller")
    co_return std::unexpected(
        AgentError::with_url(AgentError::Kind::ControllerManagedNetworkNotAllowed, clean));
  std::string clean_text(clean.href());
  auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
  auto sent =
      send_driver_command(agent.shared(), make_command(change, std::move(clean), std::move(tx)));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await std::move(rx);
  if (!reply) co_return std::unexpected(driver_reply_channel_closed_error());
  if (!*reply) co_return std::move(*reply);
  BASE_LOG_INFO(kLog, "{}", fmt::format(fmt::runtime(texts(change).done), clean_text));
  co_return CommandResult{};
}

runtime::Task<AddNetworkReply> switch_network_request(
    std::function<runtime::Task<std::optional<AgentHandle>>()> clone_running_agent,
    NetworkSwitch change, std::string config_url) {
  const Texts t = texts(change);
  auto shown = network::credentials::redact_url_credentials(config_url);
  BASE_LOG_TRACE(kSwitchLog, "{}", fmt::format(fmt::runtime(t.request), shown));
  auto agent = co_await clone_running_agent();
  if (!agent) co_return AddNetworkReply{false, "Agent is not running"};
  auto result = co_await switch_network(*agent, change, std::move(config_url));
  agent->drop();
  if (result) co_return AddNetworkReply{true, fmt::format(fmt::runtime(t.done), shown)};
  co_return AddNetworkReply{false,
                            fmt::format(fmt::runtime(t.failed), shown, result.error().to_string())};
}

}  // namespace tavrine_agent::agent
