/*
 * Drives the hook through its holds, releases, expiry and size limits on a manual clock, so that
 * the two-second boundary is exact and no test sleeps. Each test builds its own clock and hook,
 * and checks both the answers to asks and the counts left in the hook's state.
 */
#include "tavrine-p2p/endpoint/cid_hook.hpp"

#include <gtest/gtest.h>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_p2p::endpoint::cid_hook {
namespace {

using namespace std::chrono_literals;

// Writes n big-endian into the last four bytes, so different numbers give different IDs: cid(258)
// ends in 0, 0, 1, 2.
ConnectionId cid(std::uint32_t n) {
  const std::array<std::uint8_t, 8> b = {1,
                                         2,
                                         3,
                                         4,
                                         static_cast<std::uint8_t>(n >> 24),
                                         static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8),
                                         static_cast<std::uint8_t>(n)};
  return ConnectionId(b);
}
const base::SocketAddr kRemote{base::Ipv4Addr{{192, 0, 2, 1}}, 443};

struct Fixture {
  // Declared before the hook, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives the hook.
  base::ManualClock clock;
  NodePeerCidHook hook{clock};
  // The last call, the one that finds the queue empty, also trims expired holds, so draining can
  // change gated_count.
  std::size_t drain() {
    std::size_t n = 0;
    while (hook.take_events()) ++n;
    return n;
  }
};

TEST(NodePeerCidHook, HoldsANewIdOnceUntilReleased) {
  Fixture f;
  EXPECT_FALSE(f.hook.gate_announcement(kRemote, 1, cid(1)));
  f.clock.advance(1999ms);
  EXPECT_FALSE(f.hook.gate_announcement(kRemote, 1, cid(1)));
  auto e = f.hook.take_events();
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<Gated>(*e));
  EXPECT_EQ(std::get<Gated>(*e).cid, cid(1));
  EXPECT_EQ(std::get<Gated>(*e).sequence, 1u);
  // The second ask, made while the ID was held, must not have queued a second event.
  EXPECT_FALSE(f.hook.take_events());

  f.hook.release_gated(cid(1));
  EXPECT_TRUE(f.hook.gate_announcement(kRemote, 1, cid(1)));
  EXPECT_TRUE(f.hook.gate_announcement(kRemote, 1, cid(1)));
}

TEST(NodePeerCidHook, FailsOpenAfterTwoSeconds) {
  Fixture f;
  tavrine_p2p_proto::testing::LogCapture log;
  EXPECT_FALSE(f.hook.gate_announcement(kRemote, 4, cid(1)));
  f.clock.advance(2s);
  EXPECT_TRUE(f.hook.gate_announcement(kRemote, 4, cid(1)));
  EXPECT_EQ(log.matching("cid hook: fail-open after two seconds without a release").size(), 1u);
  EXPECT_FALSE(f.hook.gate_announcement(kRemote, 4, cid(1)));  // held again, as a new ID
  // One event from the first hold and one from the hold that began after the fail-open.
  EXPECT_EQ(f.drain(), 2u);
}

TEST(NodePeerCidHook, ReleaseOfAnIdNeverHeldIsNotRemembered) {
  Fixture f;
  f.hook.release_gated(cid(9));
  EXPECT_EQ(f.hook.released_count(), 0u);
  EXPECT_FALSE(f.hook.gate_announcement(kRemote, 1, cid(9)));
}

TEST(NodePeerCidHook, FullQueueDropsTheOldestAndForgetsItsHold) {
  Fixture f;
  EXPECT_FALSE(f.hook.gate_announcement(kRemote, 0, cid(0)));
  // One Gated event plus 1023 announcements fill the queue to exactly 1024. The offset of 100000
  // keeps these IDs apart from cid(0) and cid(7).
  for (std::uint32_t i = 1; i < CID_HOOK_EVENT_LIMIT; ++i) {
    f.hook.record_event(kRemote, cid(100000 + i), ResetToken{});
  }
  EXPECT_EQ(f.hook.gated_count(), 1u);
  f.hook.record_event(kRemote, cid(7), ResetToken{});  // pushes out the Gated event
  EXPECT_EQ(f.hook.gated_count(), 0u);
  EXPECT_FALSE(f.hook.gate_announcement(kRemote, 0, cid(0)));  // held afresh
  // The new hold pushed out one announcement in its turn, so the queue is still at its limit.
  EXPECT_EQ(f.drain(), CID_HOOK_EVENT_LIMIT);
}

TEST(NodePeerCidHook, FullReleasedSetIsClearedFirst) {
  Fixture f;
  // The bound is inclusive, giving 1025 releases: the first 1024 fill the set, and the last one
  // clears it and is left alone in it.
  for (std::uint32_t i = 0; i <= kReleasedLimit; ++i) {
    EXPECT_FALSE(f.hook.gate_announcement(kRemote, i, cid(i)));
    f.hook.release_gated(cid(i));
  }
  EXPECT_EQ(f.hook.released_count(), 1u);
  EXPECT_FALSE(f.hook.gate_announcement(kRemote, 0, cid(0)));
  EXPECT_TRUE(f.hook.gate_announcement(kRemote, 0, cid(kReleasedLimit)));
}

TEST(NodePeerCidHook, DrainedHoldsPastTheirTwoSecondsAreTrimmed) {
  Fixture f;
  for (std::uint32_t i = 0; i < 500; ++i)
    EXPECT_FALSE(f.hook.gate_announcement(kRemote, i, cid(i)));
  EXPECT_EQ(f.drain(), 500u);
  // The drain did end on an empty queue, but the clock has not moved, so no hold had expired.
  EXPECT_EQ(f.hook.gated_count(), 500u);  // still within the hold
  f.clock.advance(2s);
  // Returns nothing, yet this call is what moves the 500 expired holds to the released set.
  EXPECT_FALSE(f.hook.take_events());
  EXPECT_EQ(f.hook.gated_count(), 0u);
  EXPECT_TRUE(f.hook.gate_announcement(kRemote, 3, cid(3)));  // as a fail-open would
}

TEST(NodePeerCidHook, PeerAnnouncementsQueueWithTheirToken) {
  Fixture f;
  ResetToken token;
  token.bytes.fill(0xab);
  f.hook.record_event(kRemote, cid(5), token);
  auto e = f.hook.take_events();
  ASSERT_TRUE(e && std::holds_alternative<PeerAnnounced>(*e));
  EXPECT_EQ(std::get<PeerAnnounced>(*e).reset_token, token);
  EXPECT_EQ(f.hook.debug(), "NodePeerCidHook { gated: 0, events: 0 }");
}

TEST(NodePeerCidHook, ExistsOnlyWhereForwardingIsOn) {
  base::ManualClock clock;
  EXPECT_FALSE(NodePeerCidHook::for_forwarding(false, clock));
  EXPECT_TRUE(NodePeerCidHook::for_forwarding(true, clock));
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::cid_hook
