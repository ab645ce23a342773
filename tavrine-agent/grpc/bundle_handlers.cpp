/*
 * Serves the calls that create, download and upload support bundles. Each handler wraps a
 * coroutine that checks the request and answers either with a status or with a reply stream. For
 * create and upload a detached task feeds that stream through a bounded channel, so later failures
 * arrive as its last item; a download reads its file as the stream is polled. File work and the
 * upload itself run on the blocking pool to keep the runtime's threads free. A shared slot admits
 * one capture at a time, and a cancellation token ties the capture to the caller's request stream.
 */
#include "tavrine-agent/grpc/bundle_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "runtime/core.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/bundle/scrub.hpp"
#include "tavrine-agent/agent/bundle/upload.hpp"
#include "tavrine-agent/agent/bundle/zip_io.hpp"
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

// Makes a stream's next item awaitable. No value means the stream ended, an error inside means it
// failed, and otherwise a message is there. The pointer is borrowed, so the stream must outlive
// the await.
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

// Once this is returned the call counts as accepted; what goes wrong afterwards has to be sent as
// an item of the stream.
OperationResult stream_reply(std::unique_ptr<MessageStream> stream) {
  Response r;
  r.stream = std::move(stream);
  return OperationResult(std::move(r));
}

// Puts a single event into the BundleEvent envelope, so create and upload replies share one
// message type.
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

// The first three values end the capture loop, the last two are work done inside it.
enum class CaptureStep { StopRequested, ServerStopping, DeadlineReached, SnapshotDue, ProgressDue };

// Lives for the whole loop rather than for one await, because timers made anew for each step would
// start counting again and the deadline would never come.
struct CaptureWaits {
  runtime::WaitForCancellation stop;
  runtime::WaitForCancellation server_stop;
  // Empty in Rolling mode, which runs until the caller or the server stops it.
  std::optional<runtime::Sleep> deadline;
  runtime::Interval snapshot;
  runtime::Interval progress;
};

// The first of the five that is ready, looked at from a random starting point each time, so a
// burst of ticks never hides a stop.
struct WaitCaptureStep {
  CaptureWaits* w;
  runtime::Poll<CaptureStep> poll(runtime::Context& cx) {
    // Polls in turn from a random place: a start of 3 gives the order 3, 4, 0, 1, 2. With a fixed
    // order that put the ticks first, a tick that is due each time would keep the stops from being
    // looked at.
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
    // Reached only after each wait present has been polled and found pending, so each of them can
    // wake the task.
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
  // The requested duration counts only here; other modes leave the deadline empty.
  if (options.mode == bundle::CaptureMode::Continuous) {
    w->deadline.emplace(runtime::sleep(options.duration));
  }
  return w;
}

// Frees the capture slot when dropped, whatever ends the task.
class SlotRelease {
 public:
  explicit SlotRelease(std::shared_ptr<BundleCaptureSlot> slot) : slot_(std::move(slot)) {}
  // Not copyable, since a copy's destruction would free the slot while the capture is still
  // running.
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  // Takes the same mutex as the check in create_bundle_body, so a new request sees the slot either
  // taken or free. The shared pointer keeps the slot alive even if the service goes first.
  ~SlotRelease() {
    std::lock_guard lock(slot_->mutex);
    slot_->running.reset();
  }

