/*
 * Checks which packets are taken as queries, what the queued requests carry, and what comes back
 * once the queue is full. Packets are built by hand and go to a DnsServer whose queue is not
 * drained while they are sent, so its contents and its limit show directly. The requests are only
 * queued and inspected, so a null device is enough.
 */
#include "tavrine-agent/agent/dns/intake.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/dns/testing.hpp"

namespace tavrine_agent::agent::dns {
namespace intake_test {

using Bytes = std::vector<std::uint8_t>;
using Kind = DnsInterceptOutcome::Kind;

const Ipv4Addr kService = base::Ipv4Addr::from_u32(0x0a1400fe),
               kClient = base::Ipv4Addr::from_u32(0x0a140001),
               kElsewhere = base::Ipv4Addr::from_u32(0x0a1400fd);

TEST(DnsIntercept, TakesOnlyUdpQueriesToPort53OfAServiceAddress) {
  DnsServer server({}, std::nullopt);
  const std::set<Ipv4Addr> service{kService};
  const Bytes query = testing::query_bytes("h2.tavrine.internal.", kTypeA);
  Bytes short_udp = testing::udp_packet(kClient, 40000, kService, 53, {});
  // 27 bytes, one short of the IPv4 and UDP headers together. Address, protocol and port still
  // match, so only the length check can turn it away.
  short_udp.resize(20 + 7);
  struct Case {
    const char* name;
    std::set<Ipv4Addr> service;
    Bytes packet;
    Kind kind;
  };
  // All cases share one server, so the two Queued ones leave two requests behind in this order,
  // which the code after the loop reads back.
  const std::vector<Case> cases = {
      {"query", service, testing::udp_packet(kClient, 40000, kService, 53, query), Kind::Queued},
      {"empty payload", service, testing::udp_packet(kClient, 40000, kService, 53, {}),
       Kind::Queued},
      {"tcp", service, testing::udp_packet(kClient, 40000, kService, 53, query, 6),
       Kind::NotIntercepted},
      {"other port", service, testing::udp_packet(kClient, 40000, kService, 5353, query),
       Kind::NotIntercepted},
      {"other address", service, testing::udp_packet(kClient, 40000, kElsewhere, 53, query),
       Kind::NotIntercepted},
      {"short udp header", service, short_udp, Kind::NotIntercepted},
      {"no service addresses",
       {},
       testing::udp_packet(kClient, 40000, kService, 53, query),
       Kind::NotIntercepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intercept_dns_request(server, c.service, c.packet, 20, nullptr).kind, c.kind);
  }
  // The queued requests carry the payload, the client and the service address with port 53.
  auto parts = server.take_receiver();
  ASSERT_TRUE(parts);
  auto first = parts->requests.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, query);
  EXPECT_EQ(first->source, (SocketAddr{IpAddr{kClient}, 40000}));
  EXPECT_EQ(first->destination, (SocketAddr{IpAddr{kService}, 53}));
  auto second = parts->requests.try_recv();
  ASSERT_TRUE(second);
  // This is the "empty payload" case: a bare UDP header still makes a request, with an empty
  // message.
  EXPECT_TRUE(second->message.empty());
}

TEST(DnsIntercept, AFullQueueIsAnsweredWithServFailAtOnce) {
  DnsServer server({}, std::nullopt);
  const std::set<Ipv4Addr> service{kService};
  const Bytes query = testing::query_bytes("h2.tavrine.internal.", kTypeA, 0x5151);
  const Bytes packet = testing::udp_packet(kClient, 40001, kService, 53, query);
  // Nothing takes requests out, so 256 packets fill the queue and the next one is refused.
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(intercept_dns_request(server, service, packet, 20, nullptr).kind, Kind::Queued);
  auto over = intercept_dns_request(server, service, packet, 20, nullptr);
  ASSERT_EQ(over.kind, Kind::Reply);
  // Offsets 12 and 16 are the IPv4 source and destination, 20 and 22 the UDP ports after the
  // 20-byte header; both pairs are swapped against the query.
  EXPECT_EQ(read_ipv4(over.packet, 12), kService);
  EXPECT_EQ(read_ipv4(over.packet, 16), kClient);
  EXPECT_EQ(read_u16(over.packet, 20), 53);
  EXPECT_EQ(read_u16(over.packet, 22), 40001);
  auto a = testing::answer_of(testing::udp_payload(over.packet));
  // The ID chosen for the query shows that the answer was made from the refused request itself.
  EXPECT_EQ(a.id, 0x5151);
  EXPECT_EQ(a.rcode, kRcodeServFail);
  EXPECT_EQ(a.questions, 1u);
}

}  // namespace intake_test
}  // namespace tavrine_agent::agent::dns
