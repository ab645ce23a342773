#include "masque-proto/client/forwarding.hpp"

#include <gtest/gtest.h>

#include "masque-proto/client/client.hpp"
#include "masque-proto/client/testing.hpp"
#include "quorel-proto/testing/log_capture.hpp"

namespace masque_proto::client {
namespace {

using namespace testing;
using quorel_proto::testing::LogCapture;
using State = CidArm::State;

base::Bytes cid(std::size_t n, std::uint8_t fill) {
  return base::Bytes::copy_from(std::vector<std::uint8_t>(n, fill));
}

// A short-header packet whose destination CID is `dcid`, followed by `rest` payload bytes.
base::Bytes short_packet(const base::Bytes& dcid, std::size_t rest = 4) {
  std::vector<std::uint8_t> p{0x40};
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.insert(p.end(), rest, 0xee);
  return base::Bytes::copy_from(p);
}

// A long-header packet with the given DCID and SCID lengths.
std::vector<std::uint8_t> long_packet(std::size_t dcid_len, const base::Bytes& scid) {
  std::vector<std::uint8_t> p{0xc0, 0, 0, 0, 1, static_cast<std::uint8_t>(dcid_len)};
  p.insert(p.end(), dcid_len, 0x11);
  p.push_back(static_cast<std::uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  p.insert(p.end(), 3, 0);
  return p;
}

MasqueClient armed() {
  auto c = fixed(true);
  EXPECT_TRUE(c.enable_quic_forwarding(kStream));
  return c;
}

ForwardedMode& fwd(MasqueClient& c) {
  return *c.tunnel(kStream)->forwarded;
}

std::vector<std::uint64_t> control_types(MasqueClient& c) {
  std::vector<std::uint64_t> out;
  for (const auto& capsule : take_control(c)) out.push_back(capsule_type_of(capsule));
  return out;
}

namespace t = capsule_type;

TEST(ForwardedMode, ArmsOnlyAFixedTargetHttp3TunnelAndOnlyOnce) {
  LogCapture logs("masque_proto::client::forwarding=trace");
  auto bound = active_bound(true);
  EXPECT_TRUE(bound.enable_quic_forwarding(kStream));
  EXPECT_FALSE(bound.tunnel(kStream)->forwarded);
  EXPECT_TRUE(bound.register_forwarded_client_cid(kStream, cid(8, 1)));
  EXPECT_TRUE(bound.register_forwarded_target_cid(kStream, cid(8, 2), {}));
  EXPECT_EQ(logs.count("a CID registration on a tunnel that never negotiated; nothing rides"), 1u);
  EXPECT_EQ(logs.count("a target CID on a tunnel that never negotiated; nothing rides"), 1u);

  auto h2 = fixed(false);
  EXPECT_TRUE(h2.enable_quic_forwarding(kStream));
  EXPECT_FALSE(h2.tunnel(kStream)->forwarded);
  EXPECT_EQ(logs.count("protocol=\"h2\""), 1u);

  auto c = armed();
  EXPECT_TRUE(c.enable_quic_forwarding(kStream));
  EXPECT_TRUE(c.enable_quic_forwarding(kStream));
  EXPECT_EQ(logs.count("forwarded mode already armed on this tunnel; ignoring the second offer"),
            2u);
  EXPECT_EQ(c.enable_quic_forwarding(9).error().kind, MasqueClientError::Kind::UnknownTunnel);
  EXPECT_EQ(c.register_forwarded_client_cid(9, cid(8, 1)).error().kind,
            MasqueClientError::Kind::UnknownTunnel);
}

TEST(ForwardedMode, RegistrationsSpendTheBudgetAndWaitForMore) {
  LogCapture logs("masque_proto::client::forwarding=trace");
  auto c = armed();
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  ASSERT_TRUE(c.register_forwarded_target_cid(kStream, cid(8, 2), hex_bytes("aabb")));
  auto sent = take_control(c);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<RegisterClientCidCapsule>(sent[0]), (RegisterClientCidCapsule{0, cid(8, 1)}));
  EXPECT_EQ(std::get<RegisterTargetCidCapsule>(sent[1]),
            (RegisterTargetCidCapsule{0, cid(8, 2), hex_bytes("aabb")}));

  // A third registration (a new client CID) waits for MAX_CONNECTION_IDS.
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 3)));
  EXPECT_TRUE(take_control(c).empty());
  EXPECT_EQ(fwd(c).client.state, State::Pending);
  EXPECT_EQ(logs.count("the registration budget is spent; the CID waits for MAX_CONNECTION_IDS "
                       "sequence=2"),
            1u);
  proxy_sends(c, MaxConnectionIdsCapsule{3});
  EXPECT_EQ(control_types(c), std::vector<std::uint64_t>{t::kRegisterClientCid});
  EXPECT_EQ(fwd(c).client.state, State::InFlight);
  EXPECT_EQ(fwd(c).client.cid, cid(8, 3));
  EXPECT_EQ(fwd(c).budget, 3u);

  for (std::uint64_t bad : {2, 3}) {
    auto t = armed();
    proxy_sends(t, MaxConnectionIdsCapsule{bad});  // 2: below the floor; 3 then 3: not above
    if (bad == 3) proxy_sends(t, MaxConnectionIdsCapsule{3});
    EXPECT_EQ(t.tunnel_failure(kStream), "MAX_CONNECTION_IDS below the draft's floor of 3");
  }
}