 private:
  std::shared_ptr<BundleCaptureSlot> slot_;
};

// Gathers what finishing the archive needs. State is copied under the lock, and the lock is given
// up before the token file is read, so slow file access does not hold up other calls.
runtime::Task<bundle::FinishInputs> finish_inputs(std::shared_ptr<const ApiService> service) {
  fs::path token_path;
  // An optional, so that it can be filled inside the locked scope and used after it.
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
  // A token that cannot be loaded leaves api_token empty; the bundle is still made.
  if (auto token = auth::load_api_token(token_path)) inputs->api_token = std::move(*token);
  co_return std::move(*inputs);
}

// Having no bundle is something the caller can mend by creating one, hence FailedPrecondition;
// other kinds are reported as Internal.
Status upload_error_status(const bundle::BundleUploadError& error) {
  if (error.kind == bundle::BundleUploadError::Kind::NoBundle) {
    return Status(Code::FailedPrecondition, error.display());
  }
  return Status(Code::Internal, error.display());
}

using UploadOutput = std::expected<std::string, bundle::BundleUploadError>;

// Ready with true once the upload has ended (its output in `out`), with false on a tick.
struct WaitUploadOrTick {
  // The three pointers are borrowed from upload_with_progress, whose locals outlive each await.
  runtime::JoinHandle<UploadOutput>* job;
  runtime::Interval* ticker;
  std::optional<std::expected<UploadOutput, runtime::JoinError>>* out;
  runtime::Poll<bool> poll(runtime::Context& cx) {
    // The job is looked at before the ticker, so when both are ready the end wins and no stale
    // progress is sent.
    auto r = job->poll(cx);
    if (r.is_ready()) {
      out->emplace(std::move(r).value());
      return true;
    }
    if (ticker->poll_tick(cx).is_ready()) return false;
    return runtime::pending;
  }
};

// Uploads the bundle and reports it on `tx`: started, progress every 250 ms, and the final
// progress with the uploaded event; a failure is returned for the caller to send last.
runtime::Task<std::optional<Status>> upload_with_progress(std::string display_path,
                                                          bundle::BundleUploadTarget target,
                                                          fs::path path, EventSender& tx) {
  // The size is taken once, up front, and serves as the total of each progress event.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    co_return Status(Code::Internal, fmt::format("failed to read '{}': {}", path.string(),
                                                 std::generic_category().message(errno)));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  av1::BundleUploadStarted started;
  started.path = std::move(display_path);
  started.size = size;
  // The caller sees the masked form of the address, while the job below gets the target as it is.
  started.service_url = bundle::masked_url(target.service_url);
  auto started_item = event_item(std::move(started));
  co_await send(tx, std::move(started_item));

  // Shared between this coroutine and the job on another thread. Atomic because one side reads
  // while the other may write, and reference counted so that it lasts as long as the job, even if
  // this coroutine is gone.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto job = runtime::spawn_blocking([target = std::move(target), path, counter]() {
    return bundle::upload_support_bundle(target, path, *counter);
  });
  auto ticker =
      std::make_unique<runtime::Interval>(runtime::interval(std::chrono::milliseconds(250)));
  std::optional<std::expected<UploadOutput, runtime::JoinError>> out;
  bool first_tick = true;
  for (;;) {
    bool ended = co_await WaitUploadOrTick{&job, ticker.get(), &out};
    if (ended) break;
    // The first tick sends nothing: the started event has just gone out and already tells the
    // caller that the upload began.
    if (first_tick) {
      first_tick = false;
      continue;
    }
    av1::BundleUploadProgress p;
    p.sent = counter->load();
    p.total = size;
    auto item = event_item(std::move(p));
    co_await send(tx, std::move(item));
  }
  // Two layers of failure: the outer one says the job itself did not finish, the inner one is the
  // upload's own error.
  if (!*out) co_return Status(Code::Internal, "the upload did not complete");
  auto& result = **out;
  if (!result) co_return upload_error_status(result.error());
  BASE_LOG_DEBUG(kBundleLog, "Support bundle uploaded as {}", *result);
  // Sent with the full size whatever the counter last showed, so a caller drawing a bar sees it
  // filled even if the upload ended between two ticks.
  av1::BundleUploadProgress last;
  last.sent = size;
  last.total = size;
  auto last_item = event_item(std::move(last));
  co_await send(tx, std::move(last_item));
  av1::BundleUploaded uploaded;
  uploaded.id = *result;
  auto uploaded_item = event_item(std::move(uploaded));
  co_await send(tx, std::move(uploaded_item));
  co_return std::nullopt;
}

