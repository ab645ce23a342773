// Protobuf engine and gRPC benchmarks.
//
// Run by hand: build/<dir>/bench/rpc_bench [--benchmark_filter=...]
// - Encode/decode of a large status reply (200 peers x 3 connections x 4 paths, 20 networks x 500
//   routes) with our table-driven engine beside libprotobuf's generated code for the same .proto,
//   in the same run (libprotobuf is linked into this program only).
// - Loopback unary latency (p50/p99 counters, microseconds) at 1, 8 and 64 concurrent callers,
//   each caller on its own connection to our server on the runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "agent.pb.h"  // libprotobuf's generated code (namespace tavrine::agent::v1)
#include "proto/agent.hpp"
#include "rpc/grpc/client_session.hpp"
#include "rpc/grpc/tcp_server.hpp"
#include "rpc/protobuf/codec.hpp"
#include "runtime/runtime.hpp"

// Every heap allocation of the program is counted, so that the encoders can show theirs.
namespace {
// The count covers the whole process: a difference between two reads also includes what other
// threads allocated in between.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Replaces the global allocation function, so both protobuf engines are counted by the same rule.
// The default new[] forwards here and is counted too.
[[gnu::noinline]] void* operator new(std::size_t n) {
  // Relaxed order is enough because the number is only a tally; no other memory is published
  // through it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a request for 0 bytes
  // asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined, so that the compiler does not pair a new expression with free() at call sites.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  // The pointer came from malloc in operator new above, so it has to go back through free(), which
  // accepts null.
  std::free(p);
}
// The sized form has to be replaced along with the plain one, so that every block from malloc
// meets free() whichever form a delete expression picks. The size is not needed.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace av1 = proto::agent::v1;

// Allocations per iteration after the first (which may grow the buffers that later ones reuse).
struct AllocationCount {
  // Read when the object is constructed, so declare it directly before the timed loop, after any
  // warm-up; report() then belongs directly after the loop.
  std::uint64_t start = g_allocations.load();
  void report(benchmark::State& state) const {
    auto n = static_cast<double>(g_allocations.load() - start);
    // With a single iteration the total is reported as it stands; otherwise it is averaged, so
    // 3000 allocations over 1000 iterations show as 3.
    state.counters["allocs"] =
        state.iterations() > 1 ? n / static_cast<double>(state.iterations()) : n;
  }
};

// Builds a repeatable 64-digit string from the index alone. For i = 0 the digit indexes are 0, 13,
// 26 & 15 = 10 and 39 & 15 = 7, giving "0da7...". The mask makes the strings repeat every 16
// indexes, so hex_key(16) equals hex_key(0); do not use them as unique keys.
std::string hex_key(int i) {
  static const char* d = "0123456789abcdef";
  std::string s(64, '0');
  for (int k = 0; k < 64; ++k) s[k] = d[(i * 7 + k * 13) & 15];
  return s;
}

// Every value is a constant or comes from a loop index, with no clock or random source, so each
// run encodes the same message and byte counts can be compared between runs.
av1::GetStatusResponse big_status() {
  av1::GetStatusResponse s;
  s.version_info.emplace() = {"1.0.0-rc.5",           "0123456789ab", "false",
                              "2026-12-16T00:00:00Z", "false",        "default"};
  auto& opts = s.opts.emplace();
  opts.id.emplace().public_key = hex_key(0);
  opts.udp_addrs = {"0.0.0.0", "::"};
  opts.mtu = 1280;
  opts.portmapping = {2, 3, 1};
  s.config_path = "C:\\ProgramData\\Tavrine\\config.toml";
  for (int p = 0; p < 200; ++p) {
    auto& peer = s.node_peers.emplace_back();
    peer.public_key = hex_key(p + 1);
    auto& st = peer.status.emplace();
    st.last_tx_ms = 1000 + p;
    st.last_rx_ms = 2000 + p;
    st.relay_candidate_addresses = {"203.0.113.7:4433", "[2001:db8::7]:4433"};
    st.wanted = true;
    for (int c = 0; c < 3; ++c) {
      auto& conn = st.connections.emplace_back();
      conn.local_ip = "192.168.1.10";
      conn.remote_addr = "198.51.100." + std::to_string(p % 250) + ":51820";
      // Alternates with the connection index: c = 0, 1, 2 gives 1, 2, 1.
      conn.side = 1 + (c & 1);
      conn.candidate_kind = 1 + c;
      conn.state = 2;
      conn.max_datagram_size = 1350;
      conn.udp_tx.emplace() = {123456u + p, 98765432u, 4567u};
      conn.udp_rx.emplace() = {223456u + p, 88765432u, 5567u};
      auto& paths = conn.paths.emplace();
      for (int k = 0; k < 4; ++k) {
        auto& path = paths.paths.emplace_back();
        path.id = static_cast<std::uint32_t>(k);
        path.remote_addr = "198.51.100." + std::to_string(k) + ":51820";
        // True for the last of the four paths only.
        path.via_masque = k == 3;
        path.local_status = 1;
        path.remote_status = 1 + (k & 1);
        path.observed_addr = "203.0.113.9:40000";
        auto& ps = path.stats.emplace();
        ps.rtt_ms = 12 + k;
        ps.udp_tx.emplace() = {1000u, 1400000u, 900u};
        ps.udp_rx.emplace() = {1100u, 1500000u, 950u};
        ps.cwnd = 120000;
        ps.congestion_events = 3;
        ps.lost_packets = 17;
        ps.lost_bytes = 20000;
        ps.current_mtu = 1452;
      }
      // Distinct across all peers, since c stays far below 1000: peer 199, connection 2 gets
      // 199002.
      conn.stable_id = 1000u * p + c;
    }
    // Copies the first connection with its four paths, so it must follow the loop that fills the
    // list. Each peer therefore carries four connections and 16 paths on the wire, not three and
    // 12.
    st.connection = st.connections[0];
  }
  for (int n = 0; n < 20; ++n) {
    auto& net = s.networks.emplace_back();
    net.url = "controller://" + hex_key(n).substr(0, 36);
    auto& ns = net.status.emplace();
    ns.name = "network-" + std::to_string(n);
    ns.status.emplace().status.emplace<av1::NetworkHealth::kState>(3);
    auto& routes = ns.current_state.emplace().routes.emplace().applied.emplace();
    for (int r = 0; r < 500; ++r) {
      auto& route = routes.entries.emplace_back();
      route.dest = "10." + std::to_string(n) + "." + std::to_string(r / 250) + "." +
                   std::to_string(r % 250) + "/32";
      // 200 gateways are shared by the 500 routes: r = 0, 200 and 400 all name 100.64.0.0.
      route.gateway = "100.64.0." + std::to_string(r % 200);
      route.gateway_public_key = hex_key(r);
      route.gateway_pool = {hex_key(r + 1)};
    }
  }
  return s;
}

// Built on the first call and kept for the whole run. The benchmarks call it before their timed
// loops, so building the message is not measured.
const av1::GetStatusResponse& ours() {
  static const av1::GetStatusResponse s = big_status();
  return s;
}

// Obtained by encoding our message and parsing the bytes with libprotobuf, so both engines work on
// the same content without a second hand-written builder. A change to big_status() reaches both
// sides.
const tavrine::agent::v1::GetStatusResponse& theirs() {
  static const tavrine::agent::v1::GetStatusResponse s = [] {
    tavrine::agent::v1::GetStatusResponse t;
    auto bytes = rpc::protobuf::encode_to_vec(ours());
    t.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    return t;
  }();
  return s;
}

void BM_EncodeStatus_Ours(benchmark::State& state) {
  const auto& s = ours();
  std::vector<std::uint8_t> out;
  (void)rpc::protobuf::encode(s, out);  // the buffers reach their size once
  // Starts after the warm-up encoding, so the growth of the output buffer is left out of the
  // count.
  AllocationCount allocs;
  for (auto _ : state) {
    // Clearing at the start of a pass keeps the capacity for reuse, and leaves the last encoding
    // in place after the loop, where its size is read.
    out.clear();
    (void)rpc::protobuf::encode(s, out);
    benchmark::DoNotOptimize(out.data());
  }
  allocs.report(state);
  // All passes encode the same message, so the size of the last one stands for each of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeStatus_Ours)->Unit(benchmark::kMicrosecond);

void BM_EncodeStatus_Libprotobuf(benchmark::State& state) {
  const auto& s = theirs();
  std::string out;
  // Same warm-up as in the benchmark above, so that both encoders start with a string or vector
  // already grown.
  s.SerializeToString(&out);
  AllocationCount allocs;
  for (auto _ : state) {
    out.clear();
    s.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  allocs.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeStatus_Libprotobuf)->Unit(benchmark::kMicrosecond);

// The decoded message is created and destroyed inside the loop, so the time includes freeing it.
void BM_DecodeStatus_Ours(benchmark::State& state) {
  auto bytes = rpc::protobuf::encode_to_vec(ours());
  for (auto _ : state) {
    auto m = rpc::protobuf::decode<av1::GetStatusResponse>(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeStatus_Ours)->Unit(benchmark::kMicrosecond);

void BM_DecodeStatus_Libprotobuf(benchmark::State& state) {
  // Each decoder reads bytes written by its own engine, so the throughput is computed from that
  // engine's encoded size.
  std::string bytes = theirs().SerializeAsString();
  for (auto _ : state) {
    // A fresh message in each pass: a reused one could keep its memory from the pass before, while
    // our decoder returns a new object each time.
    tavrine::agent::v1::GetStatusResponse m;
    m.ParseFromString(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeStatus_Libprotobuf)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------ loopback unary latency

class Echo final : public rpc::grpc::Service {
  class Call final : public rpc::grpc::MethodCall {
   public:
    rpc::grpc::CallKind kind() const override { return rpc::grpc::CallKind::Unary; }
    // start() reads the request as this same type, so the two must be changed together.
    const rpc::protobuf::MessageTable& request_table() const override {
      return av1::AddNetworkRequest::kTable;
    }
    // Answers at once with the request's URL copied into the response. The operation is already
    // complete when returned, so the latency measured is that of the transport and the codec, not
    // of a handler.
    std::unique_ptr<rpc::grpc::Operation> start(rpc::grpc::CallRequest req) override {
      rpc::grpc::Response r;
      r.message = rpc::grpc::AnyMessage::from(
          av1::AddNetworkResponse{true, req.message.as<av1::AddNetworkRequest>()->config_url});
      return std::make_unique<rpc::grpc::ReadyOperation>(std::move(r));
    }
  };

 public:
  // The method name is ignored: whatever path the client calls reaches the same handler.
  std::unique_ptr<rpc::grpc::MethodCall> dispatch(std::string_view) override {
    return std::make_unique<Call>();
  }
};

// Starts one server, lets each caller thread time its own calls over its own connection, then
// merges the samples and reads the percentiles from the sorted list.
void BM_UnaryLatency(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  // Shares out 4000 calls, but gives each caller at least 200: 1 caller makes 4000, 8 make 500
  // each, and 64 make 200 each (4000 / 64 would be 62), 12800 in all.
  const int calls_each = std::max(200, 4000 / callers);
  auto rt = runtime::Runtime::multi_thread(4);
  // Port 0 lets the system choose a free port.
  auto listener = rpc::grpc::TcpListener::bind(rt.handle(), "127.0.0.1", 0);
  if (!listener) {
    state.SkipWithError("bind failed");
    return;
  }
  // Read here because the listener is moved into the server task next.
  std::uint16_t port = listener->port();
  // Declared after the runtime, so on every return the server task's handle is destroyed while the
  // runtime still exists.
  runtime::AbortOnDrop<std::error_code> server(rt.spawn(
      rpc::grpc::ServeFuture(rt.handle(), std::move(*listener), std::make_shared<Echo>())));
  auto request = rpc::protobuf::encode_to_vec(av1::AddNetworkRequest{"controller://bench"});
  std::vector<double> all;
  for (auto _ : state) {
    // One vector per caller, all created before the threads start, so each thread appends to its
    // own slot without a lock.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(callers));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      // The index is captured by value because the loop changes it; the rest is captured by
      // reference and stays alive until the joins below.
      threads.emplace_back([&, c] {
        // Connecting happens before the first timestamp and is not part of any sample. A caller
        // that cannot connect leaves its slot empty.
        auto client = rpc::grpc::BlockingClient::connect("127.0.0.1", port);
        if (!client) return;
        for (int i = 0; i < calls_each; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          auto r = client->call("/bench.Echo/Call", {}, {request});
          auto t1 = std::chrono::steady_clock::now();
          // A failed call ends this caller; the samples it already took still count.
          if (r.status.code != rpc::grpc::Code::Ok) return;
          lat[static_cast<std::size_t>(c)].push_back(
              std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // Guards the indexing below, which needs at least one sample.
  if (all.empty()) {
    state.SkipWithError("no call completed");
    return;
  }
  // Percentiles are picked by position: with 4000 samples, p50 is element 2000 and p99 is element
  // 3960.
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["calls"] = static_cast<double>(all.size());
}
// One iteration already makes thousands of calls. Wall time is used because the work happens on
// other threads.
BENCHMARK(BM_UnaryLatency)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
