// HTTP datagrams of 1,200 bytes through our HTTP/3 client and server, beside plain QUIC datagrams
// of the same size on the same kind of connection, in one run over 127.0.0.1: payload Gbit/s at
// the receiver, heap allocations per datagram in steady state (the middle of the run, both
// sides), and the ratio of the two rates. A plain program; run by hand:
//
//   build/default/bench/h3_datagram_bench [DATAGRAMS]        (default 300000)
//
// The sender keeps the QUIC send queue below its limit, so that nothing is dropped before it
// leaves; the receiver counts what arrives (loopback may still drop under load).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "h3-quorel/connection.hpp"
#include "h3-quorel/testing.hpp"
#include "h3-quorel/testing_loopback.hpp"
#include "h3/client.hpp"
#include "h3/server.hpp"
#include "runtime/time.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1200;

struct Result {
  double gbit = 0;
  double allocs_per_datagram = 0;
  std::uint64_t received = 0;
  bool ok = false;
};

struct Counter {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> last_ns{0};
  void seen(std::uint64_t n = 1) {
    received.fetch_add(n, std::memory_order_relaxed);
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

// Sends `n` datagrams through `send` (false: failed), keeping at most `window` bytes queued, and
// samples the allocation counter over the middle half of the run.
template <typename Send>
runtime::Task<bool> pump(const quorel::Connection& quic, std::uint64_t n, Send send,
                         std::uint64_t& allocs, std::uint64_t& sampled) {
  const std::uint64_t from = n / 4, to = 3 * n / 4;
  std::uint64_t at_from = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == from) at_from = base::testing::allocations();
    if (i == to) {
      allocs = base::testing::allocations() - at_from;
      sampled = to - from;
    }
    if (!send()) co_return false;
    if (i % 32 == 31) {
      auto room = co_await quic.datagram_send_space(256 * 1024);
      if (!room) co_return false;
    }
  }
  co_return true;
}

// Waits until the receiver saw everything or went quiet for 300 ms.
runtime::Task<void> settle(Counter& c, std::uint64_t n) {
  for (;;) {
    co_await runtime::sleep(50ms);
    if (c.received.load() >= n) co_return;
    auto idle = Clock::now().time_since_epoch().count() - c.last_ns.load();
    if (idle > std::chrono::nanoseconds(300ms).count()) co_return;
  }
}

Result finish(Counter& c, Clock::time_point start, std::uint64_t allocs, std::uint64_t sampled) {
  Result r;
  r.received = c.received.load();
  const double secs =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(c.last_ns.load())) - start)
          .count();
  r.gbit = secs > 0 ? static_cast<double>(r.received * kPayload) * 8 / secs / 1e9 : 0;
  r.allocs_per_datagram = sampled ? static_cast<double>(allocs) / static_cast<double>(sampled) : 0;
  r.ok = true;
  return r;
}

runtime::Task<Result> plain(h3_quorel::testing::LoopbackQuic& p, std::uint64_t n) {
  auto conns = co_await p.connect();
  if (!conns) co_return Result{};
  auto counter = std::make_shared<Counter>();
  runtime::spawn([](quorel::Connection server, std::shared_ptr<Counter> c) -> runtime::Task<void> {
    for (;;) {
      auto d = co_await server.read_datagram();
      if (!d) co_return;
      c->seen();
    }
  }(conns->second, counter));
  const quorel::Bytes payload(std::vector<std::uint8_t>(kPayload, 0x5a));
  auto& client = conns->first;
  for (int i = 0; i < 300 && client.max_datagram_size().value_or(0) < kPayload + 8; ++i)
    co_await runtime::sleep(10ms);
  std::uint64_t allocs = 0, sampled = 0;
  const auto start = Clock::now();
  const bool sent = co_await pump(
      client, n, [&] { return client.send_datagram(payload).has_value(); }, allocs, sampled);
  co_await settle(*counter, n);
  if (!sent) co_return Result{};
  client.close(quorel_proto::VarInt::from_u32(0), {});
  co_return finish(*counter, start, allocs, sampled);
}

runtime::Task<Result> http3(h3_quorel::testing::LoopbackQuic& p, std::uint64_t n) {
  auto conns = co_await p.connect();
  if (!conns) co_return Result{};
  auto server_built =
      co_await h3::server::build(std::make_unique<h3_quorel::H3Connection>(conns->second));
  auto client_built =
      co_await h3::client::build(std::make_unique<h3_quorel::H3Connection>(conns->first));
  if (!server_built || !client_built) co_return Result{};
  auto server = std::make_shared<h3::server::Connection>(std::move(*server_built));
  auto client = std::make_shared<std::pair<h3::client::Connection, h3::client::SendRequest>>(
      std::move(*client_built));
  runtime::spawn([](auto c) -> runtime::Task<void> { (void)co_await c->first.drive(); }(client));
  auto counter = std::make_shared<Counter>();
  runtime::spawn([](std::shared_ptr<h3::server::Connection> s,
                    std::shared_ptr<Counter> c) -> runtime::Task<void> {
    std::vector<h3::server::RequestStream> keep;
    runtime::spawn([](std::shared_ptr<h3::server::Connection> s,
                      std::shared_ptr<Counter> c) -> runtime::Task<void> {
      auto reader = s->datagram_reader();
      for (;;) {
        auto d = co_await reader.read();
        if (!d) co_return;
        c->seen();
      }
    }(s, c));
    for (;;) {
      auto a = co_await s->accept();
      if (!a || !*a) co_return;
      if (!co_await (*a)->stream.send_response(h3::Response{200, {}})) co_return;
      keep.push_back(std::move((*a)->stream));
    }
  }(server, counter));
  auto tunnel = co_await client->second.send_request(h3_quorel::testing::connect_udp());
  if (!tunnel || !co_await tunnel->recv_response()) co_return Result{};
  auto& quic = conns->first;
  for (int i = 0; i < 300 && quic.max_datagram_size().value_or(0) < kPayload + 8; ++i)
    co_await runtime::sleep(10ms);
  auto sender = client->first.datagram_sender();
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  const std::uint64_t id = tunnel->id();
  std::uint64_t allocs = 0, sampled = 0;
  const auto start = Clock::now();
  const bool sent = co_await pump(
      quic, n, [&] { return sender.send(id, payload).has_value(); }, allocs, sampled);
  co_await settle(*counter, n);
  if (!sent) co_return Result{};
  client->first.close(h3::code::H3_NO_ERROR, "");
  co_return finish(*counter, start, allocs, sampled);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  Result q, h;
  {
    h3_quorel::testing::LoopbackQuic p(2);
    q = p.rt.block_on(plain(p, n));
  }
  {
    h3_quorel::testing::LoopbackQuic p(2);
    h = p.rt.block_on(http3(p, n));
  }
  if (!q.ok || !h.ok) {
    std::fprintf(stderr, "a run failed (plain %d, http3 %d)\n", q.ok, h.ok);
    return 1;
  }
  std::printf("quic datagrams  sent=%llu received=%llu gbit_per_s=%.3f allocs_per_datagram=%.3f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(q.received),
              q.gbit, q.allocs_per_datagram);
  std::printf("http3 datagrams sent=%llu received=%llu gbit_per_s=%.3f allocs_per_datagram=%.3f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(h.received),
              h.gbit, h.allocs_per_datagram);
  std::printf("ratio http3/quic=%.3f extra_allocs_per_datagram=%.3f\n",
              q.gbit > 0 ? h.gbit / q.gbit : 0, h.allocs_per_datagram - q.allocs_per_datagram);
  return 0;
}
