/*
 * Tests the runtime binding in two settings: `DefaultRuntime` over a manual clock and over real
 * loopback sockets, and the simulated socket over the in-memory network. Socket tests make a
 * sender from one socket and receive on the other, either by polling once by hand, which shows
 * whether an operation would wait, or by awaiting the `Recv` and `Send` adapters inside
 * `block_on`. Buffers and metadata live in the test body and are reached through spans, so they
 * must outlast the polls that use them.
 */
#include "quorel/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorel/sim_socket.hpp"
#include "quorel/socket.hpp"
#include "runtime/manual.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sim_net.hpp"

namespace quorel {
namespace {

using namespace std::chrono_literals;

quorel_udp::SocketAddr loopback(std::uint16_t port = 0) {
  return quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, port};
}

// `F_GETFD` fails with EBADF for a closed descriptor. Numbers are reused, so the answer holds just
// until the process opens another descriptor.
bool fd_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Polls `f` once with a waker that does nothing.
template <typename F>
auto poll_once(F&& f) {
  runtime::Waker noop;
  runtime::Context cx(noop);
  return f(cx);
}

// Two loopback sockets wrapped by `binding`; nullopt if either could not be had.
struct LoopbackPair {
  std::unique_ptr<RuntimeUdpSocket> a, b;
};
std::optional<LoopbackPair> loopback_pair(DefaultRuntime& binding) {
  auto fa = bind_udp_socket(loopback());
  auto fb = bind_udp_socket(loopback());
  if (!fa || !fb) return std::nullopt;
  auto a = binding.wrap_udp_socket(*fa);
  auto b = binding.wrap_udp_socket(*fb);
  if (!a || !b) return std::nullopt;
  return LoopbackPair{std::move(*a), std::move(*b)};
}

// Awaitable receive and send.
struct Recv {
  RuntimeUdpSocket* s;
  std::span<const std::span<std::uint8_t>> bufs;
  std::span<ReceiveMetadata> meta;
  IoPoll<std::size_t> poll(runtime::Context& cx) { return s->poll_recv(cx, bufs, meta); }
};
struct Send {
  RuntimeUdpSender* s;
  // Kept here so that a poll after pending offers the same transmit again, as `poll_send`
  // requires. The payload is a view, so its bytes must stay in place until the await ends.
  Transmit t;
  IoPoll<void> poll(runtime::Context& cx) { return s->poll_send(t, cx); }
};

TEST(DefaultRuntime, TimerResetIntoThePastIsReadyAtOnce) {
  runtime::ManualRuntime rt;
  DefaultRuntime binding(rt.handle());
  auto timer = binding.new_timer(binding.now() + 10s);
  EXPECT_TRUE(poll_once([&](auto& cx) { return timer->poll(cx); }).is_pending());
  // Lands exactly on the deadline, which already counts as passed.
  rt.advance(10s);
  EXPECT_TRUE(poll_once([&](auto& cx) { return timer->poll(cx); }).is_ready());
  timer->reset(binding.now() + 1s);  // re-armed after it fired
  EXPECT_TRUE(poll_once([&](auto& cx) { return timer->poll(cx); }).is_pending());
  timer->reset(binding.now() - 1s);
  EXPECT_TRUE(poll_once([&](auto& cx) { return timer->poll(cx); }).is_ready());
}

TEST(DefaultRuntime, SpawnRunsDetachedTasks) {
  runtime::ManualRuntime rt;
  DefaultRuntime binding(rt.handle());
  int ran = 0;
  // `ran` is a coroutine parameter and not a capture: the lambda object dies at the end of this
  // statement, before `run_until_stalled` is called, while parameters live in the coroutine frame.
  binding.spawn([](int& ran) -> runtime::Task<void> {
    ++ran;
    co_return;
  }(ran));
  rt.run_until_stalled();
  EXPECT_EQ(ran, 1);
}

TEST(DefaultRuntime, WrapFailuresCloseTheSocket) {
  struct Case {
    const char* name;
    bool manual;  // no reactor
    bool pipe;    // not a socket: configuration fails
  };
  // The two cases fail at different steps. The pipe end is refused when the socket state is
  // created, and `wrap_udp_socket` closes it itself; the real socket fails later, at registration,
  // for want of a reactor, and there `AsyncFd::create` does the closing.
  for (const Case& c : {Case{"not a socket", false, true}, Case{"no reactor", true, false}}) {
    int fd = -1;
    int other = -1;
    if (c.pipe) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      fd = p[0];
      other = p[1];
    } else {
      auto s = bind_udp_socket(loopback());
      ASSERT_TRUE(s);
      fd = *s;
    }
    std::expected<std::unique_ptr<RuntimeUdpSocket>, std::error_code> r;
    if (c.manual) {
      runtime::ManualRuntime rt;
      r = DefaultRuntime(rt.handle()).wrap_udp_socket(fd);
    } else {
      runtime::Runtime rt = runtime::Runtime::current_thread();
      r = DefaultRuntime(rt.handle()).wrap_udp_socket(fd);
    }
    EXPECT_FALSE(r) << c.name;
    EXPECT_FALSE(fd_is_open(fd)) << c.name;
    if (other >= 0) ::close(other);
  }
}

