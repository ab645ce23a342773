#include "tavrine-agent/agent/gateway/userspace/packets.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/gateway/userspace/packet_testing.hpp"

namespace tavrine_agent::agent::gateway::userspace {
namespace {

using namespace testing;

TEST(ForwardingSet, CoversByPrefixIgnoringHostBits) {
  ForwardingSet set{net(ip(10, 1, 2, 3), 24)};
  EXPECT_TRUE(forwarding_contains(set, ip(10, 1, 2, 0)));
  EXPECT_TRUE(forwarding_contains(set, ip(10, 1, 2, 255)));
  EXPECT_FALSE(forwarding_contains(set, ip(10, 1, 3, 0)));
  EXPECT_TRUE(forwarding_contains({net(0, 0)}, ip(255, 255, 255, 255)));
  EXPECT_TRUE(forwarding_contains({net(ip(1, 2, 3, 4), 32)}, ip(1, 2, 3, 4)));
  EXPECT_FALSE(forwarding_contains({net(ip(1, 2, 3, 4), 32)}, ip(1, 2, 3, 5)));
  EXPECT_FALSE(forwarding_contains({}, ip(1, 2, 3, 4)));
}

TEST(ParseTcpSegment, AcceptsWellFormedSegmentsAndTellsBareSyns) {
  struct Case {
    std::uint8_t flags;
    bool bare_syn;
  } cases[] = {{kSyn, true}, {kSyn | kAck, false}, {kSyn | kFin, true}, {kAck, false}};
  for (const auto& c : cases) {
    auto p = tcp_packet({.flags = c.flags});
    auto parsed = parse_tcp_segment(p, 20);
    ASSERT_TRUE(parsed) << int(c.flags);
    EXPECT_EQ(parsed->bare_syn, c.bare_syn) << int(c.flags);
    EXPECT_EQ(parsed->key.src_port, 40000);
    EXPECT_EQ(parsed->key.dst, ip(203, 0, 113, 5));
  }
}

TEST(ParseTcpSegment, RefusesBrokenSegments) {
  auto wrong_checksum = tcp_packet({});
  wrong_checksum[36] ^= 1;
  auto offset_4 = tcp_packet({});
  offset_4[32] = 4 << 4;
  write_transport_checksum(offset_4, 20, offset_4.size());
  auto more_fragments = tcp_packet({});
  more_fragments[6] |= 0x20;
  auto offset_set = tcp_packet({});
  offset_set[7] = 1;
  auto short_total = tcp_packet({});
  put16(short_total, 2, 39);
  auto long_total = tcp_packet({});
  put16(long_total, 2, 41);
  for (const auto* p :
       {&wrong_checksum, &offset_4, &more_fragments, &offset_set, &short_total, &long_total})
    EXPECT_FALSE(parse_tcp_segment(*p, 20));
}

TEST(ParseUdpDatagram, NeedsAnExactLengthButNoChecksum) {
  std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};
  auto ok = udp_packet(ip(10, 77, 0, 1), 5000, ip(203, 0, 113, 5), 53, payload);
  auto parsed = parse_udp_datagram(ok, 20);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload_offset, 28u);
  EXPECT_EQ(parsed->payload_len, 5u);
  auto zero_checksum = ok;
  put16(zero_checksum, 26, 0);
  EXPECT_TRUE(parse_udp_datagram(zero_checksum, 20));
  auto wrong_checksum = ok;
  wrong_checksum[27] ^= 0xff;
  EXPECT_TRUE(parse_udp_datagram(wrong_checksum, 20));
  auto long_field = ok;
  put16(long_field, 24, 14);
  EXPECT_FALSE(parse_udp_datagram(long_field, 20));
  auto fragment = ok;
  fragment[6] |= 0x20;
  EXPECT_FALSE(parse_udp_datagram(fragment, 20));
}

