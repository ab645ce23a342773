#include "tavrine-agent/agent/firewall/conntrack.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/firewall/packet_testing.hpp"

namespace tavrine_agent::agent::firewall {
namespace {

using namespace testing;  // NOLINT: the packet builders

constexpr std::uint32_t kLocal = ip(100, 64, 0, 2);
constexpr std::uint32_t kRemote = ip(100, 64, 0, 5);

base::Instant at(double seconds) {
  return base::Instant{} +
         std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
}

// One packet of a scripted exchange: outbound (sent by this node) or inbound with a verdict.
struct Step {
  bool outbound;
  std::uint8_t flags;
  bool rules = false;    // inbound: the rules verdict
  bool admitted = true;  // inbound: the expected answer
  int state;             // the state of the flow afterwards (0: none)
};

// Drives a TCP exchange between kLocal:40000 and kRemote:443; `key` is where the flow lives.
void run(const std::vector<Step>& steps, FlowKey key) {
  Conntrack ct;
  double t = 0;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    t += 0.1;
    if (s.outbound) {
      auto p = tcp(kLocal, 40000, kRemote, 443, s.flags);
      ct.track_outbound(p.bytes, p.header_len, at(t));
    } else {
      auto p = tcp(kRemote, 443, kLocal, 40000, s.flags);
      EXPECT_EQ(ct.match_inbound(p.bytes, p.header_len, at(t), s.rules), s.admitted);
    }
    EXPECT_EQ(ct.tcp_state(key), s.state);
  }
}

const FlowKey kOutKey{kLocal, kRemote, 40000, 443};  // a flow this node opened
const FlowKey kInKey{kRemote, kLocal, 443, 40000};   // a flow the peer opened

TEST(Conntrack, TcpFlowsFollowTheHandshakeAndTeardown) {
  struct Case {
    const char* what;
    FlowKey key;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"outbound open",
       kOutKey,
       {{true, kSyn, false, true, 2},
        {false, kSyn | kAck, false, true, 3},
        {true, kAck, false, true, 4},
        {false, kAck, false, true, 4}}},
      {"unsolicited SYN-ACK", kOutKey, {{false, kSyn | kAck, false, false, 0}}},
      {"unsolicited SYN without rules", kInKey, {{false, kSyn, false, false, 0}}},
      {"inbound open admitted by the rules",
       kInKey,
       {{false, kSyn, true, true, 3},
        {true, kSyn | kAck, false, true, 3},
        {false, kAck, true, true, 4},
        {true, kAck, false, true, 4}}},
      {"the rules withdrawn: only replies of the peer's own flow pass",
       kInKey,
       {{false, kSyn, true, true, 3},
        {true, kSyn | kAck, false, true, 3},
        {false, kAck, false, false, 3}}},
      {"RST from the peer",
       kOutKey,
       {{true, kSyn, false, true, 2},
        {false, kSyn | kAck, false, true, 3},
        {true, kAck, false, true, 4},
        {false, kRst, false, true, 0},
        {false, kAck, false, false, 0}}},
      {"RST from this node", kOutKey, {{true, kSyn, false, true, 2}, {true, kRst, false, true, 0}}},
      {"answering side closes first",
       kOutKey,
       {{true, kSyn, false, true, 2},
        {false, kSyn | kAck, false, true, 3},
        {true, kAck, false, true, 4},
        {false, kFin | kAck, false, true, 7},
        {true, kFin | kAck, false, true, 9},
        {false, kAck, false, true, 0}}},
      {"creating side closes first",
       kOutKey,
       {{true, kSyn, false, true, 2},
        {false, kSyn | kAck, false, true, 3},
        {true, kAck, false, true, 4},
        {true, kFin | kAck, false, true, 5},
        {false, kAck, false, true, 6},
        {false, kFin | kAck, false, true, 10},
        {true, kAck, false, true, 10}}},
      {"simultaneous FINs",
       kOutKey,
       {{true, kSyn, false, true, 2},
        {false, kSyn | kAck, false, true, 3},
        {true, kAck, false, true, 4},
        {true, kFin | kAck, false, true, 5},
        {false, kFin, false, true, 8},
        {false, kAck, false, true, 10}}},
      {"SYN on an established flow is rejected",
       kOutKey,
       {{true, kSyn, false, true, 2},
        {false, kSyn | kAck, false, true, 3},
        {true, kAck, false, true, 4},
        {false, kSyn | kAck, false, false, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c.steps, c.key);
  }
}

TEST(Conntrack, FragmentedOrTruncatedTcpIsNeverTracked) {
  Conntrack ct;
  auto syn = tcp(kLocal, 40000, kRemote, 443, kSyn);
  syn.fragment();
  ct.track_outbound(syn.bytes, syn.header_len, at(0));
  EXPECT_EQ(ct.tcp_flows(), 0u);
  auto in = tcp(kRemote, 443, kLocal, 40000, kSyn);
  in.bytes[32] = 0x40;  // data offset below 5 words
  EXPECT_FALSE(ct.match_inbound(in.bytes, in.header_len, at(0), true));
  EXPECT_EQ(ct.tcp_flows(), 0u);
}

TEST(Conntrack, TimeoutsAreStrict) {
  struct Case {
    const char* what;
    double idle;
    bool admitted;
  };
  // An established flow's next segment after `idle` seconds.
  for (const auto& c :
       {Case{"exactly at the timeout", 1800, true}, Case{"just past it", 1800.5, false}}) {
    SCOPED_TRACE(c.what);
    Conntrack ct;
    auto out = [&](std::uint8_t f, double t) {
      auto p = tcp(kLocal, 40000, kRemote, 443, f);
      ct.track_outbound(p.bytes, p.header_len, at(t));
    };
    auto in = [&](std::uint8_t f, double t) {
      auto p = tcp(kRemote, 443, kLocal, 40000, f);
      return ct.match_inbound(p.bytes, p.header_len, at(t), false);
    };
    out(kSyn, 0);
    ASSERT_TRUE(in(kSyn | kAck, 0));
    out(kAck, 1);
    EXPECT_EQ(in(kAck, 1 + c.idle), c.admitted);
  }
  // A UDP reply after `idle` seconds, with the rules saying no.
  for (const auto& c :
       {Case{"UDP exactly at 30 s", 30, true}, Case{"UDP at 30.5 s", 30.5, false}}) {
    SCOPED_TRACE(c.what);
    Conntrack ct;
    auto q = udp(kLocal, 5353, kRemote, 53);
    ct.track_outbound(q.bytes, q.header_len, at(0));
    auto a = udp(kRemote, 53, kLocal, 5353);
    EXPECT_EQ(ct.match_inbound(a.bytes, a.header_len, at(c.idle), false), c.admitted);
  }
  // A half-open flow lasts 60 s.
  Conntrack ct;
  auto syn = tcp(kLocal, 40000, kRemote, 443, kSyn);
  ct.track_outbound(syn.bytes, syn.header_len, at(0));
  auto synack = tcp(kRemote, 443, kLocal, 40000, kSyn | kAck);
  EXPECT_FALSE(ct.match_inbound(synack.bytes, synack.header_len, at(60.5), false));
}

TEST(Conntrack, UdpFlowsOpenedByEitherSide) {
  Conntrack ct;
  auto in = udp(kRemote, 9000, kLocal, 53);
  auto reply = udp(kLocal, 53, kRemote, 9000);
  EXPECT_FALSE(ct.match_inbound(in.bytes, in.header_len, at(0), false));
  EXPECT_TRUE(ct.match_inbound(in.bytes, in.header_len, at(1), true));  // entered
  ct.track_outbound(reply.bytes, reply.header_len, at(2));
  // A flow the rules admitted is refused once they no longer do (the reply key is not asked).
  EXPECT_FALSE(ct.match_inbound(in.bytes, in.header_len, at(3), false));
  // A datagram whose length field disagrees gets the rules' verdict and enters nothing.
  auto bad = udp(ip(100, 64, 0, 7), 1, kLocal, 2);
  bad.put16(24, 99);
  EXPECT_TRUE(ct.match_inbound(bad.bytes, bad.header_len, at(4), true));
  EXPECT_FALSE(ct.match_inbound(bad.bytes, bad.header_len, at(4), false));
  EXPECT_EQ(ct.udp_flows(), 2u);
}

TEST(Conntrack, EchoRepliesNeedAFreshRequest) {
  struct Case {
    const char* what;
    double reply_at;
    std::uint16_t reply_id;
    bool rules;
    bool admitted;
  };
  const Case cases[] = {
      {"matching reply within 30 s", 10, 7, false, true},
      {"another identifier", 10, 8, false, false},
      {"another identifier, rules allow", 10, 8, true, true},
      // An expired request no longer vouches for the reply, but the rules still decide.
      {"expired request, rules deny", 30.5, 7, false, false},
      {"expired request, rules allow", 30.5, 7, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conntrack ct;
    auto req = icmp(kLocal, kRemote, 8, 0, 7);
    ct.track_outbound(req.bytes, req.header_len, at(0));
    // A sweep shortly before the reply, so that the next one is not due when the reply comes
    // and the lookup itself meets the request.
    auto other = icmp(kLocal, kRemote, 3, 1, 0);
    ct.track_outbound(other.bytes, other.header_len, at(c.reply_at - 0.7));
    ASSERT_EQ(ct.icmp_flows(), 1u);
    auto reply = icmp(kRemote, kLocal, 0, 0, c.reply_id);
    EXPECT_EQ(ct.match_inbound(reply.bytes, reply.header_len, at(c.reply_at), c.rules), c.admitted);
  }
  // An inbound request the rules admit is recorded; a malformed timestamp request gets R.
  Conntrack ct;
  auto req = icmp(kRemote, kLocal, 8, 0, 9);
  EXPECT_TRUE(ct.match_inbound(req.bytes, req.header_len, at(0), true));
  EXPECT_EQ(ct.icmp_flows(), 1u);
  auto stamp = icmp(kRemote, kLocal, 13, 0, 1, 12);
  EXPECT_FALSE(ct.match_inbound(stamp.bytes, stamp.header_len, at(0), false));
  EXPECT_TRUE(ct.match_inbound(stamp.bytes, stamp.header_len, at(0), true));
  EXPECT_EQ(ct.icmp_flows(), 1u);
}

TEST(Conntrack, IcmpErrorsAboutTrackedFlowsPassLikeReplies) {
  constexpr std::uint32_t kRouter = ip(192, 168, 7, 1);
  const auto tcp_out = tcp(kLocal, 40000, kRemote, 443, kSyn);
  const auto udp_out = udp(kLocal, 5000, kRemote, 53);
  const auto echo_out = icmp(kLocal, kRemote, 8, 0, 7);
  const auto tcp_in = tcp(kRemote, 50000, kLocal, 22, kSyn);  // admitted by the rules below
  const auto tcp_reply = tcp(kLocal, 22, kRemote, 50000, kSyn | kAck);
  struct Case {
    const char* what;
    Packet error;
    double when;
    bool admitted;  // with a rules verdict of false
  };
  const Case cases[] = {
      {"fragmentation needed for a TCP flow", icmp_error(kRemote, kLocal, 3, 4, tcp_out), 1, true},
      {"from a router on the way", icmp_error(kRouter, kLocal, 3, 1, tcp_out), 1, true},
      {"time exceeded for a UDP flow", icmp_error(kRouter, kLocal, 11, 0, udp_out), 1, true},
      {"port unreachable for an echo request", icmp_error(kRemote, kLocal, 3, 3, echo_out), 1,
       true},
      {"about a reply on a flow the peer opened", icmp_error(kRemote, kLocal, 3, 4, tcp_reply), 1,
       true},
      {"another echo identifier", icmp_error(kRemote, kLocal, 3, 3, icmp(kLocal, kRemote, 8, 0, 8)),
       1, false},
      {"a flow nobody opened",
       icmp_error(kRemote, kLocal, 3, 4, tcp(kLocal, 40001, kRemote, 443, kAck)), 1, false},
      // Quoting the peer's own packet to this node: not a packet this node sent.
      {"a quote from another source", icmp_error(kRemote, kLocal, 3, 4, tcp_in), 1, false},
      {"a redirect", icmp_error(kRouter, kLocal, 5, 1, tcp_out), 1, false},
      {"a quote cut short", icmp_error(kRemote, kLocal, 3, 4, tcp_out, 24), 1, false},
      {"a UDP flow gone quiet", icmp_error(kRouter, kLocal, 11, 0, udp_out), 31.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conntrack ct;
    for (const auto* out : {&tcp_out, &udp_out, &echo_out})
      ct.track_outbound(out->bytes, out->header_len, at(0));
    ASSERT_TRUE(ct.match_inbound(tcp_in.bytes, tcp_in.header_len, at(0), true));
    ct.track_outbound(tcp_reply.bytes, tcp_reply.header_len, at(0));
    const std::size_t flows = ct.tcp_flows() + ct.udp_flows() + ct.icmp_flows();
    EXPECT_EQ(ct.match_inbound(c.error.bytes, c.error.header_len, at(c.when), false), c.admitted);
    // Without a matching flow the rules decide.
    EXPECT_TRUE(ct.match_inbound(c.error.bytes, c.error.header_len, at(c.when), true));
    if (c.when < 30) {
      EXPECT_EQ(ct.tcp_flows() + ct.udp_flows() + ct.icmp_flows(), flows);
    }
  }
}

TEST(Conntrack, FullTableEvictsOneFlowForANewKeyOnly) {
  Conntrack ct;
  for (std::uint32_t i = 0; i < kConntrackFlowCap; ++i) {
    auto p = udp(kLocal, static_cast<std::uint16_t>(i), ip(10, 0, i >> 8 & 0xff, i & 0xff), 53);
    ct.track_outbound(p.bytes, p.header_len, at(0));
  }
  ASSERT_EQ(ct.udp_flows(), kConntrackFlowCap);
  // An existing flow: nothing is evicted; its reply is still admitted.
  auto again = udp(kLocal, 5, ip(10, 0, 0, 5), 53);
  ct.track_outbound(again.bytes, again.header_len, at(0.1));
  EXPECT_EQ(ct.udp_flows(), kConntrackFlowCap);
  // A new flow: one other flow goes, the new one is recorded.
  auto fresh = udp(kLocal, 60000, ip(10, 1, 0, 1), 53);
  ct.track_outbound(fresh.bytes, fresh.header_len, at(0.2));
  EXPECT_EQ(ct.udp_flows(), kConntrackFlowCap);
  auto reply = udp(ip(10, 1, 0, 1), 53, kLocal, 60000);
  EXPECT_TRUE(ct.match_inbound(reply.bytes, reply.header_len, at(0.3), false));
  int still_admitted = 0;
  for (std::uint32_t i = 0; i < kConntrackFlowCap; ++i) {
    auto r = udp(ip(10, 0, i >> 8 & 0xff, i & 0xff), 53, kLocal, static_cast<std::uint16_t>(i));
    still_admitted += ct.match_inbound(r.bytes, r.header_len, at(0.4), false);
  }
  EXPECT_EQ(still_admitted, static_cast<int>(kConntrackFlowCap) - 1);
}

TEST(Conntrack, SweepsAtMostOncePerSecond) {
  Conntrack ct;
  // An ICMP message that is not an echo request records nothing but runs the sweep.
  auto tick = [&](double t) {
    auto p = icmp(kLocal, kRemote, 3, 1, 0);
    ct.track_outbound(p.bytes, p.header_len, at(t));
  };
  auto a = udp(kLocal, 1, kRemote, 53);
  auto b = udp(kLocal, 2, kRemote, 53);
  ct.track_outbound(a.bytes, a.header_len, at(0));    // sweeps (the first), records A
  ct.track_outbound(b.bytes, b.header_len, at(0.6));  // records B
  tick(30.3);                                         // sweeps: A is 30.3 s old, B 29.7 s
  EXPECT_EQ(ct.udp_flows(), 1u);
  tick(30.9);  // within the second: no sweep, although B is now 30.3 s old
  EXPECT_EQ(ct.udp_flows(), 1u);
  tick(31.3);
  EXPECT_EQ(ct.udp_flows(), 0u);
}

}  // namespace
}  // namespace tavrine_agent::agent::firewall