TEST(ForwardedMode, ShortCidsTunnelForGood) {
  auto c = armed();
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  proxy_sends(c, AckClientCidCapsule{cid(8, 1), cid(8, 9)});
  ASSERT_EQ(fwd(c).client.state, State::Registered);
  fwd(c).shim_events.clear();
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(7, 4)));
  EXPECT_EQ(fwd(c).client.state, State::Dead);
  EXPECT_TRUE(fwd(c).shim_events.empty()) << "the old VCID stays claimed";
  EXPECT_TRUE(fwd(c).retired_vcids.empty());

  auto target = armed();
  ASSERT_TRUE(target.register_forwarded_target_cid(kStream, cid(7, 2), {}));
  EXPECT_EQ(fwd(target).target.state, State::Dead);
  ASSERT_TRUE(target.register_forwarded_target_cid(kStream, cid(8, 2), {}));
  EXPECT_EQ(fwd(target).target.state, State::Dead) << "dead is final";
  EXPECT_TRUE(take_control(target).empty());
}

TEST(ForwardedMode, ASecondCidWhileOneIsInFlight) {
  LogCapture logs("masque_proto::client::forwarding=trace");
  auto c = armed();
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  EXPECT_EQ(logs.count("this CID's registration already runs; asking twice asks nothing"), 1u);
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 3)));
  EXPECT_EQ(control_types(c),
            (std::vector<std::uint64_t>{t::kRegisterClientCid, t::kRegisterClientCid}));
  proxy_sends(c, AckClientCidCapsule{cid(8, 1), cid(8, 9)});
  EXPECT_EQ(logs.count("an ACK naming a CID not in flight here; ignoring"), 1u);

  auto target = armed();
  target.tunnel(kStream)->forwarded->budget = 5;
  ASSERT_TRUE(target.register_forwarded_target_cid(kStream, cid(8, 2), {}));
  ASSERT_TRUE(target.register_forwarded_target_cid(kStream, cid(8, 4), {}));
  EXPECT_EQ(
      logs.count("a registration is in flight; this CID's turn comes with its send-gate miss"), 1u);
  EXPECT_EQ(control_types(target), std::vector<std::uint64_t>{t::kRegisterTargetCid});
  EXPECT_EQ(fwd(target).target.cid, cid(8, 2));
}

TEST(ForwardedMode, ProxyAnswersToTheClientArm) {
  LogCapture logs("masque_proto::client::forwarding=trace");
  struct Case {
    Capsule answer;
    State state;
    bool claimed, announced;
    std::vector<std::uint64_t> reply;
  } cases[] = {
      {AckClientCidCapsule{cid(8, 1), cid(8, 9)},
       State::Registered,
       true,
       true,
       {t::kAckClientVcid}},
      {AckClientCidCapsule{cid(8, 1), cid(4, 9)}, State::Dead, false, false, {}},
      {AckClientCidCapsule{cid(8, 1), {}}, State::Dead, false, false, {}},
      {RejectClientCidCapsule{3, cid(8, 1)}, State::Dead, false, true, {}},
      {RejectClientCidCapsule{3, cid(8, 2)}, State::InFlight, false, false, {}},
  };
  for (auto& k : cases) {
    auto c = armed();
    ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
    take_control(c);
    proxy_sends(c, k.answer);
    EXPECT_EQ(fwd(c).client.state, k.state);
    EXPECT_EQ(!fwd(c).shim_events.empty(), k.claimed);
    EXPECT_EQ(fwd(c).pop_announce_ready(), k.announced ? std::optional(cid(8, 1)) : std::nullopt);
    EXPECT_EQ(control_types(c), k.reply);
  }
  EXPECT_EQ(logs.count("the ACK's VCID cannot swap in place; this arm tunnels for good cid_len=8 "
                       "vcid_len=4"),
            1u);
  EXPECT_EQ(logs.count("a REJECT naming nothing this side waits on; ignoring"), 1u);

  auto c = armed();
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  take_control(c);
  proxy_sends(c, AckClientCidCapsule{cid(8, 1), cid(8, 9)});
  auto reply = take_control(c);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(to_hex(encoded(reply[0]).span().first(5)), "80ffe80313");
  EXPECT_EQ(std::get<AckClientVcidCapsule>(reply[0]),
            (AckClientVcidCapsule{cid(8, 1), cid(8, 9), {}}));
  EXPECT_EQ(fwd(c).pop_shim_event(), (ShimEvent{ShimEvent::Kind::Claim, cid(8, 9)}));
  proxy_sends(c, AckClientCidCapsule{cid(8, 1), cid(8, 9)});
  EXPECT_EQ(logs.count("an ACK naming no live registration; ignoring"), 1u);
}

