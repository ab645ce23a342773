/*
 * Exercises the simulated datagram network on a `ManualRuntime`, so delays pass in virtual time
 * and a result depends only on the seed and the link conditions. Most tests build a `Fixture` with
 * two bound sockets, push numbered datagrams with `send`, and read them back with `drain` or a
 * single `poll_recv`. Datagrams with a delay become visible only after the clock moves, through
 * `advance` or `run_until`. Counters from `stats` confirm why a datagram did not arrive.
 */
#include "runtime/sim_net.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "runtime/manual.hpp"
#include "runtime/task.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

SimEndpoint ep(const char* ip, std::uint16_t port) {
  return SimEndpoint(make_address(ip), port);
}

// The number sits in the first four bytes and the rest is zero, so `size` must be at least 4 or
// the copy would run past the vector.
std::vector<std::byte> payload(std::uint32_t n, std::size_t size = 4) {
  std::vector<std::byte> b(size);
  std::memcpy(b.data(), &n, sizeof n);
  return b;
}

// Declaration order matters: `net` is built from the handle of `rt`, and the sockets are bound
// through `net`. Destruction runs the other way, so the sockets go first and the runtime last.
struct Fixture {
  ManualRuntime rt;
  SimNetwork net;
  SimUdpSocket a, b;
  explicit Fixture(std::uint64_t seed = 1, LinkConditions c = {})
      : net(rt.handle(), seed, c),
        a(*net.bind(ep("10.0.0.1", 1000))),
        b(*net.bind(ep("10.0.0.2", 2000))) {}

  void send(SimUdpSocket& from, const SimUdpSocket& to, std::uint32_t n, std::size_t size = 4) {
    Waker w;
    Context cx(w);
    auto data = payload(n, size);
    ASSERT_TRUE(from.poll_send(cx, data, to.local_addr()).is_ready());
  }
  // Everything `s` can receive by now, as the numbers sent.
  std::vector<std::uint32_t> drain(SimUdpSocket& s) {
    Waker w;
    Context cx(w);
    std::vector<std::uint32_t> got;
    std::array<std::byte, 2048> buf;
    for (;;) {
      auto r = s.poll_recv(cx, buf);
      // Pending means nothing more is due at the current virtual time. Datagrams still in flight
      // stay queued, so a test with a delay has to advance the clock before draining.
      if (r.is_pending()) return got;
      std::uint32_t n;
      std::memcpy(&n, buf.data(), sizeof n);
      got.push_back(n);
    }
  }
};

TEST(SimNetwork, DeliversAfterTheDelayWithBothAddresses) {
  Fixture f(1, LinkConditions{.delay = 30ms});
  // A small future that owns its buffer, so the span passed to `poll_recv` stays valid for as long
  // as `run_until` keeps polling it.
  struct Receive {
    SimUdpSocket* s;
    std::array<std::byte, 16> buf{};
    auto poll(Context& cx) { return s->poll_recv(cx, buf); }
  };
  const Instant start = f.rt.now();
  f.send(f.a, f.b, 7);
  auto meta = f.rt.run_until(Receive{&f.b});
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(f.rt.now() - start, 30ms);
  EXPECT_EQ(meta->len, 4u);
  EXPECT_EQ(meta->source, ep("10.0.0.1", 1000));
  EXPECT_EQ(meta->destination, ep("10.0.0.2", 2000));
}

TEST(SimNetwork, DropsDatagramsOverTheMtu) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t fits;  // largest payload that passes a 1500-byte MTU
  };
  // The header size depends on the address family: 1472 + 28 = 1500 for IPv4 and 1452 + 48 = 1500
  // for IPv6. One byte more has to be dropped.
  for (const Case& c : {Case{"10.0.0.1", "10.0.0.2", 1472}, Case{"fd00::1", "fd00::2", 1452}}) {
    ManualRuntime rt;
    SimNetwork net(rt.handle(), 1);
    auto a = *net.bind(SimEndpoint(make_address(c.a), 1));
    auto b = *net.bind(SimEndpoint(make_address(c.b), 1));
    Waker w;
    Context cx(w);
    std::vector<std::byte> fits(c.fits), over(c.fits + 1);
    (void)a.poll_send(cx, fits, b.local_addr());
    (void)a.poll_send(cx, over, b.local_addr());
    std::array<std::byte, 2048> buf;
    auto r = b.poll_recv(cx, buf);
    ASSERT_TRUE(r.is_ready());
    EXPECT_EQ(r.value()->len, c.fits);
    EXPECT_TRUE(b.poll_recv(cx, buf).is_pending());
    EXPECT_EQ(net.stats().too_big, 1u);
  }
}

