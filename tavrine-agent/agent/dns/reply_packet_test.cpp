#include "tavrine-agent/agent/dns/reply_packet.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"

namespace tavrine_agent::agent::dns {
namespace reply_packet_test {

using Bytes = std::vector<std::uint8_t>;

TEST(ErrorReply, KeepsWhatTheQueryBytesAllow) {
  const Bytes query = testing::query_bytes("h2.tavrine.internal.", kTypeA, 0xbeef);
  const std::size_t question = query.size() - 12;
  Bytes cut_question(query.begin(), query.end() - 3);
  Bytes header_only(query.begin(), query.begin() + 12);
  Bytes opcode_rd = header_only;
  opcode_rd[2] = 0x29;  // opcode 5 (update), RD, and TC which is not kept
  struct Case {
    const char* name;
    Bytes query;
    std::uint8_t rcode;
    Bytes head;        // the 12 bytes expected
    std::size_t rest;  // question bytes copied after them
  };
  const std::vector<Case> cases = {
      {"empty", {}, 1, {0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"three bytes", {0xab, 0xcd, 0xff}, 1, {0xab, 0xcd, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"whole query", query, 2, {0xbe, 0xef, 0x81, 2, 0, 1, 0, 0, 0, 0, 0, 0}, question},
      {"question cut short", cut_question, 2, {0xbe, 0xef, 0x81, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"header claims a question",
       header_only,
       1,
       {0xbe, 0xef, 0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       0},
      {"opcode and RD kept", opcode_rd, 1, {0xbe, 0xef, 0xa9, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = build_error_reply(c.query, c.rcode);
    ASSERT_EQ(reply.size(), 12 + c.rest);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 12), c.head);
    if (c.rest) {
      EXPECT_EQ(Bytes(reply.begin() + 12, reply.end()), Bytes(query.begin() + 12, query.end()));
    }
  }
}

TEST(Ipv4UdpPacket, CarriesThePayloadWithValidChecksums) {
  const Bytes payload = {1, 2, 3, 4, 5};
  auto packet =
      build_ipv4_udp_packet(SocketAddr{IpAddr{Ipv4Addr::from_u32(0x0a140afe)}, 53},
                            SocketAddr{IpAddr{Ipv4Addr::from_u32(0x0a140a01)}, 40000}, payload);
  ASSERT_TRUE(packet);
  const Bytes& p = *packet;
  ASSERT_EQ(p.size(), 20u + 8 + payload.size());
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[8], 64);           // TTL
  EXPECT_EQ(p[6], 0x40);         // DF
  EXPECT_EQ(read_u16(p, 4), 0);  // identification
  EXPECT_EQ(p[9], 17);
  EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 20), (Bytes{10, 20, 10, 254, 10, 20, 10, 1}));
  EXPECT_EQ(read_ipv4(p, 12).to_u32(), 0x0a140afeu);
  EXPECT_EQ(read_ipv4(p, 16).to_u32(), 0x0a140a01u);
  EXPECT_EQ(netif::ipv4::checksum({p.data(), 20}), 0);
  EXPECT_EQ(read_u16(p, 20), 53);
  EXPECT_EQ(read_u16(p, 22), 40000);
  EXPECT_EQ(read_u16(p, 24), 8 + payload.size());
  // The UDP checksum over the pseudo-header and the datagram sums to zero.
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 17, 0, static_cast<std::uint8_t>(8 + payload.size())});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  EXPECT_EQ(netif::ipv4::checksum(pseudo), 0);
  EXPECT_EQ(Bytes(p.begin() + 28, p.end()), payload);
}

TEST(Ipv4UdpPacket, RefusesIpv6Ends) {
  const SocketAddr v4{IpAddr{Ipv4Addr::from_u32(1)}, 53};
  const SocketAddr v6{*tavrine_controller_api::ip::parse_ip("::1"), 53};
  auto src = build_ipv4_udp_packet(v6, v6, {});
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().text, "src: Only IPv4 supported");
  auto dst = build_ipv4_udp_packet(v4, v6, {});
  ASSERT_FALSE(dst);
  EXPECT_EQ(dst.error().text, "dst: Only IPv4 supported");
}

}  // namespace reply_packet_test
}  // namespace tavrine_agent::agent::dns