// Two real loopback sockets: a receive waits for data, a send goes out, and the receive reports
// the datagram with its source.
TEST(DefaultRuntime, LoopbackSendAndReceive) {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  DefaultRuntime binding(rt.handle());
  auto pair = loopback_pair(binding);
  ASSERT_TRUE(pair);
  auto a_addr = pair->a->local_addr();
  auto b_addr = pair->b->local_addr();
  ASSERT_TRUE(a_addr && b_addr);
  EXPECT_EQ(a_addr->ip, loopback().ip);
  EXPECT_NE(a_addr->port, 0);
  EXPECT_EQ(pair->a->max_receive_segments(), kSocketMaxReceiveSegments);
  auto sender = pair->a->create_sender();
  EXPECT_GE(sender->max_transmit_segments(), 1u);

  std::vector<std::uint8_t> storage(kSocketMaxReceiveSegments * 1472);
  std::span<std::uint8_t> buf(storage);
  std::vector<ReceiveMetadata> meta(1);
  rt.block_on([&]() -> runtime::Task<void> {
    Recv recv{pair->b.get(), std::span<const std::span<std::uint8_t>>(&buf, 1), meta};
    // Nothing yet.
    runtime::Waker noop;
    runtime::Context cx(noop);
    EXPECT_TRUE(recv.poll(cx).is_pending());
    std::vector<std::uint8_t> payload(100, 0x5a);
    Transmit t;
    t.destination = *b_addr;
    t.contents = payload;
    auto sent = co_await Send{sender.get(), t};
    // EXPECT and not ASSERT: ASSERT expands to a plain `return`, which a coroutine body may not
    // contain. A result is therefore tested again before it is dereferenced.
    EXPECT_TRUE(sent);
    auto got = co_await recv;
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(*got, 1u);
    }
    co_return;
  }());
  EXPECT_EQ(meta[0].len, 100u);
  EXPECT_EQ(meta[0].addr.port, a_addr->port);
  EXPECT_EQ(storage[0], 0x5a);
}

