#include "quorel-proto/pacer.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace {

using namespace std::chrono_literals;

ControllerMetrics window(std::uint64_t w) { return {w, std::nullopt, std::nullopt, std::nullopt}; }

TEST(Pacer, CapacityRule) {
  struct Case {
    std::uint64_t window;
    Duration rtt;
    std::uint64_t capacity;
  } cases[] = {
      {12000, 333ms, 1200},       // rate 36036: 10 ms of it is below one MTU
      {1000000, 10ms, 200000},    // 2 ms of 10^8 bytes/s
      {100000000, 1ms, 307200},   // clamped at 256 MTUs
  };
  const Instant t0{};
  for (const auto& c : cases) {
    Pacer p(c.rtt, c.window, 1200, t0, std::nullopt);
    EXPECT_EQ(p.capacity(), c.capacity) << c.window;
    EXPECT_EQ(p.tokens(), c.capacity + 1200) << c.window;
  }
}

TEST(Pacer, RateLimitBoundsTheWindow) {
  EXPECT_EQ(Pacer::effective_window(500000, 100ms, 1000000), 80000u);
  EXPECT_EQ(Pacer::effective_window(500000, 100ms, std::nullopt), 500000u);
  EXPECT_EQ(Pacer::effective_window(500000, 0ms, 1000000), 1u);
}

TEST(Pacer, DelaysOnceTheBucketIsEmptyAndRefillsWithTime) {
  const Instant t0 = Instant{} + 1h;
  Pacer p(100ms, 120000, 1200, t0, std::nullopt);
  const auto m = window(120000);
  int sent = 0;
  while (!p.delay(100ms, 1200, 1200, t0, m)) {
    p.on_transmit(1200);
    ++sent;
  }
  EXPECT_EQ(sent, static_cast<int>((p.capacity() + 1200) / 1200));
  auto d = p.delay(100ms, 1200, 1200, t0, m);
  ASSERT_TRUE(d);
  EXPECT_GT(*d, 0ns);
  // After the delay a packet may go.
  EXPECT_FALSE(p.delay(100ms, 1200, 1200, t0 + *d + 1ms, m));
}

TEST(Pacer, FrequentCallsDoNotLoseFractionsOfATokenAndHugeWindowsAreNotPaced) {
  const Instant t0 = Instant{} + 1h;
  Pacer p(1s, 12000, 1200, t0, std::nullopt);
  while (!p.delay(1s, 1200, 1200, t0, window(12000))) p.on_transmit(1200);
  // Refills of less than a byte leave the refill time alone.
  EXPECT_TRUE(p.delay(1s, 1200, 1200, t0 + 1us, window(12000)));
  EXPECT_TRUE(p.delay(1s, 1200, 1200, t0 + 2us, window(12000)));
  EXPECT_FALSE(p.delay(1s, 1200, 1200, t0 + 100ms, window(12000)));
  // An earlier timestamp counts as no time passed.
  EXPECT_TRUE(p.delay(1s, 1200000, 1200, t0, window(12000)).has_value());
  EXPECT_FALSE(p.delay(1s, 1200000, 1200, t0, window(std::uint64_t{1} << 32)));
}

TEST(Pacer, RateModeUsesTheControllerRate) {
  const Instant t0 = Instant{} + 1h;
  Pacer p(100ms, 12000, 1200, t0, std::nullopt);
  ControllerMetrics m{12000, std::nullopt, 1000000, std::nullopt};
  while (!p.delay(100ms, 1200, 1200, t0, m)) p.on_transmit(1200);
  // 2 ms of the rate is below 10 MTUs, 10 ms of it is 10000 bytes.
  EXPECT_EQ(p.capacity(), 10000u);
  auto d = p.delay(100ms, 1200, 1200, t0, m);
  ASSERT_TRUE(d);
  EXPECT_LE(*d, 1200us);
}

}  // namespace
}  // namespace quorel_proto
