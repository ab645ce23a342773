// The route tries of the datapath: longest-prefix lookups among 20,000 random IPv4 prefixes
// against a brute-force search over the same prefixes (the anchor), and the userspace firewall's
// per-packet evaluations over a two-level route table (outbound with flow tracking, inbound
// under a rule list with the connection tracker). allocs_per_lookup counts heap allocations
// inside the timed loop (a counting operator new); it must stay 0.
//
// Run: build/<dir>/bench/route_trie_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/firewall/packet_testing.hpp"
#include "tavrine-agent/agent/firewall/prefix_trie.hpp"
#include "tavrine-agent/agent/firewall/userspace.hpp"

namespace {

using namespace tavrine_agent::agent::firewall;
using tavrine_controller_api::ip::ipv4_mask;

constexpr int kPrefixes = 20000;
constexpr int kAddresses = 100000;

struct Fixture {
  Fixture() {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> len_dist(0, 32);
    for (int i = 0; i < kPrefixes; ++i) {
      auto len = static_cast<std::uint8_t>(std::max(len_dist(rng), len_dist(rng)));
      Ipv4Net key{Ipv4Addr::from_u32(static_cast<std::uint32_t>(rng()) & ipv4_mask(len)), len};
      trie.insert(key, i);
      prefixes.push_back(key);
      values.push_back(i);
    }
    for (int i = 0; i < kAddresses; ++i) {
      auto a = static_cast<std::uint32_t>(rng());
      if (i % 2 == 0) {
        const Ipv4Net& k = prefixes[rng() % prefixes.size()];
        a = k.network() | (a & ~ipv4_mask(k.prefix));
      }
      addresses.push_back(Ipv4Addr::from_u32(a));
    }
  }
  Ipv4Trie<int> trie;
  std::vector<Ipv4Net> prefixes;
  std::vector<int> values;
  std::vector<Ipv4Addr> addresses;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void report_allocs(benchmark::State& state, std::uint64_t before, std::size_t lookups) {
  state.counters["allocs_per_lookup"] =
      static_cast<double>(base::testing::thread_allocations() - before) /
      static_cast<double>(lookups ? lookups : 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(lookups));
}

void BM_TrieLongestMatch(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0, n = 0;
  auto a0 = base::testing::thread_allocations();
  for (auto _ : state) {
    auto m = f.trie.longest_match(f.addresses[i]);
    benchmark::DoNotOptimize(m);
    i = i + 1 == f.addresses.size() ? 0 : i + 1;
    ++n;
  }
  report_allocs(state, a0, n);
}
BENCHMARK(BM_TrieLongestMatch);

// The anchor: every prefix looked at, the longest covering one kept (latest insert wins a tie).
void BM_BruteForceLongestMatch(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0, n = 0;
  auto a0 = base::testing::thread_allocations();
  for (auto _ : state) {
    std::uint32_t a = f.addresses[i].to_u32();
    int best_len = -1, best = -1;
    for (std::size_t k = 0; k < f.prefixes.size(); ++k) {
      const Ipv4Net& p = f.prefixes[k];
      if ((a & ipv4_mask(p.prefix)) == p.addr.to_u32() && p.prefix >= best_len) {
        best_len = p.prefix;
        best = f.values[k];
      }
    }
    benchmark::DoNotOptimize(best);
    i = i + 1 == f.addresses.size() ? 0 : i + 1;
    ++n;
  }
  report_allocs(state, a0, n);
}
BENCHMARK(BM_BruteForceLongestMatch);

// A route table of 20,000 remote prefixes, each listing this node's address, through peer 1.
struct FirewallFixture {
  FirewallFixture() {
    const auto& f = fixture();
    auto network = std::make_shared<const std::string>("https://a.example/net");
    auto traffic = std::make_shared<NetworkTrafficCounters>();
    auto rules = InboundRuleList::only(
        {{tavrine_controller_api::policy::Initiator::Source,
          tavrine_controller_api::policy::PolicyProtocol::Udp, std::nullopt}});
    for (const auto& p : f.prefixes) {
      InnerTable inner;
      inner.insert(Ipv4Net{Ipv4Addr::from_u32(kLocal), 32},
                   RouteEntry{rules, network, traffic, std::nullopt,
                              tavrine_agent::agent::components::test_key(1)});
      table.trie.v4.insert(p, inner);
    }
    for (std::size_t i = 0; i < 1024; ++i) {
      std::uint32_t remote = f.addresses[2 * i].to_u32();
      out.push_back(testing::udp(kLocal, 40000, remote, 53));
      in.push_back(testing::udp(remote, 53, kLocal, 40000));
    }
  }
  static constexpr std::uint32_t kLocal = testing::ip(100, 64, 0, 2);
  RouteTable table;
  std::vector<testing::Packet> out, in;
};

void BM_EvaluateOutbound(benchmark::State& state) {
  static FirewallFixture fx;
  UserspaceFirewall fw;
  base::Instant now{};
  for (const auto& p : fx.out) (void)fw.evaluate_outbound(fx.table, p.bytes, p.header_len, now);
  std::size_t i = 0, n = 0;
  auto a0 = base::testing::thread_allocations();
  for (auto _ : state) {
    const auto& p = fx.out[i];
    auto r = fw.evaluate_outbound(fx.table, p.bytes, p.header_len, now);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & 1023;
    ++n;
  }
  report_allocs(state, a0, n);
}
BENCHMARK(BM_EvaluateOutbound);

// Replies to the tracked outbound flows, admitted by the tracker under a rule list.
void BM_EvaluateInboundTracked(benchmark::State& state) {
  static FirewallFixture fx;
  UserspaceFirewall fw;
  base::Instant now{};
  for (const auto& p : fx.out) (void)fw.evaluate_outbound(fx.table, p.bytes, p.header_len, now);
  std::size_t i = 0, n = 0;
  auto a0 = base::testing::thread_allocations();
  for (auto _ : state) {
    const auto& p = fx.in[i];
    auto v = fw.evaluate_inbound(fx.table, p.bytes, p.header_len,
                                 tavrine_agent::agent::components::test_key(1), now);
    benchmark::DoNotOptimize(v);
    i = (i + 1) & 1023;
    ++n;
  }
  report_allocs(state, a0, n);
}
BENCHMARK(BM_EvaluateInboundTracked);

}  // namespace

BENCHMARK_MAIN();