TEST(ParseIcmpMessage, AppliesTheTimestampLengthRule) {
  std::vector<std::uint8_t> twelve(12), eleven(11);
  EXPECT_TRUE(parse_icmp_message(icmp_packet(1, 2, 13, 0, 1, 1, twelve), 20));
  EXPECT_FALSE(parse_icmp_message(icmp_packet(1, 2, 13, 0, 1, 1, eleven), 20));
  EXPECT_TRUE(parse_icmp_message(icmp_packet(1, 2, 13, 1, 1, 1, eleven), 20));
  auto echo = parse_icmp_message(icmp_packet(1, 2, 8, 0, 0x1234, 7), 20);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(is_echo_request(*echo));
  EXPECT_EQ(echo->identifier, 0x1234);
  EXPECT_EQ(echo->sequence, 7);
  auto short_msg = icmp_packet(1, 2, 8, 0, 1, 1);
  short_msg.pop_back();
  EXPECT_FALSE(parse_icmp_message(short_msg, 20));
  EXPECT_FALSE(is_echo_request(*parse_icmp_message(icmp_packet(1, 2, 8, 1, 1, 1), 20)));
}

TEST(UdpResponse, OnePacketFromTheTargetWithinTheMtu) {
  FlowKey key{{}, ip(10, 77, 0, 1), 5000, ip(203, 0, 113, 5), 53};
  std::vector<std::uint8_t> payload(100, 0xab);
  auto packets = build_udp_response_packets(key, payload, 1280);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  auto p = (*packets)[0].span();
  EXPECT_EQ(p.size(), 128u);
  EXPECT_EQ(be32(p, 12), key.dst);
  EXPECT_EQ(be32(p, 16), key.src);
  EXPECT_EQ(be16(p, 20), 53);
  EXPECT_EQ(be16(p, 22), 5000);
  EXPECT_EQ(be16(p, 6), 0x4000) << "DF set, no fragment";
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(checksum_fold(checksum_add(0, p.first(20))), 0);
  std::uint32_t sum = pseudo_header_sum(key.dst, key.src, kProtoUdp, 108);
  EXPECT_EQ(checksum_fold(checksum_add(sum, p.subspan(20))), 0);
}

TEST(UdpResponse, FragmentsAtMtu576AsTheOffsetsSay) {
  FlowKey key{{}, ip(10, 77, 0, 1), 5000, ip(203, 0, 113, 5), 53};
  std::vector<std::uint8_t> payload(1400);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  auto packets = build_udp_response_packets(key, payload, 576);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  const std::size_t data[] = {552, 552, 304};
  const std::uint16_t offsets[] = {0, 69, 138};
  std::vector<std::uint8_t> joined;
  std::uint16_t id = be16((*packets)[0].span(), 4);
  for (std::size_t i = 0; i < 3; ++i) {
    auto f = (*packets)[i].span();
    EXPECT_EQ(f.size(), 20 + data[i]);
    EXPECT_EQ(be16(f, 2), 20 + data[i]);
    EXPECT_EQ(be16(f, 4), id);
    EXPECT_EQ(be16(f, 6) & 0x1fff, offsets[i]);
    EXPECT_EQ((be16(f, 6) & 0x2000) != 0, i < 2) << "MF on all but the last";
    EXPECT_EQ(be16(f, 6) & 0x4000, 0) << "DF clear";
    EXPECT_EQ(checksum_fold(checksum_add(0, f.first(20))), 0);
    joined.insert(joined.end(), f.begin() + 20, f.end());
  }
  ASSERT_EQ(joined.size(), 1408u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), joined.begin() + 8));
  auto next = build_udp_response_packets(key, payload, 576);
  EXPECT_EQ(be16((*next)[0].span(), 4), static_cast<std::uint16_t>(id + 1));
}

TEST(UdpResponse, RefusesAnMtuThatCannotCarryAFragment) {
  FlowKey key{{}, 1, 1, 2, 2};
  std::vector<std::uint8_t> payload(100);
  for (std::uint16_t mtu : {0, 20, 27}) {
    auto r = build_udp_response_packets(key, payload, mtu);
    ASSERT_FALSE(r) << mtu;
    EXPECT_EQ(r.error(), "MTU too small for IPv4 fragmentation");
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace
