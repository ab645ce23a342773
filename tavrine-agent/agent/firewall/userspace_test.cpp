/*
 * Checks the userspace firewall by sending built packets through a small pair of route tables and
 * comparing the verdicts. The tests cover which new flows a rule list admits, how tracked flows
 * let later packets in, and that the route and sender check comes before the rules. Flows stay in
 * a rig's tracker from one call to the next, so the order of calls within a test matters.
 */
#include "tavrine-agent/agent/firewall/userspace.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/firewall/packet_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::firewall {
namespace userspace_test {

using namespace testing;  // NOLINT: the packet builders
using components::test_key;
using tavrine_controller_api::policy::Initiator;
using tavrine_controller_api::policy::PolicyProtocol;
using tavrine_controller_api::policy::PortSpec;
using Kind = InboundVerdict::Kind;

constexpr std::uint32_t kLocal = ip(100, 64, 0, 2);
constexpr std::uint32_t kRemote = ip(100, 64, 0, 5);
// Passed to every evaluation, so no time goes by between packets and no flow can age out during a
// test.
const base::Instant kNow{};

Ipv4Net host(std::uint32_t a) {
  return Ipv4Net{Ipv4Addr::from_u32(a), 32};
}

// Leaving the ports out gives a rule without a port list, which matches any port.
InitiatingPolicyRule rule(PolicyProtocol p, std::optional<std::vector<PortSpec>> ports = {}) {
  return {Initiator::Source, p, std::move(ports)};
}

// kRemote may send to kLocal through peer 1 under `rules`; kLocal reaches kRemote through it.
struct Rig {
  explicit Rig(InboundRuleList rules) {
    InnerTable in;
    in.insert(host(kLocal), RouteEntry{rules, network, nullptr, std::nullopt, test_key(1)});
    // Both tables have kRemote as outer key, because it is the far end in either direction: the
    // source of what comes in and the destination of what goes out.
    rx.trie.v4.insert(host(kRemote), std::move(in));
    InnerTable out;
    out.insert(host(kLocal), RouteEntry{rules, network, nullptr, std::nullopt, test_key(1)});
    tx.trie.v4.insert(host(kRemote), std::move(out));
  }
  // Peer 1 is the one the route names; passing another number plays a sender that does not own the
  // source address.
  Kind in(const Packet& p, std::uint8_t peer = 1) {
    return fw.evaluate_inbound(rx, p.bytes, p.header_len, test_key(peer), kNow).kind;
  }
  // Tells only whether a route was found, but as a side effect the tracker now knows the flow.
  bool out(const Packet& p) {
    return fw.evaluate_outbound(tx, p.bytes, p.header_len, kNow).has_value();
  }
  // Declared below the constructor that uses it, which is fine because members are initialized
  // before the constructor's body runs.
  std::shared_ptr<const std::string> network =
      std::make_shared<const std::string>("https://a.example/net");
  RouteTable rx, tx;
  UserspaceFirewall fw;
};

TEST(UserspaceFirewall, RuleListsDecideNewInboundFlows) {
  auto tcp_8000_8080 =
      InboundRuleList::only({rule(PolicyProtocol::Tcp, std::vector{PortSpec::range(8000, 8080)})});
  auto udp_53 =
      InboundRuleList::only({rule(PolicyProtocol::Udp, std::vector{PortSpec::single(53)})});
  auto any_icmp = InboundRuleList::only({rule(PolicyProtocol::Icmp)});
  auto none = InboundRuleList::only({});
  // Protocol 47 is none of TCP, UDP and ICMP, so it passes only where the route has no rule list.
  auto gre = ipv4(47, kRemote, kLocal, 8);
  struct Case {
    const char* what;
    InboundRuleList rules;
    Packet packet;
    Kind verdict;
  };
  const std::vector<Case> cases = {
      {"no rule list: anything, other protocols too", InboundRuleList::all(), gre, Kind::Allow},
      {"a rule list: other protocols never", any_icmp, gre, Kind::Deny},
      {"empty list: an unsolicited datagram", none, udp(kRemote, 9, kLocal, 53), Kind::Deny},
      {"TCP range: SYN to its end", tcp_8000_8080, tcp(kRemote, 4000, kLocal, 8080, kSyn),
       Kind::Allow},
      {"TCP range: SYN past it", tcp_8000_8080, tcp(kRemote, 4000, kLocal, 8081, kSyn), Kind::Deny},
      {"TCP range: a segment that is no SYN", tcp_8000_8080, tcp(kRemote, 4000, kLocal, 8000, kAck),
       Kind::Deny},
      {"TCP with MF set matches the rule, the tracker refuses it", tcp_8000_8080,
       tcp(kRemote, 4000, kLocal, 8000, kSyn).fragment(), Kind::Deny},
      {"UDP 53: to port 53", udp_53, udp(kRemote, 9999, kLocal, 53), Kind::Allow},
      {"UDP 53: from port 53 elsewhere", udp_53, udp(kRemote, 53, kLocal, 9999), Kind::Deny},
      {"UDP 53: fragmented", udp_53, udp(kRemote, 9999, kLocal, 53).fragment(), Kind::Deny},
      {"ICMP: an echo request", any_icmp, icmp(kRemote, kLocal, 8, 0, 1), Kind::Allow},
      {"ICMP: unreachable", any_icmp, icmp(kRemote, kLocal, 3, 3, 0), Kind::Allow},
      {"ICMP: a timestamp request of 12 bytes", any_icmp, icmp(kRemote, kLocal, 13, 0, 1, 12),
       Kind::Deny},
      {"ICMP: a timestamp request of 20 bytes", any_icmp, icmp(kRemote, kLocal, 13, 0, 1, 20),
       Kind::Allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case starts with an empty tracker, so a flow admitted in one case cannot
    // let a packet of the next one through.
    Rig r(c.rules);
    EXPECT_EQ(r.in(c.packet), c.verdict);
  }
  // The rule matcher itself: a TCP rule does not look at fragmentation.
  auto frag = tcp(kRemote, 4000, kLocal, 8000, kSyn).fragment();
  EXPECT_TRUE(match_inbound_rules(tcp_8000_8080, frag.bytes, frag.header_len));
  // A port list that is present but empty matches no port, unlike an absent one, so even a whole
  // SYN fails.
  auto empty_only = InboundRuleList::only({rule(PolicyProtocol::Tcp, std::vector<PortSpec>{})});
  auto syn = tcp(kRemote, 4000, kLocal, 8000, kSyn);
  EXPECT_FALSE(match_inbound_rules(empty_only, syn.bytes, syn.header_len));
}

TEST(UserspaceFirewall, AdmittedFlowsAndRepliesPassLater) {
  // A SYN the rules admit opens a flow whose ACK then passes although it matches no rule.
  Rig r(InboundRuleList::only({rule(PolicyProtocol::Tcp, std::vector{PortSpec::single(22)})}));
  EXPECT_EQ(r.in(tcp(kRemote, 4000, kLocal, 22, kSyn)), Kind::Allow);
  // The reply swaps addresses and ports, and so belongs to the flow the SYN opened.
  EXPECT_TRUE(r.out(tcp(kLocal, 22, kRemote, 4000, kSyn | kAck)));
  EXPECT_EQ(r.in(tcp(kRemote, 4000, kLocal, 22, kAck)), Kind::Allow);

  // Under an empty list only replies to what this node sent pass.
  Rig e(InboundRuleList::only({}));
  // The same datagram is sent twice: refused here, and admitted below once the node has sent one
  // the other way. This shows that the outbound packet makes the difference.
  EXPECT_EQ(e.in(udp(kRemote, 53, kLocal, 5000)), Kind::Deny);
  EXPECT_TRUE(e.out(udp(kLocal, 5000, kRemote, 53)));
  EXPECT_EQ(e.in(udp(kRemote, 53, kLocal, 5000)), Kind::Allow);
  EXPECT_TRUE(e.out(icmp(kLocal, kRemote, 8, 0, 3)));
  EXPECT_EQ(e.in(icmp(kRemote, kLocal, 0, 0, 3)), Kind::Allow);
  // The request carried 3, so an echo reply with 4 belongs to no tracked flow.
  EXPECT_EQ(e.in(icmp(kRemote, kLocal, 0, 0, 4)), Kind::Deny);
}

TEST(UserspaceFirewall, RoutesDecideBeforeRules) {
  Rig r(InboundRuleList::all());
  // Must exist before the packet from the wrong peer is evaluated, since the message it logs is
  // counted below.
  tavrine_p2p_proto::testing::LogCapture log;
  auto p = udp(kRemote, 1, kLocal, 2);
  auto allow = r.fw.evaluate_inbound(r.rx, p.bytes, p.header_len, test_key(1), kNow);
  EXPECT_EQ(allow.kind, Kind::Allow);
  ASSERT_NE(allow.route, nullptr);
  // Compares the shared pointers, so the route must carry the very string object that the rig put
  // in.
  EXPECT_EQ(allow.route->network, r.network);
  EXPECT_EQ(r.fw.evaluate_inbound_gateway(r.rx, p.bytes, p.header_len, test_key(1), kNow).kind,
            Kind::Allow);
  // Refused although the route admits every flow, because the sender is checked before the rule
  // list is looked at.
  EXPECT_EQ(r.in(p, 2), Kind::Deny);  // another peer's route
  EXPECT_EQ(log.matching("Security violation").size(), 1u);
  // No outer prefix covers this source, which gives NoRoute and not Deny.
  EXPECT_EQ(r.in(udp(ip(100, 64, 0, 6), 1, kLocal, 2)), Kind::NoRoute);

  // An outbound packet without a route is not tracked: its reply finds no flow.
  Rig e(InboundRuleList::only({}));
  EXPECT_FALSE(e.out(udp(kLocal, 5000, ip(100, 64, 0, 6), 53)));
  InnerTable in;
  in.insert(host(kLocal),
            RouteEntry{InboundRuleList::only({}), nullptr, nullptr, std::nullopt, test_key(1)});
  // Adds an inbound route for the reply's source only now. Without it the last check would end in
  // NoRoute and say nothing about the tracker; with it, the Deny shows that the unrouted packet
  // left no flow behind.
  e.rx.trie.v4.insert(host(ip(100, 64, 0, 6)), std::move(in));
  EXPECT_EQ(e.in(udp(ip(100, 64, 0, 6), 53, kLocal, 5000)), Kind::Deny);
}

}  // namespace userspace_test
}  // namespace tavrine_agent::agent::firewall