// Takes the running agent's configuration over the server's copy, as finish_inputs does. The
// target is returned by value, so it can be used after the lock is released.
runtime::Task<bundle::BundleUploadTarget> upload_target_of(
    std::shared_ptr<const ApiService> service) {
  auto guard = co_await service->state->lock();
  auto config = guard->config;
  if (guard->agent) grpc_sync_config_from_agent(config, guard->agent->agent);
  co_return bundle::bundle_upload_target(config.bundle);
}

// A snapshot that cannot be written is logged and skipped; one lost report does not end the
// capture. The session is borrowed, and the caller awaits this before using it again.
runtime::Task<void> take_snapshot(std::shared_ptr<const ApiService> service,
                                  bundle::CaptureSession& session) {
  auto status = co_await collect_agent_status(std::move(service), std::nullopt);
  std::string report = agent::status::report::render_verbose_status(status, false);
  if (auto r = session.write_status_snapshot(report); !r) {
    BASE_LOG_WARN(kBundleLog, "Failed to write a support bundle status snapshot: {}",
                  r.error().message);
  }
}

// Runs one capture from the first wait to the last event. It is detached, so it takes its
// arguments by value and owns the session, the slot guard and the sender; its end closes the reply
// stream. The caller sees progress, then created or a failure, then the upload events if an upload
// was asked for.
runtime::Task<void> capture_task(std::shared_ptr<const ApiService> service,
                                 std::unique_ptr<bundle::CaptureSession> session,
                                 std::unique_ptr<SlotRelease> slot, EventSender tx,
                                 runtime::CancellationToken stop,
                                 std::optional<bundle::BundleUploadTarget> upload) {
  auto waits = make_capture_waits(stop, service->stop, session->options());
  // Plain ifs around the awaits: GCC 12 mishandles frame variables of a co_await in a switch.
  for (;;) {
    CaptureStep step = co_await WaitCaptureStep{waits.get()};
    if (step == CaptureStep::SnapshotDue) {
      // The loop waits for the snapshot, so a stop that arrives meanwhile is noticed on the next
      // round.
      co_await take_snapshot(service, *session);
    } else if (step == CaptureStep::ProgressDue) {
      auto item = event_item(progress_event(session->progress()));
      co_await send(tx, std::move(item));
    } else {
      break;
    }
  }
  // One more progress event after the loop, so the caller gets the closing counts even when the
  // stop fell between two ticks.
  auto last = event_item(progress_event(session->progress()));
  co_await send(tx, std::move(last));

  auto inputs = co_await finish_inputs(service);
  // The session moves into the job, because finishing it writes the archive. It is destroyed there
  // too, before the result comes back, so nothing of it is left when the slot is freed.
  auto job =
      runtime::spawn_blocking([session = std::move(session), inputs = std::move(inputs)]() mutable {
        auto result = session->finish(std::move(inputs));
        session.reset();
        return result;
      });
  auto joined = co_await std::move(job);
  // A job that did not complete is turned into a capture error, so the code below has a single
  // failure path.
  std::expected<bundle::CreatedBundle, bundle::BundleCaptureError> result =
      joined ? std::move(*joined)
             : std::unexpected(bundle::BundleCaptureError::io_error(
                   "failed to write the bundle archive",
                   bundle::IoError{std::errc::interrupted, "the archive job did not complete"}));
  // Freed before the outcome is sent and before the upload: a caller that reacts to the created
  // event can start the next capture at once, and a slow upload does not block it.
  slot.reset();
  if (!result) {
    BASE_LOG_WARN(kBundleLog, "Failed to create the support bundle: {}", result.error().display());
    StreamItem failed(std::unexpected(capture_error_to_status(result.error())));
    co_await send(tx, std::move(failed));
    co_return;
  }
  BASE_LOG_DEBUG(kBundleLog, "Support bundle created: {}", result->path.string());
  av1::BundleCreated created;
  // A path may hold bytes that are not UTF-8; the lossy form keeps the message text valid. The
  // upload below opens the unchanged path.
  created.path = base::utf8_lossy(result->path.string());
  created.size = result->size;
  auto done = event_item(std::move(created));
  co_await send(tx, std::move(done));
  if (!upload) co_return;
  // An upload failure comes after the created event, so the caller still knows that the bundle
  // exists and where.
  auto failed = co_await upload_with_progress(base::utf8_lossy(result->path.string()),
                                              std::move(*upload), result->path, tx);
  if (failed) {
    StreamItem item(std::unexpected(std::move(*failed)));
    co_await send(tx, std::move(item));
  }
}

