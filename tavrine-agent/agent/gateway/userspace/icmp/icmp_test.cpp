#include "tavrine-agent/agent/gateway/userspace/icmp/icmp.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/gateway/userspace/packet_testing.hpp"

namespace tavrine_agent::agent::gateway::userspace::icmp {
namespace {

using namespace userspace::testing;

const std::uint32_t kPeerIp = ip(10, 77, 0, 1), kTarget = ip(203, 0, 113, 5);

TEST(EchoTranslation, RequestLeavesTranslatedAndReplyReturnsThePeersIdentifier) {
  std::vector<std::uint8_t> data{'p', 'i', 'n', 'g'};
  auto req = prepare_echo_request(icmp_packet(kPeerIp, kTarget, 8, 0, 0x1111, 9, data), 0x0042);
  ASSERT_TRUE(req);
  EXPECT_EQ(be16(req->message, 4), 0x0042);
  EXPECT_EQ(checksum_fold(checksum_add(0, req->message)), 0);
  EXPECT_EQ(req->translation.original_id, 0x1111);
  EXPECT_EQ(req->translation.sequence, 9);

  // The target answers with other data; the host delivers it with its IPv4 header.
  std::vector<std::uint8_t> answer{'p', 'o', 'n', 'g', '!'};
  auto datagram = icmp_packet(kTarget, ip(192, 168, 1, 2), 0, 0, 0x0042, 9, answer);
  auto reply = parse_raw_echo_reply(datagram, std::nullopt);
  ASSERT_TRUE(reply);
  auto packet = build_echo_reply_packet(req->translation, reply->data);
  ASSERT_TRUE(packet);
  auto p = packet->span();
  EXPECT_EQ(be32(p, 12), kTarget);
  EXPECT_EQ(be32(p, 16), kPeerIp);
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(be16(p, 4), 0);
  EXPECT_EQ(be16(p, 6), 0x4000);
  EXPECT_EQ(be16(p, 24), 0x1111);
  EXPECT_EQ(be16(p, 26), 9);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 28, p.end()), answer);
  EXPECT_EQ(checksum_fold(checksum_add(0, p.subspan(20))), 0);
}

TEST(RawEchoReply, ABareMessageTakesTheSendersAddress) {
  auto full = icmp_packet(kTarget, kPeerIp, 0, 0, 5, 6);
  std::vector<std::uint8_t> bare(full.begin() + 20, full.end());
  auto r = parse_raw_echo_reply(bare, ip(9, 9, 9, 9));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->src, ip(9, 9, 9, 9));
  EXPECT_FALSE(parse_raw_echo_reply(bare, std::nullopt));
  EXPECT_FALSE(parse_raw_echo_reply(icmp_packet(kTarget, kPeerIp, 8, 0, 5, 6), std::nullopt))
      << "a request is not a reply";
}

TEST(IcmpPacketChecks, RefuseWhatCannotBePrepared) {
  auto fragment = icmp_packet(kPeerIp, kTarget, 8, 0, 1, 1);
  fragment[6] |= 0x20;
  auto not_icmp = icmp_packet(kPeerIp, kTarget, 8, 0, 1, 1);
  not_icmp[9] = 17;
  auto short_header = icmp_packet(kPeerIp, kTarget, 8, 0, 1, 1);
  short_header[0] = 0x44;
  std::vector<std::uint8_t> nineteen(11);
  auto timestamp = icmp_packet(kPeerIp, kTarget, 13, 0, 1, 1, nineteen);
  for (const auto* p : {&fragment, &not_icmp, &short_header, &timestamp}) {
    EXPECT_FALSE(prepare_echo_request(*p, 1));
    EXPECT_FALSE(prepare_icmp_message(*p));
  }
  std::vector<std::uint8_t> twelve(12);
  auto ts = prepare_icmp_message(icmp_packet(kPeerIp, kTarget, 13, 0, 1, 1, twelve));
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->message.size(), 20u);
  EXPECT_FALSE(prepare_icmp_message(icmp_packet(kPeerIp, kTarget, 8, 0, 1, 1)));
  EXPECT_TRUE(prepare_icmp_message(icmp_packet(kPeerIp, kTarget, 8, 1, 1, 1)))
      << "an Echo request with another code is another message";
}

TEST(SyntheticEchoReply, CarriesThePeersOwnData) {
  std::vector<std::uint8_t> data{1, 2, 3};
  auto r = build_synthetic_echo_reply(icmp_packet(kPeerIp, kTarget, 8, 0, 77, 3, data));
  ASSERT_TRUE(r);
  auto p = r->packet.span();
  EXPECT_EQ(be32(p, 12), kTarget);
  EXPECT_EQ(p[20], 0);
  EXPECT_EQ(be16(p, 24), 77);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 28, p.end()), data);
  EXPECT_FALSE(build_synthetic_echo_reply(icmp_packet(kPeerIp, kTarget, 13, 0, 1, 1)));
}

struct SessionFixture : ::testing::Test {
  IcmpSessionTable table;
  base::Instant now{std::chrono::seconds(10)};
  std::uint16_t add(const PubKey& peer, std::uint16_t seq = 1) {
    auto id = table.allocate_translated_id(peer);
    EXPECT_TRUE(id);
    table.insert(peer, {}, {kPeerIp, kTarget, 7, *id, seq}, now);
    return *id;
  }
};

TEST_F(SessionFixture, TwoPeersWithOneIdentifierGetTheirOwnReplies) {
  auto a = add(peer_key(1)), b = add(peer_key(2));
  EXPECT_NE(a, b);
  auto rb = table.take_matching({{}, kTarget, b, 1});
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->peer, peer_key(2));
  EXPECT_FALSE(table.take_matching({{}, kTarget, b, 1})) << "answered once";
  EXPECT_FALSE(table.take_matching({{}, ip(1, 1, 1, 1), a, 1})) << "another source";
  EXPECT_FALSE(table.take_matching({{}, kTarget, a, 2})) << "another sequence";
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(SessionFixture, LimitsPerPeerAndInAll) {
  for (int i = 0; i < 256; ++i) add(peer_key(1));
  EXPECT_FALSE(table.allocate_translated_id(peer_key(1)));
  EXPECT_TRUE(table.allocate_translated_id(peer_key(2)));
  for (int p = 2; p < 17; ++p)
    for (int i = 0; i < 256; ++i) add(peer_key(static_cast<std::uint8_t>(p)));
  EXPECT_EQ(table.size(), 4096u);
  EXPECT_FALSE(table.allocate_translated_id(peer_key(99)));
}

TEST_F(SessionFixture, IdentifiersWrapAndSkipThoseInUse) {
  for (int i = 0; i < 65535; ++i) table.allocate_translated_id(peer_key(1));
  auto last = add(peer_key(1));
  EXPECT_EQ(last, 65535);
  table.remove(last);
  auto zero = add(peer_key(1));
  EXPECT_EQ(zero, 0);
  auto one = add(peer_key(1));
  EXPECT_EQ(one, 1);
}

TEST_F(SessionFixture, ExpiryIsSweptNotMatched) {
  auto id = add(peer_key(1));
  now += std::chrono::seconds(6);
  EXPECT_TRUE(table.take_matching({{}, kTarget, id, 1})) << "unswept sessions still match";
  auto again = add(peer_key(1));
  table.expire(now + std::chrono::seconds(5));
  EXPECT_FALSE(table.take_matching({{}, kTarget, again, 1}));
  EXPECT_EQ(table.peer_count(peer_key(1)), 0u);
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace::icmp
