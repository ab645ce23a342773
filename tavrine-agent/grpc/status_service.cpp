/*
 * Answers status requests, once or as a stream, through one shared collection step. A single
 * request runs collect_agent_status as a task and converts its snapshot to the reply message;
 * WatchStream repeats that collection on a timer and compares the converted replies. The stream
 * keeps its progress in its fields, so a poll after a pending one resumes at the tick or the
 * collection where it stopped.
 */
#include "tavrine-agent/grpc/status_service.hpp"

#include "base/log/log.hpp"
#include "tavrine-agent/agent/status/snapshot.hpp"
#include "tavrine-agent/grpc/status_convert.hpp"

namespace tavrine_agent::grpc {
namespace {

constexpr std::string_view kLog = "tavrine_agent::grpc::status";

using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::OperationResult;
using ::rpc::grpc::Response;
using ::rpc::grpc::StreamItem;

runtime::Task<OperationResult> get_status_body(std::shared_ptr<const ApiService> service,
                                               std::optional<std::string> ui_version) {
  auto snapshot = co_await collect_agent_status(service, std::move(ui_version));
  Response r;
  r.message = AnyMessage::from(status_to_proto(snapshot));
  co_return OperationResult(std::move(r));
}

class WatchStream final : public MessageStream {
 public:
  WatchStream(std::shared_ptr<const ApiService> service, std::optional<std::string> ui_version)
      : service_(std::move(service)),
        ui_version_(std::move(ui_version)),
        stopped_(service_->stop.cancelled()) {}

  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    for (;;) {
      // Checked first on each pass, so a cancelled stop token ends the stream even when a tick is
      // due or a collection is half done. Polling it also lets the cancellation wake a read that
      // is waiting.
      if (stopped_.poll(cx).is_ready()) return std::optional<StreamItem>();
      if (!collecting_) {
        // Made on the first read, on the runtime that polls the stream; the first tick is due
        // at once.
        if (!ticks_) ticks_.emplace(runtime::interval(kWatchStatusPeriod));
        if (ticks_->poll_tick(cx).is_pending()) return runtime::pending;
        collecting_.emplace(collect_agent_status(service_, ui_version_));
      }
      // The unfinished task stays in collecting_ across pending polls and ticks are not polled
      // meanwhile, so a stream has at most one collection running.
      auto r = collecting_->poll(cx);
      if (r.is_pending()) return runtime::pending;
      collecting_.reset();
      auto reply = status_to_proto(r.value());
      // An unchanged reply goes back to poll the next tick instead of returning pending, since
      // that poll is what arranges the wake-up.
      if (last_ && *last_ == reply) continue;
      last_ = reply;
      return std::optional<StreamItem>(AnyMessage::from(std::move(reply)));
    }
  }

 private:
  std::shared_ptr<const ApiService> service_;
  std::optional<std::string> ui_version_;
  std::optional<runtime::Interval> ticks_;
  runtime::WaitForCancellation stopped_;
  std::optional<runtime::Task<agent::status::AgentStatus>> collecting_;
  std::optional<av1::GetStatusResponse> last_;
};

}  // namespace

std::optional<std::string> ui_version_of(const Metadata& metadata) {
  auto v = ::rpc::grpc::find(metadata, "tavrine-ui-version");
  if (!v || v->empty()) return std::nullopt;
  for (char c : *v) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  return std::string(*v);
}

runtime::Task<agent::status::AgentStatus> collect_agent_status(
    std::shared_ptr<const ApiService> service, std::optional<std::string> ui_version) {
  BASE_LOG_TRACE(kLog, "Status request received");
  std::optional<agent::AgentHandle> agent;
  std::optional<agent::config::AgentConfig> config;
  std::string config_path;
  {
    auto guard = co_await service->state->lock();
    if (guard->agent) agent.emplace(guard->agent->agent.clone());
    config.emplace(guard->config);
    config_path = guard->config_path.string();
  }
  if (agent) {
    // A caller without a version leaves the stored one as it is. The guard ends with this block,
    // before the snapshot takes the agent's locks.
    if (ui_version) {
      auto g = agent::lock_state(agent->shared(), "grpc_status_set_ui_version");
      g->ui_version = ui_version;
    }
    auto snapshot = agent::status::status_from_agent(*agent, config_path);
    BASE_LOG_TRACE(kLog, "Status request completed");
    co_return snapshot;
  }
  BASE_LOG_TRACE(kLog, "Status request: agent not running, showing config-based status");
  auto snapshot = agent::status::status_from_config(*config, config_path);
  snapshot.ui_version = std::move(ui_version);
  co_return snapshot;
}

OperationPtr StatusService::get_status(Request<av1::GetStatusRequest> req) {
  return std::make_unique<TaskOperation>(get_status_body(service_, ui_version_of(req.metadata)));
}

OperationPtr StatusService::watch_status(Request<av1::GetStatusRequest> req) {
  Response r;
  r.stream = std::make_unique<WatchStream>(service_, ui_version_of(req.metadata));
  return std::make_unique<::rpc::grpc::ReadyOperation>(OperationResult(std::move(r)));
}

}  // namespace tavrine_agent::grpc
