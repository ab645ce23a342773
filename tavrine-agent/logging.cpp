/*
 * Sets up the process's logging with two outputs, the main log and a capture that can be started
 * and stopped at run time, each behind its own filter. build_logging makes both, and setup_logging
 * installs them and keeps the handles that the overloads without a handle argument use. A captured
 * event goes from CaptureWriter through the shared slot to write_capture, which appends it to
 * numbered segment files and prunes old ones when a rolling window is set. A capture runs through
 * start_capture, then stop_capture, which gives the log back, then finish_capture, which closes it
 * and lists its files.
 */
#include "tavrine-agent/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/fatal.hpp"
#include "base/log/writer.hpp"

namespace tavrine_agent::logging {
namespace {

using base::log::Filter;
using base::log::FilterCell;

// Hands each event to the running capture, if any. The log is taken from the slot under its
// read lock and written outside it, so stopping a capture never waits for a write.
class CaptureWriter final : public base::log::Writer {
 public:
  explicit CaptureWriter(std::shared_ptr<CaptureSlot> slot) : slot_(std::move(slot)) {}
  void write(std::string_view line) noexcept override {
    std::shared_ptr<CaptureLog> log;
    {
      std::shared_lock lock(slot_->mutex);
      log = slot_->log;
    }
    // The copied pointer keeps the log alive here even if stop_capture empties the slot in the
    // meantime.
    if (log) write_capture(*log, line);
  }

