/*
 * Drives the logging macros through dispatchers whose outputs are in-memory writers or a temporary
 * file, then compares the lines that come out. The dispatcher is shared by the whole process, so a
 * test swaps its own in, keeps the one it displaced and puts that back at the end, through
 * `Harness` or by hand. A clock function handed to the dispatcher makes timestamps and rate-limit
 * windows predictable. The last two tests go through `open_log_file` and read the file back.
 */
#include "base/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/log/rate_limit.hpp"
#include "base/log/writer.hpp"

namespace base::log {
namespace {

// The first path segment matters: the filter `tavrine_agent=debug` further down has to match this
// target.
constexpr std::string_view kTarget = "tavrine_agent::agent::dns::server";

std::chrono::system_clock::time_point fixed_now() {
  // 2026-03-02T09:05:03.000042Z
  return std::chrono::system_clock::time_point(std::chrono::microseconds(1772442303000042));
}

class MemoryWriter : public Writer {
 public:
  void write(std::string_view line) noexcept override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Installs a dispatcher with two filtered outputs for the life of a test; the second is "off"
// unless asked for. `main` and `other` have default initialisers, so they already exist when the
// constructor body hands them over. The cells are kept so that a test can change a filter later.
struct Harness {
  explicit Harness(std::string_view filter, std::string_view second = "off") {
    main_cell = std::make_shared<FilterCell>(*Filter::parse_strict(filter));
    other_cell = std::make_shared<FilterCell>(*Filter::parse_strict(second));
    previous = swap_dispatcher_for_testing(std::make_shared<Dispatcher>(
        std::vector<Output>{{main_cell, main}, {other_cell, other}}, &fixed_now));
  }
  ~Harness() { swap_dispatcher_for_testing(previous); }

