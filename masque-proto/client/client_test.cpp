#include "masque-proto/client/client.hpp"

#include <gtest/gtest.h>

#include "masque-proto/client/testing.hpp"
#include "quorel-proto/testing/log_capture.hpp"

namespace masque_proto::client {
namespace {

using namespace testing;
using quorel_proto::testing::LogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- lifecycle ------------------------------------------------------------------------------

TEST(MasqueTunnelLifecycle, OneTunnelPerClient) {
  MasqueClient c(seconds(5), true);
  ASSERT_TRUE(c.create_tunnel(kStream));
  ASSERT_TRUE(c.set_connected(kStream, t0()));
  for (std::uint64_t id : {kStream, std::uint64_t{8}}) {
    auto e = c.create_tunnel(id);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, MasqueClientError::Kind::TunnelLimitReached);
    EXPECT_EQ(e.error().message(), "MASQUE tunnel limit reached: 1");
  }
  EXPECT_EQ(c.tunnel(kStream)->state, TunnelState::Connected) << "the first tunnel is untouched";
  EXPECT_EQ(c.tunnel(kStream)->ack_deadline, t0() + seconds(5));
}

TEST(MasqueTunnelLifecycle, TheAcknowledgementDeadlineEndsTheTunnelExactlyOnTime) {
  MasqueClient c(seconds(5), true);
  ASSERT_TRUE(c.create_tunnel(kStream));
  ASSERT_TRUE(c.set_connected(kStream, t0()));
  c.poll_timeouts(t0() + seconds(5) - milliseconds(1));
  ASSERT_NE(c.tunnel(kStream), nullptr);
  c.poll_timeouts(t0() + seconds(5));
  EXPECT_EQ(c.tunnel(kStream), nullptr);
  EXPECT_EQ(c.tunnel_failure(kStream), "no answer to its compression assignment");

  MasqueClient acked(seconds(5), true);
  ASSERT_TRUE(acked.create_tunnel(kStream));
  ASSERT_TRUE(acked.set_connected(kStream, t0()));
  acked.set_active(kStream);
  acked.poll_timeouts(t0() + seconds(3600));
  ASSERT_NE(acked.tunnel(kStream), nullptr);
  EXPECT_EQ(acked.tunnel(kStream)->state, TunnelState::Active);
  EXPECT_TRUE(acked.tunnel(kStream)->uncompressed_live);
}

TEST(MasqueTunnelLifecycle, FixedTargetTunnelsAreActiveFromTheStart) {
  auto named = MasqueClient::new_fixed_target(true, kStream, {std::string("peer.example"), 443},
                                              std::nullopt);
  const MasqueTunnel* t = named.tunnel(kStream);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state, TunnelState::Active);
  EXPECT_EQ(t->fixed_target->resolved, std::nullopt);
  ASSERT_TRUE(named.resolve_fixed_target(kStream, addr("192.0.2.3", 443)));
  ASSERT_TRUE(named.resolve_fixed_target(kStream, addr("192.0.2.4", 443)));
  EXPECT_EQ(named.tunnel(kStream)->fixed_target->resolved, addr("192.0.2.4", 443));

  auto by_ip = fixed(true, addr("2001:db8::7", 53));
  EXPECT_EQ(by_ip.tunnel(kStream)->fixed_target->resolved, addr("2001:db8::7", 53));
  EXPECT_FALSE(by_ip.tunnel(kStream)->uncompressed_live) << "fixed targets use context 0 only";
}

TEST(MasqueTunnelLifecycle, OperationsOnTheWrongTunnel) {
  MasqueClient bound(seconds(5), true);
  ASSERT_TRUE(bound.create_tunnel(kStream));
  auto not_fixed = bound.activate_fixed(kStream);
  ASSERT_FALSE(not_fixed);
  EXPECT_EQ(not_fixed.error().message(), "tunnel 4 is a bound one, not fixed-target");
  EXPECT_EQ(bound.tunnel(kStream)->state, TunnelState::Connecting);
  EXPECT_TRUE(bound.resolve_fixed_target(kStream, addr("192.0.2.1", 1)))
      << "nothing to resolve on a bound tunnel";

  for (auto e :
       {bound.set_connected(9, t0()), bound.resolve_fixed_target(9, {}), bound.activate_fixed(9)}) {
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "unknown tunnel stream id 9");
  }
  bound.set_active(9);
  LogCapture logs("masque_proto::client=debug");
  bound.end_tunnel(9, "a reason");
  EXPECT_EQ(logs.count("a malformed compression capsule ends the tunnel why=\"a reason\""), 1u);
  EXPECT_NE(bound.tunnel(kStream), nullptr);
}

