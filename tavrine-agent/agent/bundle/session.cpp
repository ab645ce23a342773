#include "tavrine-agent/agent/bundle/session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/bundle/archive.hpp"

namespace tavrine_agent::agent::bundle {
namespace fs = std::filesystem;

std::string BundleCaptureError::display() const {
  switch (kind) {
    case Kind::AlreadyRunning:
      return "a support bundle capture is already running";
    case Kind::LogCapture:
      return "failed to start the log capture: " +
             (capture ? logging::fmt_capture_error(*capture) : std::string());
    case Kind::Io:
      return fmt::format("{}: {}", context, io.message);
  }
  return {};
}

CaptureHook CaptureHook::process() {
  return CaptureHook{[](std::shared_ptr<logging::CaptureLog> log, std::string_view filter) {
                       return logging::start_capture(std::move(log), filter);
                     },
                     [] { return logging::stop_capture(); }};
}

CaptureSession::CaptureSession(fs::path bundle_dir, fs::path work_dir, CaptureOptions options,
                               SystemTime started, CaptureHook hook, const base::Clock& clock)
    : bundle_dir_(std::move(bundle_dir)),
      work_dir_(std::move(work_dir)),
      options_(std::move(options)),
      started_(started),
      hook_(std::move(hook)),
      clock_(clock) {}

std::expected<std::unique_ptr<CaptureSession>, BundleCaptureError> CaptureSession::start(
    fs::path bundle_dir, CaptureOptions options, CaptureHook hook, const base::Clock& clock) {
  SystemTime started = clock.system_now();
  if (auto r = bundle_directory(bundle_dir); !r) {
    return std::unexpected(
        BundleCaptureError::io_error("failed to prepare the bundle directory", r.error()));
  }
  auto work = create_capture_work_dir(bundle_dir, started);
  if (!work) {
    return std::unexpected(BundleCaptureError::io_error(
        "failed to create the capture working directory", work.error()));
  }
  std::unique_ptr<CaptureSession> s(new CaptureSession(
      std::move(bundle_dir), *work, std::move(options), started, std::move(hook), clock));
  // From here on a failure drops the session, which removes its working directory.
  if (s->options_.include.contains(BundleSection::Status)) {
    if (auto r = create_private_directory(s->work_dir_ / "status"); !r) {
      return std::unexpected(BundleCaptureError::io_error(
          "failed to create the status snapshot directory", r.error()));
    }
  }
  if (s->options_.include.contains(BundleSection::Logs)) {
    fs::path logs = s->work_dir_ / "logs";
    if (auto r = create_private_directory(logs); !r) {
      return std::unexpected(
          BundleCaptureError::io_error("failed to create the capture log directory", r.error()));
    }
    std::optional<std::chrono::nanoseconds> window;
    if (s->options_.mode == CaptureMode::Rolling) window = s->options_.duration;
    auto sink = std::make_shared<logging::CaptureLog>(logs, window, clock);
    if (!s->hook_.start) {
      return std::unexpected(BundleCaptureError{
          BundleCaptureError::Kind::LogCapture,
          logging::LogCaptureError{logging::LogCaptureError::Kind::Unavailable, {}},
          {},
          {}});
    }
    if (auto r = s->hook_.start(sink, s->log_filter()); !r) {
      return std::unexpected(
          BundleCaptureError{BundleCaptureError::Kind::LogCapture, r.error(), {}, {}});
    }
    s->sink_ = std::move(sink);
    s->log_active_.store(true);
  }
  BASE_LOG_DEBUG(kSessionLog, "Support bundle capture started in {}", s->work_dir_.string());
  return s;
}

CaptureSession::~CaptureSession() {
  BASE_LOG_TRACE(kSessionLog, "Support bundle session dropped");
  remove_capture_work_dir();
}

std::vector<fs::path> CaptureSession::stop_log_capture() {
  if (!log_active_.exchange(false)) return {};
  if (hook_.stop) (void)hook_.stop();
  if (!sink_) return {};
  return logging::finish_capture(*sink_);
}

void CaptureSession::remove_capture_work_dir() {
  (void)stop_log_capture();
  if (removed_.exchange(true)) return;
  std::error_code ec;
  fs::remove_all(work_dir_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    BASE_LOG_WARN(kSessionLog, "Failed to remove the capture working directory {}: {}",
                  work_dir_.string(), ec.message());
  }
}

std::expected<void, IoError> CaptureSession::write_status_snapshot(std::string_view report) {
  if (!options_.include.contains(BundleSection::Status)) return {};
  std::lock_guard lock(snapshot_mutex_);
  std::uint64_t number = last_number_ + 1;
  SystemTime now = clock_.system_now();
  fs::path path =
      work_dir_ / "status" / fmt::format("{:04}_{}.txt", number, format_bundle_timestamp(now));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  Fd file(fd);
  std::string_view left = report;
  while (!left.empty()) {
    ssize_t n = ::write(file.get(), left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(path.c_str());
      return std::unexpected(IoError::from_errno(err));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  last_number_ = number;
  snapshot_bytes_ += report.size();
  snapshots_.push_back(Snapshot{now, path});
  if (options_.mode == CaptureMode::Rolling) {
    SystemTime cutoff = now - options_.duration;
    while (snapshots_.size() > 1 && snapshots_.front().at <= cutoff) {
      struct stat st {};
      if (::stat(snapshots_.front().path.c_str(), &st) == 0) {
        auto size = static_cast<std::uint64_t>(st.st_size);
        snapshot_bytes_ -= std::min(size, snapshot_bytes_);
      }
      ::unlink(snapshots_.front().path.c_str());
      snapshots_.pop_front();
    }
  }
  return {};
}

CaptureProgress CaptureSession::progress() const {
  CaptureProgress p;
  auto elapsed = clock_.system_now() - started_;
  p.elapsed_seconds = elapsed.count() < 0
                          ? 0
                          : static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  if (sink_) {
    p.log_lines = sink_->total_lines();
    p.bytes = sink_->total_bytes();
  }
  std::lock_guard lock(snapshot_mutex_);
  p.status_snapshots = snapshots_.size();
  p.bytes += snapshot_bytes_;
  return p;
}

std::expected<CreatedBundle, BundleCaptureError> CaptureSession::finish(FinishInputs inputs) {
  auto elapsed = clock_.system_now() - started_;
  std::uint64_t elapsed_seconds =
      elapsed.count() < 0 ? 0
                          : static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  std::uint64_t lines = sink_ ? sink_->total_lines() : 0;
  std::uint64_t write_errors = sink_ ? sink_->write_failures() : 0;
  std::vector<fs::path> log_files = stop_log_capture();
  if (sink_) {
    // Read after the stop: the log is complete.
    lines = sink_->total_lines();
    write_errors = sink_->write_failures();
  }

  BundleArchiveContents contents;
  const auto& include = options_.include;
  if (include.contains(BundleSection::Config)) {
    contents.sections.push_back(
        Section{"config/config.json", inputs.config.config_summary(inputs.config_path).to_json()});
  }
  if (include.contains(BundleSection::Network)) {
    for (auto& s : run_capture_commands({}, network_capture_items()))
      contents.sections.push_back(std::move(s));
  }
  if (include.contains(BundleSection::System)) {
    for (auto& s : run_capture_commands({Section{"system/system.txt", write_system_info()}},
                                        system_capture_items()))
      contents.sections.push_back(std::move(s));
  }
  {
    std::lock_guard lock(snapshot_mutex_);
    for (const auto& s : snapshots_) contents.snapshot_paths.push_back(s.path);
  }
  BundleManifest manifest;
  manifest.created_at = started_;
  manifest.mode = options_.mode;
  manifest.duration_seconds = static_cast<std::uint64_t>(options_.duration.count());
  manifest.elapsed_seconds = elapsed_seconds;
  manifest.log_filter = log_filter();
  manifest.components = include;
  manifest.status_snapshots = contents.snapshot_paths.size();
  manifest.log_lines = lines;
  manifest.log_write_errors = write_errors;
  manifest.comment = options_.comment;

  SecretScrubber scrubber = build_bundle_scrubber(inputs.config);
  if (inputs.api_token) scrubber.add_secret(*inputs.api_token);

  auto allocated = allocate_bundle_file_name(bundle_dir_, started_);
  if (!allocated) {
    return std::unexpected(
        BundleCaptureError::io_error("failed to create the bundle archive", allocated.error()));
  }
  fs::path path = allocated->path;
  allocated->file = Fd();
  contents.readme = write_bundle_readme(include);
  contents.manifest = write_manifest_json(manifest);
  contents.capture_log_paths = std::move(log_files);
  auto size = write_bundle_archive(path, std::move(contents), scrubber);
  if (!size) {
    ::unlink(path.c_str());
    return std::unexpected(
        BundleCaptureError::io_error("failed to write the bundle archive", size.error()));
  }
  remove_capture_work_dir();
  BASE_LOG_DEBUG(kSessionLog, "Support bundle written to {}", path.string());
  return CreatedBundle{path, *size};
}

}  // namespace tavrine_agent::agent::bundle