// A receive that filled fewer slots than it had has drained the socket: the next poll waits for
// the reactor instead of asking the kernel again, and the datagram that comes meanwhile still
// wakes it. A receive that filled every slot may have left more, so the next poll reads again.
TEST(DefaultRuntime, ReceiveThatDrainedTheSocketLeavesTheNextToTheReactor) {
  constexpr std::size_t kSlots = 4;
  struct Case {
    std::size_t burst;
    // Whether the poll after the burst reads the socket at once. With 4 slots, a receive of 1 or 3
    // messages falls short and clears the read readiness; one of 4 leaves it set.
    bool next_reads;
  } cases[] = {{1, false}, {3, false}, {kSlots, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.burst);
    runtime::Runtime rt = runtime::Runtime::current_thread();
    DefaultRuntime binding(rt.handle());
    auto pair = loopback_pair(binding);
    ASSERT_TRUE(pair);
    auto b_addr = pair->b->local_addr();
    ASSERT_TRUE(b_addr);
    auto sender = pair->a->create_sender();

    std::vector<std::vector<std::uint8_t>> storage(kSlots, std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<ReceiveMetadata> meta(kSlots);
    rt.block_on([&]() -> runtime::Task<void> {
      Recv recv{pair->b.get(), bufs, meta};
      std::vector<std::uint8_t> payload(100, 0x5a);
      Transmit t;
      t.destination = *b_addr;
      t.contents = payload;
      // The extra parentheses keep the comma inside the braces from splitting the macro argument.
      for (std::size_t i = 0; i < c.burst; ++i) EXPECT_TRUE((co_await Send{sender.get(), t}));
      std::size_t first = 0;
      while (first < c.burst) {
        auto got = co_await recv;
        EXPECT_TRUE(got && *got > 0);
        if (!got) co_return;
        first += *got;
      }
      EXPECT_EQ(first, c.burst);

      payload.assign(60, 0x3c);
      // The view still has the old length of 100, so it is taken again for the 60 new bytes.
      t.contents = payload;
      EXPECT_TRUE((co_await Send{sender.get(), t}));
      runtime::Waker noop;
      runtime::Context cx(noop);
      // Polled by hand straight after the send: a cleared readiness gives pending although the
      // datagram may already sit in the kernel, while a readiness left set leads to a read.
      auto second = recv.poll(cx);
      EXPECT_EQ(!second.is_pending(), c.next_reads) << "whether the next poll read the socket";
      // A ready poll has already consumed the datagram, so its value is used; a pending one is
      // polled again with the task's own waker.
      auto got = second.is_pending() ? co_await recv : second.value();
      EXPECT_TRUE(got && *got == 1u);
      EXPECT_EQ(meta[0].len, 60u);
      EXPECT_EQ(storage[0][0], 0x3c);
    }());
  }
}

TEST(SimSocket, SegmentedTransmitArrivesAsDatagrams) {
  runtime::ManualRuntime rt;
  runtime::SimNetwork net(rt.handle(), 1);
  auto sa = net.bind(runtime::SimEndpoint(asio::ip::make_address("10.0.0.1"), 1000));
  auto sb = net.bind(runtime::SimEndpoint(asio::ip::make_address("10.0.0.2"), 2000));
  ASSERT_TRUE(sa && sb);
  // `a` merely reports 10 segments; `b` keeps the default of one datagram per receive, so nothing
  // is merged again and `stride` equals `len`.
  auto a = wrap_sim_socket(std::move(*sa), SimSocketOptions{.max_transmit_segments = 10});
  auto b = wrap_sim_socket(std::move(*sb));
  auto sender = a->create_sender();
  EXPECT_EQ(sender->max_transmit_segments(), 10u);
  std::vector<std::uint8_t> payload(2800);
  // Marks each byte with the index of its 1200-byte segment: 0 up to offset 1199, 1 up to 2399, 2
  // for the last 400. The first byte received thus tells which datagram came.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i / 1200);
  Transmit t;
  t.destination = *b->local_addr();
  t.contents = payload;
  t.segment_size = 1200;
  ASSERT_TRUE(poll_once([&](auto& cx) { return sender->poll_send(t, cx); }).is_ready());
  rt.run_until_stalled();

  std::vector<std::uint8_t> storage(1472);
  std::span<std::uint8_t> buf(storage);
  std::vector<ReceiveMetadata> meta(1);
  std::vector<std::size_t> lens;
  for (;;) {
    auto r = poll_once([&](auto& cx) {
      return b->poll_recv(cx, std::span<const std::span<std::uint8_t>>(&buf, 1), meta);
    });
    if (r.is_pending()) break;
    ASSERT_TRUE(r.value());
    EXPECT_EQ(meta[0].stride, meta[0].len);
    EXPECT_EQ(meta[0].addr, *a->local_addr());
    EXPECT_EQ(storage[0], lens.size());
    lens.push_back(meta[0].len);
  }
  EXPECT_EQ(lens, (std::vector<std::size_t>{1200, 1200, 400}));
}

}  // namespace
}  // namespace quorel