// ---- datagram paths -------------------------------------------------------------------------

TEST(MasqueDatagrams, TheSendQueueHoldsAtMost256DatagramsAnd512KiB) {
  auto c = active_bound();
  const auto to = addr("192.0.2.1", 443);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c.push_datagram(kStream, datagram(to, 1)));
  auto full = c.push_datagram(kStream, datagram(to, 1, 0, 0x77));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, QueueDatagramError::Kind::QueueFull);
  ASSERT_TRUE(full.error().datagram);
  EXPECT_EQ(full.error().datagram->payload[0], 0x77) << "the refused datagram comes back";

  auto bytes = active_bound();
  ASSERT_TRUE(bytes.push_datagram(kStream, datagram(to, 524000)));
  EXPECT_EQ(bytes.push_datagram(kStream, datagram(to, 600)).error().kind,
            QueueDatagramError::Kind::QueueFull);
  EXPECT_TRUE(bytes.push_datagram(kStream, datagram(to, 288)));
  EXPECT_EQ(bytes.tunnel(kStream)->send_bytes, 524288u);
}

TEST(MasqueDatagrams, OnlyATunnelThatCarriesTrafficTakesDatagrams) {
  MasqueClient connecting(seconds(5), true);
  ASSERT_TRUE(connecting.create_tunnel(kStream));
  ASSERT_TRUE(connecting.set_connected(kStream, t0()));
  const auto to = addr("192.0.2.1", 443);
  EXPECT_EQ(connecting.push_datagram(kStream, datagram(to, 1)).error().message(),
            "there is no tunnel carrying traffic for this stream");
  EXPECT_FALSE(connecting.push_datagram(99, datagram(to, 1)));
}

TEST(MasqueDatagrams, ReservedContextEndsABoundTunnelAndIsTheFixedTargetsOwn) {
  auto bound = active_bound();
  bound.handle_datagram(kStream, hex_bytes("00aabb"));
  EXPECT_EQ(bound.tunnel(kStream), nullptr);
  EXPECT_EQ(bound.tunnel_failure(kStream),
            "a datagram named the reserved context id on a bound tunnel");

  auto f = fixed();
  f.handle_datagram(kStream, hex_bytes("00aabb"));
  auto got = f.pop_received(kStream);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->addr, addr("192.0.2.9", 4433));
  EXPECT_EQ(to_hex(got->payload), "aabb");
}

TEST(MasqueDatagrams, ReceivedPayloadsAreReadByTheirContext) {
  LogCapture logs("masque_proto::client=trace");
  auto c = active_bound();
  c.handle_datagram(kStream, hex_bytes("0204c000020101bbaa"));
  auto d = c.pop_received(kStream);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr, addr("192.0.2.1", 443));
  EXPECT_EQ(to_hex(d->payload), "aa");

  for (const char* bad : {"0205c0000201", "0204c000", "41", "09aa", "0baa"}) {
    c.handle_datagram(kStream, hex_bytes(bad));
  }
  EXPECT_FALSE(c.pop_received(kStream));
  EXPECT_EQ(logs.count("dropping an unreadable relayed datagram"), 5u);
  EXPECT_EQ(logs.count("invalid IP version 5 (must be 4 or 6)"), 1u);
  EXPECT_EQ(logs.count("bound UDP payload has too few bytes for an IPv4 address"), 1u);
  EXPECT_EQ(logs.count("HTTP Datagram context id 9 is not registered on this tunnel"), 1u);
  // Only unknown contexts count as drops, and only the first one warns.
  EXPECT_EQ(c.tunnel(kStream)->dropped_relayed, 2u);
  EXPECT_EQ(logs.count("a relayed datagram reached this tunnel and was dropped; further ones are "
                       "counted rather than logged state=\"Active\""),
            1u);
}

