// The protocol endpoint's per-datagram routing, and what an idle connection costs in memory.
//
// Route/N: one short-header datagram for one of N registered connections through
// Endpoint::handle, the destination CID drawn round-robin with a stride so that consecutive
// datagrams touch unrelated table slots. The datagram is owned by the endpoint once handed over,
// so each iteration copies a prepared datagram into a fresh buffer first; CopyOnly measures that
// copy alone (subtract it to get the routing itself). allocs_per_datagram counts heap
// allocations inside the timed loop (a counting operator new).
//
// TableBytes/1000: live heap bytes the endpoint holds per registered connection (its record
// and routes only), with 1000 connections.
// IdleConnectionBytes/1000: 1000 connections established between two endpoints in memory
// (real TLS, raw Ed25519 keys) and left idle; live heap bytes per connection on the server side
// (connection object plus the endpoint's record and routes) and on the client side.
//
// Run: build/<dir>/bench/quic_endpoint_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>

#include "base/testing/alloc_count.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/endpoint.hpp"
#include "quorel-proto/testing/endpoint_pair.hpp"
#include "quorel-proto/testing/endpoint_testing.hpp"
#include "quorel-proto/testing/tls_testing.hpp"

namespace {

using namespace quorel_proto;
using namespace std::chrono_literals;

const Instant kT0 = Instant{} + 1000s;

std::shared_ptr<const HmacKey> reset_key() {
  static const auto key = std::make_shared<const HmacKey>(std::vector<std::uint8_t>(64, 0x5a));
  return key;
}

std::shared_ptr<const EndpointConfig> endpoint_config(std::uint8_t seed) {
  auto c = EndpointConfig::create(reset_key());
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = seed;
  c.rng_seed = bytes;
  return std::make_shared<const EndpointConfig>(std::move(c));
}

NetworkPath peer_path(std::uint32_t i) {
  return NetworkPath{
      SocketAddr{Ipv4Addr{{10, static_cast<std::uint8_t>(i >> 16),
                           static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}},
                 4433},
      std::nullopt};
}

void BM_Route(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto ep = std::make_unique<Endpoint>(endpoint_config(3), nullptr, true);
  std::vector<std::vector<std::uint8_t>> datagrams;
  const std::size_t keep_every = n > 4096 ? n / 4096 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const ConnectionHandle h = EndpointTesting::next_handle(*ep);
    const ConnectionId cid = EndpointTesting::draw_cid(*ep, h);
    EndpointTesting::add(*ep, crypto::Side::Client, cid, peer_path(static_cast<std::uint32_t>(i)));
    if (i % keep_every == 0) {
      std::vector<std::uint8_t> d(1200, 0x5e);
      d[0] = 0x41;
      std::memcpy(d.data() + 1, cid.data(), cid.size());
      datagrams.push_back(std::move(d));
    }
  }
  const NetworkPath from = peer_path(1);
  std::vector<std::uint8_t> response;
  std::size_t next = 0;
  std::uint64_t routed = 0;
  const std::uint64_t allocs_before = base::testing::allocations();
  for (auto _ : state) {
    const auto& src = datagrams[next];
    next = (next + 613) % datagrams.size();
    std::vector<std::uint8_t> d(src.begin(), src.end());
    auto outcome = ep->handle(kT0, from, std::nullopt, std::move(d), response);
    routed += outcome && std::holds_alternative<DatagramOutcome::ForConnection>(outcome->v);
    benchmark::DoNotOptimize(outcome);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["allocs_per_datagram"] =
      static_cast<double>(base::testing::allocations() - allocs_before) / iters;
  state.counters["routed_share"] = static_cast<double>(routed) / iters;
}
BENCHMARK(BM_Route)->Arg(1)->Arg(1000)->Arg(100000);

void BM_CopyOnly(benchmark::State& state) {
  std::vector<std::uint8_t> src(1200, 0x5e);
  for (auto _ : state) {
    std::vector<std::uint8_t> d(src.begin(), src.end());
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK(BM_CopyOnly);

void BM_TableBytes(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  double per = 0;
  for (auto _ : state) {
    const std::int64_t before = base::testing::live_heap_bytes();
    {
      auto ep = std::make_unique<Endpoint>(endpoint_config(3), nullptr, true);
      const std::int64_t empty = base::testing::live_heap_bytes();
      for (std::size_t i = 0; i < n; ++i) {
        const ConnectionHandle h = EndpointTesting::next_handle(*ep);
        EndpointTesting::add(*ep, crypto::Side::Server, EndpointTesting::draw_cid(*ep, h),
                             peer_path(static_cast<std::uint32_t>(i)));
      }
      per = static_cast<double>(base::testing::live_heap_bytes() - empty) / static_cast<double>(n);
    }
    benchmark::DoNotOptimize(before);
  }
  state.counters["bytes_per_connection"] = per;
}
BENCHMARK(BM_TableBytes)->Arg(1000)->Iterations(1);

void BM_IdleConnectionBytes(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const testing::KeyPair client_key = testing::make_ed25519_key();
    const testing::KeyPair server_key = testing::make_ed25519_key();
    auto client_crypto =
        *crypto::QuicClientConfig::try_from(testing::raw_key_settings(client_key, server_key));
    auto server_crypto =
        *crypto::QuicServerConfig::try_from(testing::raw_key_settings(server_key, client_key));
    auto sc = std::make_shared<const ServerConfig>(ServerConfig::with_crypto(server_crypto));
    auto client = std::make_unique<Endpoint>(endpoint_config(1), nullptr, true);
    auto server = std::make_unique<Endpoint>(endpoint_config(2), sc, true);
    testing::EndpointPair pair(std::move(client), std::move(server), peer_path(1), peer_path(2),
                               kT0);
    const std::int64_t before = base::testing::live_heap_bytes();
    std::size_t established = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A name per connection: each handshake is a full one, not a resumption.
      auto ch = pair.connect(ClientConfig::create(client_crypto), fmt::format("peer-{}.test", i));
      if (!ch) break;
      const bool up = pair.drive([&] { return pair.saw<Event::Connected>(pair.client(), *ch); });
      // Let the handshake's tail (confirmation, CIDs, tokens) settle.
      pair.settle();
      pair.client().events.clear();
      pair.server().events.clear();
      established += up;
    }
    const std::int64_t both = base::testing::live_heap_bytes() - before;
    // Dropping the client side (connections unclosed, then its endpoint) leaves what the
    // server side holds.
    pair.client().connections.clear();
    pair.client().endpoint.reset();
    const std::int64_t server_only = base::testing::live_heap_bytes() - before;
    state.counters["established"] = static_cast<double>(established);
    state.counters["server_bytes_per_connection"] =
        static_cast<double>(server_only) / static_cast<double>(n);
    state.counters["client_bytes_per_connection"] =
        static_cast<double>(both - server_only) / static_cast<double>(n);
  }
}
BENCHMARK(BM_IdleConnectionBytes)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
