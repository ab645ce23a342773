// What the loopback datagram benchmarks share: the receiver's count, the wait for the run to
// settle, the result with its rate and allocations, the plain QUIC datagram run every figure is
// set against, and our HTTP/3 client and server built on one loopback QUIC connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "h3-quorel/connection.hpp"
#include "h3-quorel/testing_loopback.hpp"
#include "h3/client.hpp"
#include "h3/server.hpp"
#include "runtime/time.hpp"

namespace bench_loopback {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kPayload = 1200;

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
    if (n == 0) return;
    received.fetch_add(n, std::memory_order_relaxed);
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

// The allocation counter over the middle half of a run of `n` datagrams.
struct AllocWindow {
  std::uint64_t n = 0, at_from = 0, allocs = 0, sampled = 0;
  void at(std::uint64_t i) {
    if (i == n / 4) at_from = base::testing::allocations();
    if (i == 3 * n / 4) {
      allocs = base::testing::allocations() - at_from;
      sampled = 3 * n / 4 - n / 4;
    }
  }
};

// Waits until the receiver saw everything or went quiet for 300 ms.
inline runtime::Task<void> settle(Counter& c, std::uint64_t n) {
  for (;;) {
    co_await runtime::sleep(50ms);
    if (c.received.load() >= n) co_return;
    auto idle = Clock::now().time_since_epoch().count() - c.last_ns.load();
    if (idle > std::chrono::nanoseconds(300ms).count()) co_return;
  }
}

inline Result finish(Counter& c, Clock::time_point start, const AllocWindow& w) {
  Result r;
  r.received = c.received.load();
  const double secs =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(c.last_ns.load())) - start)
          .count();
  r.gbit = secs > 0 ? static_cast<double>(r.received * kPayload) * 8 / secs / 1e9 : 0;
  r.allocs_per_datagram =
      w.sampled ? static_cast<double>(w.allocs) / static_cast<double>(w.sampled) : 0;
  r.ok = true;
  return r;
}

// Waits until 1,200-byte payloads fit a datagram of the connection.
inline runtime::Task<void> await_datagram_room(const quorel::Connection& c) {
  for (int i = 0; i < 300 && c.max_datagram_size().value_or(0) < kPayload + 32; ++i) {
    co_await runtime::sleep(10ms);
  }
}

// Plain QUIC datagrams, one way, keeping the send queue below its limit.
inline runtime::Task<Result> plain(h3_quorel::testing::LoopbackQuic& p, std::uint64_t n) {
  auto conns = co_await p.connect();
  if (!conns) co_return Result{};
  auto counter = std::make_shared<Counter>();
  runtime::spawn([](quorel::Connection server, std::shared_ptr<Counter> c) -> runtime::Task<void> {
    for (;;) {
      if (!co_await server.read_datagram()) co_return;
      c->seen();
    }
  }(conns->second, counter));
  auto& client = conns->first;
  co_await await_datagram_room(client);
  const quorel::Bytes payload(std::vector<std::uint8_t>(kPayload, 0x5a));
  AllocWindow window{n};
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    window.at(i);
    if (!client.send_datagram(payload)) co_return Result{};
    if (i % 32 == 31 && !co_await client.datagram_send_space(256 * 1024)) co_return Result{};
  }
  co_await settle(*counter, n);
  client.close(quorel_proto::VarInt::from_u32(0), {});
  co_return finish(*counter, start, window);
}

// Our HTTP/3 server and client on the two ends of one loopback connection; the client's
// connection is driven by a spawned task.
struct H3Sides {
  std::shared_ptr<h3::server::Connection> server;
  std::shared_ptr<std::pair<h3::client::Connection, h3::client::SendRequest>> client;
};

inline runtime::Task<std::optional<H3Sides>> build_h3(
    std::pair<quorel::Connection, quorel::Connection>& conns) {
  auto server_built =
      co_await h3::server::build(std::make_unique<h3_quorel::H3Connection>(conns.second));
  auto client_built =
      co_await h3::client::build(std::make_unique<h3_quorel::H3Connection>(conns.first));
  if (!server_built || !client_built) co_return std::nullopt;
  H3Sides sides{std::make_shared<h3::server::Connection>(std::move(*server_built)),
                std::make_shared<std::pair<h3::client::Connection, h3::client::SendRequest>>(
                    std::move(*client_built))};
  runtime::spawn(
      [](auto c) -> runtime::Task<void> { (void)co_await c->first.drive(); }(sides.client));
  co_return sides;
}

}  // namespace bench_loopback
