/*
 * Checks batch bookkeeping, packet sizes and key-limit decisions by building packets in memory
 * and, in one case, opening the result with mirrored keys. The packet tests share a pattern: make
 * keys, open a datagram in a TransmitBuf, build, finish, then compare the outcome with numbers
 * worked out by hand. The random generators get fixed seeds, so a run can be repeated.
 */
#include "quorel-proto/packet_builder.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/test_util.hpp"

namespace quorel_proto {
namespace {

using testing::from_hex;
constexpr std::uint32_t kVersions[] = {1};
const ConnectionId kCid(from_hex("0102030405060708"));

struct Pair {
  KeyState local, peer;
};

// Two endpoints with 1-RTT keys only, made from two fixed secrets. The mirrored side swaps them,
// so what `local` seals with its local key, `peer` opens with its remote key.
Pair one_rtt() {
  auto sa = std::vector<std::uint8_t>(32, 1), sb = std::vector<std::uint8_t>(32, 2);
  auto make = [&](bool mirror) {
    const auto& l = mirror ? sb : sa;
    const auto& r = mirror ? sa : sb;
    crypto::Keys k{{crypto::header_key_from_secret(crypto::CipherSuite::Aes128Gcm, l),
                    crypto::header_key_from_secret(crypto::CipherSuite::Aes128Gcm, r)},
                   {crypto::packet_key_from_secret(crypto::CipherSuite::Aes128Gcm, l),
                    crypto::packet_key_from_secret(crypto::CipherSuite::Aes128Gcm, r)}};
    KeyState s;
    s.space(SpaceId::Data) = std::move(k);
    return s;
  };
  return {make(false), make(true)};
}

PacketBuilder::Params short_params(std::uint64_t pn) {
  PacketBuilder::Params p;
  p.space = SpaceId::Data;
  p.number = pn;
  p.dst_cid = kCid;
  return p;
}

TEST(TransmitBuf, ClipAndShorterLastDatagram) {
  std::vector<std::uint8_t> storage;
  TransmitBuf t(storage, 10, 1452);
  t.start_new_datagram();
  EXPECT_EQ(t.datagram_remaining(), 1452u);
  // TransmitBuf refers to this same vector, so resizing it stands for writing 900 bytes into the
  // open datagram.
  storage.resize(900);
  t.clip_datagram_size();
  EXPECT_EQ(t.segment_size(), 900u);
  EXPECT_EQ(t.current_datagram_end(), 900u);
  t.start_new_datagram();
  EXPECT_EQ(t.current_datagram_start(), 900u);
  EXPECT_EQ(t.current_datagram_end(), 1800u);
  storage.resize(1800);
  // 500 is below the 900-byte segment, so this must be the last datagram: the limit falls from 10
  // to the two already open plus this one.
  t.start_new_datagram_with_size(500);
  EXPECT_EQ(t.datagram_limit(), 3u);
  EXPECT_EQ(t.datagram_count(), 3u);
}

// A lone datagram holds its own size only; the second of a batch makes room for the whole batch,
// so that the rest go without reallocating.
TEST(TransmitBuf, RoomForTheWholeBatchComesWithItsSecondDatagram) {
  std::vector<std::uint8_t> storage;
  {
    TransmitBuf t(storage, 43, 1452);
    t.start_new_datagram();
    storage.resize(1452);
  }
  EXPECT_LT(storage.capacity(), 2 * 1452u);
  // The new batch clears the vector but keeps its capacity, which is below two datagrams, so the
  // growth checked next comes from the second start.
  TransmitBuf t(storage, 43, 1452);
  t.start_new_datagram();
  storage.resize(1452);
  t.start_new_datagram();
  EXPECT_GE(storage.capacity(), 43 * 1452u);
  const auto* data = storage.data();
  // Each of the 41 rounds fills the open datagram and starts another, which brings the count from
  // 2 to the limit of 43.
  for (int i = 2; i < 43; ++i) {
    storage.resize(storage.size() + 1452);
    t.start_new_datagram();
  }
  EXPECT_EQ(storage.data(), data) << "the batch reallocated";
}

TEST(PacketBuilder, ShortPacketPaddedToMinimumAndOpensAtPeer) {
  auto keys = one_rtt();
  SeededRng rng(1);
  std::vector<std::uint8_t> storage;
  TransmitBuf t(storage, 1, 1452);
  t.start_new_datagram();
  FrameStats stats;
  PacketBuilder b(t, keys.local, short_params(0), rng);
  ArrayRangeSet acked;
  // The range's end is exclusive: 0 to 2 are acknowledged, hence the largest of 2 expected below.
  acked.insert(0, 3);
  b.write_frame(frame::AckOut{&acked, 0, {}}, stats);
  EXPECT_FALSE(b.ack_eliciting());
  auto done = std::move(b).finish(keys.local);
  EXPECT_FALSE(done.padded);  // 10-byte header + 5-byte ACK already past the minimum
  // 15 bytes of header and frame plus the 16-byte tag; the floor before the tag is 14.
  EXPECT_EQ(done.size, 31u);
  EXPECT_EQ(done.frames.largest_acked(PathId::ZERO), 2u);
  EXPECT_EQ(keys.local.packets_sent_with_keys[2], 1u);
  EXPECT_EQ(stats.get(FrameStats::ACK), 1u);

  // A short header does not carry the length of its connection ID, so the parser is told 8, the
  // size of kCid.
  auto pd = PartialDecode::create(storage, 8, kVersions, false);
  ASSERT_TRUE(pd);
  auto u = decrypt_packet(std::move(pd->first), keys.peer, std::nullopt);
  ASSERT_TRUE(u && u->packet);
  auto r = decrypt_packet_body(*u->packet, keys.peer, PathId::ZERO, std::nullopt);
  ASSERT_TRUE(r && *r);
  // Decryption has cut off the tag, so the payload holds plaintext frames alone.
  frame::Iter it{
      Bytes(std::vector<std::uint8_t>(u->packet->payload().begin(), u->packet->payload().end()))};
  auto f = it.next();
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE(std::holds_alternative<frame::Ack>(**f));
}

TEST(PacketBuilder, TinyPacketPaddedToCidLengthPlusSix) {
  auto keys = one_rtt();
  SeededRng rng(1);
  std::vector<std::uint8_t> storage;
  TransmitBuf t(storage, 1, 1452);
  t.start_new_datagram();
  FrameStats stats;
  PacketBuilder b(t, keys.local, short_params(0), rng);
  // The header takes 1 + 8 + 1 bytes and PING one more, which ends at 11; finish adds 3 bytes to
  // reach the floor of 14.
  b.write_frame(frame::Ping{}, stats);
  auto done = std::move(b).finish(keys.local);
  EXPECT_TRUE(done.padded);
  EXPECT_EQ(done.size, 30u);  // 14 bytes before the 16-byte tag
}

TEST(PacketBuilder, PingIsAckElicitingAndMinimumPaddingFillsDatagram) {
  auto keys = one_rtt();
  SeededRng rng(1);
  std::vector<std::uint8_t> storage;
  TransmitBuf t(storage, 1, 1452);
  t.start_new_datagram();
  FrameStats stats;
  PacketBuilder b(t, keys.local, short_params(7), rng);
  b.write_frame(frame::Ping{}, stats);
  EXPECT_TRUE(b.ack_eliciting());
  // Raises the floor to 1200 - 16 = 1184 before the tag. The size comes from the fixed minimum,
  // not from the 1452-byte segment.
  b.pad_to(DatagramPadding::ToMinimum);
  auto done = std::move(b).finish(keys.local);
  EXPECT_EQ(done.size, 1200u);
}

TEST(PacketBuilder, GreaseClearsTheFixedBitInAboutHalfThePackets) {
  auto keys = one_rtt();
  SeededRng rng(3);
  int cleared = 0;
  // All 400 packets are sealed with the same keys, so each needs its own number: the AEAD nonce is
  // derived from it and must not repeat under one key.
  for (std::uint64_t pn = 0; pn < 400; ++pn) {
    std::vector<std::uint8_t> storage;
    TransmitBuf t(storage, 1, 1452);
    t.start_new_datagram();
    auto p = short_params(pn);
    p.grease_fixed_bit = true;
    PacketBuilder b(t, keys.local, p, rng);
    FrameStats stats;
    b.write_frame(frame::Ping{}, stats);
    std::move(b).finish(keys.local);
    // The bit can be read from the finished packet, since header protection does not touch it.
    cleared += (storage[0] & 0x40) == 0;
  }
  // At an even chance the mean is 200 and the standard deviation 10, so the bounds lie five
  // deviations out.
  EXPECT_GT(cleared, 150);
  EXPECT_LT(cleared, 250);
}

TEST(ConfidentialityCheck, LimitActions) {
  auto keys = one_rtt();
  keys.local.space(SpaceId::Initial) =
      crypto::initial_keys(crypto::KeySchedule::V1, kCid, crypto::Side::Client);
  const std::uint64_t limit = 1u << 23;
  // A reference to the live counters, indexed by SpaceId: 0 is Initial, 2 is Data.
  auto& sent = keys.local.packets_sent_with_keys;
  sent[0] = limit - 2;
  EXPECT_EQ(confidentiality_check(keys.local, SpaceId::Initial, false), LimitAction::Proceed);
  sent[0] = limit - 1;
  EXPECT_EQ(confidentiality_check(keys.local, SpaceId::Initial, false),
            LimitAction::CloseInThisPacket);
  sent[0] = limit;
  EXPECT_EQ(confidentiality_check(keys.local, SpaceId::Initial, false), LimitAction::Drain);
  // A budget of 10 lies below the AEAD's limit and so decides alone: 9 sent still proceeds, 10
  // asks for an update.
  keys.local.key_phase_budget = 10;
  sent[2] = 9;
  EXPECT_EQ(confidentiality_check(keys.local, SpaceId::Data, false), LimitAction::Proceed);
  sent[2] = 10;
  EXPECT_EQ(confidentiality_check(keys.local, SpaceId::Data, false), LimitAction::KeyUpdateDue);
}

}  // namespace
}  // namespace quorel_proto
