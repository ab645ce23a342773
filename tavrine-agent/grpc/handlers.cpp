#include "tavrine-agent/grpc/handlers.hpp"

#include "base/log/log.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/add_network.hpp"
#include "tavrine-agent/agent/network_switch.hpp"
#include "tavrine-agent/grpc/exit_nodes.hpp"
#include "tavrine-agent/logging.hpp"

namespace tavrine_agent::grpc {
namespace {

constexpr std::string_view kControlLog = "tavrine_agent::grpc::control";
constexpr std::string_view kUiLog = "tavrine_agent::grpc::ui";

using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::OperationResult;
using ::rpc::grpc::Response;

template <class M>
OperationResult answer(bool success, std::string message) {
  M m;
  m.success = success;
  m.message = std::move(message);
  Response r;
  r.message = AnyMessage::from(std::move(m));
  return OperationResult(std::move(r));
}

template <class M>
runtime::Task<OperationResult> reply_of(runtime::Task<agent::AddNetworkReply> body) {
  auto reply = co_await std::move(body);
  co_return answer<M>(reply.success, std::move(reply.message));
}

runtime::Task<OperationResult> start_agent_body(std::shared_ptr<ServerFrame> frame) {
  BASE_LOG_TRACE(kControlLog, "Start agent request received");
  // The start runs in its own task: a caller that goes away does not cut a start short and
  // leave a half-built agent, and the state lock is released when the start ends.
  auto started = runtime::spawn(
      [](std::shared_ptr<ServerFrame> f) -> runtime::Task<std::expected<void, std::string>> {
        co_return co_await f->connect_agent();
      }(std::move(frame)));
  auto result = co_await std::move(started);
  if (!result) co_return answer<av1::StartAgentResponse>(false, "Failed to start agent");
  if (!*result) co_return answer<av1::StartAgentResponse>(false, std::move(result->error()));
  co_return answer<av1::StartAgentResponse>(true, "");
}

runtime::Task<OperationResult> stop_agent_body(std::shared_ptr<ServerFrame> frame) {
  auto stopped =
      runtime::spawn([](std::shared_ptr<ServerFrame> f) -> runtime::Task<agent::stop::StopReply> {
        co_return co_await f->disconnect_agent();
      }(std::move(frame)));
  auto reply = co_await std::move(stopped);
  if (!reply) co_return answer<av1::StopAgentResponse>(false, "Failed to stop agent");
  co_return answer<av1::StopAgentResponse>(reply->success, std::move(reply->message));
}

runtime::Task<OperationResult> set_ui_settings_body(std::shared_ptr<ServerFrame> frame,
                                                    bool enabled) {
  BASE_LOG_TRACE(kUiLog, "Set UI settings request received",
                 base::log::kv("notifications_enabled", enabled));
  auto pickup = co_await frame->pick_up();
  auto set = [enabled](agent::config::AgentConfig& config) {
    if (!config.ui) config.ui.emplace();
    config.ui->notifications_enabled = enabled;
  };
  std::optional<agent::config::AgentConfig> copy;
  if (pickup.agent) {
    auto state = agent::lock_state(pickup.agent->shared(), "set_ui_settings_agent_config");
    set(state->config);
    copy.emplace(state->config);
  } else {
    copy.emplace(co_await frame->change_config(set));
  }
  auto saved = copy->save(pickup.config_path);
  if (pickup.agent) pickup.agent->drop();
  if (!saved) co_return answer<av1::SetUiSettingsResponse>(false, saved.error().to_string());
  co_return answer<av1::SetUiSettingsResponse>(true, "");
}

std::function<runtime::Task<std::optional<agent::AgentHandle>>()> cloner(
    std::shared_ptr<ServerFrame> frame) {
  return [frame = std::move(frame)]() { return frame->clone_running_agent(); };
}

}  // namespace

LogFilterSetter runtime_log_filter_setter() {
  return [](std::string_view filter) -> std::expected<void, std::string> {
    auto set = logging::set_log_level(filter);
    if (!set) return std::unexpected(set.error().display());
    return {};
  };
}

OperationPtr ApiHandlers::start_agent(Request<av1::StartAgentRequest>) {
  return std::make_unique<TaskOperation>(start_agent_body(frame_));
}

OperationPtr ApiHandlers::stop_agent(Request<av1::StopAgentRequest>) {
  return std::make_unique<TaskOperation>(stop_agent_body(frame_));
}

OperationPtr ApiHandlers::set_log_level(Request<av1::SetLogLevelRequest> req) {
  BASE_LOG_TRACE(kControlLog, "Set log level request received");
  auto set = set_log_filter_(req.message.level);
  if (!set) {
    return std::make_unique<::rpc::grpc::ReadyOperation>(
        answer<av1::SetLogLevelResponse>(false, std::move(set.error())));
  }
  BASE_LOG_INFO(kControlLog, "runtime log level updated",
                base::log::kv("log_filter", req.message.level));
  return std::make_unique<::rpc::grpc::ReadyOperation>(answer<av1::SetLogLevelResponse>(true, ""));
}

OperationPtr ApiHandlers::set_ui_settings(Request<av1::SetUiSettingsRequest> req) {
  return std::make_unique<TaskOperation>(
      set_ui_settings_body(frame_, req.message.notifications_enabled));
}

OperationPtr ApiHandlers::add_network(Request<av1::AddNetworkRequest> req) {
  return std::make_unique<TaskOperation>(reply_of<av1::AddNetworkResponse>(
      agent::add_network_request(cloner(frame_), std::move(req.message.config_url))));
}

OperationPtr ApiHandlers::remove_network(Request<av1::RemoveNetworkRequest> req) {
  return std::make_unique<TaskOperation>(
      reply_of<av1::RemoveNetworkResponse>(agent::switch_network_request(
          cloner(frame_), agent::NetworkSwitch::Remove, std::move(req.message.config_url))));
}

OperationPtr ApiHandlers::disable_network(Request<av1::DisableNetworkRequest> req) {
  return std::make_unique<TaskOperation>(
      reply_of<av1::DisableNetworkResponse>(agent::switch_network_request(
          cloner(frame_), agent::NetworkSwitch::Disable, std::move(req.message.config_url))));
}

OperationPtr ApiHandlers::enable_network(Request<av1::EnableNetworkRequest> req) {
  return std::make_unique<TaskOperation>(
      reply_of<av1::EnableNetworkResponse>(agent::switch_network_request(
          cloner(frame_), agent::NetworkSwitch::Enable, std::move(req.message.config_url))));
}

OperationPtr ApiHandlers::list_exit_nodes(Request<av1::ListExitNodesRequest>) {
  return std::make_unique<TaskOperation>(list_exit_nodes_body(frame_));
}

OperationPtr ApiHandlers::select_exit_node(Request<av1::SelectExitNodeRequest> req) {
  return std::make_unique<TaskOperation>(
      select_exit_node_body(frame_, std::move(req.message.gateway_ip_or_hostname)));
}

OperationPtr ApiHandlers::unselect_exit_node(Request<av1::UnselectExitNodeRequest>) {
  return std::make_unique<TaskOperation>(unselect_exit_node_body(frame_));
}

}  // namespace tavrine_agent::grpc
