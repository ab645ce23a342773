#include "tavrine-ui/watcher.hpp"

#include <thread>

#include "base/log/log.hpp"
#include "proto/agent.hpp"
#include "tavrine-agent/grpc/status_convert.hpp"

namespace tavrine_ui {
namespace {

constexpr std::string_view kLog = "tavrine_ui";
namespace av1 = ::proto::agent::v1;
using K = GrpcClientError::Kind;
using ::rpc::grpc::Code;

bool is_code(const GrpcClientError& e, Code code) {
  return e.kind == K::RequestFailed && e.status.code == code;
}

// Polling, entered when the agent has no status stream; never left.
void poll(const GrpcClient& client, const Poster& post, WatcherClock& clock) {
  auto next = clock.now();
  while (clock.sleep_until(next)) {
    auto status = tavrine_agent::grpc::fetch_status(client);
    if (status) {
      post(event::Status{std::move(*status)});
    } else {
      BASE_LOG_WARN(kLog, "Failed to retrieve status: {}", status.error().to_string());
      post(event::Status{std::move(status.error())});
    }
    // Ticks stay on the grid from the start: a poll that overran is followed at once by the
    // ticks that fell due meanwhile.
    next += kPollPeriod;
  }
}

}  // namespace

bool SteadyWatcherClock::sleep_until(TimePoint t) {
  std::this_thread::sleep_until(t);
  return true;
}

void run_status_watcher(const GrpcClient& client, const Poster& post, WatcherClock& clock) {
  for (;;) {
    auto stream = client.server_stream<av1::GetStatusResponse>(
        "/tavrine.agent.v1.AgentService/WatchStatus", av1::GetStatusRequest{});
    std::optional<GrpcClientError> failure;
    if (!stream) {
      BASE_LOG_WARN(kLog, "Failed to open status stream: {}", stream.error().to_string());
      failure = std::move(stream.error());
    }
    for (bool any = false; !failure;) {
      auto item = stream->next();
      if (!item) {
        // Before any item, this is the call's own answer: the agent refused the stream.
        if (!any && is_code(item.error(), Code::Unimplemented)) {
          BASE_LOG_WARN(kLog, "Daemon does not support status streaming, falling back to polling");
          poll(client, post, clock);
          return;
        }
        if (any) {
          BASE_LOG_WARN(kLog, "Status stream error: {}", item.error().to_string());
        } else {
          BASE_LOG_WARN(kLog, "Failed to open status stream: {}", item.error().to_string());
        }
        failure = std::move(item.error());
      } else if (!*item) {
        BASE_LOG_WARN(kLog, "Status stream closed by daemon");
        failure = GrpcClientError{
            K::RequestFailed,
            {},
            ::rpc::grpc::Status(Code::Unavailable, "daemon closed the status stream"),
            std::nullopt};
      } else {
        any = true;
        auto status = tavrine_agent::grpc::status_from_proto(std::move(**item));
        if (status) {
          post(event::Status{std::move(*status)});
        } else {
          failure =
              GrpcClientError{K::ResponseParseFailed, std::move(status.error()), {}, std::nullopt};
          BASE_LOG_WARN(kLog, "Status stream error: {}", failure->to_string());
        }
      }
    }
    stream = std::unexpected(*failure);  // drops the stream (cancels the call)
    post(event::Status{std::move(*failure)});
    if (!clock.sleep_until(clock.now() + kReconnectPause)) return;
  }
}

}  // namespace tavrine_ui
