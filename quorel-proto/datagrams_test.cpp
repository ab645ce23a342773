/*
 * Exercises the `Datagrams` queues directly, without a connection: outgoing payloads bounded by
 * `DatagramLimits`, and incoming ones bounded by a receive window. Sends put payloads into the
 * outgoing queue, which is then drained by popping or by writing frames, while received payloads
 * wait for `recv_batch`. A test starts from `limits()` or a bare window size and fills the queues
 * until a bound is hit, so expected counts and totals depend on the order of the calls before
 * them.
 */
#include "quorel-proto/datagrams.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace {

// The fill byte marks a payload, so a test can tell by its first byte which ones survived.
Bytes payload(std::size_t n, std::uint8_t fill = 1) { return Bytes(std::vector<std::uint8_t>(n, fill)); }

DatagramLimits limits() {
  DatagramLimits l;
  l.receive_buffer_size = 1250000;
  l.send_buffer_size = 1048576;
  l.peer_max_frame_size = 65535;
  l.current_mtu = 1200;
  l.overhead = 1 + 8 + 4 + 16;
  return l;
}

using Kind = SendDatagramError::Kind;

TEST(Datagrams, SendChecksInOrder) {
  auto l = limits();
  const std::uint64_t max = *Datagrams::max_size(l);
  // The 29 bytes are the packet overhead set in `limits()`, the 9 are taken off for the frame's
  // own header, which leaves 1162.
  EXPECT_EQ(max, 1200u - 29u - 9u);
  struct Case {
    const char* name;
    DatagramLimits l;
    std::size_t len;
    std::optional<Kind> want;
  };
  auto disabled = l;
  disabled.receive_buffer_size.reset();
  disabled.peer_max_frame_size.reset();
  auto no_peer = l;
  no_peer.peer_max_frame_size.reset();
  auto tiny_peer = l;
  // A limit below the 9 header bytes must give a maximum of zero and not wrap round to a huge one.
  tiny_peer.peer_max_frame_size = 8;
  Case cases[] = {
      {"exactly the maximum", l, max, std::nullopt},
      {"one byte more", l, max + 1, Kind::TooLarge},
      {"disabled wins over the peer", disabled, 1, Kind::Disabled},
      {"peer offers none", no_peer, 1, Kind::UnsupportedByPeer},
      {"peer limit below the overhead: empty only", tiny_peer, 0, std::nullopt},
      {"peer limit below the overhead", tiny_peer, 1, Kind::TooLarge},
  };
  for (const auto& c : cases) {
    Datagrams d;
    auto r = d.send(c.l, payload(c.len), false);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name;
      // A refused send must leave nothing queued.
      EXPECT_EQ(d.outgoing_len(), 0u) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(Datagrams, DropFlagMakesRoomOldestFirstAndBlockedHandsThePayloadBack) {
  auto l = limits();
  l.send_buffer_size = 3000;
  Datagrams d;
  // Fills the 3000-byte buffer exactly, so even a small further payload has no room.
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(d.send(l, payload(1000, i), false));
  auto blocked = d.send(l, payload(500, 9), false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::Blocked);
  EXPECT_EQ(blocked.error().payload.size(), 500u);
  EXPECT_TRUE(d.send_blocked());
  ASSERT_TRUE(d.send(l, payload(1100, 7), true));  // drops the two oldest
  EXPECT_EQ(d.outgoing_len(), 2u);
  EXPECT_EQ(d.outgoing_total(), 2100u);
  EXPECT_EQ(d.pop_outgoing()->data()[0], 2);
  EXPECT_EQ(d.pop_outgoing()->data()[0], 7);
}

TEST(Datagrams, BatchRefusesWholeOrStopsAtTheFirstMisfit) {
  auto l = limits();
  l.send_buffer_size = 1000;
  Datagrams d;
  // The last payload exceeds the 1162-byte maximum, and the two good ones before it must not be
  // queued either.
  std::vector<Bytes> with_big{payload(10), payload(10), payload(2000)};
  auto r = d.send_batch(l, with_big, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TooLarge);
  EXPECT_EQ(d.outgoing_len(), 0u);
  std::vector<Bytes> three{payload(400), payload(400), payload(400)};
  // 400 + 400 fits into 1000 and a third 400 would make 1200, so the batch stops at two.
  EXPECT_EQ(d.send_batch(l, three, false), 2u);
  EXPECT_TRUE(d.send_blocked());
  // With dropping allowed, each 400 pushes out one older payload, so all three are taken and 800
  // bytes remain.
  EXPECT_EQ(d.send_batch(l, three, true), 3u);
  EXPECT_EQ(d.outgoing_total(), 800u);
}

TEST(Datagrams, ReceiveWindowDropsStaleAndRejectsOversized) {
  Datagrams d;
  EXPECT_EQ(d.received(payload(10), std::nullopt).error().reason, "unexpected DATAGRAM frame");
  EXPECT_EQ(d.received(payload(101), 100).error().reason, "oversized datagram");
  // True means the queue was empty before; later arrivals give false until it has been drained.
  EXPECT_EQ(d.received(payload(40), 100), true);
  EXPECT_EQ(d.received(payload(40), 100), false);
  EXPECT_EQ(d.received(payload(40), 100), false);  // drops the oldest
  EXPECT_EQ(d.incoming_len(), 2u);
  EXPECT_EQ(d.received(payload(100), 100), false);  // the whole window: only it stays
  EXPECT_EQ(d.incoming_len(), 1u);
  Bytes slots[4];
  EXPECT_EQ(d.recv_batch(slots), 1u);
  EXPECT_EQ(d.recv_buffered(), 0u);
  EXPECT_EQ(d.received(payload(1), 100), true);  // empty again: the application is told
}

TEST(Datagrams, DropOversizedKeepsDatagramsAtTheLimit) {
  Datagrams d;
  auto l = limits();
  for (std::size_t n : {1000, 1099, 1100, 1101, 500}) ASSERT_TRUE(d.send(l, payload(n), true));
  auto blocked_l = l;
  // With the buffer size equal to the 4800 bytes already queued, a single byte more is blocked.
  blocked_l.send_buffer_size = d.outgoing_total();
  ASSERT_FALSE(d.send(blocked_l, payload(1), false));
  EXPECT_TRUE(d.drop_oversized(1100));
  EXPECT_TRUE(d.take_unblocked());
  // The unblocked signal is consumed by the first call.
  EXPECT_FALSE(d.take_unblocked());
  std::vector<std::size_t> left;
  while (auto p = d.pop_outgoing()) left.push_back(p->size());
  EXPECT_EQ(left, (std::vector<std::size_t>{1000, 1099, 1100, 500}));
  EXPECT_FALSE(d.drop_oversized(1100));
}

TEST(Datagrams, FrameWritingStopsAtTheFirstPayloadThatDoesNotFit) {
  Datagrams d;
  auto l = limits();
  ASSERT_TRUE(d.send(l, payload(500), true));
  ASSERT_TRUE(d.send(l, payload(700), true));
  ASSERT_TRUE(d.send(l, payload(10), true));
  std::vector<std::uint8_t> out;
  LimitedWriter w(out, 1000);
  // The 500-byte payload takes 503 bytes. The next needs 703 and does not fit, and the 10-byte one
  // behind it must not overtake it.
  EXPECT_EQ(d.write_frames(w, 1000), 1u);
  EXPECT_EQ(out.size(), 1u + 2u + 500u);
  EXPECT_EQ(out[0], 0x31);
  EXPECT_EQ(d.outgoing_len(), 2u);
  EXPECT_EQ(d.pop_outgoing()->size(), 700u);
}

}  // namespace
}  // namespace quorel_proto
