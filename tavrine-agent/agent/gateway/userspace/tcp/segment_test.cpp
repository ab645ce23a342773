#include "tavrine-agent/agent/gateway/userspace/tcp/segment.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/gateway/userspace/packet_testing.hpp"

namespace tavrine_agent::agent::gateway::userspace::tcp {
namespace {

using namespace userspace::testing;

TEST(StrayReset, FollowsTheResetRuleForSegmentsWithoutAConnection) {
  auto ack = build_stray_reset(tcp_packet({.seq = 5, .ack = 0xdeadbeef, .flags = kAck}));
  ASSERT_TRUE(ack);
  auto a = tcp_view(ack->span());
  EXPECT_EQ(a.seq, 0xdeadbeefu);
  EXPECT_EQ(a.flags, kRst) << "no ACK on the answer to an ACK";
  EXPECT_EQ(a.sport, 80);
  EXPECT_EQ(a.dport, 40000);
  EXPECT_EQ(a.src, ip(203, 0, 113, 5));
  EXPECT_EQ(a.window, 0);
  EXPECT_EQ(ack->span()[8], 64);
  EXPECT_TRUE(parse_tcp_segment(ack->span(), 20)) << "checksums right";

  std::vector<std::uint8_t> ten(10, 1);
  auto fin = build_stray_reset(tcp_packet({.seq = 7000, .flags = kFin, .payload = ten}));
  ASSERT_TRUE(fin);
  auto f = tcp_view(fin->span());
  EXPECT_EQ(f.seq, 0u);
  EXPECT_EQ(f.ack, 7011u);
  EXPECT_EQ(f.flags, kRst | kAck);

  EXPECT_FALSE(build_stray_reset(tcp_packet({.flags = kRst | kAck})));
  auto bad = tcp_packet({.flags = kAck});
  bad[37] ^= 1;
  EXPECT_FALSE(build_stray_reset(bad));
}

TEST(StrayResetBudget, HundredAtOnceThenOneEvery10ms) {
  StrayResetBudget b;
  base::Instant t0{std::chrono::seconds(100)};
  b.last_refill = t0;
  int answered = 0;
  for (int i = 0; i < 150; ++i) answered += b.take(t0 + std::chrono::microseconds(i * 5));
  EXPECT_EQ(answered, 100);
  int later = 0;
  for (int i = 0; i < 50; ++i) later += b.take(t0 + std::chrono::milliseconds(100));
  EXPECT_EQ(later, 10);
  // The rest of a step keeps counting.
  EXPECT_FALSE(b.take(t0 + std::chrono::milliseconds(105)));
  EXPECT_TRUE(b.take(t0 + std::chrono::milliseconds(110)));
}

TEST(ClampSynMss, OnlySynsWithTimestampsAreClamped) {
  auto with_ts = tcp_packet({.options = concat(mss_option(1460), timestamps_option(1, 0))});
  auto clamped = clamp_syn_mss(with_ts, 1280);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(be16(clamped->span(), 42), 1228);
  EXPECT_TRUE(parse_tcp_segment(clamped->span(), 20)) << "checksum recomputed";
  EXPECT_FALSE(clamp_syn_mss(tcp_packet({.options = mss_option(1460)}), 1280));
  EXPECT_FALSE(clamp_syn_mss(
      tcp_packet({.options = concat(mss_option(1200), timestamps_option(1, 0))}), 1280));
  EXPECT_FALSE(clamp_syn_mss(with_ts, 51));
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace::tcp