// Ends the capture when the caller's request stream ends or fails; later messages are dropped.
runtime::Task<void> watch_client_stream(std::unique_ptr<MessageStream> stream,
                                        runtime::CancellationToken stop) {
  for (;;) {
    auto item = co_await NextItem{stream.get()};
    if (!item || !*item) break;
  }
  BASE_LOG_TRACE(kBundleLog, "Support bundle client stream ended, stopping capture");
  // Copies of a token share one state, so this wakes the stop wait in capture_task. If the capture
  // has already ended, the cancel has no effect on it.
  stop.cancel();
}

// Checks the request, claims the slot, starts the session and hands over to two detached tasks.
// The checks come first, so a malformed request is refused without touching the slot. From the
// claim on, a return frees the slot through the guard.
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
  // Points into first, which therefore has to stay alive while req is used. The stream it came
  // from may be moved away.
  const auto* req = (*first)->as<av1::CreateBundleRequest>();
  if (!req) co_return std::unexpected(Status(Code::InvalidArgument, "no bundle request"));

  // The parser takes one comma-separated text, so the entries are joined: {"a", "b"} becomes
  // "a,b", and an empty list becomes an empty text.
  std::string joined;
  for (std::size_t i = 0; i < req->include.size(); ++i) {
    if (i) joined += ',';
    joined += req->include[i];
  }
  auto include = bundle::parse_bundle_include(joined);
  if (!include) co_return std::unexpected(Status(Code::InvalidArgument, include.error().display()));
  if (req->log_filter) {
    // Parsed only to refuse a bad filter early; the parsed form is dropped and the text itself
    // goes into the options.
    if (auto parsed = base::log::Filter::parse_strict(*req->log_filter); !parsed) {
      co_return std::unexpected(
          Status(Code::InvalidArgument, "invalid log filter: " + parsed.error().display()));
    }
  }
  // The limit itself is accepted; one second more is refused.
  if (req->duration_seconds > kMaxCaptureSeconds) {
    co_return std::unexpected(
        Status(Code::InvalidArgument,
               fmt::format("a capture of {} seconds is too long; the longest is {} seconds",
                           req->duration_seconds, kMaxCaptureSeconds)));
  }
  std::optional<bundle::BundleUploadTarget> upload;
  // Settled before the capture starts, so a configuration change during the capture does not alter
  // where this bundle goes.
  if (req->upload) upload = co_await upload_target_of(service);
  bundle::CaptureOptions options;
  options.comment = req->comment;
  options.log_filter = req->log_filter;
  // Zero stands for no choice and gives 60 seconds.
  options.duration = std::chrono::seconds(req->duration_seconds == 0 ? 60 : req->duration_seconds);
  options.include = std::move(*include);
  options.mode = req->rolling ? bundle::CaptureMode::Rolling : bundle::CaptureMode::Continuous;

  runtime::CancellationToken stop;
  {
    std::lock_guard lock(slot->mutex);
    // Test and claim happen under one lock; with two separate locks, two calls could both find the
    // slot free.
    if (slot->running) {
      co_return std::unexpected(
          Status(Code::FailedPrecondition, "a support bundle capture is already running"));
    }
    slot->running = stop;
  }
  // Made only after the claim. A guard made earlier would, on the refusal above, clear the entry
  // of the capture that is running.
  auto release = std::make_unique<SlotRelease>(slot);
  // The session keeps the runtime's time, as its timers do.
  const base::Clock* clock = &runtime::Handle::current().clock();
  auto starting = runtime::spawn_blocking([dir = service->work_dir, options = std::move(options),
                                           hook = std::move(hook), clock]() mutable {
    return bundle::CaptureSession::start(std::move(dir), std::move(options), std::move(hook),
                                         *clock);
  });
  auto started = co_await std::move(starting);
  // Both returns here drop the guard, so a capture that failed to start does not block the next
  // one.
  if (!started) co_return std::unexpected(Status(Code::Internal, "failed to start the capture"));
  if (!*started) co_return std::unexpected(capture_error_to_status(started->error()));

  // Holds up to 16 items. When the caller reads too slowly the channel fills and the sending task
  // waits, so memory use stays bounded.
  auto channel = runtime::mpsc::channel<StreamItem>(16);
  auto session = std::move(**started);
  // The rest of the request stream goes to the watcher; its end is how the caller asks for the
  // capture to stop.
  runtime::spawn(watch_client_stream(std::move(requests), stop)).detach();
  runtime::spawn(capture_task(service, std::move(session), std::move(release),
                              std::move(channel.first), stop, std::move(upload)))
      .detach();
  auto reply = std::make_unique<ChannelStream>(std::move(channel.second));
  co_return stream_reply(std::move(reply));
}