TEST(MasqueDatagrams, HttpDatagramsRespectTheRoomAndSkipUnwrappableHeads) {
  auto c = active_bound();
  const auto a = addr("192.0.2.1", 443);
  ASSERT_TRUE(c.push_datagram(kStream, datagram(a, 142)));  // 8 bytes of head: 150
  EXPECT_FALSE(c.queue_datagram(kStream, 100));
  EXPECT_EQ(c.tunnel(kStream)->send_queue.size(), 1u) << "a head too big for the room stays";
  auto out = c.queue_datagram(kStream, 150);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 150u);
  EXPECT_EQ(c.tunnel(kStream)->send_bytes, 0u);

  // A head whose context went away after it was queued is dropped and the next one goes.
  const auto b = addr("192.0.2.2", 443);
  proxy_sends(c, assign(5, addr("192.0.2.50", 1)));  // keeps the tunnel alive below
  ASSERT_EQ(c.register_compressed_context(kStream, a), RegisterContextOutcome::ContextRegistered);
  ASSERT_EQ(c.register_compressed_context(kStream, b), RegisterContextOutcome::ContextRegistered);
  proxy_sends(c, ack(4));
  proxy_sends(c, ack(6));
  proxy_sends(c, close(2));
  ASSERT_TRUE(c.push_datagram(kStream, datagram(a, 1)));
  ASSERT_TRUE(c.push_datagram(kStream, datagram(b, 1, 0, 0xbb)));
  proxy_sends(c, close(4));
  out = c.queue_datagram(kStream, 1000);
  ASSERT_TRUE(out);
  EXPECT_EQ(to_hex(*out), "06bb");
  EXPECT_TRUE(c.tunnel(kStream)->send_queue.empty());
  EXPECT_FALSE(active_bound(false).queue_datagram(kStream, 1000)) << "HTTP/2 has no datagrams";
}

TEST(MasqueDatagrams, TheStreamPathParksOneDatagramAndStopsReading) {
  auto c = active_bound(false);
  const auto src = addr("192.0.2.1", 443);
  for (int i = 0; i < 256; ++i) {
    c.tunnel(kStream)->push_received(datagram(src, 1));
  }
  base::BytesMut wire;
  for (std::uint8_t tag : {0x01, 0x02, 0x03}) {
    write_capsule(wire, capsule_type::kDatagram, hex(fmt::format("0204c000020101bb{:02x}", tag)));
  }
  RecvBuffer buf(wire.freeze());
  const std::size_t one = buf.size() / 3;
  auto r = c.read_relayed_datagram(kStream, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ReadStop::ReceiveQueueFull);
  EXPECT_EQ(buf.size(), 2 * one) << "the capsules behind the parked datagram stay";
  EXPECT_TRUE(c.has_parked(kStream));

  r = c.read_relayed_datagram(kStream, buf);
  EXPECT_EQ(*r, ReadStop::ReceiveQueueFull) << "still no room: reading stops at once";
  EXPECT_EQ(buf.size(), 2 * one);

  ASSERT_TRUE(c.pop_received(kStream));
  r = c.read_relayed_datagram(kStream, buf);
  EXPECT_EQ(*r, ReadStop::ReceiveQueueFull);
  EXPECT_EQ(to_hex(c.tunnel(kStream)->recv_queue.back().payload), "01")
      << "the parked datagram goes first";
  EXPECT_EQ(buf.size(), one);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c.pop_received(kStream));
  EXPECT_EQ(to_hex(c.pop_received(kStream)->payload), "02") << "then the parked one";
  r = c.read_relayed_datagram(kStream, buf);
  EXPECT_EQ(*r, ReadStop::Drained);
  EXPECT_EQ(to_hex(c.pop_received(kStream)->payload), "03");
}

