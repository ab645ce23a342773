/*
 * Tests the frame counters and the per-packet frame record through their public methods. The
 * counter tests drive values to their caps and across the change from 32 to 64 bits, including in
 * copies. The record tests feed frames in a chosen order, because the order decides which values
 * replace or join earlier ones.
 */
#include "quorel-proto/frame_stats.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace {

TEST(FrameStats, CountsSaturateAndPaddingIsIgnored) {
  FrameStats s;
  // The 256th call finds the counter at 255 and has to leave it there.
  for (int i = 0; i < 256; ++i) s.record(FrameKind::HandshakeDone);
  EXPECT_EQ(s.get(FrameStats::HANDSHAKE_DONE), 255u);
  s.record(FrameKind::Padding);
  s.record(FrameKind::AckEcn);
  s.record(FrameKind::Ack);
  s.record(FrameType::stream(7));
  s.record(FrameType::datagram(false));
  s.record(FrameKind::ReachOutAtIpv6);
  EXPECT_EQ(s.get(FrameStats::ACK), 2u);
  EXPECT_EQ(s.get(FrameStats::STREAM), 1u);
  EXPECT_EQ(s.get(FrameStats::DATAGRAM), 1u);
  EXPECT_EQ(s.get(FrameStats::REACH_OUT), 1u);
  FrameStats t = s;
  // The cap must hold for sums too: 255 + 255 stays 255, while ACK goes from 2 to 4.
  t += s;
  EXPECT_EQ(t.get(FrameStats::ACK), 4u);
  EXPECT_EQ(t.get(FrameStats::HANDSHAKE_DONE), 255u);
  EXPECT_EQ(FrameStats().to_string().substr(0, 34), "FrameStats { ACK: 0, ACK_FREQUENCY");
}

// Counters pass 2^32 without losing a count, in the record that crossed it and in its copies.
TEST(FrameStats, CountersGoPastThirtyTwoBits) {
  FrameStats s;
  s.record(FrameKind::Ping);
  s.record(FrameType::datagram(false));
  // The 32nd pass is the one that widens, at 2^31 + 2^31. DATAGRAM comes before PING in the
  // counter order, so it triggers the move while PING still waits to be doubled in that pass.
  for (int i = 0; i < 34; ++i) s += FrameStats(s);  // doubles every counter
  const std::uint64_t big = std::uint64_t{1} << 34;
  EXPECT_EQ(s.get(FrameStats::PING), big);
  s.record(FrameType::datagram(true));
  EXPECT_EQ(s.get(FrameStats::DATAGRAM), big + 1);
  EXPECT_EQ(s.get(FrameStats::ACK), 0u);
  FrameStats copy;
  copy = s;
  copy.record(FrameKind::Ping);
  EXPECT_EQ(copy.get(FrameStats::PING), big + 1);
  EXPECT_EQ(s.get(FrameStats::PING), big);
  // PING and DATAGRAM both start at 2^34 + 1, and 30 doublings would give 2^64 + 2^30, so both
  // stop at the 64-bit maximum.
  for (int i = 0; i < 30; ++i) copy += FrameStats(copy);
  EXPECT_EQ(copy.get(FrameStats::PING), UINT64_MAX);
  FrameStats small;
  small.record(FrameKind::Ping);
  small = copy;
  EXPECT_EQ(small.get(FrameStats::DATAGRAM), UINT64_MAX);
  // Assigning a temporary uses the defaulted move assignment, which must also drop the wide array
  // so that the zeros in narrow_ show.
  small = FrameStats();
  EXPECT_EQ(small.get(FrameStats::DATAGRAM), 0u);
}

TEST(SentFrames, LargestAckedPerPath) {
  ArrayRangeSet a, b;
  a.insert(0, 10);
  b.insert(5, 21);
  SentFrames f;
  f.record_frame(frame::PathAckOut{PathId{1}, &a, 0, {}});
  f.record_frame(frame::PathAckOut{PathId{2}, &b, 0, {}});
  EXPECT_EQ(f.largest_acked(PathId{1}), 9u);
  EXPECT_EQ(f.largest_acked(PathId{2}), 20u);
  SentFrames g;
  // Both frames speak for path 0, so there is one entry, and the second frame's 20 replaces the
  // first one's 9.
  g.record_frame(frame::AckOut{&a, 0, {}});
  g.record_frame(frame::PathAckOut{PathId::ZERO, &b, 0, {}});
  EXPECT_EQ(g.largest_acked_all().size(), 1u);
  EXPECT_EQ(g.largest_acked(PathId::ZERO), 20u);
  EXPECT_EQ(g.retransmits(), nullptr);
}

TEST(SentFrames, RetransmitRecordKeepsTheLatestOrLargest) {
  SentFrames f;
  const IpAddr ip = Ipv4Addr{{10, 0, 0, 1}};
  // Round 5 clears round 3, round 4 is ignored, and the second round 5 is appended although its
  // address equals the first, hence the size of 2.
  for (std::uint64_t round : {3, 5, 4, 5})
    f.record_frame(frame::ReachOut{round, ip, static_cast<std::uint16_t>(round)});
  f.record_frame(frame::PathsBlocked{PathId{7}});
  f.record_frame(frame::PathsBlocked{PathId{3}});
  f.record_frame(frame::PathCidsBlocked{PathId{2}, 10});
  f.record_frame(frame::PathCidsBlocked{PathId{2}, 4});
  f.record_frame(frame::MaxStreams{Dir::Uni, 3});
  f.record_frame(frame::Ping{});
  const auto* r = f.retransmits();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->reach_out_round, 5u);
  EXPECT_EQ(r->reach_out.size(), 2u);
  EXPECT_EQ(r->paths_blocked, PathId{7});
  EXPECT_EQ(r->path_cids_blocked.at(PathId{2}), 10u);
  EXPECT_TRUE(r->max_stream_id[1]);
  EXPECT_FALSE(r->max_stream_id[0]);
}

TEST(SentFrames, StreamFramesInOrder) {
  SentFrames f;
  f.record_frame(frame::StreamHeader{StreamId{0}, 0, 10, false, true});
  EXPECT_EQ(f.stream_frame_count(), 1u);
  f.record_frame(frame::StreamHeader{StreamId{4}, 5, 9, true, false});
  auto v = f.stream_frames();
  ASSERT_EQ(v.size(), 2u);
  // The first frame is stored inline and the second in the overflow vector, so this checks the
  // order across the two.
  EXPECT_EQ(v[1], (StreamMeta{StreamId{4}, 5, 9, true}));
  EXPECT_EQ(f.retransmits(), nullptr);
}

}  // namespace
}  // namespace quorel_proto
