#include "tavrine-agent/agent/stop.hpp"

#include <fmt/chrono.h>

#include "base/log/log.hpp"
#include "runtime/time.hpp"

namespace tavrine_agent::agent::stop {
namespace {
constexpr std::string_view kLog = "tavrine_agent::agent";
constexpr std::string_view kInnerLog = "tavrine_agent::agent::inner";
constexpr std::string_view kServerLog = "tavrine_agent::grpc::server";
}  // namespace

runtime::Task<void> shutdown_agent(std::shared_ptr<StopTarget> target) {
  if (target->stopping.exchange(true)) co_return;
  BASE_LOG_INFO(kLog, "Shutdown agent.");
  BASE_LOG_TRACE(kInnerLog, "Cancel agent token");
  target->cancel_token.cancel();

  // An apply started before the cancellation would otherwise land after the teardown and put
  // routes and DNS back.
  if (target->applies) co_await ApplyTracker::idle(target->applies);

  auto plan = target->build_teardown_plan ? target->build_teardown_plan() : components::ApplyPlan{};
  plan.teardown = true;
  auto components = target->components;
  auto applied = co_await components::apply_plan(std::move(plan), components);
  if (target->merge) target->merge(std::move(applied));

  if (components.dns_server) components.dns_server->shutdown();
  components.dns_server.reset();
  if (components.gateway) components.gateway->stop();

  auto endpoint = target->take_endpoint ? target->take_endpoint() : nullptr;
  if (endpoint) {
    endpoint->close(0, "shutting down");
    auto drained = co_await runtime::timeout(kEndpointIdleBound, endpoint->shutdown());
    if (!drained)
      BASE_LOG_DEBUG(kInnerLog, "Endpoint did not go idle within {}; continuing shutdown",
                     kEndpointIdleBound);
    endpoint.reset();
  }
  components.gateway.reset();
  BASE_LOG_INFO(kLog, "Agent shut down.");
}

runtime::Task<StopReply> disconnect_agent(std::shared_ptr<AgentSlot> slot) {
  auto permit = co_await slot->lock.acquire();
  auto agent = std::exchange(slot->agent, nullptr);
  if (!agent) {
    BASE_LOG_TRACE(kServerLog, "Agent is not running - already disconnected");
    co_return StopReply{false, std::string(kAlreadyDisconnected)};
  }
  BASE_LOG_INFO(kServerLog, "Disconnecting from networks");
  co_await shutdown_agent(agent);
  agent.reset();
  co_return StopReply{true, {}};
}

}  // namespace tavrine_agent::agent::stop