TEST(MasqueDatagrams, ACapsuleThatDoesNotDecodeIsReturned) {
  auto c = active_bound(false);
  RecvBuffer buf(hex_bytes("1200"));
  auto r = c.read_relayed_datagram(kStream, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "COMPRESSION_ACK value must contain Context ID (VarInt)");
  RecvBuffer partial(hex_bytes("0005aabb"));
  EXPECT_EQ(*c.read_relayed_datagram(kStream, partial), ReadStop::Drained);
  EXPECT_EQ(partial.size(), 4u);
}

// ---- transmit polling -----------------------------------------------------------------------

std::vector<std::size_t> poll_sizes(MasqueClient& c, std::size_t room, int calls) {
  std::vector<std::size_t> out;
  base::BytesMut buf;
  for (int i = 0; i < calls; ++i) {
    out.push_back(c.poll_transmit(kStream, room, buf) ? buf.size() : 0);
  }
  return out;
}

TEST(MasqueTransmit, ControlCapsulesGoWholeAndOneAtATime) {
  auto c = active_bound();
  base::BytesMut forty;
  write_capsule(forty, 0x29, std::vector<std::uint8_t>(38));
  ASSERT_EQ(forty.size(), 40u);
  const base::Bytes capsule = forty.freeze();
  c.queue_answer(kStream, capsule);
  c.tunnel(kStream)->control_queue.push_back(hex_bytes("120102"));
  base::BytesMut out;
  EXPECT_FALSE(c.poll_transmit(kStream, 0, out));
  EXPECT_FALSE(c.poll_transmit(kStream, 39, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(poll_sizes(c, 40, 3), (std::vector<std::size_t>{40, 3, 0}));
}

TEST(MasqueTransmit, Http2DatagramsFillTheRoomAndSplitOnlyAnOversizedHead) {
  LogCapture logs("masque_proto::client=debug");
  auto c = active_bound(false);
  const auto to = addr("192.0.2.1", 443);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.push_datagram(kStream, datagram(to, 389)));  // 400
  EXPECT_EQ(poll_sizes(c, 1000, 3), (std::vector<std::size_t>{800, 400, 0}));

  ASSERT_TRUE(c.push_datagram(kStream, datagram(to, 2489)));  // 2500 with its framing
  ASSERT_TRUE(c.push_datagram(kStream, datagram(to, 389)));
  c.tunnel(kStream)->control_queue.push_back(hex_bytes("120102"));
  base::BytesMut out;
  std::vector<std::uint8_t> stream;
  std::vector<std::size_t> sizes;
  while (c.poll_transmit(kStream, 1000, out)) {
    sizes.push_back(out.size());
    stream.insert(stream.end(), out.span().begin(), out.span().end());
  }
  // The control capsule goes first; the oversized head then goes in contiguous pieces.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 1000, 1000, 500, 400}));
  RecvBuffer back(base::Bytes::copy_from(stream));
  EXPECT_TRUE(std::holds_alternative<CompressionAckCapsule>(*read_capsule(back)));
  EXPECT_EQ(std::get<DatagramCapsule>(*read_capsule(back)).payload.size(), 2497u);
  EXPECT_EQ(std::get<DatagramCapsule>(*read_capsule(back)).payload.size(), 397u);
  EXPECT_EQ(logs.count("is going in pieces"), 1u);
  EXPECT_EQ(logs.count("capsule=2500 budget=1000"), 1u);

  auto h3 = active_bound(true);
  ASSERT_TRUE(h3.push_datagram(kStream, datagram(to, 10)));
  EXPECT_FALSE(h3.poll_transmit(kStream, 1000, out)) << "HTTP/3 datagrams do not use the stream";
}

TEST(MasqueTransmit, TheAnswerQueueDropsOnlyDuplicates) {
  LogCapture logs("masque_proto::client=trace");
  auto c = active_bound();
  base::BytesMut a;
  ASSERT_TRUE(encode_compression_ack(5, a));
  const base::Bytes ack5 = a.freeze();
  c.queue_answer(kStream, ack5);
  c.queue_answer(kStream, ack5);
  EXPECT_EQ(c.tunnel(kStream)->control_queue.size(), 1u);
  EXPECT_EQ(logs.count("the same answer is already waiting; not queueing it twice"), 1u);
  c.queue_answer(99, ack5);
}

}  // namespace
}  // namespace masque_proto::client