// The same seed gives the same losses and the same order; jitter reorders.
TEST(SimNetwork, LossAndReorderingAreDeterministicPerSeed) {
  auto run = [](std::uint64_t seed) {
    // Each surviving datagram arrives 10 to 30 ms after sending, so advancing by one second makes
    // the whole batch due before the drain.
    Fixture f(seed, LinkConditions{.loss = 0.25, .delay = 10ms, .jitter = 20ms});
    for (std::uint32_t i = 0; i < 400; ++i) f.send(f.a, f.b, i);
    f.rt.advance(1s);
    return f.drain(f.b);
  };
  auto first = run(42), again = run(42), other = run(43);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // With a loss of 0.25, about 300 of the 400 should survive. The standard deviation is near 8.7,
  // so the bounds of 250 and 350 leave more than five deviations on either side.
  EXPECT_GT(first.size(), 250u);
  EXPECT_LT(first.size(), 350u);
  // The numbers were sent in ascending order, so an unsorted result shows that jitter changed the
  // arrival order.
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
}

TEST(SimNetwork, DuplicatesAndPerLinkConditions) {
  Fixture f(3);
  // The two directions get opposite certainties, 1.0 duplication one way and 1.0 loss the other,
  // so the outcome does not depend on the random draws. It also shows that a rule for one
  // direction leaves the reverse alone.
  f.net.set_link_conditions(f.a.local_addr().address(), f.b.local_addr().address(),
                            LinkConditions{.duplicate = 1.0});
  f.net.set_link_conditions(f.b.local_addr().address(), f.a.local_addr().address(),
                            LinkConditions{.loss = 1.0});
  f.send(f.a, f.b, 1);
  f.send(f.b, f.a, 2);
  EXPECT_EQ(f.drain(f.b), (std::vector<std::uint32_t>{1, 1}));
  EXPECT_TRUE(f.drain(f.a).empty());
  EXPECT_EQ(f.net.stats().lost, 1u);
  EXPECT_EQ(f.net.stats().duplicated, 1u);
}

TEST(SimNetwork, BindingRules) {
  ManualRuntime rt;
  SimNetwork net(rt.handle(), 1);
  auto first = net.bind(ep("10.0.0.1", 5));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(net.bind(ep("10.0.0.1", 5)).error(), std::errc::address_in_use);
  EXPECT_EQ(net.bind(ep("0.0.0.0", 5)).error(), std::errc::address_not_available);
  auto eph = net.bind(ep("10.0.0.1", 0));
  ASSERT_TRUE(eph.has_value());
  EXPECT_GE(eph->local_addr().port(), 49152);
  // Unbinding frees the endpoint; datagrams to nobody are counted and dropped.
  { auto gone = std::move(*first); }
  // `first` is still in scope but moved from; it was `gone`, destroyed at the end of its block,
  // that released port 5.
  auto again = net.bind(ep("10.0.0.1", 5));
  ASSERT_TRUE(again.has_value());
  Waker w;
  Context cx(w);
  std::vector<std::byte> d(4);
  EXPECT_TRUE(again->poll_send(cx, d, ep("10.9.9.9", 1)).is_ready());
  EXPECT_EQ(net.stats().unbound, 1u);
}

TEST(SimNetwork, ShortBufferTruncates) {
  Fixture f;
  // 100 bytes go into a 10-byte buffer, so `len` reports the 10 copied and `truncated` marks the
  // loss of the other 90.
  f.send(f.a, f.b, 9, 100);
  Waker w;
  Context cx(w);
  std::array<std::byte, 10> small;
  auto r = f.b.poll_recv(cx, small);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value()->len, 10u);
  EXPECT_TRUE(r.value()->truncated);
}

// A receiver task parked on an empty socket is woken by a later send and gets the datagram at
// its due time.
Task<Duration> receive_one(SimUdpSocket& s, Instant start) {
  // The buffer lives in the coroutine frame, so it survives the suspension while `recv` borrows
  // it.
  std::array<std::byte, 64> buf;
  auto r = co_await s.recv(buf);
  EXPECT_TRUE(r.has_value());
  co_return Handle::current().now() - start;
}

TEST(SimNetwork, ParkedReceiverWakesAtDueTime) {
  Fixture f(1, LinkConditions{.delay = 5ms});
  // `start` is taken here, at virtual time zero of the measurement, while the body first runs when
  // the runtime polls the task.
  auto h = f.rt.spawn(receive_one(f.b, f.rt.now()));
  // Lets the task run and park with nothing sent yet, so the later send has to wake it.
  f.rt.advance(100ms);
  EXPECT_FALSE(h.is_finished());
  f.send(f.a, f.b, 1);
  auto out = f.rt.run_until(std::move(h));
  ASSERT_TRUE(out.has_value());
  // 100 ms parked before the send plus the 5 ms link delay.
  EXPECT_EQ(*out, 105ms);
}

}  // namespace
}  // namespace runtime
