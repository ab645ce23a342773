#include "tavrine-agent/grpc/bundle_handlers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "runtime/core.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/bundle/scrub.hpp"
#include "tavrine-agent/agent/status/verbose_report.hpp"
#include "tavrine-agent/grpc/auth.hpp"
#include "tavrine-agent/grpc/server_frame.hpp"
#include "tavrine-agent/grpc/status_service.hpp"

namespace tavrine_agent::grpc {
namespace {

namespace bundle = agent::bundle;
namespace fs = std::filesystem;
using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::Code;
using ::rpc::grpc::OperationResult;
using ::rpc::grpc::Response;
using ::rpc::grpc::StreamItem;
using EventSender = runtime::mpsc::Sender<StreamItem>;

class TaskOperation final : public ::rpc::grpc::Operation {
 public:
  explicit TaskOperation(runtime::Task<OperationResult> task) : task_(std::move(task)) {}
  runtime::Poll<OperationResult> poll(runtime::Context& cx) override { return task_.poll(cx); }

 private:
  runtime::Task<OperationResult> task_;
};

struct NextItem {
  MessageStream* stream;
  runtime::Poll<std::optional<StreamItem>> poll(runtime::Context& cx) {
    return stream->poll_next(cx);
  }
};

// The reply stream of a bundle call: the items its task sends, until the task lets go.
class ChannelStream final : public MessageStream {
 public:
  explicit ChannelStream(runtime::mpsc::Receiver<StreamItem> rx) : rx_(std::move(rx)) {}
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    return rx_.poll_recv(cx);
  }

 private:
  runtime::mpsc::Receiver<StreamItem> rx_;
};

OperationResult stream_reply(std::unique_ptr<MessageStream> stream) {
  Response r;
  r.stream = std::move(stream);
  return OperationResult(std::move(r));
}

template <class Event>
StreamItem event_item(Event e) {
  av1::BundleEvent ev;
  ev.event = std::move(e);
  return StreamItem(AnyMessage::from(std::move(ev)));
}

// A send whose receiver has gone is no failure: the capture goes on for the bundle directory.
runtime::Task<void> send(EventSender& tx, StreamItem item) {
  auto sending = tx.send(std::move(item));
  (void)co_await std::move(sending);
}

av1::BundleProgress progress_event(const bundle::CaptureProgress& p) {
  av1::BundleProgress e;
  e.elapsed_seconds = p.elapsed_seconds;
  e.log_lines = p.log_lines;
  e.status_snapshots = p.status_snapshots;
  e.bytes = p.bytes;
  return e;
}

enum class CaptureStep { StopRequested, ServerStopping, DeadlineReached, SnapshotDue, ProgressDue };

struct CaptureWaits {
  runtime::WaitForCancellation stop;
  runtime::WaitForCancellation server_stop;
  std::optional<runtime::Sleep> deadline;
  runtime::Interval snapshot;
  runtime::Interval progress;
};

// The first of the five that is ready, looked at from a random starting point each time, so a
// burst of ticks never hides a stop.
struct WaitCaptureStep {
  CaptureWaits* w;
  runtime::Poll<CaptureStep> poll(runtime::Context& cx) {
    auto first = static_cast<unsigned>(base::random_below(5));
    for (unsigned k = 0; k < 5; ++k) {
      switch ((first + k) % 5) {
        case 0:
          if (w->stop.poll(cx).is_ready()) return CaptureStep::StopRequested;
          break;
        case 1:
          if (w->server_stop.poll(cx).is_ready()) return CaptureStep::ServerStopping;
          break;
        case 2:
          if (w->deadline && w->deadline->poll(cx).is_ready()) return CaptureStep::DeadlineReached;
          break;
        case 3:
          if (w->snapshot.poll_tick(cx).is_ready()) return CaptureStep::SnapshotDue;
          break;
        case 4:
          if (w->progress.poll_tick(cx).is_ready()) return CaptureStep::ProgressDue;
          break;
      }
    }
    return runtime::pending;
  }
};

// Made outside the coroutine: GCC 12 destroys temporaries of an aggregate initialisation in a
// coroutine frame twice, and a timer must be disarmed exactly once.
std::unique_ptr<CaptureWaits> make_capture_waits(const runtime::CancellationToken& stop,
                                                 const runtime::CancellationToken& server_stop,
                                                 const bundle::CaptureOptions& options) {
  auto w = std::unique_ptr<CaptureWaits>(new CaptureWaits{
      stop.cancelled(), server_stop.cancelled(), std::nullopt,
      runtime::interval(std::chrono::seconds(5)), runtime::interval(std::chrono::seconds(1))});
  if (options.mode == bundle::CaptureMode::Continuous) {
    w->deadline.emplace(runtime::sleep(options.duration));
  }
  return w;
}

// Frees the capture slot when dropped, whatever ends the task.
class SlotRelease {
 public:
  explicit SlotRelease(std::shared_ptr<BundleCaptureSlot> slot) : slot_(std::move(slot)) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() {
    std::lock_guard lock(slot_->mutex);
    slot_->running.reset();
  }