TEST(ForwardedMode, TheClientArmFollowsAReceiveCidRotation) {
  auto c = armed();
  auto& f = fwd(c);
  f.budget = 10;
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  proxy_sends(c, AckClientCidCapsule{cid(8, 1), cid(8, 9)});
  take_control(c);
  f.shim_events.clear();

  // The target's packets that reach us through the tunnel name our new CID 0x02..
  c.handle_datagram(kStream, [] {
    base::BytesMut p;
    put_bytes(p, hex("00"));
    put_bytes(p, short_packet(cid(8, 2)).span());
    return p.freeze();
  }());
  ASSERT_TRUE(c.pop_received(kStream));
  EXPECT_EQ(control_types(c), std::vector<std::uint64_t>{t::kRegisterClientCid});
  EXPECT_EQ(f.pop_shim_event(), (ShimEvent{ShimEvent::Kind::Release, cid(8, 9)}));
  EXPECT_EQ(f.retired_vcids, std::deque<base::Bytes>{cid(8, 9)});
  ASSERT_TRUE(f.previous_client);
  // A Handshake retransmission shows our first CID again while the new one is in flight.
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  EXPECT_TRUE(take_control(c).empty());
  EXPECT_EQ(f.client.cid, cid(8, 2));

  proxy_sends(c, AckClientCidCapsule{cid(8, 2), cid(8, 10)});
  auto sent = take_control(c);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(capsule_type_of(sent[0]), t::kAckClientVcid);
  EXPECT_EQ(std::get<CloseClientCidCapsule>(sent[1]), (CloseClientCidCapsule{0, cid(8, 1)}))
      << "the old registration closes only after the new one stands";
  c.follow_packet_cids(kStream, short_packet(cid(8, 1)).span());
  EXPECT_TRUE(take_control(c).empty()) << "a late packet for the retired CID";

  // Raw packets for the released VCID are refused; for the new one they get our CID back.
  auto raw_old = short_packet(cid(8, 9));
  c.accept_forwarded_packet(kStream, raw_old, 2);
  EXPECT_FALSE(c.pop_received(kStream));
  c.accept_forwarded_packet(kStream, short_packet(cid(8, 10)), 2);
  auto got = c.pop_received(kStream);
  ASSERT_TRUE(got);
  EXPECT_EQ(to_hex(got->payload), to_hex(short_packet(cid(8, 2))));
  EXPECT_EQ(got->addr, addr("192.0.2.9", 4433));
  EXPECT_EQ(got->ecn, 2);
}

// A proxy that acknowledges every rotation at once, for as long as the inner peer rotates: only
// the newest released VCIDs are kept, and a raw packet naming an older one is no longer known.
TEST(ForwardedMode, RetiredVcidsKeepOnlyTheNewestUnderEndlessRotation) {
  auto c = armed();
  auto& f = fwd(c);
  f.budget = 1000;
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  proxy_sends(c, AckClientCidCapsule{cid(8, 1), cid(8, 101)});
  constexpr std::uint8_t kRotations = 40;
  for (std::uint8_t i = 2; i < 2 + kRotations; ++i) {
    c.follow_packet_cids(kStream, short_packet(cid(8, i)).span());
    proxy_sends(c, AckClientCidCapsule{cid(8, i), cid(8, static_cast<std::uint8_t>(100 + i))});
    take_control(c);
  }
  ASSERT_EQ(f.client.vcid, cid(8, 100 + 1 + kRotations));
  std::deque<base::Bytes> newest;
  for (std::uint8_t v = 100 + 1 + kRotations - kRetiredVcidsKept; v < 100 + 1 + kRotations; ++v)
    newest.push_back(cid(8, v));
  EXPECT_EQ(f.retired_vcids, newest);
  auto recent = short_packet(cid(8, 100 + kRotations)).to_vector();
  EXPECT_EQ(f.swap_in_place(recent), SwapOutcome::RetiredVcid);
  auto old = short_packet(cid(8, 101)).to_vector();
  EXPECT_EQ(f.swap_in_place(old), SwapOutcome::NotClaimed);
}