  std::shared_ptr<FilterCell> main_cell, other_cell;
  std::shared_ptr<MemoryWriter> main = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> other = std::make_shared<MemoryWriter>();
  std::shared_ptr<Dispatcher> previous;
};

TEST(Log, LineHoldsTimeLevelSpansTargetMessageAndFields) {
  Harness h("trace");
  {
    // Spans last until the inner block closes, so the second event below carries no span prefix. A
    // span without fields prints its bare name, without braces.
    BASE_LOG_SPAN(conn, Level::Info, kTarget, "conn", kv("peer", 7));
    BASE_LOG_SPAN(plain, Level::Info, kTarget, "stream");
    BASE_LOG_WARN(kTarget, "query for {} failed", "a.example", kv("name", std::string("x\"y")),
                  kv("n", 3), kv("ok", true));
  }
  BASE_LOG_INFO(kTarget, "done");
  ASSERT_EQ(h.main->lines.size(), 2u);
  EXPECT_EQ(h.main->lines[0],
            "2026-03-02T09:05:03.000042Z  WARN conn{peer=7}:stream: "
            "tavrine_agent::agent::dns::server: query for a.example failed name=\"x\\\"y\" n=3 "
            "ok=true\n");
  EXPECT_EQ(h.main->lines[1],
            "2026-03-02T09:05:03.000042Z  INFO tavrine_agent::agent::dns::server: done\n");
}

std::atomic<std::int64_t> g_seconds{1772442303};
// The clock is a plain function, so the time it reports lives in a global that the test moves
// forward.
std::chrono::system_clock::time_point settable_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(g_seconds.load()));
}

TEST(Log, LimitedCallSitesCountTheLinesTheyLeaveOut) {
  Harness h("warn");
  auto previous = swap_dispatcher_for_testing(
      std::make_shared<Dispatcher>(std::vector<Output>{{h.main_cell, h.main}}, &settable_now));
  g_seconds += 100;  // past the windows of an earlier run of this test
  // Both sites sit in one lambda so that repeated calls reach the same static `RateLimit` objects,
  // one for each macro use.
  auto flood = [](int n, int other) {
    for (int i = 0; i < n; ++i) BASE_LOG_WARN_LIMITED(kTarget, "bad packet {}", i, kv("peer", 7));
    for (int i = 0; i < other; ++i) BASE_LOG_WARN_LIMITED(kTarget, "other {}", i);
  };
  // The first site writes 0 to 9 and refuses 3; the second has its own allowance and writes both,
  // giving 10 + 2 = 12.
  flood(13, 2);
  ASSERT_EQ(h.main->lines.size(), 12u) << "ten of the flood, and the other site's own two";
  EXPECT_NE(h.main->lines[9].find("bad packet 9 peer=7\n"), std::string::npos) << h.main->lines[9];
  // Nine seconds into a ten-second window the site is still full, so this event raises the refused
  // count from 3 to 4.
  g_seconds += 9;
  flood(1, 0);
  EXPECT_EQ(h.main->lines.size(), 12u) << "still within the window";
  // Exactly ten seconds after the start counts as a new window, because `admit` compares with
  // `>=`. The event is written and takes the count of 4 with it.
  g_seconds += 1;
  flood(1, 0);
  ASSERT_EQ(h.main->lines.size(), 13u);
  EXPECT_NE(h.main->lines[12].find("bad packet 0 peer=7 suppressed=4\n"), std::string::npos)
      << h.main->lines[12];
  flood(1, 0);
  ASSERT_EQ(h.main->lines.size(), 14u);
  EXPECT_EQ(h.main->lines[13].find("suppressed"), std::string::npos) << "the count starts over";
  swap_dispatcher_for_testing(previous);
}

TEST(Log, LevelColumnsAreFiveWide) {
  Harness h("trace");
  BASE_LOG_ERROR("t", "e");
  BASE_LOG_WARN("t", "w");
  BASE_LOG_INFO("t", "i");
  BASE_LOG_DEBUG("t", "d");
  BASE_LOG_TRACE("t", "r");
  std::vector<std::string> cols;
  // The timestamp fills columns 0 to 26 and a space follows, so the level starts at 28.
  for (const auto& l : h.main->lines) cols.push_back(l.substr(28, 5));
  EXPECT_EQ(cols, (std::vector<std::string>{"ERROR", " WARN", " INFO", "DEBUG", "TRACE"}));
}

TEST(Log, MessageLineFeedsStayInsideOneLine) {
  Harness h("info");
  // Line feeds from the format text and from an argument both come out as a backslash and an n;
  // only the terminating one is real.
  BASE_LOG_INFO("t", "two\nlines {}", "a\nb");
  ASSERT_EQ(h.main->lines.size(), 1u);
  EXPECT_TRUE(h.main->lines[0].ends_with("t: two\\nlines a\\nb\n"));
}

int g_evaluated = 0;
int count_evaluation() {
  return ++g_evaluated;
}

TEST(Log, DisabledCallSiteEvaluatesNothingUntilTheFilterOpens) {
  Harness h("info");
  g_evaluated = 0;
  auto site = [&] { BASE_LOG_DEBUG(kTarget, "v={}", count_evaluation()); };
  site();
  EXPECT_EQ(g_evaluated, 0);
  EXPECT_TRUE(h.main->lines.empty());

  ASSERT_TRUE(h.main_cell->replace(*Filter::parse_strict("tavrine_agent=debug")).has_value());
  // The same call site has already run under the old filter, so this pass shows that it notices
  // the new one.
  rebuild_interest();
  site();
  EXPECT_EQ(g_evaluated, 1);
  ASSERT_EQ(h.main->lines.size(), 1u);
}

TEST(Log, EachOutputAppliesOnlyItsOwnFilter) {
  Harness h("info", "trace");
  BASE_LOG_DEBUG(kTarget, "detail");
  BASE_LOG_INFO(kTarget, "both");
  EXPECT_EQ(h.main->lines.size(), 1u);
  EXPECT_EQ(h.other->lines.size(), 2u);
}

TEST(Log, BadFormatStringLosesTheEventNotTheThread) {
  Harness h("info");
  static constinit Callsite site(Level::Info, "t");  // call sites live for the process
  ASSERT_TRUE(site.enabled());
  // Two placeholders with one argument make formatting fail at run time; the next event on this
  // thread must still arrive.
  detail::emit(site, "{} {}", fmt::make_format_args(1), {});
  BASE_LOG_INFO("t", "after");
  ASSERT_EQ(h.main->lines.size(), 1u);
}

class LoggingWriter : public Writer {
 public:
  void write(std::string_view line) noexcept override {
    std::lock_guard lock(mutex);  // a writer that logs while holding its own lock
    // The mutex is not recursive, so delivering this event back to this writer would lock it twice
    // on one thread.
    BASE_LOG_WARN("writer", "nested");
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(Log, WriterThatLogsDoesNotReenterItself) {
  auto cell = std::make_shared<FilterCell>(*Filter::parse_strict("trace"));
  auto writer = std::make_shared<LoggingWriter>();
  auto previous = swap_dispatcher_for_testing(
      std::make_shared<Dispatcher>(std::vector<Output>{{cell, writer}}, &fixed_now));
  BASE_LOG_INFO("t", "outer");
  BASE_LOG_INFO("t", "outer again");
  swap_dispatcher_for_testing(previous);
  ASSERT_EQ(writer->lines.size(), 2u);
  EXPECT_TRUE(writer->lines[0].ends_with("t: outer\n"));
}

TEST(Log, NothingIsLoggedWithoutADispatcher) {
  auto previous = swap_dispatcher_for_testing(nullptr);
  BASE_LOG_ERROR("t", "lost");
  swap_dispatcher_for_testing(previous);
  SUCCEED();
}

TEST(Log, TimestampIsRfc3339UtcWithMicroseconds) {
  struct Case {
    std::int64_t us;
    std::string_view want;
  };
  // Covers the epoch, a leap day, the last microsecond of a year and a time before 1970, where the
  // seconds must round down: -1 is second -1 plus 999999 microseconds.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {951782400000000 + 1, "2000-02-29T00:00:00.000001Z"},
      {4102444799999999, "2099-12-31T23:59:59.999999Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    Buffer b;
    write_timestamp(b, std::chrono::system_clock::time_point(std::chrono::microseconds(c.us)));
    EXPECT_EQ(std::string(b.data(), b.size()), c.want);
  }
}

TEST(LogFile, EightThreadsLeaveNoTornLine) {
  auto path = std::filesystem::temp_directory_path() /
              ("base_log_torn_" + std::to_string(::getpid()) + ".log");
  // The file is opened for appending, so leftover lines would upset the sequence and the count.
  std::filesystem::remove(path);
  auto writer = open_log_file(path);
  ASSERT_TRUE(writer.has_value());
  auto cell = std::make_shared<FilterCell>(*Filter::parse_strict("info"));
  auto previous = swap_dispatcher_for_testing(
      std::make_shared<Dispatcher>(std::vector<Output>{{cell, *writer}}));
  // Keep this at 10 or below: the pattern reads the thread number as a single digit.
  constexpr int kThreads = 8;
  constexpr int kEvents = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        BASE_LOG_INFO("torn", "event", kv("thread", t), kv("i", i),
                      kv("pad", std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")));
      }
    });
  }
  // Join before swapping, or late events would miss this dispatcher.
  for (auto& th : threads) th.join();
  swap_dispatcher_for_testing(previous);
  writer->reset();

  std::ifstream in(path);
  std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO torn: event thread=(\d) i=(\d+) pad="x{40}")");
  std::vector<int> next(kThreads, 0);
  std::string line;
  std::size_t count = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    // A lost, repeated or reordered line breaks the sequence here; lines missing from a thread's
    // end show only in the total.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // per thread, events stay in order
    ++count;
  }
  EXPECT_EQ(count, std::size_t{kThreads} * kEvents);
  std::filesystem::remove(path);
}

TEST(LogFile, OpeningAppendsAndReportsTheSystemError) {
  auto dir = std::filesystem::temp_directory_path();
  auto path = dir / ("base_log_append_" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  // Each pass destroys its writer, so the second open meets an existing file and must keep "one".
  for (std::string_view text : {"one\n", "two\n"}) {
    auto w = open_log_file(path);
    ASSERT_TRUE(w.has_value());
    (*w)->write(text);
  }
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "one\ntwo\n");
  std::filesystem::remove(path);

  // Opening creates a missing file but not a missing directory.
  auto missing = open_log_file(dir / "no-such-dir-base-log" / "x.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace base::log