 private:
  std::shared_ptr<BundleCaptureSlot> slot_;
};

runtime::Task<bundle::FinishInputs> finish_inputs(std::shared_ptr<const ApiService> service) {
  fs::path token_path;
  std::optional<bundle::FinishInputs> inputs;
  {
    auto guard = co_await service->state->lock();
    auto config = guard->config;
    // The running agent's own configuration is the live one: secrets changed since the server
    // took its copy (a new shared secret, a network added) are scrubbed too.
    if (guard->agent) grpc_sync_config_from_agent(config, guard->agent->agent);
    inputs.emplace(bundle::FinishInputs{std::move(config), guard->config_path, std::nullopt});
    token_path = guard->token_path;
  }
  if (auto token = auth::load_api_token(token_path)) inputs->api_token = std::move(*token);
  co_return std::move(*inputs);
}

runtime::Task<void> take_snapshot(std::shared_ptr<const ApiService> service,
                                  bundle::CaptureSession& session) {
  auto status = co_await collect_agent_status(std::move(service), std::nullopt);
  std::string report = agent::status::report::render_verbose_status(status, false);
  if (auto r = session.write_status_snapshot(report); !r) {
    BASE_LOG_WARN(kBundleLog, "Failed to write a support bundle status snapshot: {}",
                  r.error().message);
  }
}

runtime::Task<void> capture_task(std::shared_ptr<const ApiService> service,
                                 std::unique_ptr<bundle::CaptureSession> session,
                                 std::unique_ptr<SlotRelease> slot, EventSender tx,
                                 runtime::CancellationToken stop) {
  auto waits = make_capture_waits(stop, service->stop, session->options());
  // Plain ifs around the awaits: GCC 12 mishandles frame variables of a co_await in a switch.
  for (;;) {
    CaptureStep step = co_await WaitCaptureStep{waits.get()};
    if (step == CaptureStep::SnapshotDue) {
      co_await take_snapshot(service, *session);
    } else if (step == CaptureStep::ProgressDue) {
      auto item = event_item(progress_event(session->progress()));
      co_await send(tx, std::move(item));
    } else {
      break;
    }
  }
  auto last = event_item(progress_event(session->progress()));
  co_await send(tx, std::move(last));

  auto inputs = co_await finish_inputs(service);
  auto job =
      runtime::spawn_blocking([session = std::move(session), inputs = std::move(inputs)]() mutable {
        auto result = session->finish(std::move(inputs));
        session.reset();
        return result;
      });
  auto joined = co_await std::move(job);
  std::expected<bundle::CreatedBundle, bundle::BundleCaptureError> result =
      joined ? std::move(*joined)
             : std::unexpected(bundle::BundleCaptureError::io_error(
                   "failed to write the bundle archive",
                   bundle::IoError{std::errc::interrupted, "the archive job did not complete"}));
  slot.reset();
  if (!result) {
    BASE_LOG_WARN(kBundleLog, "Failed to create the support bundle: {}", result.error().display());
    StreamItem failed(std::unexpected(capture_error_to_status(result.error())));
    co_await send(tx, std::move(failed));
    co_return;
  }
  BASE_LOG_DEBUG(kBundleLog, "Support bundle created: {}", result->path.string());
  av1::BundleCreated created;
  created.path = bundle::utf8_lossy(result->path.string());
  created.size = result->size;
  auto done = event_item(std::move(created));
  co_await send(tx, std::move(done));
}

// Ends the capture when the caller's request stream ends or fails; later messages are dropped.
runtime::Task<void> watch_client_stream(std::unique_ptr<MessageStream> stream,
                                        runtime::CancellationToken stop) {
  for (;;) {
    auto item = co_await NextItem{stream.get()};
    if (!item || !*item) break;
  }
  BASE_LOG_TRACE(kBundleLog, "Support bundle client stream ended, stopping capture");
  stop.cancel();
}

runtime::Task<OperationResult> create_bundle_body(std::shared_ptr<const ApiService> service,
                                                  std::shared_ptr<BundleCaptureSlot> slot,
                                                  bundle::CaptureHook hook,
                                                  std::unique_ptr<MessageStream> requests) {
  auto first = co_await NextItem{requests.get()};
  if (!first) co_return std::unexpected(Status(Code::InvalidArgument, "no bundle request"));
  if (!*first) {
    co_return std::unexpected(
        Status(Code::InvalidArgument, "no bundle request: " + first->error().display()));
  }
  const auto* req = (*first)->as<av1::CreateBundleRequest>();
  if (!req) co_return std::unexpected(Status(Code::InvalidArgument, "no bundle request"));

  std::string joined;
  for (std::size_t i = 0; i < req->include.size(); ++i) {
    if (i) joined += ',';
    joined += req->include[i];
  }
  auto include = bundle::parse_bundle_include(joined);
  if (!include) co_return std::unexpected(Status(Code::InvalidArgument, include.error().display()));
  if (req->log_filter) {
    if (auto parsed = base::log::Filter::parse_strict(*req->log_filter); !parsed) {
      co_return std::unexpected(
          Status(Code::InvalidArgument, "invalid log filter: " + parsed.error().display()));
    }
  }
  if (req->duration_seconds > kMaxCaptureSeconds) {
    co_return std::unexpected(
        Status(Code::InvalidArgument,
               fmt::format("a capture of {} seconds is too long; the longest is {} seconds",
                           req->duration_seconds, kMaxCaptureSeconds)));
  }
  bundle::CaptureOptions options;
  options.comment = req->comment;
  options.log_filter = req->log_filter;
  options.duration = std::chrono::seconds(req->duration_seconds == 0 ? 60 : req->duration_seconds);
  options.include = std::move(*include);
  options.mode = req->rolling ? bundle::CaptureMode::Rolling : bundle::CaptureMode::Continuous;

  runtime::CancellationToken stop;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->running) {
      co_return std::unexpected(
          Status(Code::FailedPrecondition, "a support bundle capture is already running"));
    }
    slot->running = stop;
  }
  auto release = std::make_unique<SlotRelease>(slot);
  auto starting = runtime::spawn_blocking(
      [dir = service->work_dir, options = std::move(options), hook = std::move(hook)]() mutable {
        return bundle::CaptureSession::start(std::move(dir), std::move(options), std::move(hook));
      });
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(Status(Code::Internal, "failed to start the capture"));
  if (!*started) co_return std::unexpected(capture_error_to_status(started->error()));

  auto channel = runtime::mpsc::channel<StreamItem>(16);
  auto session = std::move(**started);
  runtime::spawn(watch_client_stream(std::move(requests), stop)).detach();
  runtime::spawn(
      capture_task(service, std::move(session), std::move(release), std::move(channel.first), stop))
      .detach();
  auto reply = std::make_unique<ChannelStream>(std::move(channel.second));
  co_return stream_reply(std::move(reply));
}