// Writes the chunks of the caller's request stream into `file` until the stream ends.
runtime::Task<std::optional<Status>> receive_bundle(MessageStream& requests, int fd) {
  for (;;) {
    auto item = co_await NextItem{&requests};
    // A clean end of the stream means that the bundle is complete; there is no separate end
    // record.
    if (!item) co_return std::nullopt;
    if (!*item) {
      co_return Status(Code::Aborted, "the upload was interrupted: " + item->error().display());
    }
    const auto* req = (*item)->as<av1::UploadBundleRequest>();
    // Messages of another type are skipped, not refused.
    if (!req) continue;
    const auto* chunk = std::get_if<std::vector<std::uint8_t>>(&req->request);
    if (!chunk) continue;  // a further start record
    // The chunk is copied into the job because it belongs to the received item. Each write is
    // awaited before the next message is read, which keeps the chunks in order.
    auto writing = runtime::spawn_blocking([fd, data = *chunk]() -> int {
      std::size_t done = 0;
      while (done < data.size()) {
        // A write may take only part of the data: if 4 of 10 bytes go out, the next round starts
        // at offset 4 with 6 left.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
      }
      return 0;
    });
    auto written = co_await std::move(writing);
    // A job that did not complete counts as an I/O error, since the bytes cannot be assumed
    // written.
    int err = written ? *written : EIO;
    if (err != 0) {
      co_return Status(Code::Internal,
                       "failed to buffer the bundle: " + std::generic_category().message(err));
    }
  }
}