TEST(ForwardedMode, AReplacementThatFailsNeverClosesTheOldRegistration) {
  auto c = armed();
  fwd(c).budget = 10;
  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  proxy_sends(c, AckClientCidCapsule{cid(8, 1), cid(8, 9)});
  c.follow_packet_cids(kStream, short_packet(cid(8, 2)).span());
  take_control(c);
  proxy_sends(c, RejectClientCidCapsule{0, cid(8, 2)});
  EXPECT_TRUE(take_control(c).empty());
  EXPECT_TRUE(fwd(c).previous_client) << "left in place; no later ACK takes it";
}

TEST(ForwardedMode, TheTargetArmLearnsFollowsAndSwapsOutgoingPackets) {
  auto c = armed();
  auto& f = fwd(c);
  f.budget = 10;
  // The target's first CID comes from its long-header answer through the tunnel.
  auto lp = long_packet(8, cid(8, 0x22));
  base::BytesMut dg;
  put_bytes(dg, hex("00"));
  put_bytes(dg, lp);
  c.handle_datagram(kStream, dg.freeze());
  EXPECT_EQ(control_types(c), std::vector<std::uint64_t>{t::kRegisterTargetCid});
  proxy_sends(c, AckTargetCidCapsule{cid(8, 0x22), cid(8, 0x33), hex_bytes("01")});
  EXPECT_TRUE(take_control(c).empty()) << "no reply to a target ACK";
  EXPECT_FALSE(f.settled_vcids()) << "the client arm is not registered yet";

  const auto target = addr("192.0.2.9", 4433);
  ASSERT_TRUE(c.push_datagram(kStream, {target, short_packet(cid(8, 0x22)), 1}));
  ASSERT_TRUE(c.push_datagram(kStream, {target, short_packet(cid(8, 0x44)), 0}));
  auto tunnelled = c.queue_datagram(kStream, 1500);
  ASSERT_TRUE(tunnelled);
  EXPECT_EQ(to_hex(*tunnelled), "00" + to_hex(short_packet(cid(8, 0x44))))
      << "a rotated CID rides inside until its registration stands";
  ASSERT_EQ(c.tunnel(kStream)->forward_queue.size(), 1u);
  EXPECT_EQ(to_hex(c.tunnel(kStream)->forward_queue.front().packet),
            to_hex(short_packet(cid(8, 0x33))));
  EXPECT_EQ(c.tunnel(kStream)->forward_queue.front().ecn, 1);

  EXPECT_EQ(control_types(c), std::vector<std::uint64_t>{t::kRegisterTargetCid});
  proxy_sends(c, AckTargetCidCapsule{cid(8, 0x44), cid(8, 0x55), {}});
  auto sent = take_control(c);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<CloseTargetCidCapsule>(sent[0]), (CloseTargetCidCapsule{0, cid(8, 0x22)}));

  ASSERT_TRUE(c.register_forwarded_client_cid(kStream, cid(8, 1)));
  proxy_sends(c, AckClientCidCapsule{cid(8, 1), cid(8, 9)});
  EXPECT_EQ(f.settled_vcids(), (std::pair{cid(8, 9), cid(8, 0x55)}));
}