// A checked bundle file, read on the blocking pool one chunk at a time.
class DownloadStream final : public MessageStream {
 public:
  explicit DownloadStream(bundle::Fd file) : file_(std::make_shared<bundle::Fd>(std::move(file))) {}
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    if (done_) return std::optional<StreamItem>();
    if (!reading_) {
      reading_.emplace(runtime::spawn_blocking([file = file_]() {
        std::vector<std::uint8_t> buf(kBundleChunkSize);
        for (;;) {
          ssize_t n = ::read(file->get(), buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::expected<std::vector<std::uint8_t>, int>(std::unexpected(errno));
          buf.resize(static_cast<std::size_t>(n));
          return std::expected<std::vector<std::uint8_t>, int>(std::move(buf));
        }
      }));
    }
    auto r = reading_->poll(cx);
    if (r.is_pending()) return runtime::pending;
    reading_.reset();
    auto joined = std::move(r).value();
    if (!joined || !*joined) {
      done_ = true;
      std::string why = joined ? std::generic_category().message(joined->error())
                               : std::string("the read did not complete");
      return std::optional<StreamItem>(
          std::unexpected(Status(Code::Internal, "failed to read the bundle: " + why)));
    }
    if ((*joined)->empty()) {
      done_ = true;
      return std::optional<StreamItem>();
    }
    av1::BundleChunk chunk;
    chunk.data = std::move(**joined);
    return std::optional<StreamItem>(AnyMessage::from(std::move(chunk)));
  }

