#include "tavrine-agent/cli/service_state.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace tavrine_agent::cli::service_state {
namespace {
constexpr std::string_view kLog = "tavrine_agent::grpc::server";
}  // namespace

ApiServiceContext new_api_service_context(agent::config::AgentConfig config,
                                          std::string config_path, std::string token_path,
                                          runtime::CancellationToken stop_token,
                                          AgentStarter starter) {
  auto state = std::make_shared<ApiServerState>(std::move(config), std::move(config_path),
                                                std::move(token_path), std::move(starter));
  return ApiServiceContext{std::filesystem::temp_directory_path() / "tavrine", std::move(state),
                           std::move(stop_token)};
}

runtime::Task<std::expected<void, std::string>> connect_agent(
    std::shared_ptr<ApiServerState> state) {
  auto permit = co_await state->lock.acquire();
  if (!permit) co_return std::unexpected(std::string("API server state lock closed"));
  if (state->agent) {
    BASE_LOG_TRACE(kLog, "Agent is already connected");
    co_return std::unexpected(std::string(kAlreadyConnected));
  }
  BASE_LOG_INFO(kLog, "Connecting to networks");
  auto started = co_await state->start_agent(state->config, state->config_path);
  if (!started) {
    auto text = fmt::format("Failed to start agent: {}", started.error().full());
    BASE_LOG_ERROR(kLog, "{}", text);
    co_return std::unexpected(std::move(text));
  }
  state->agent.emplace(std::move(*started));
  BASE_LOG_INFO(kLog, "Agent connected successfully");
  co_return std::expected<void, std::string>{};
}

void grpc_sync_config_from_agent(ApiServerState& state, const agent::start::RunningAgent& agent) {
  if (!agent.agent.valid()) return;
  auto inner = agent::lock_state(agent.agent.shared(), "grpc_sync_config_from_agent");
  state.config = inner->config;
}

}  // namespace tavrine_agent::cli::service_state
