/*
 * Implements the handlers' frame on top of the shared server state and assembles the service
 * object that run_api_server serves. Each operation takes the state lock, then reads or changes
 * the agent slot and the configuration copy under it. Starting delegates to the free
 * connect_agent; stopping empties the slot and carries the agent's configuration back into the
 * server's copy, so the next start begins from it.
 */
#include "tavrine-agent/grpc/server_frame.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "tavrine-agent/grpc/status_service.hpp"

namespace tavrine_agent::grpc {
namespace {

class StateFrame final : public ServerFrame {
 public:
  StateFrame(std::shared_ptr<SharedApiServerState> state, AgentStarter start, AgentStopper stop)
      : state_(std::move(state)), start_(std::move(start)), stop_(std::move(stop)) {
    // An empty stopper is replaced here, so disconnect_agent can call stop_ without testing it.
    if (!stop_) stop_ = [](auto target) { return agent::stop::shutdown_agent(std::move(target)); };
  }

  // Returns a clone of the handle, and the lock ends with the call. A disconnect may therefore
  // empty the slot while the caller still holds its clone.
  runtime::Task<std::optional<agent::AgentHandle>> clone_running_agent() override {
    auto guard = co_await state_->lock();
    if (!guard->agent) co_return std::nullopt;
    co_return guard->agent->agent.clone();
  }

  runtime::Task<std::expected<void, std::string>> connect_agent() override {
    // start_ is passed as a copy, so the frame can start again after a stop or a failed start. No
    // lock is taken here, as the called function takes it and a second hold would never be
    // granted.
    co_return co_await grpc::connect_agent(state_, start_);
  }

  runtime::Task<agent::stop::StopReply> disconnect_agent() override {
    auto guard = co_await state_->lock();
    if (!guard->agent)
      co_return agent::stop::StopReply{false, std::string(agent::stop::kAlreadyDisconnected)};
    agent::start::RunningAgent running = std::move(*guard->agent);
    // Moving out of the optional's value leaves it engaged; without the reset the slot would still
    // look occupied and the next connect would be refused.
    guard->agent.reset();
    // Done before the stop, while the handle in `running` still reaches the agent's state.
    grpc_sync_config_from_agent(guard->config, running.agent);
    if (running.target) co_await stop_(std::move(running.target));
    co_return agent::stop::StopReply{true, ""};
  }

  // Path and handle are read under one hold of the lock, so they belong to the same moment.
  runtime::Task<Pickup> pick_up() override {
    auto guard = co_await state_->lock();
    Pickup p{guard->config_path, std::nullopt};
    if (guard->agent) p.agent = guard->agent->agent.clone();
    co_return p;
  }

  runtime::Task<agent::config::AgentConfig> change_config(
      std::function<void(agent::config::AgentConfig&)> change) override {
    auto guard = co_await state_->lock();
    // The change runs in place under the lock, and the caller gets a copy of the result, not a
    // reference that would outlive the lock.
    change(guard->config);
    co_return guard->config;
  }

 private:
  std::shared_ptr<SharedApiServerState> state_;
  AgentStarter start_;
  AgentStopper stop_;
};

}  // namespace

std::shared_ptr<ServerFrame> make_server_frame(std::shared_ptr<SharedApiServerState> state,
                                               AgentStarter start, AgentStopper stop) {
  return std::make_shared<StateFrame>(std::move(state), std::move(start), std::move(stop));
}

void grpc_sync_config_from_agent(agent::config::AgentConfig& target,
                                 const agent::AgentHandle& agent) {
  // An invalid handle leaves `target` untouched, so the server's last copy survives.
  if (!agent.valid()) return;
  auto inner = agent::lock_state(agent.shared(), "grpc_sync_config_from_agent");
  target = inner->config;
}

ServiceFactory api_handlers(AgentStarter start, AgentStopper stop, ServiceFactory rest) {
  // The factory keeps its own start and stop and copies them into each frame, so it can be called
  // more than once.
  return [start = std::move(start), stop = std::move(stop), rest = std::move(rest)](
             std::shared_ptr<const ApiService> service) -> std::shared_ptr<AgentService> {
    auto frame = make_server_frame(service->state, start, stop);
    std::shared_ptr<AgentService> others =
        rest ? rest(service) : std::make_shared<StatusService>(service);
    return std::make_shared<ApiHandlers>(std::move(frame), std::move(others));
  };
}

}  // namespace tavrine_agent::grpc