 private:
  std::shared_ptr<bundle::Fd> file_;
  std::optional<runtime::JoinHandle<std::expected<std::vector<std::uint8_t>, int>>> reading_;
  bool done_ = false;
};

runtime::Task<OperationResult> download_bundle_body(fs::path dir, std::string path) {
  auto opening = runtime::spawn_blocking([dir = std::move(dir), path = std::move(path)]() {
    return bundle::check_support_bundle_path(dir, path);
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(Status(Code::Internal, "failed to open the bundle"));
  if (!*opened) co_return std::unexpected(bundle_open_error_status(opened->error()));
  co_return stream_reply(std::make_unique<DownloadStream>(std::move(**opened)));
}

}  // namespace

Status capture_error_to_status(const bundle::BundleCaptureError& error) {
  using K = bundle::BundleCaptureError::Kind;
  if (error.kind == K::AlreadyRunning) return Status(Code::FailedPrecondition, error.display());
  if (error.kind == K::LogCapture && error.capture &&
      error.capture->kind == logging::LogCaptureError::Kind::InvalidFilter) {
    return Status(Code::InvalidArgument, error.display());
  }
  return Status(Code::Internal, error.display());
}

Status bundle_open_error_status(const bundle::IoError& error) {
  switch (error.kind) {
    case std::errc::no_such_file_or_directory:
      return Status(Code::NotFound, "failed to open the bundle: " + error.message);
    case std::errc::permission_denied:
      return Status(Code::PermissionDenied, error.message);
    case std::errc::invalid_argument:
      return Status(Code::InvalidArgument, error.message);
    default:
      return Status(Code::Internal, "failed to open the bundle: " + error.message);
  }
}

BundleService::BundleService(std::shared_ptr<const ApiService> service,
                             std::shared_ptr<AgentService> rest, bundle::CaptureHook hook)
    : service_(std::move(service)), rest_(std::move(rest)), hook_(std::move(hook)) {}

OperationPtr BundleService::create_bundle(StreamingRequest req) {
  return std::make_unique<TaskOperation>(
      create_bundle_body(service_, slot_, hook_, std::move(req.stream)));
}

OperationPtr BundleService::download_bundle(Request<av1::DownloadBundleRequest> req) {
  return std::make_unique<TaskOperation>(
      download_bundle_body(service_->work_dir, std::move(req.message.path)));
}

OperationPtr BundleService::upload_bundle(StreamingRequest req) {
  return rest_->upload_bundle(std::move(req));
}

}  // namespace tavrine_agent::grpc
