#include "tavrine-agent/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tavrine_agent::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = "tavrine_agent::agent::dns::server";

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count_lines(const std::string& s) {
  return std::count(s.begin(), s.end(), '\n');
}

class TempDir {
 public:
  TempDir() {
    path_ =
        fs::temp_directory_path() / fmt::format("tavrine_logging_{}_{}", ::getpid(), counter_++);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Logging built into a temporary log file and made current for the test.
struct Installed {
  explicit Installed(std::string filter) {
    auto p = build_logging(dir.path() / "main.log", std::move(filter), std::nullopt);
    EXPECT_TRUE(p.has_value());
    parts = std::move(*p);
    previous = base::log::swap_dispatcher_for_testing(parts.dispatcher);
  }
  ~Installed() { base::log::swap_dispatcher_for_testing(previous); }
  std::string main_log() const { return read_all(dir.path() / "main.log"); }

  TempDir dir;
  LoggingParts parts;
  std::shared_ptr<base::log::Dispatcher> previous;
};

TEST(SetupLogging, BadFilterFailsBeforeTheFileIsOpened) {
  TempDir dir;
  auto p = build_logging(dir.path() / "f.log", "info,x=loud", std::nullopt);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "invalid log filter info,x=loud");
  auto causes = p.error().causes();
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0], "invalid filter directive 'x=loud'");
  EXPECT_FALSE(fs::exists(dir.path() / "f.log"));
}

TEST(SetupLogging, EnvironmentFilterIsReadLenientlyAndOnlyWithoutAFilterText) {
  TempDir dir;
  auto with_text = build_logging(dir.path() / "a.log", "info", "trace");
  auto from_env = build_logging(dir.path() / "b.log", std::nullopt, "x=loud,debug");
  ASSERT_TRUE(with_text && from_env);
  EXPECT_EQ(with_text->handles.main_filter.lock()->level_for("t"), base::log::LevelFilter::Info);
  EXPECT_EQ(from_env->handles.main_filter.lock()->level_for("t"), base::log::LevelFilter::Debug);
  auto unset = build_logging(dir.path() / "c.log", std::nullopt, std::nullopt);
  EXPECT_EQ(unset->handles.main_filter.lock()->level_for("t"), base::log::LevelFilter::Error);
}

TEST(SetupLogging, UnopenableLogFileFallsBackWithAWarning) {
  TempDir dir;
  auto p = build_logging(dir.path() / "missing" / "f.log", "info", std::nullopt);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->warning.has_value());
  EXPECT_NE(p->warning->find("missing/f.log"), std::string::npos);
  EXPECT_NE(p->warning->find("logging to standard error"), std::string::npos);
  auto ok = build_logging(dir.path() / "f.log", "info", std::nullopt);
  EXPECT_FALSE(ok->warning.has_value());
}

TEST(SetLogLevel, ReplacesTheMainFilterAtOnce) {
  Installed log("info");
  BASE_LOG_DEBUG(kTarget, "hidden");
  ASSERT_TRUE(set_log_level(&log.parts.handles, "debug").has_value());
  BASE_LOG_DEBUG(kTarget, "shown");
  auto text = log.main_log();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("DEBUG tavrine_agent::agent::dns::server: shown"), std::string::npos);
}

TEST(SetLogLevel, FailuresLeaveTheOldFilterInForce) {
  Installed log("info");
  using K = LogLevelError::Kind;
  auto bad = set_log_level(&log.parts.handles, "debug,x=loud");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, K::InvalidFilter);
  EXPECT_TRUE(
      bad.error().display().starts_with("invalid log filter: invalid filter directive 'x=loud': "));

  auto unavailable = set_log_level(nullptr, "debug");
  EXPECT_EQ(unavailable.error().display(), "runtime log-level changes are unavailable");

  LogHandles gone;
  gone.main_filter = std::make_shared<base::log::FilterCell>(base::log::Filter());
  EXPECT_EQ(set_log_level(&gone, "debug").error().display(),
            "failed to update log filter: subscriber no longer exists");

  // A poisoned filter lock is reported to the caller instead of ending its thread.
  log.parts.handles.main_filter.lock()->mark_poisoned();
  auto poisoned = set_log_level(&log.parts.handles, "debug");
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().display(), "failed to update log filter: lock poisoned");
  BASE_LOG_DEBUG(kTarget, "still hidden");
  BASE_LOG_INFO(kTarget, "still logging");
  auto text = log.main_log();
  EXPECT_EQ(text.find("still hidden"), std::string::npos);
  EXPECT_NE(text.find("still logging"), std::string::npos);
}

