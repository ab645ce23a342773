/*
 * Checks the clamping, the defaults and the derived values of the configuration records, then
 * shows with a seal and open round trip that two server configurations do not share a token key.
 */
#include "quorel-proto/config.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/congestion/cubic.hpp"

namespace quorel_proto {
namespace {

using namespace std::chrono_literals;

// In the last row the minimum alone decides the path's starting MTU: the initial value stays at
// 1200, yet the path starts at 1400.
TEST(TransportConfig, MtuSettersClampToTheQuicMinimum) {
  struct Case {
    std::uint16_t initial, min;
    std::uint16_t want_initial, want_min, want_path;
  } cases[] = {
      {1000, 0, 1200, 1200, 1200},
      {1201, 1200, 1201, 1200, 1201},
      {1200, 1400, 1200, 1400, 1400},
  };
  for (const auto& c : cases) {
    auto t = TransportConfig::make_default();
    t.initial_mtu(c.initial).min_mtu(c.min);
    EXPECT_EQ(t.initial_mtu_value, c.want_initial);
    EXPECT_EQ(t.min_mtu_value, c.want_min);
    EXPECT_EQ(t.path_initial_mtu(), c.want_path);
  }
}

TEST(TransportConfig, DefaultsAndAdvertisedValues) {
  auto t = TransportConfig::make_default();
  EXPECT_EQ(t.max_idle_timeout->into_inner(), 30000u);
  EXPECT_EQ(t.receive_window.into_inner(), (std::uint64_t{1} << 62) - 1);
  // The default receive buffer of 1250000 bytes exceeds the cap, so the cap is what shows.
  EXPECT_EQ(t.advertised_max_datagram_frame_size(), 65535u);
  EXPECT_EQ(t.advertised_initial_max_path_id(), std::nullopt);
  ASSERT_TRUE(t.congestion_controller_factory);
  EXPECT_EQ(t.congestion_controller_factory->build({}, 1200)->window(), 12000u);
  // Eight paths are numbered from 0, which makes 7 the highest ID.
  t.max_concurrent_multipath_paths = 8;
  t.datagram_receive_buffer_size.reset();
  EXPECT_EQ(t.advertised_initial_max_path_id(), 7u);
  EXPECT_EQ(t.advertised_max_datagram_frame_size(), std::nullopt);
}

TEST(TransportConfig, IdleTimeoutFromDuration) {
  EXPECT_EQ(idle_timeout_from_duration(30s)->into_inner(), 30000u);
  // This is 100 ns short of two seconds and must round down, not to the nearest millisecond.
  EXPECT_EQ(idle_timeout_from_duration(1999999900ns)->into_inner(), 1999u);
  // Nanosecond durations stay below 2^62 ms; only a negative one cannot be advertised.
  EXPECT_TRUE(idle_timeout_from_duration(Duration::max()));
  EXPECT_FALSE(idle_timeout_from_duration(-1ms));
}

// A null crypto configuration is enough here, since building the record only stores the pointer.
TEST(ServerConfig, WithCryptoMakesAFreshTokenKeyEachTime) {
  auto a = ServerConfig::with_crypto(nullptr);
  auto b = ServerConfig::with_crypto(nullptr);
  ASSERT_TRUE(a.token_key && b.token_key && a.validation_token.log);
  EXPECT_EQ(a.max_pending_incoming, 65536u);
  EXPECT_EQ(a.validation_token.sent, 2u);
  std::vector<std::uint8_t> data{1, 2, 3};
  std::array<std::uint8_t, 16> random{};
  ASSERT_TRUE(a.token_key->seal(random, data));
  // Copied before the first open, so that both keys are given the same sealed bytes whatever that
  // call does to its buffer.
  std::vector<std::uint8_t> copy = data;
  EXPECT_TRUE(a.token_key->open(random, data));
  // The random value and the sealed bytes match the call above, which leaves the key as the only
  // reason to fail.
  EXPECT_FALSE(b.token_key->open(random, copy));
}

}  // namespace
}  // namespace quorel_proto