TEST(ForwardedMode, TheHooksTargetCidsAgainstEachArmState) {
  LogCapture logs("masque_proto::client::forwarding=trace");
  auto c = armed();
  auto& f = fwd(c);
  f.budget = 10;
  ASSERT_TRUE(c.register_forwarded_target_cid(kStream, cid(8, 2), {}));
  proxy_sends(c, AckTargetCidCapsule{cid(8, 2), cid(8, 3), {}});
  ASSERT_TRUE(c.register_forwarded_target_cid(kStream, cid(8, 2), {}));
  EXPECT_EQ(logs.count("the hook named a CID this arm already runs; nothing to do"), 1u);
  ASSERT_TRUE(c.register_forwarded_target_cid(kStream, cid(8, 4), hex_bytes("ff")));
  EXPECT_EQ(logs.count("the inner stack issued a new target CID; following"), 1u);
  EXPECT_EQ(f.previous_target, cid(8, 2));
  proxy_sends(c, AckTargetCidCapsule{cid(8, 4), cid(8, 5), {}});
  ASSERT_TRUE(c.register_forwarded_target_cid(kStream, cid(8, 2), {}));
  EXPECT_EQ(control_types(c),
            (std::vector<std::uint64_t>{t::kRegisterTargetCid, t::kRegisterTargetCid,
                                        t::kCloseTargetCid}))
      << "a retired CID named again starts nothing";
}

TEST(ForwardedMode, LongHeaderScidObservation) {
  LogCapture logs("masque_proto::client::forwarding=trace");
  EXPECT_EQ(observe_long_header_scid(long_packet(8, cid(8, 5))), cid(8, 5));
  EXPECT_EQ(observe_long_header_scid(long_packet(0, cid(3, 5))), cid(3, 5));
  EXPECT_EQ(observe_long_header_scid(long_packet(8, {})), std::nullopt);
  EXPECT_EQ(
      logs.count("a long-header answer with an empty SCID; there is nothing there to register"),
      1u);
  auto cut = long_packet(8, cid(8, 5));
  cut.resize(6 + 8 + 1 + 4);
  EXPECT_EQ(observe_long_header_scid(cut), std::nullopt);
  EXPECT_EQ(observe_long_header_scid(short_packet(cid(8, 5)).to_vector()), std::nullopt);
  EXPECT_EQ(observe_long_header_scid(hex("c00000")), std::nullopt);

  auto c = armed();
  c.follow_packet_cids(kStream, long_packet(8, cid(7, 5)));
  EXPECT_EQ(fwd(c).target.state, State::Dead);
  EXPECT_EQ(logs.count("an observed target CID below the registrable length floor; not "
                       "registering it len=7"),
            1u);
}

TEST(ForwardedMode, SwapOutcomesOfRawPackets) {
  ForwardedMode f;
  f.client = CidArm{State::Registered, cid(8, 1), {}, cid(8, 9)};
  f.retired_vcids = {cid(4, 7)};
  struct Case {
    std::vector<std::uint8_t> packet;
    SwapOutcome outcome;
  } cases[] = {
      {short_packet(cid(8, 9), 1).to_vector(), SwapOutcome::Swapped},
      {short_packet(cid(8, 9), 0).to_vector(), SwapOutcome::Swapped},
      {short_packet(cid(7, 9), 0).to_vector(), SwapOutcome::NotClaimed},  // VCID not shorter
      {short_packet(cid(4, 7), 1).to_vector(), SwapOutcome::RetiredVcid},
      {short_packet(cid(8, 8)).to_vector(), SwapOutcome::NotClaimed},
      {long_packet(8, cid(8, 9)), SwapOutcome::NotClaimed},
      {{}, SwapOutcome::NotClaimed},
  };
  for (auto& k : cases) {
    auto p = k.packet;
    EXPECT_EQ(f.swap_in_place(p), k.outcome);
    if (k.outcome == SwapOutcome::Swapped) {
      EXPECT_EQ(to_hex(std::span(p).subspan(1, 8)), to_hex(cid(8, 1)));
    }
  }
}

TEST(ForwardedMode, ForwardedPacketsNeedAResolvedTarget) {
  LogCapture logs("masque_proto::client=trace");
  auto c = MasqueClient::new_fixed_target(true, kStream, {std::string("peer.example"), 4433},
                                          std::nullopt);
  ASSERT_TRUE(c.enable_quic_forwarding(kStream));
  fwd(c).client = CidArm{State::Registered, cid(8, 1), {}, cid(8, 9)};
  c.accept_forwarded_packet(kStream, short_packet(cid(8, 9)), 0);
  EXPECT_EQ(logs.count("dropping a forwarded packet: the target is not resolved"), 1u);
  c.accept_forwarded_packet(kStream, short_packet(cid(8, 6)), 0);
  EXPECT_EQ(logs.count("the demux handed us a packet this tunnel never claimed"), 1u);
  auto bound = active_bound();
  bound.accept_forwarded_packet(kStream, short_packet(cid(8, 9)), 0);
  EXPECT_EQ(logs.count("the demux handed us a packet this tunnel never claimed"), 2u);
}

}  // namespace
}  // namespace masque_proto::client
