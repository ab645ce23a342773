// Parse + validate + build of a network definition at growing sizes (nodes, with routes and
// policies scaled alongside: 5,000 nodes come with 2,000 routes and 500 policies). Reports the
// time per definition and the process's peak resident memory.
//   build/<dir>/bench/network_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <string>

#include "tavrine-agent/network/network_config.hpp"

namespace {

// Pads to 64 hex digits, the length of a 32-byte key, and differs for every index: key(9) is 63
// zeros followed by "a".
std::string key(std::size_t i) {
  return fmt::format("{:064x}", i + 1);
}

std::string definition(std::size_t nodes) {
  // Whole-number division: 500 nodes give 200 routes and 50 policies.
  std::size_t routes = nodes * 2 / 5, policies = nodes / 10;
  std::string t = "network = \"10.0.0.0/8\"\ndomain = \"corp.example\"\n";
  for (std::size_t i = 0; i < nodes; ++i) {
    std::uint32_t ip = 0x0a000001u + static_cast<std::uint32_t>(i);
    t += fmt::format(
        "[[node]]\npk = \"{}\"\nip = \"10.{}.{}.{}\"\nhostname = \"host-{}\"\ngroups = [\"g{}\", "
        "\"all\"]\n",
        key(i), (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, i, i % 50);
  }
  for (std::size_t i = 0; i < routes; ++i)
    t += fmt::format("[[route]]\ndest = \"172.{}.{}.0/24\"\ngw = \"{}\"\ngroups = [\"r{}\"]\n",
                     16 + i / 256, i % 256, key(i % nodes), i % 20);
  // The smallest size, 500 nodes, already defines all 50 node groups and 20 route groups, so every
  // policy names existing ones.
  for (std::size_t i = 0; i < policies; ++i)
    t += fmt::format(
        "[[policy]]\nsource_groups = [\"g{}\"]\ndestination_groups = [\"r{}\"]\n"
        "rule = [{{ protocol = \"tcp\", ports = \"22,443,8000-8100\" }}]\n"
        "condition = [{{ field = \"source.os.type\", op = \"in\", values = [\"windows\", "
        "\"linux\"] }}]\n",
        i % 50, i % 20);
  return t;
}

void BM_NetworkConfigFromToml(benchmark::State& state) {
  // Built once before the loop, so generating the text isn't timed.
  std::string text = definition(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto c = tavrine_agent::network::network_config_from_toml(text);
    if (!c) state.SkipWithError(c.error().to_string().c_str());
    benchmark::DoNotOptimize(c);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  // Linux reports ru_maxrss in KiB. It is the peak of the whole process and never falls, so it
  // includes benchmarks that ran earlier.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
  state.SetComplexityN(state.range(0));
}

// The TOML parse alone, to tell the reader's share from the conversion's.
void BM_TomlParseOnly(benchmark::State& state) {
  std::string text = definition(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = tavrine_controller_api::parse_toml_document(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetComplexityN(state.range(0));
}

// Both benchmarks use the same sizes, so their times can be subtracted row by row.
BENCHMARK(BM_TomlParseOnly)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_NetworkConfigFromToml)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