// Uploads either the agent's own bundle, when held names one, or a bundle received from the
// caller. The first failure is kept in failed, the later steps are skipped, and it is sent as the
// last item.
runtime::Task<void> upload_task(std::shared_ptr<const ApiService> service,
                                std::unique_ptr<MessageStream> requests,
                                std::optional<fs::path> held, std::optional<std::string> comment,
                                EventSender tx) {
  auto target = co_await upload_target_of(service);
  std::optional<Status> failed;
  if (held) {
    // The agent's own bundle: the caller's comment (trimmed; blank removes the note) first.
    if (comment) {
      std::string trimmed = bundle::trim_text(*comment);
      // An absent comment leaves the manifest alone, while a blank one such as "  " passes an
      // empty note on.
      std::optional<std::string> note;
      if (!trimmed.empty()) note = std::move(trimmed);
      auto rewriting = runtime::spawn_blocking([path = *held, note = std::move(note)]() {
        return bundle::rewrite_bundle_manifest(path, note);
      });
      auto rewritten = co_await std::move(rewriting);
      if (!rewritten) {
        failed = Status(Code::Internal, "failed to update the manifest: the job did not complete");
      } else if (!*rewritten) {
        failed = Status(Code::Internal,
                        "failed to update the bundle's manifest: " + rewritten->error().message);
      }
    }
    if (!failed) {
      failed = co_await upload_with_progress(base::utf8_lossy(held->string()), std::move(target),
                                             *held, tx);
    }
  } else {
    // Two random 64-bit numbers give 32 hex digits, so uploads running at the same time get
    // separate files.
    fs::path received = service->work_dir / fmt::format("received-{:016x}{:016x}.part",
                                                        base::random_u64(), base::random_u64());
    if (auto dir = bundle::bundle_directory(service->work_dir); !dir) {
      failed =
          Status(Code::Internal, "failed to prepare the bundle directory: " + dir.error().message);
    } else {
      // O_EXCL and O_NOFOLLOW make sure that this is a new file and not one, or a link, already
      // waiting under the name.
      int fd = ::open(received.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        failed = Status(Code::Internal, fmt::format("failed to create '{}': {}", received.string(),
                                                    std::generic_category().message(errno)));
      } else {
        failed = co_await receive_bundle(*requests, fd);
        // Flushes now, so a disk error shows up before anything is uploaded.
        if (!failed && ::fsync(fd) != 0) {
          failed = Status(Code::Internal,
                          "failed to buffer the bundle: " + std::generic_category().message(errno));
        }
        ::close(fd);
        if (!failed) {
          // What the caller sent must have a readable manifest before it is passed on; otherwise
          // the request is at fault, hence InvalidArgument.
          if (auto ok = bundle::read_bundle_manifest(received); !ok) {
            failed = Status(Code::InvalidArgument, ok.error().message);
          }
        }
        // The displayed path stays empty, because the received file has a temporary name that
        // means nothing to the caller.
        if (!failed) failed = co_await upload_with_progress("", std::move(target), received, tx);
      }
    }
    // Runs on success and failure alike. The error code overload does not throw, so a file that
    // was never created is no problem.
    std::error_code ec;
    fs::remove(received, ec);
  }
  if (failed) {
    StreamItem item(std::unexpected(std::move(*failed)));
    co_await send(tx, std::move(item));
  }
}

// Expects a start record first and decides from it whose bundle is uploaded. For the agent's own
// bundle the lookup happens here, so its absence is a plain status and not an item in a stream.
runtime::Task<OperationResult> upload_bundle_body(std::shared_ptr<const ApiService> service,
                                                  std::unique_ptr<MessageStream> requests) {
  auto first = co_await NextItem{requests.get()};
  if (first && !*first) {
    co_return std::unexpected(
        Status(Code::InvalidArgument, "no upload request: " + first->error().display()));
  }
  // The chain of null checks covers an ended stream, another message type and a chunk sent before
  // the start record; they all get the same answer.
  const auto* req = first ? (*first)->as<av1::UploadBundleRequest>() : nullptr;
  const auto* start = req ? std::get_if<av1::UploadBundleStart>(&req->request) : nullptr;
  if (!start) co_return std::unexpected(Status(Code::InvalidArgument, "no upload request"));
  std::optional<fs::path> held;
  std::optional<std::string> comment = start->comment;
  if (!start->client_supplied) {
    auto dir = service->work_dir;
    // Three outcomes are told apart: a failed join is Internal, an error without a value means
    // that no bundle exists, and an error with a value is why the newest one could not be opened.
    auto checking =
        runtime::spawn_blocking([dir]() -> std::expected<fs::path, std::optional<bundle::IoError>> {
          auto newest = bundle::newest_support_bundle(dir);
          if (!newest) return std::unexpected(std::nullopt);
          // Only the outcome counts here; the upload opens the file again by its path.
          auto opened = bundle::check_support_bundle_path(dir, *newest);
          if (!opened) return std::unexpected(opened.error());
          return *newest;
        });
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(Status(Code::Internal, "failed to find the bundle"));
    if (!*checked) {
      if (!checked->error()) {
        co_return std::unexpected(Status(Code::FailedPrecondition, "no support bundle to upload"));
      }
      co_return std::unexpected(bundle_open_error_status(*checked->error()));
    }
    held = std::move(**checked);
  }
  auto channel = runtime::mpsc::channel<StreamItem>(16);
  runtime::spawn(upload_task(service, std::move(requests), std::move(held), std::move(comment),
                             std::move(channel.first)))
      .detach();
  auto reply = std::make_unique<ChannelStream>(std::move(channel.second));
  co_return stream_reply(std::move(reply));
}