 private:
  std::shared_ptr<CaptureSlot> slot_;
};

// Holds the cell weakly, so a handle kept by a caller doesn't extend the cell's life; once the
// cell is gone, the call returns an error. The interest is rebuilt only after a successful
// replace, so it is worked out from the new filter.
std::function<std::expected<void, std::string>(Filter)> replacer(std::weak_ptr<FilterCell> weak) {
  return [weak = std::move(weak)](Filter filter) -> std::expected<void, std::string> {
    auto cell = weak.lock();
    if (!cell) return std::unexpected(std::string("subscriber no longer exists"));
    if (auto r = cell->replace(std::move(filter)); !r) return r;
    base::log::rebuild_interest();
    return {};
  };
}

// The process-wide slots, set once.
std::mutex g_handles_mutex;
std::optional<LogHandles> g_handles;  // guarded by g_handles_mutex

// The pointer stays valid after the lock is released because g_handles is filled once and never
// reset or reassigned. Null until setup_logging has succeeded.
const LogHandles* installed_handles() {
  std::lock_guard lock(g_handles_mutex);
  return g_handles ? &*g_handles : nullptr;
}

// Leaves -1 behind, so closing the same descriptor again does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Names are in UTC, with the number padded to four digits: number 7 at the epoch gives
// "0007_1970-01-01_00-00-00.log".
std::string segment_name(std::uint64_t number, base::SystemTime t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  // The cast to seconds truncates towards zero, which is upwards before the epoch: half a second
  // before it becomes 0, and this step makes it -1, or 23:59:59 of the day before.
  if (t < std::chrono::system_clock::from_time_t(secs)) --secs;  // round towards the past
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  return fmt::format("{:04}_{}.log", number, stamp);
}

}  // namespace

std::string LogLevelError::display() const {
  switch (kind) {
    case Kind::InvalidFilter:
      return fmt::format("invalid log filter: {}", detail);
    case Kind::Unavailable:
      return "runtime log-level changes are unavailable";
    case Kind::UpdateFailed:
      return fmt::format("failed to update log filter: {}", detail);
  }
  return {};
}

std::string fmt_capture_error(const LogCaptureError& error) {
  using K = LogCaptureError::Kind;
  switch (error.kind) {
    case K::Unavailable:
      return "log capture is unavailable";
    case K::AlreadyRunning:
      return "a capture is already running";
    case K::InvalidFilter:
      return fmt::format("invalid log filter: {}", error.detail);
    case K::FilterUpdate:
      return fmt::format("failed to update the capture log filter: {}", error.detail);
  }
  return {};
}

std::expected<LoggingParts, SetupError> build_logging(std::optional<std::filesystem::path> log_file,
                                                      std::optional<std::string> filter,
                                                      std::optional<std::string> env_filter,
                                                      base::log::ClockFn clock) {
  Filter main_filter;
  // An explicit filter must parse strictly or the set-up fails, before any log file is opened. The
  // environment's text is parsed leniently and can't fail the set-up.
  if (filter) {
    auto parsed = Filter::parse_strict(*filter);
    if (!parsed) return std::unexpected(SetupError{*filter, std::move(parsed.error())});
    main_filter = std::move(*parsed);
  } else {
    main_filter = Filter::parse_lenient(env_filter.value_or(""));
  }

  LoggingParts parts;
  std::shared_ptr<base::log::Writer> main_writer;
  if (log_file) {
    auto opened = base::log::open_log_file(*log_file);
    if (opened) {
      main_writer = std::move(*opened);
    } else {
      // Kept as text because no logger is installed yet; setup_logging prints it once there is
      // one.
      parts.warning = fmt::format("failed to open log file '{}': {}; logging to standard error",
                                  log_file->string(), opened.error().message());
    }
  }
  if (!main_writer) main_writer = base::log::stderr_writer();

  auto main_cell = std::make_shared<FilterCell>(std::move(main_filter));
  auto slot = std::make_shared<CaptureSlot>();
  // The capture output is wired in from the start but switched off, so starting a capture only
  // swaps a filter and fills the slot.
  auto capture_cell = std::make_shared<FilterCell>(Filter::off());
  auto capture_writer = std::make_shared<CaptureWriter>(slot);

  parts.dispatcher = std::make_shared<base::log::Dispatcher>(
      std::vector<base::log::Output>{{main_cell, main_writer}, {capture_cell, capture_writer}},
      clock);
  parts.handles.main_filter = main_cell;
  parts.handles.capture = LogCapture{slot, replacer(capture_cell)};
  return parts;
}

std::expected<void, SetupError> setup_logging(std::optional<std::filesystem::path> log_file,
                                              std::optional<std::string> filter) {
  std::optional<std::string> env;
  if (!filter) {
    if (const char* v = std::getenv("TAVRINE_LOG")) env = v;
  }
  auto parts = build_logging(std::move(log_file), std::move(filter), std::move(env));
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (auto r = base::log::install(parts->dispatcher); !r) {
    base::fatal(base::log::install_error_text(r.error()));
  }
  {
    std::lock_guard lock(g_handles_mutex);
    // Reached only after the install succeeded, so published handles belong to the installed
    // dispatcher.
    if (!g_handles) g_handles = std::move(parts->handles);
  }
  if (parts->warning) {
    // Written past the filter: whoever asked for a log file must learn where the log went.
    base::log::Buffer line;
    base::log::write_timestamp(line, std::chrono::system_clock::now());
    line.append(std::string_view("  WARN "));
    line.append(kLogTarget);
    line.append(std::string_view(": "));
    line.append(*parts->warning);
    line.push_back('\n');
    base::log::stderr_writer()->write(std::string_view(line.data(), line.size()));
  }
  return {};
}

std::expected<void, LogLevelError> set_log_level(const LogHandles* handles,
                                                 std::string_view filter) {
  // Parsed before the handles are looked at, so a bad filter is reported as such even when logging
  // was never set up.
  auto parsed = Filter::parse_strict(filter);
  if (!parsed) {
    return std::unexpected(
        LogLevelError{LogLevelError::Kind::InvalidFilter, parsed.error().display()});
  }
  if (handles == nullptr)
    return std::unexpected(LogLevelError{LogLevelError::Kind::Unavailable, {}});
  auto cell = handles->main_filter.lock();
  if (!cell) {
    return std::unexpected(
        LogLevelError{LogLevelError::Kind::UpdateFailed, "subscriber no longer exists"});
  }
  // A poisoned cell is reported to the caller; the thread goes on.
  if (auto r = cell->replace(std::move(*parsed)); !r) {
    return std::unexpected(LogLevelError{LogLevelError::Kind::UpdateFailed, r.error()});
  }
  base::log::rebuild_interest();
  return {};
}

std::expected<void, LogLevelError> set_log_level(std::string_view filter) {
  return set_log_level(installed_handles(), filter);
}

// ---- capture ----

CaptureLog::CaptureLog(std::filesystem::path directory,
                       std::optional<std::chrono::nanoseconds> rolling_window,
                       const base::Clock& clock)
    : directory_(std::move(directory)), window_(rolling_window), clock_(clock) {}

// Closes what is still open and leaves the files on disk.
CaptureLog::~CaptureLog() {
  for (auto& s : segments_.queue) close_fd(s.fd);
}

std::expected<void, LogCaptureError> start_capture(const LogCapture* capture,
                                                   std::shared_ptr<CaptureLog> log,
                                                   std::string_view filter) {
  using K = LogCaptureError::Kind;
  if (capture == nullptr) return std::unexpected(LogCaptureError{K::Unavailable, {}});
  auto parsed = Filter::parse_strict(filter);
  if (!parsed) return std::unexpected(LogCaptureError{K::InvalidFilter, parsed.error().display()});
  {
    std::unique_lock lock(capture->slot->mutex);
    if (capture->slot->log) return std::unexpected(LogCaptureError{K::AlreadyRunning, {}});
    // The slot is filled before the filter opens, so the first event let through already finds its
    // log. The pointer is copied, not moved, because the rollback below compares against it.
    capture->slot->log = log;
  }
  if (auto r = capture->replace_filter(std::move(*parsed)); !r) {
    std::unique_lock lock(capture->slot->mutex);
    // Between the two locks another thread may have stopped this capture and started its own; only
    // our own log is taken back out.
    if (capture->slot->log == log) capture->slot->log.reset();
    return std::unexpected(LogCaptureError{K::FilterUpdate, r.error()});
  }
  return {};
}

std::expected<void, LogCaptureError> start_capture(std::shared_ptr<CaptureLog> log,
                                                   std::string_view filter) {
  const LogHandles* h = installed_handles();
  return start_capture(h ? &h->capture : nullptr, std::move(log), filter);
}

std::shared_ptr<CaptureLog> stop_capture(const LogCapture* capture) {
  if (capture == nullptr) return nullptr;
  // Close the filter first, so that no event is formatted for a capture that is gone.
  (void)capture->replace_filter(Filter::off());
  std::unique_lock lock(capture->slot->mutex);
  // A second stop finds the slot empty and returns null. A writer that copied the pointer earlier
  // may still be writing to the returned log; finish_capture shuts it out.
  return std::exchange(capture->slot->log, nullptr);
}

std::shared_ptr<CaptureLog> stop_capture() {
  const LogHandles* h = installed_handles();
  return stop_capture(h ? &h->capture : nullptr);
}

// Returns the full length even when the line is dropped or fails, so the outcome shows only in the
// failure counter and totals.
std::size_t write_capture(CaptureLog& log, std::string_view line) {
  auto now = log.clock_.system_now();
  std::lock_guard lock(log.segment_mutex_);
  auto& st = log.segments_;
  // A late writer arriving after finish_capture is dropped here, so no new segment appears after
  // the paths were listed.
  if (st.closed) return line.size();

  bool need_new = st.queue.empty() || st.queue.back().fd < 0;
  if (!need_new && log.window_) {
    // A segment spans the window itself, held between 1 and 60 seconds: a 10 s window rolls every
    // 10 s, a 5 min window every 60 s, a 200 ms window every second. Without a window one segment
    // takes everything.
    auto length = std::clamp<std::chrono::nanoseconds>(*log.window_, std::chrono::seconds(1),
                                                       std::chrono::seconds(60));
    auto age = now - st.queue.back().started;
    // The time was read before the lock, so another thread may have started a segment slightly
    // later than our time; a clock set back does the same. Either counts as age zero.
    if (age < decltype(age)::zero()) age = decltype(age)::zero();
    need_new = age >= length;
  }
  if (need_new) {
    std::uint64_t number = st.sequence + 1;
    auto path = log.directory_ / segment_name(number, now);
    int fd;
    do {
      // O_EXCL makes an existing file of that name an error, so an earlier capture's file is never
      // appended to.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      log.write_failures_.fetch_add(1, std::memory_order_relaxed);
      return line.size();
    }
    if (!st.queue.empty()) close_fd(st.queue.back().fd);
    // The number and the old descriptor change only once the new file is open. After a failed open
    // the line is lost, and the next line tries the same number again.
    st.sequence = number;
    st.queue.push_back(CaptureSegment{fd, std::move(path), now, now, 0, 0});
  }

  auto& seg = st.queue.back();
  const char* p = line.data();
  std::size_t left = line.size();
  bool failed = false;
  // A write may take only part of the line, so the rest is sent in further rounds.
  while (left > 0) {
    ssize_t n = ::write(seg.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (failed) {
    log.write_failures_.fetch_add(1, std::memory_order_relaxed);
    return line.size();
  }
  // Lines are counted by their newlines, and only for text written whole; a failed write leaves
  // the totals and last_write as they were.
  auto feeds = static_cast<std::uint64_t>(std::count(line.begin(), line.end(), '\n'));
  seg.last_write = now;
  seg.lines += feeds;
  seg.bytes += line.size();
  log.total_lines_.fetch_add(feeds, std::memory_order_relaxed);
  log.total_bytes_.fetch_add(line.size(), std::memory_order_relaxed);
  prune_segments(log, st, now);
  return line.size();
}

// Must be called with segment_mutex_ held. Drops segments from the oldest end and takes their
// share off the totals, which therefore cover just the retained segments.
void prune_segments(CaptureLog& log, CaptureLog::Segments& st, base::SystemTime now) {
  if (!log.window_) return;
  auto window = std::chrono::duration_cast<base::SystemTime::duration>(*log.window_);
  // With a clock this close to the earliest representable time, subtracting the window would
  // overflow.
  if (now.time_since_epoch() < base::SystemTime::duration::min() + window) return;
  auto cutoff = now - window;
  // Judged by the last write, so a segment goes only when all its lines are out of the window: at
  // 100 s with a 10 s window, one last written at 90 s goes and one at 91 s stays. The newest
  // segment is kept however old it is.
  while (st.queue.size() > 1 && st.queue.front().last_write <= cutoff) {
    auto seg = std::move(st.queue.front());
    st.queue.pop_front();
    log.total_lines_.fetch_sub(seg.lines, std::memory_order_relaxed);
    log.total_bytes_.fetch_sub(seg.bytes, std::memory_order_relaxed);
    std::error_code ignored;
    std::filesystem::remove(seg.path, ignored);
    close_fd(seg.fd);
  }
}

std::vector<std::filesystem::path> finish_capture(CaptureLog& log) {
  auto now = log.clock_.system_now();
  std::lock_guard lock(log.segment_mutex_);
  auto& st = log.segments_;
  st.closed = true;
  // Only the newest segment can be open, as each roll closes the one before.
  if (!st.queue.empty()) close_fd(st.queue.back().fd);
  // Prunes against the finishing time, since segments may have aged out after the last line was
  // written.
  prune_segments(log, st, now);
  std::vector<std::filesystem::path> paths;
  for (const auto& s : st.queue) paths.push_back(s.path);
  return paths;
}

}  // namespace tavrine_agent::logging
