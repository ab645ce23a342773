// One support bundle capture, from its start to the finished archive: the working directory in
// the bundle directory, the status snapshots (kept for the rolling window), the capture log
// through the logging facility's capture hook, and the end, which collects the host's
// information, scrubs every entry and writes the zip.
//
// Flow: the bundle creation task (local API) owns the session; snapshots and progress run on
// that task. The logging facility writes into the capture log from every thread. `finish`
// blocks (host commands, the archive): run it on the blocking pool. Destroying a session stops
// its log capture and removes its working directory, on every path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "tavrine-agent/agent/bundle/collect.hpp"
#include "tavrine-agent/agent/bundle/names.hpp"
#include "tavrine-agent/agent/bundle/scrub.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/logging.hpp"

namespace tavrine_agent::agent::bundle {

inline constexpr std::string_view kSessionLog = "tavrine_agent::agent::bundle::session";
// Everything at trace, but the per-packet QUIC and HTTP/2 output at debug.
inline constexpr std::string_view kDefaultCaptureFilter = "trace,quorel_proto=debug,rpc=debug";

struct CaptureOptions {
  std::optional<std::string> comment;
  std::optional<std::string> log_filter;
  std::chrono::seconds duration{60};
  SectionSet include;
  CaptureMode mode = CaptureMode::Continuous;
};

struct BundleCaptureError {
  enum class Kind { AlreadyRunning, LogCapture, Io };
  Kind kind;
  std::optional<logging::LogCaptureError> capture;  // LogCapture
  std::string context;                              // Io
  IoError io;                                       // Io
  // "a support bundle capture is already running", "failed to start the log capture: {}",
  // "{}: {}".
  std::string display() const;
  static BundleCaptureError io_error(std::string context, IoError e) {
    return BundleCaptureError{Kind::Io, std::nullopt, std::move(context), std::move(e)};
  }
};

// The logging facility's capture hook; the default is the process's.
struct CaptureHook {
  std::function<std::expected<void, logging::LogCaptureError>(std::shared_ptr<logging::CaptureLog>,
                                                              std::string_view)>
      start;
  std::function<std::shared_ptr<logging::CaptureLog>()> stop;
  static CaptureHook process();
};

struct CaptureProgress {
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t log_lines = 0;
  std::uint64_t status_snapshots = 0;
  std::uint64_t bytes = 0;
};

// What the end of a capture needs from the server: copies taken under its lock.
struct FinishInputs {
  config::AgentConfig config;
  std::filesystem::path config_path;
  std::optional<std::string> api_token;  // none when the token file could not be read
};

struct CreatedBundle {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

class CaptureSession {
 public:
  // `clock` dates the capture, its snapshots and log segments, and times the rolling window; it
  // must outlive the session.
  static std::expected<std::unique_ptr<CaptureSession>, BundleCaptureError> start(
      std::filesystem::path bundle_dir, CaptureOptions options,
      CaptureHook hook = CaptureHook::process(),
      const base::Clock& clock = base::SystemClock::instance());
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  const CaptureOptions& options() const { return options_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  SystemTime started_at() const { return started_; }
  std::string log_filter() const {
    return options_.log_filter ? *options_.log_filter : std::string(kDefaultCaptureFilter);
  }

  // Writes the next numbered snapshot (nothing without the status section); in rolling mode
  // drops the snapshots older than the window, keeping the newest.
  std::expected<void, IoError> write_status_snapshot(std::string_view report);
  CaptureProgress progress() const;

  // The end: stops the log, collects, scrubs and writes the archive, removes the working
  // directory. On failure no bundle file is left.
  std::expected<CreatedBundle, BundleCaptureError> finish(FinishInputs inputs);

  // Stops the log capture and removes the working directory, each at most once.
  void remove_capture_work_dir();

 private:
  CaptureSession(std::filesystem::path bundle_dir, std::filesystem::path work_dir,
                 CaptureOptions options, SystemTime started, CaptureHook hook,
                 const base::Clock& clock);
  std::vector<std::filesystem::path> stop_log_capture();

  struct Snapshot {
    SystemTime at;
    std::filesystem::path path;
  };

  const std::filesystem::path bundle_dir_;
  const std::filesystem::path work_dir_;
  const CaptureOptions options_;
  const SystemTime started_;
  CaptureHook hook_;
  const base::Clock& clock_;
  std::shared_ptr<logging::CaptureLog> sink_;
  std::atomic<bool> log_active_{false};
  std::atomic<bool> removed_{false};
  mutable std::mutex snapshot_mutex_;
  std::deque<Snapshot> snapshots_;    // guarded by snapshot_mutex_, oldest first
  std::uint64_t last_number_ = 0;     // guarded by snapshot_mutex_
  std::uint64_t snapshot_bytes_ = 0;  // guarded by snapshot_mutex_
};

}  // namespace tavrine_agent::agent::bundle
