// The log facility against a synchronous file logger doing the same events, as an anchor.
//
// Run: build/<dir>/bench/log_bench [--benchmark_filter=...]
// Each pair logs the same event (a formatted message and two fields, same line layout and UTC
// timestamps) at the same place: a disabled level, a file, /dev/null. Our file output hands
// every event to the file with one write(); the anchor is therefore also measured flushing every
// event ("Flushed"), and, for reference, buffering in its stdio buffer ("Buffered").
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>

#include "base/log/log.hpp"
#include "base/log/writer.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tavrine_agent::agent::dns::server";

fs::path temp_log(const char* name) {
  auto p =
      fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()) + ".log");
  fs::remove(p);
  return p;
}

struct Ours {
  Ours(std::string_view filter, std::shared_ptr<base::log::Writer> writer) {
    auto cell = std::make_shared<base::log::FilterCell>(*base::log::Filter::parse_strict(filter));
    previous = base::log::swap_dispatcher_for_testing(
        std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{cell, writer}}));
  }
  ~Ours() { base::log::swap_dispatcher_for_testing(previous); }
  std::shared_ptr<base::log::Dispatcher> previous;
};

std::shared_ptr<spdlog::logger> anchor(const fs::path& path, spdlog::level::level_enum level,
                                       bool flush_each) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
  auto logger = std::make_shared<spdlog::logger>(std::string(kTarget), sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(level);
  if (flush_each) logger->flush_on(spdlog::level::trace);
  return logger;
}

void ours_events(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    BASE_LOG_INFO(kTarget, "request {} done", i, base::log::kv("peer", std::string_view("abc")),
                  base::log::kv("n", 42));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void anchor_events(benchmark::State& state, spdlog::logger& logger) {
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.info("request {} done peer=\"{}\" n={}", i, "abc", 42);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours_Disabled(benchmark::State& state) {
  Ours ours("warn", base::log::open_log_file("/dev/null").value());
  ours_events(state);
}
BENCHMARK(BM_Ours_Disabled);

void BM_Anchor_Disabled(benchmark::State& state) {
  auto logger = anchor("/dev/null", spdlog::level::warn, false);
  anchor_events(state, *logger);
}
BENCHMARK(BM_Anchor_Disabled);

void BM_Ours_File(benchmark::State& state) {
  auto path = temp_log("log_bench_ours");
  {
    Ours ours("info", base::log::open_log_file(path).value());
    ours_events(state);
  }
  fs::remove(path);
}
BENCHMARK(BM_Ours_File);

void BM_Anchor_File_Flushed(benchmark::State& state) {
  auto path = temp_log("log_bench_anchor");
  anchor_events(state, *anchor(path, spdlog::level::info, true));
  fs::remove(path);
}
BENCHMARK(BM_Anchor_File_Flushed);

void BM_Anchor_File_Buffered(benchmark::State& state) {
  auto path = temp_log("log_bench_anchor_buffered");
  anchor_events(state, *anchor(path, spdlog::level::info, false));
  fs::remove(path);
}
BENCHMARK(BM_Anchor_File_Buffered);

void BM_Ours_DevNull(benchmark::State& state) {
  Ours ours("info", base::log::open_log_file("/dev/null").value());
  ours_events(state);
}
BENCHMARK(BM_Ours_DevNull);

void BM_Anchor_DevNull_Flushed(benchmark::State& state) {
  anchor_events(state, *anchor("/dev/null", spdlog::level::info, true));
}
BENCHMARK(BM_Anchor_DevNull_Flushed);

void BM_Anchor_DevNull_Buffered(benchmark::State& state) {
  anchor_events(state, *anchor("/dev/null", spdlog::level::info, false));
}
BENCHMARK(BM_Anchor_DevNull_Buffered);

// Formatting alone: the line is built and handed to a writer that drops it.
class DropWriter final : public base::log::Writer {
 public:
  void write(std::string_view line) noexcept override { benchmark::DoNotOptimize(line.data()); }
};

void BM_Ours_FormatOnly(benchmark::State& state) {
  Ours ours("info", std::make_shared<DropWriter>());
  ours_events(state);
}
BENCHMARK(BM_Ours_FormatOnly);

void BM_Anchor_FormatOnly(benchmark::State& state) {
  // The null sink skips formatting; a sink that formats and drops is the fair comparison.
  struct FormatSink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      benchmark::DoNotOptimize(buf.data());
    }
    void flush_() override {}
  };
  auto sink = std::make_shared<FormatSink>();
  spdlog::logger logger(std::string(kTarget), sink);
  logger.set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc);
  anchor_events(state, logger);
}
BENCHMARK(BM_Anchor_FormatOnly);

}  // namespace

BENCHMARK_MAIN();