// A checked bundle file, read on the blocking pool one chunk at a time.
class DownloadStream final : public MessageStream {
 public:
  // The descriptor is shared with the reading job: if the caller drops the stream in the middle of
  // a read, the job's own reference keeps the file open until it is done.
  explicit DownloadStream(bundle::Fd file) : file_(std::make_shared<bundle::Fd>(std::move(file))) {}
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    // After the end or an error the stream stays ended, and no further read is started.
    if (done_) return std::optional<StreamItem>();
    // At most one read is under way. It uses the file's own position, so two at once could deliver
    // chunks out of order; a repeated poll just looks at the same job again.
    if (!reading_) {
      reading_.emplace(runtime::spawn_blocking([file = file_]() {
        std::vector<std::uint8_t> buf(kBundleChunkSize);
        for (;;) {
          ssize_t n = ::read(file->get(), buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::expected<std::vector<std::uint8_t>, int>(std::unexpected(errno));
          // Cut down to what was read, since the last chunk is usually shorter. At the end of the
          // file this leaves an empty buffer.
          buf.resize(static_cast<std::size_t>(n));
          return std::expected<std::vector<std::uint8_t>, int>(std::move(buf));
        }
      }));
    }
    auto r = reading_->poll(cx);
    if (r.is_pending()) return runtime::pending;
    // Cleared so that the next poll starts the next read; a finished job must not be polled again.
    reading_.reset();
    auto joined = std::move(r).value();
    if (!joined || !*joined) {
      done_ = true;
      std::string why = joined ? std::generic_category().message(joined->error())
                               : std::string("the read did not complete");
      return std::optional<StreamItem>(
          std::unexpected(Status(Code::Internal, "failed to read the bundle: " + why)));
    }
    // An empty buffer marks the end and is not sent, so an empty file gives a stream without
    // chunks.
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
  // Holds a value only while a read is in progress.
  std::optional<runtime::JoinHandle<std::expected<std::vector<std::uint8_t>, int>>> reading_;
  bool done_ = false;
};

// The check returns the opened file and the stream reads from that, not from the path again, so
// what was checked is what is sent even if the name is replaced meanwhile.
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

// A running capture and a bad log filter are matters for the caller and get their own codes; the
// rest is Internal. error.capture is tested before it is dereferenced, because it can be empty.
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
    : ForwardingService(std::move(rest)), service_(std::move(service)), hook_(std::move(hook)) {}

// The coroutine gets its own copies of the shared pointers and the hook, so it does not depend on
// this object staying alive. Calls on one service share slot_, which is what limits them to a
// single capture.
OperationPtr BundleService::create_bundle(StreamingRequest req) {
  return std::make_unique<TaskOperation>(
      create_bundle_body(service_, slot_, hook_, std::move(req.stream)));
}

OperationPtr BundleService::download_bundle(Request<av1::DownloadBundleRequest> req) {
  return std::make_unique<TaskOperation>(
      download_bundle_body(service_->work_dir, std::move(req.message.path)));
}

OperationPtr BundleService::upload_bundle(StreamingRequest req) {
  return std::make_unique<TaskOperation>(upload_bundle_body(service_, std::move(req.stream)));
}

}  // namespace tavrine_agent::grpc