TEST(SetupLogging, ColourNeverAppears) {
  ::setenv("NO_COLOR", "1", 1);
  Installed log("info");
  BASE_LOG_ERROR(kTarget, "plain");
  ::unsetenv("NO_COLOR");
  EXPECT_EQ(log.main_log().find('\x1b'), std::string::npos);
}

TEST(Capture, EachOutputAppliesOnlyItsOwnFilter) {
  Installed log("info");
  TempDir cap;
  auto c = std::make_shared<CaptureLog>(cap.path(), std::nullopt);
  // No capture running: nothing recorded even at main debug.
  ASSERT_TRUE(set_log_level(&log.parts.handles, "debug").has_value());
  BASE_LOG_DEBUG(kTarget, "before");
  ASSERT_TRUE(set_log_level(&log.parts.handles, "info").has_value());
  ASSERT_TRUE(start_capture(&log.parts.handles.capture, c, "trace").has_value());
  BASE_LOG_DEBUG(kTarget, "debug only in capture");
  BASE_LOG_INFO(kTarget, "info in both");
  EXPECT_EQ(stop_capture(&log.parts.handles.capture), c);
  BASE_LOG_INFO(kTarget, "after stop");
  auto paths = finish_capture(*c);
  ASSERT_EQ(paths.size(), 1u);
  auto captured = read_all(paths[0]);
  EXPECT_EQ(count_lines(captured), 2u);
  EXPECT_NE(captured.find("debug only in capture"), std::string::npos);
  EXPECT_EQ(captured.find("before"), std::string::npos);
  EXPECT_EQ(c->total_lines(), 2u);
  EXPECT_EQ(c->total_bytes(), captured.size());
  auto main = log.main_log();
  EXPECT_EQ(main.find("debug only in capture"), std::string::npos);
  EXPECT_NE(main.find("after stop"), std::string::npos);
}

TEST(Capture, StartFailuresLeaveTheSlotAsItWas) {
  Installed log("info");
  TempDir cap;
  auto* capture = &log.parts.handles.capture;
  auto bad =
      start_capture(capture, std::make_shared<CaptureLog>(cap.path(), std::nullopt), "x=loud");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(fmt_capture_error(bad.error()).starts_with("invalid log filter: "));
  EXPECT_EQ(capture->slot->log, nullptr);

  auto running = std::make_shared<CaptureLog>(cap.path(), std::nullopt);
  ASSERT_TRUE(start_capture(capture, running, "trace").has_value());
  auto again =
      start_capture(capture, std::make_shared<CaptureLog>(cap.path(), std::nullopt), "debug");
  EXPECT_EQ(fmt_capture_error(again.error()), "a capture is already running");
  EXPECT_EQ(capture->slot->log, running);
  stop_capture(capture);

  EXPECT_EQ(fmt_capture_error(start_capture(nullptr, running, "trace").error()),
            "log capture is unavailable");
  EXPECT_EQ(stop_capture(nullptr), nullptr);

  LogCapture failing{std::make_shared<CaptureSlot>(),
                     [](base::log::Filter) -> std::expected<void, std::string> {
                       return std::unexpected(std::string("lock poisoned"));
                     }};
  auto update = start_capture(&failing, running, "trace");
  EXPECT_EQ(fmt_capture_error(update.error()),
            "failed to update the capture log filter: lock poisoned");
  EXPECT_EQ(failing.slot->log, nullptr);
}

TEST(CaptureSegments, WithoutAWindowOneSegmentHoldsEverything) {
  TempDir cap;
  base::ManualClock clock;  // 2024-01-01T00:00:00Z
  CaptureLog log(cap.path(), std::nullopt, clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(write_capture(log, "line\n"), 5u);
    clock.advance(10min);
  }
  auto paths = finish_capture(log);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].filename(), "0001_2024-01-01_00-00-00.log");
  EXPECT_EQ(read_all(paths[0]), "line\nline\nline\nline\nline\n");
  // Closed: further lines are dropped and not counted as failures.
  EXPECT_EQ(write_capture(log, "late\n"), 5u);
  EXPECT_EQ(log.write_failures(), 0u);
  EXPECT_EQ(log.total_lines(), 5u);
}

