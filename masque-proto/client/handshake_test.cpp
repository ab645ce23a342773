#include "masque-proto/client/handshake.hpp"

#include <gtest/gtest.h>

#include "masque-proto/client/testing.hpp"
#include "quorel-proto/testing/log_capture.hpp"

namespace masque_proto::client {
namespace {

using namespace testing;
using Kind = HandshakeOutcome::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

CompressionHandshake start(bool http = true) {
  auto started = start_compressed_tunnel(http, kStream, seconds(5), t0());
  EXPECT_TRUE(started);
  EXPECT_EQ(to_hex(started->second), "11020200");
  return std::move(started->first);
}

base::Bytes wire(std::initializer_list<Capsule> capsules) {
  base::BytesMut out;
  for (const auto& c : capsules) put_bytes(out, encoded(c).span());
  return out.freeze();
}

TEST(CompressionHandshake, StartsConnectedWithTheDeadlineAsItsOnlyOutput) {
  auto m = start();
  EXPECT_EQ(m.client.tunnel(kStream)->state, TunnelState::Connected);
  auto out = next_handshake_output(m);
  EXPECT_EQ(out.kind, HandshakeOutput::Kind::Deadline);
  EXPECT_EQ(out.deadline, t0() + seconds(5));
}

TEST(CompressionHandshake, TheAcknowledgementHandsOverTheClientAndWhatFollowedIt) {
  auto m = start();
  const base::Bytes tail = wire({DatagramCapsule{hex_bytes("0204c000020101bbaa")}});
  base::BytesMut bytes;
  put_bytes(bytes, encoded(ack(2)).span());
  put_bytes(bytes, tail.span());
  auto out = feed_handshake_input(m, bytes.freeze(), t0() + seconds(1));
  ASSERT_EQ(out.kind, Kind::Established);
  EXPECT_EQ(out.client->tunnel(kStream)->state, TunnelState::Active);
  EXPECT_EQ(to_hex(out.leftover), to_hex(tail)) << "the DATAGRAM capsule is kept for the stream";
  EXPECT_EQ(next_handshake_output(m).kind, HandshakeOutput::Kind::Nothing);
  EXPECT_EQ(feed_handshake_input(m, wire({ack(2)}), t0()).kind, Kind::Waiting) << "finished";
}

TEST(CompressionHandshake, AcknowledgementSplitAcrossChunksWaitsForTheWholeCapsule) {
  auto m = start();
  EXPECT_EQ(feed_handshake_input(m, hex_bytes("12"), t0()).kind, Kind::Waiting);
  EXPECT_EQ(feed_handshake_input(m, hex_bytes("01"), t0()).kind, Kind::Waiting);
  EXPECT_EQ(feed_handshake_input(m, hex_bytes("02"), t0()).kind, Kind::Established);
}

TEST(CompressionHandshake, DatagramsBeforeTheAcknowledgementAreDropped) {
  auto m = start();
  auto out = feed_handshake_input(
      m, wire({DatagramCapsule{hex_bytes("0204c000020101bbaa")}, ack(2)}), t0());
  ASSERT_EQ(out.kind, Kind::Established);
  EXPECT_FALSE(out.client->pop_received(kStream));
  EXPECT_TRUE(out.leftover.empty());
}

TEST(CompressionHandshake, TheProxysOwnAssignmentEstablishesAfterItsAnswer) {
  auto m = start();
  auto out = feed_handshake_input(m, wire({assign(2)}), t0());
  ASSERT_EQ(out.kind, Kind::Established);
  EXPECT_EQ(take_control(*out.client), std::vector<Capsule>{ack(2)})
      << "the answer waits in the handed-over client for the driver to write";
}

TEST(CompressionHandshake, AnswersToOtherCapsulesAreWrittenWhileWaiting) {
  auto m = start();
  EXPECT_EQ(feed_handshake_input(m, wire({assign(5, addr("192.0.2.1", 1))}), t0()).kind,
            Kind::Waiting);
  auto out = next_handshake_output(m);
  ASSERT_EQ(out.kind, HandshakeOutput::Kind::Write);
  EXPECT_EQ(decode(out.bytes), ack(5));
  EXPECT_EQ(next_handshake_output(m).kind, HandshakeOutput::Kind::Deadline);
}

TEST(CompressionHandshake, RefusalsAndFailures) {
  struct Case {
    base::Bytes bytes;
    Kind kind;
  } cases[] = {
      {wire({close(2)}), Kind::Refused},
      {wire({ack(4)}), Kind::Refused},  // ends the tunnel
      {wire({assign(0)}), Kind::Refused},
      {hex_bytes("1200"), Kind::Capsule},
  };
  for (auto& c : cases) {
    auto m = start();
    auto out = feed_handshake_input(m, c.bytes, t0());
    EXPECT_EQ(out.kind, c.kind) << to_hex(c.bytes);
    EXPECT_EQ(next_handshake_output(m).kind, HandshakeOutput::Kind::Nothing);
  }
  auto m = start();
  auto out = feed_handshake_input(m, hex_bytes("1200"), t0());
  EXPECT_EQ(out.error.message(), "COMPRESSION_ACK value must contain Context ID (VarInt)");
}

TEST(CompressionHandshake, SilenceTimesOutExactlyAtTheDeadline) {
  quorel_proto::testing::LogCapture logs("masque_proto::client=debug");
  auto m = start();
  EXPECT_EQ(feed_handshake_input(m, {}, t0() + milliseconds(4900)).kind, Kind::Waiting);
  EXPECT_EQ(feed_handshake_input(m, {}, t0() + seconds(5)).kind, Kind::TimedOut);
  EXPECT_EQ(logs.count("ending the tunnel: no answer to its compression assignment"), 1u);
  EXPECT_EQ(next_handshake_output(m).kind, HandshakeOutput::Kind::Nothing);

  // Bytes that bring answers to write keep the machine waiting past the deadline until they
  // are written.
  auto late = start();
  EXPECT_EQ(
      feed_handshake_input(late, wire({assign(5, addr("192.0.2.1", 1))}), t0() + seconds(6)).kind,
      Kind::Waiting);
  EXPECT_EQ(next_handshake_output(late).kind, HandshakeOutput::Kind::Write);
  EXPECT_EQ(feed_handshake_input(late, {}, t0() + seconds(6)).kind, Kind::TimedOut);
}

TEST(CompressionHandshake, CapsulesBehindAFullAnswerQueueWaitForItsFlush) {
  auto m = start();
  base::BytesMut bytes;
  for (std::uint16_t i = 0; i < 10; ++i) {
    put_bytes(bytes, encoded(assign(2 * i + 1, addr("192.0.2.1", i))).span());
  }
  put_bytes(bytes, encoded(ack(2)).span());
  EXPECT_EQ(feed_handshake_input(m, bytes.freeze(), t0()).kind, Kind::Waiting);
  EXPECT_TRUE(m.blocked_on_answers);
  EXPECT_FALSE(handshake_has_backlog(m)) << "nothing to do before the answers are written";
  int written = 0;
  while (next_handshake_output(m).kind == HandshakeOutput::Kind::Write) ++written;
  EXPECT_EQ(written, 8);
  ASSERT_TRUE(handshake_has_backlog(m));
  auto out = feed_handshake_input(m, {}, t0());
  ASSERT_EQ(out.kind, Kind::Established);
  EXPECT_EQ(take_control(*out.client), (std::vector<Capsule>{ack(17), ack(19)}));
}

}  // namespace
}  // namespace masque_proto::client
