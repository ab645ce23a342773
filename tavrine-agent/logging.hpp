// The agent's logging set-up: the main output (log file or standard error) with a filter that
// can be replaced while the agent runs, and the capture output that a support bundle opens to
// record the log at its own filter into segment files.
//
// Flow: `setup_logging` runs once on the main thread before any command; from then on events of
// every thread pass both outputs' filters (cached per call site by base::log). `set_log_level`
// (local API) and the capture operations (support bundle code) may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log/filter.hpp"
#include "base/log/log.hpp"

namespace tavrine_agent::logging {

inline constexpr std::string_view kLogTarget = "tavrine_agent::logging";

// ---- set-up and the main filter ----

// A bad filter text: "invalid log filter <text>", caused by the filter parser's error.
struct SetupError {
  std::string filter_text;
  base::log::FilterError cause;

  std::string message() const { return "invalid log filter " + filter_text; }
  // The parser's messages, outermost first.
  std::vector<std::string> causes() const { return {cause.message(), cause.reason}; }
};

struct LogLevelError {
  enum class Kind { InvalidFilter, Unavailable, UpdateFailed };
  Kind kind;
  std::string detail;  // the parser's or the filter cell's message

  // "invalid log filter: {}", "runtime log-level changes are unavailable",
  // "failed to update log filter: {}".
  std::string display() const;
};

// ---- capture ----

struct CaptureSegment {
  int fd = -1;  // open file of the newest segment; -1 once closed
  std::filesystem::path path;
  base::SystemTime started;
  base::SystemTime last_write;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};

// One capture, shared by the capture slot, the support bundle code and each event being
// written. The directory must exist: the capture creates files in it, not directories.
class CaptureLog {
 public:
  // `rolling_window` absent: one segment for the whole capture, nothing pruned.
  CaptureLog(std::filesystem::path directory,
             std::optional<std::chrono::nanoseconds> rolling_window,
             const base::Clock& clock = base::SystemClock::instance());
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::optional<std::chrono::nanoseconds> rolling_window() const { return window_; }

  // Readable at any time without the segment lock.
  std::uint64_t total_lines() const { return total_lines_.load(std::memory_order_relaxed); }
  std::uint64_t total_bytes() const { return total_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t write_failures() const { return write_failures_.load(std::memory_order_relaxed); }

  // The state guarded by the segment lock.
  struct Segments {
    std::deque<CaptureSegment> queue;  // oldest first
    std::uint64_t sequence = 0;        // number of the last segment created
    bool closed = false;
  };

 private:
  friend std::size_t write_capture(CaptureLog& log, std::string_view line);
  friend std::vector<std::filesystem::path> finish_capture(CaptureLog& log);
  friend void prune_segments(CaptureLog& log, Segments& locked, base::SystemTime now);

  const std::filesystem::path directory_;
  const std::optional<std::chrono::nanoseconds> window_;
  const base::Clock& clock_;
  std::mutex segment_mutex_;
  Segments segments_;  // guarded by segment_mutex_
  std::atomic<std::uint64_t> total_lines_{0};
  std::atomic<std::uint64_t> total_bytes_{0};
  std::atomic<std::uint64_t> write_failures_{0};
};

struct LogCaptureError {
  enum class Kind { Unavailable, AlreadyRunning, InvalidFilter, FilterUpdate };
  Kind kind;
  std::string detail;
};

// "log capture is unavailable", "a capture is already running", "invalid log filter: {}",
// "failed to update the capture log filter: {}".
std::string fmt_capture_error(const LogCaptureError& error);

// The capture slot (at most one running capture) and the capture filter replacement.
struct CaptureSlot {
  std::shared_mutex mutex;
  std::shared_ptr<CaptureLog> log;  // guarded by mutex
};

struct LogCapture {
  std::shared_ptr<CaptureSlot> slot;
  std::function<std::expected<void, std::string>(base::log::Filter)> replace_filter;
};

// What `setup_logging` keeps process-wide.
struct LogHandles {
  std::weak_ptr<base::log::FilterCell> main_filter;
  LogCapture capture;
};

// The dispatcher and handles that `setup_logging` installs, built without installing anything.
// `warning` is set when the log file could not be opened and standard error is used instead.
struct LoggingParts {
  std::shared_ptr<base::log::Dispatcher> dispatcher;
  LogHandles handles;
  std::optional<std::string> warning;
};

// `env_filter` stands for the log-filter environment variable (TAVRINE_LOG).
std::expected<LoggingParts, SetupError> build_logging(
    std::optional<std::filesystem::path> log_file, std::optional<std::string> filter,
    std::optional<std::string> env_filter,
    base::log::ClockFn clock = &std::chrono::system_clock::now);

// Installs logging for the process. Only a bad filter text fails, before anything is opened.
// When the log file cannot be opened, events go to standard error and one warning line says so.
// A second call ends the process with "failed to set global default subscriber".
std::expected<void, SetupError> setup_logging(std::optional<std::filesystem::path> log_file,
                                              std::optional<std::string> filter);

// Replaces the main output's filter for every thread at once. The capture is not touched.
std::expected<void, LogLevelError> set_log_level(std::string_view filter);
std::expected<void, LogLevelError> set_log_level(const LogHandles* handles,
                                                 std::string_view filter);

// Capture operations; the forms without handles use what `setup_logging` installed.
std::expected<void, LogCaptureError> start_capture(std::shared_ptr<CaptureLog> log,
                                                   std::string_view filter);
std::expected<void, LogCaptureError> start_capture(const LogCapture* capture,
                                                   std::shared_ptr<CaptureLog> log,
                                                   std::string_view filter);
std::shared_ptr<CaptureLog> stop_capture();
std::shared_ptr<CaptureLog> stop_capture(const LogCapture* capture);

// Closes the log and returns the paths of its kept segments, oldest first.
std::vector<std::filesystem::path> finish_capture(CaptureLog& log);

// Writes one formatted line into the log's segments. Failures are counted, never reported:
// the whole line always counts as written.
std::size_t write_capture(CaptureLog& log, std::string_view line);

// Deletes the segments that fell out of the rolling window. `locked` is the log's state, whose
// segment lock the caller holds. The newest segment is always kept.
void prune_segments(CaptureLog& log, CaptureLog::Segments& locked, base::SystemTime now);

}  // namespace tavrine_agent::logging