TEST(CaptureSegments, RollingWindowRotatesAndPrunesButKeepsTheNewest) {
  TempDir cap;
  base::ManualClock clock;
  CaptureLog log(cap.path(), 5s, clock);
  write_capture(log, "a\n");  // segment 1 at 0 s
  clock.advance(4999ms);
  write_capture(log, "b\n");  // still segment 1
  clock.advance(1ms);
  write_capture(log, "c\n");  // 5 s: segment 2; segment 1 last written 1 ms ago stays
  EXPECT_EQ(std::distance(fs::directory_iterator(cap.path()), fs::directory_iterator()), 2);
  clock.advance(5s);
  write_capture(log, "d\n");  // segment 3; segment 1 (last write 5001 ms ago) is pruned
  auto names = std::vector<std::string>();
  for (const auto& p : finish_capture(log)) names.push_back(p.filename().string());
  // finish prunes again at the same time: segment 2, last written exactly 5 s ago, goes too.
  EXPECT_EQ(names, (std::vector<std::string>{"0003_2024-01-01_00-00-10.log"}));
  EXPECT_EQ(log.total_lines(), 1u);
  EXPECT_FALSE(fs::exists(cap.path() / "0001_2024-01-01_00-00-00.log"));
}

TEST(CaptureSegments, SegmentLengthIsTheWindowBetweenOneAndSixtySeconds) {
  struct Case {
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds rotates_at;
  };
  const Case cases[] = {{10min, 60s}, {200ms, 1s}, {5s, 5s}};
  for (const auto& c : cases) {
    TempDir cap;
    base::ManualClock clock;
    CaptureLog log(cap.path(), c.window, clock);
    write_capture(log, "x\n");
    clock.advance(c.rotates_at - 1ms);
    write_capture(log, "x\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(cap.path()), fs::directory_iterator()), 1);
    clock.advance(1ms);
    write_capture(log, "x\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(cap.path()), fs::directory_iterator()), 2)
        << c.window.count();
  }
}

TEST(CaptureSegments, ClockGoingBackCountsAsNoAge) {
  TempDir cap;
  base::ManualClock clock;
  CaptureLog log(cap.path(), 5s, clock);
  write_capture(log, "x\n");
  clock.set_system_now(clock.system_now() - 1h);
  write_capture(log, "y\n");
  EXPECT_EQ(finish_capture(log).size(), 1u);
}

TEST(CaptureSegments, CreationFailuresAreCountedAndNothingElse) {
  TempDir cap;
  base::ManualClock clock;
  CaptureLog missing(cap.path() / "absent", std::nullopt, clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(write_capture(missing, "x\n"), 2u);
  EXPECT_EQ(missing.write_failures(), 3u);
  EXPECT_TRUE(finish_capture(missing).empty());

  // A file already present under the segment's name is not overwritten.
  std::ofstream(cap.path() / "0001_2024-01-01_00-00-00.log") << "keep\n";
  CaptureLog clash(cap.path(), std::nullopt, clock);
  write_capture(clash, "x\n");
  EXPECT_EQ(clash.write_failures(), 1u);
  EXPECT_EQ(read_all(cap.path() / "0001_2024-01-01_00-00-00.log"), "keep\n");
}

// A clock that logs: the event it emits must not come back into the capture it serves.
class LoggingClock final : public base::Clock {
 public:
  base::Instant now() const noexcept override { return inner.now(); }
  base::SystemTime system_now() const noexcept override {
    ++calls;
    BASE_LOG_INFO(kTarget, "clock read");
    return inner.system_now();
  }
  base::ManualClock inner;
  mutable int calls = 0;
};

TEST(Capture, CaptureThatLogsDoesNotReenter) {
  Installed log("info");
  TempDir cap;
  LoggingClock clock;
  auto c = std::make_shared<CaptureLog>(cap.path(), std::nullopt, clock);
  ASSERT_TRUE(start_capture(&log.parts.handles.capture, c, "trace").has_value());
  BASE_LOG_INFO(kTarget, "event");
  stop_capture(&log.parts.handles.capture);
  auto paths = finish_capture(*c);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(count_lines(read_all(paths[0])), 1u);
  EXPECT_EQ(clock.calls, 2);  // the event, and finish
}

}  // namespace
}  // namespace tavrine_agent::logging
