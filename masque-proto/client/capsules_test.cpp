/*
 * Drives MasqueClient with the proxy's compression and marking capsules and checks the answers it
 * queues, the contexts it keeps and the reason it gives when a tunnel ends. A test hands capsules
 * in with proxy_sends, drains the queued answers with take_control, then inspects the tunnel
 * record on kStream. Answers collect until drained, so a test that cares about one exchange
 * empties the queue first. The client hands out even context ids and accepts odd ones from the
 * proxy, with 2 as the uncompressed context. Some checks count log messages by their text, so
 * rewording one in the client breaks them.
 */
#include <gtest/gtest.h>

#include "masque-proto/client/client.hpp"
#include "masque-proto/client/testing.hpp"
#include "quorel-proto/testing/log_capture.hpp"

namespace masque_proto::client {
namespace {

using namespace testing;
using quorel_proto::testing::LogCapture;
using A = EcnDscpContextAssignment;

// Returns everything queued so far, so answers left over from earlier calls come out too. An empty
// result may mean the capsule was ignored, was accepted without a reply, or ended the tunnel,
// which is why callers also look at the tunnel itself.
std::vector<Capsule> answers_to(MasqueClient& c, const Capsule& capsule) {
  proxy_sends(c, capsule);
  return take_control(c);
}

// ---- compression capsules -------------------------------------------------------------------

TEST(MasqueCapsules, TheProxysAssignmentOfContext2ActivatesOnlyAConnectedTunnel) {
  LogCapture logs("masque_proto::client=trace");
  MasqueClient c(std::chrono::seconds(5), true);
  ASSERT_TRUE(c.create_tunnel(kStream));
  // A tunnel that is still Connecting neither acknowledges nor declines context 2. A close here
  // would refuse the very context that the last steps of this test activate.
  EXPECT_TRUE(answers_to(c, assign(2)).empty());
  EXPECT_EQ(logs.count("not declining an assignment that names the context this tunnel holds"), 1u);
  EXPECT_EQ(c.tunnel(kStream)->state, TunnelState::Connecting);

  // set_connected starts the acknowledgement deadline. The matching assignment has to clear it, or
  // poll_timeouts would later erase a working tunnel.
  ASSERT_TRUE(c.set_connected(kStream, t0()));
  EXPECT_TRUE(answers_to(c, assign(2, addr("192.0.2.1", 1))).empty()) << "version 4 names a peer";
  EXPECT_EQ(answers_to(c, assign(2)), std::vector<Capsule>{ack(2)});
  EXPECT_EQ(c.tunnel(kStream)->state, TunnelState::Active);
  EXPECT_FALSE(c.tunnel(kStream)->ack_deadline);
}

TEST(MasqueCapsules, ProxyCompressedContextsAreRegisteredDeclinedOrEndTheTunnel) {
  const auto p = addr("192.0.2.1", 443);
  auto c = active_bound();
  // Id 5 is odd, unused and names an address no other context holds, so it is registered. The next
  // two assignments each break one rule and are merely declined, which leaves the tunnel alive.
  EXPECT_EQ(answers_to(c, assign(5, p)), std::vector<Capsule>{ack(5)});
  EXPECT_EQ(c.context_for(kStream, 5).address, p);
  EXPECT_EQ(answers_to(c, assign(4, p)), std::vector<Capsule>{close(4)}) << "even ids are ours";
  EXPECT_EQ(answers_to(c, assign(7)), std::vector<Capsule>{close(7)}) << "odd with version 0";

  struct Ending {
    Capsule capsule;
    const char* why;
  } endings[] = {
      {assign(5, p), "the proxy repeated a context id it had assigned"},
      {assign(7, p), "the proxy registered a tuple it had already registered"},
      {assign(0), "the proxy assigned the reserved context id"},
      {close(0), "the proxy closed the reserved context id"},
      {ack(4), "the proxy acknowledged a context this client never assigned"},
  };
  // Each row needs its own tunnel because the failure erases it. Registering 5 for p beforehand is
  // what makes the first row a repeated id and the second a repeated tuple under a new id.
  for (const auto& e : endings) {
    auto t = active_bound();
    proxy_sends(t, assign(5, p));
    take_control(t);
    EXPECT_TRUE(answers_to(t, e.capsule).empty());
    // The record is gone but the reason survives, since the client stores it outside the tunnel
    // table.
    EXPECT_EQ(t.tunnel(kStream), nullptr) << e.why;
    EXPECT_EQ(t.tunnel_failure(kStream), e.why);
  }
}

TEST(MasqueCapsules, The257thProxyContextIsDeclined) {
  auto c = active_bound();
  // Ids run 1, 3, up to 511 and ports 1000 to 1255, so no id or tuple repeats and the limit is the
  // only rule left to hit.
  for (std::uint16_t i = 0; i < 256; ++i) {
    ASSERT_EQ(answers_to(c, assign(2 * i + 1, addr("192.0.2.1", 1000 + i))),
              std::vector<Capsule>{ack(2 * i + 1)});
  }
  // Both the id and the port are new, so this decline can come only from the full table. The 256
  // entries already held stay in place.
  EXPECT_EQ(answers_to(c, assign(1001, addr("192.0.2.1", 2000))),
            std::vector<Capsule>{close(1001)});
  EXPECT_EQ(c.tunnel(kStream)->proxy_contexts.size(), 256u);
}

TEST(MasqueCapsules, FixedTargetTunnelsDeclineAssignmentsAndRefuseAcknowledgements) {
  auto f = fixed();
  // A fixed-target tunnel hands out no context ids. It can decline an assignment and ignore a
  // close, but an acknowledgement answers something it cannot have sent, so that ends it.
  EXPECT_EQ(answers_to(f, assign(5, addr("192.0.2.1", 1))), std::vector<Capsule>{close(5)});
  EXPECT_TRUE(answers_to(f, close(5)).empty());
  ASSERT_NE(f.tunnel(kStream), nullptr);
  proxy_sends(f, ack(2));
  EXPECT_EQ(f.tunnel_failure(kStream),
            "the proxy acknowledged a context a fixed-target tunnel never assigns");
}

TEST(MasqueCapsules, ClosingTheUncompressedContextWithNothingLeftRetiresTheTunnel) {
  LogCapture logs("masque_proto::client=warn");
  auto c = active_bound();
  // Something must be waiting beforehand, or the later check for an empty send queue would prove
  // nothing.
  ASSERT_TRUE(c.push_datagram(kStream, datagram(addr("192.0.2.1", 1), 10)));
  proxy_sends(c, close(2));
  // The tunnel drops back to Connected but is not erased, so this pointer stays valid.
  // tunnel_failure still reports the end because ever_active remains set while can_send has turned
  // false.
  const MasqueTunnel* t = c.tunnel(kStream);
  EXPECT_EQ(t->state, TunnelState::Connected);
  EXPECT_TRUE(t->send_queue.empty());
  EXPECT_EQ(logs.count("the proxy retired this tunnel's context; it carries nothing further"), 1u);
  EXPECT_EQ(c.push_datagram(kStream, datagram(addr("192.0.2.1", 1), 10)).error().kind,
            QueueDatagramError::Kind::NoTunnel);
  EXPECT_TRUE(c.tunnel_failure(kStream)) << "the owner learns the tunnel is finished";
}

// The proxy retires context 2 while compressed contexts remain: the tunnel keeps receiving, sends
// where an acknowledged own registration still names the destination, and says so once nothing
// it could send under is left.
TEST(MasqueCapsules, ClosingTheUncompressedContextLeavesWhatTheRegistrationsCarry) {
  const auto mine = addr("192.0.2.1", 443);
  const auto theirs = addr("192.0.2.2", 443);
  auto c = active_bound();
  // Both sides hold a compressed context before 2 goes away: 5 from the proxy and 4 from the
  // client. Only the client's own id can be sent under; the proxy's id serves for receiving.
  proxy_sends(c, assign(5, theirs));
  ASSERT_EQ(c.register_compressed_context(kStream, mine),
            RegisterContextOutcome::ContextRegistered);
  proxy_sends(c, ack(4));
  take_control(c);
  proxy_sends(c, close(2));
  EXPECT_EQ(c.tunnel(kStream)->state, TunnelState::Active);
  EXPECT_EQ(c.tunnel_failure(kStream), std::nullopt);

  // The bytes are context 5 and one payload byte. The peer address is not on the wire and comes
  // from the table entry.
  c.handle_datagram(kStream, hex_bytes("05aa"));
  EXPECT_EQ(c.pop_received(kStream)->addr, theirs);
  EXPECT_TRUE(c.push_datagram(kStream, datagram(mine, 1)));
  EXPECT_EQ(to_hex(*c.queue_datagram(kStream, 100)), "04aa");
  // This address is known only through the proxy's context, which the send path does not consult,
  // and spelling the address out would need context 2.
  EXPECT_EQ(c.push_datagram(kStream, datagram(theirs, 1)).error().kind,
            QueueDatagramError::Kind::NoTunnel);
  // Id 7 is odd and the address is new, yet it is declined: with context 2 gone, the tunnel takes
  // on no further proxy contexts.
  EXPECT_EQ(answers_to(c, assign(7, addr("192.0.2.3", 1))), std::vector<Capsule>{close(7)});

  // Context 5 keeps the tunnel Active for receiving, but can_send now finds nothing, so the owner
  // is told even though the record stays.
  proxy_sends(c, close(4));
  EXPECT_EQ(c.tunnel(kStream)->state, TunnelState::Active) << "the proxy context still receives";
  EXPECT_EQ(c.tunnel_failure(kStream),
            "the proxy retired every context this tunnel could send under");
}

TEST(MasqueCapsules, ClosingContextsOfEitherSide) {
  LogCapture logs("masque_proto::client=trace");
  auto c = active_bound();
  proxy_sends(c, assign(5, addr("192.0.2.2", 1)));
  // No context 9 was ever assigned. A close for an unknown id is only logged, whereas an
  // acknowledgement for an id never handed out ends the tunnel.
  proxy_sends(c, close(9));
  EXPECT_EQ(logs.count("COMPRESSION_CLOSE for a context that is not registered; ignore"), 1u);
  proxy_sends(c, close(5));
  EXPECT_EQ(c.context_for(kStream, 5).kind, ContextUse::Kind::None);

  const auto a = addr("192.0.2.1", 443);
  ASSERT_EQ(c.register_compressed_context(kStream, a), RegisterContextOutcome::ContextRegistered);
  proxy_sends(c, close(4));
  EXPECT_EQ(logs.count("the proxy declined or retired one of this tunnel's own registrations"), 1u);
  // The address is remembered as closed by the proxy, so asking again yields neither a new id nor
  // another assignment.
  EXPECT_EQ(c.register_compressed_context(kStream, a), RegisterContextOutcome::ClosedByProxy);
  EXPECT_EQ(c.tunnel(kStream)->state, TunnelState::Active) << "context 2 still lives";
}

TEST(MasqueCapsules, UnexpectedCapsulesAreIgnored) {
  LogCapture logs("masque_proto::client=trace");
  auto c = active_bound();
  for (const Capsule& capsule :
       {Capsule{CloseClientCidCapsule{0, hex_bytes("0102")}},
        Capsule{RegisterClientCidCapsule{0, {}}}, Capsule{AckClientVcidCapsule{}}}) {
    EXPECT_TRUE(answers_to(c, capsule).empty());
  }
  EXPECT_EQ(logs.count("unexpected MASQUE tunnel capsule; ignore"), 3u);
  EXPECT_NE(c.tunnel(kStream), nullptr);
  // A valid assignment still gets its single answer, which shows that the three ignored capsules
  // did not disturb the tunnel.
  EXPECT_TRUE(answers_to(c, assign(5, addr("192.0.2.1", 1))).size() == 1);
  MasqueClient none(std::chrono::seconds(5), true);
  EXPECT_FALSE(none.handle_capsule(kStream, assign(5, addr("192.0.2.1", 1))));
}

// Answers are never dropped: once eight wait, the proxy's next capsule stays in the buffer until
// the owner has written them.
TEST(MasqueCapsules, AFullAnswerQueueHoldsBackTheProxysCapsules) {
  auto c = active_bound(false);
  base::BytesMut wire;
  // Twelve assignments and one datagram share a buffer. The first read answers eight and stops,
  // leaving four assignments and the datagram unread; the second answers the rest, ending with id
  // 2 * 11 + 1 = 23.
  for (std::uint16_t i = 0; i < 12; ++i) {
    auto b = encoded(assign(2 * i + 1, addr("192.0.2.1", i)));
    put_bytes(wire, b.span());
  }
  write_capsule(wire, capsule_type::kDatagram, hex("0204c000020101bbaa"));
  RecvBuffer buf(wire.freeze());
  auto r = c.read_relayed_datagram(kStream, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ReadStop::AnswersWaiting);
  // The drain must come between the two reads: with eight answers still waiting, the second read
  // could not go on.
  auto first = take_control(c);
  EXPECT_EQ(first.size(), 8u);
  r = c.read_relayed_datagram(kStream, buf);
  EXPECT_EQ(*r, ReadStop::Drained);
  auto rest = take_control(c);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest.back(), ack(23));
  // The datagram lies behind all twelve assignments, so its arrival shows that stopping midway
  // lost nothing from the buffer.
  EXPECT_EQ(to_hex(c.pop_received(kStream)->payload), "aa");
}

// ---- own compressed registrations -----------------------------------------------------------

TEST(MasqueRegistrations, OwnContextsTakeEvenIdsAndWaitForTheirAcknowledgement) {
  const auto a = addr("192.0.2.1", 443);
  const auto b = addr("2001:db8::1", 53);
  auto c = active_bound();
  // The first registration gets id 4, the next even number after the uncompressed context 2.
  // Repeating the same address uses up no id, so b gets 6.
  ASSERT_EQ(c.register_compressed_context(kStream, a), RegisterContextOutcome::ContextRegistered);
  EXPECT_EQ(c.register_compressed_context(kStream, a), RegisterContextOutcome::AlreadyKnown);
  ASSERT_EQ(c.register_compressed_context(kStream, b), RegisterContextOutcome::ContextRegistered);
  EXPECT_EQ(take_control(c), (std::vector<Capsule>{assign(4, a), assign(6, b)}));

  // Pending: received datagrams under 4 read as from `a`, but sending still names the address.
  c.handle_datagram(kStream, hex_bytes("04aa"));
  EXPECT_EQ(c.pop_received(kStream)->addr, a);
  ASSERT_TRUE(c.push_datagram(kStream, datagram(a, 1)));
  EXPECT_EQ(to_hex(*c.queue_datagram(kStream, 100)), "0204c000020101bbaa");
  proxy_sends(c, ack(4));
  ASSERT_TRUE(c.push_datagram(kStream, datagram(a, 1)));
  EXPECT_EQ(to_hex(*c.queue_datagram(kStream, 100)), "04aa");

  // Only the first call finds an entry to remove, so exactly one close goes out.
  EXPECT_TRUE(c.retire_compressed_context(kStream, a));
  EXPECT_FALSE(c.retire_compressed_context(kStream, a));
  EXPECT_EQ(take_control(c), std::vector<Capsule>{close(4)});
  ASSERT_EQ(c.register_compressed_context(kStream, a), RegisterContextOutcome::ContextRegistered);
  EXPECT_EQ(take_control(c), std::vector<Capsule>{assign(8, a)}) << "an id is never reused";
  // An acknowledgement can cross the client's close on the way, so a late one for 4 must not end
  // the tunnel. Id 12 is even too, but only 4, 6 and 8 have been handed out.
  proxy_sends(c, ack(4));
  EXPECT_NE(c.tunnel(kStream), nullptr) << "an acknowledgement of a retired id is accepted";
  proxy_sends(c, ack(12));
  EXPECT_EQ(c.tunnel(kStream), nullptr) << "an id never handed out is not";
}

TEST(MasqueRegistrations, OnlyAnActiveTunnelWithContext2Registers) {
  MasqueClient c(std::chrono::seconds(5), true);
  ASSERT_TRUE(c.create_tunnel(kStream));
  ASSERT_TRUE(c.set_connected(kStream, t0()));
  // The tunnel is Connected but context 2 has not been acknowledged. The refusal queues nothing,
  // and an unknown stream gets the same outcome.
  EXPECT_EQ(c.register_compressed_context(kStream, addr("192.0.2.1", 1)),
            RegisterContextOutcome::NotEligible);
  EXPECT_TRUE(take_control(c).empty());
  EXPECT_EQ(c.register_compressed_context(9, addr("192.0.2.1", 1)),
            RegisterContextOutcome::NotEligible);
}

TEST(MasqueRegistrations, OwnRegistrationsAndClosedAddressesShareTheLimit) {
  auto c = active_bound();
  for (std::uint16_t i = 0; i < 256; ++i) {
    ASSERT_EQ(c.register_compressed_context(kStream, addr("192.0.2.1", i)),
              RegisterContextOutcome::ContextRegistered);
  }
  proxy_sends(c, close(4));  // the first one: its address now counts as closed
  // 255 live registrations plus one closed address make 256, so nothing more fits. Retiring an
  // address from the client's side leaves no closed mark behind, which frees the place used next.
  EXPECT_EQ(c.register_compressed_context(kStream, addr("192.0.2.1", 999)),
            RegisterContextOutcome::NoRoom);
  EXPECT_TRUE(c.retire_compressed_context(kStream, addr("192.0.2.1", 1)));
  EXPECT_EQ(c.register_compressed_context(kStream, addr("192.0.2.1", 999)),
            RegisterContextOutcome::ContextRegistered);
}

// Every table change the proxy must hear about reaches the stream, however many pile up.
TEST(MasqueRegistrations, AFullAnswerQueueDropsNoTableChange) {
  auto c = active_bound();
  for (std::uint16_t i = 0; i < 20; ++i) {
    ASSERT_EQ(c.register_compressed_context(kStream, addr("192.0.2.1", i)),
              RegisterContextOutcome::ContextRegistered);
  }
  // Twenty assignments and twenty closes make 40 capsules, far above the eight waiting answers
  // that hold back reading. That threshold does not limit the client's own changes. The last id is
  // 4 + 2 * 19 = 42.
  for (std::uint16_t i = 0; i < 20; ++i)
    EXPECT_TRUE(c.retire_compressed_context(kStream, addr("192.0.2.1", i)));
  auto sent = take_control(c);
  ASSERT_EQ(sent.size(), 40u);
  EXPECT_EQ(sent[39], close(4 + 2 * 19));
}

// ---- marking contexts -----------------------------------------------------------------------

TEST(MasqueMarking, TheOfferTakesThreeIdsAndMarksDatagramsAtOnce) {
  auto c = active_bound();
  // The offer takes 4, 6 and 8 for ECN values 1, 2 and 3, which moves the next free id to 10. They
  // are the last three bytes of the encoded capsule.
  MasqueClient::offer_marking_contexts(*c.tunnel(kStream), true);
  auto offer = take_control(c);
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_EQ(to_hex(encoded(offer[0])), "14050000040608");
  EXPECT_EQ(c.tunnel(kStream)->own_registrations.next_context_id(), 10u);
  MasqueClient::offer_marking_contexts(*c.tunnel(kStream), true);
  EXPECT_TRUE(take_control(c).empty()) << "one offer per tunnel";

  const auto to = addr("192.0.2.1", 443);
  ASSERT_EQ(c.register_compressed_context(kStream, to), RegisterContextOutcome::ContextRegistered);
  EXPECT_EQ(take_control(c), std::vector<Capsule>{assign(10, to)});
  proxy_sends(c, ack(10));
  // Marking wins over compression: the datagram with ECN 3 goes under 8 with its address spelled
  // out, although context 10 already names that address. ECN 0 has no marking context, so the
  // second one uses 10, written 0a.
  ASSERT_TRUE(c.push_datagram(kStream, datagram(to, 1, 3)));
  ASSERT_TRUE(c.push_datagram(kStream, datagram(to, 1, 0)));
  EXPECT_EQ(to_hex(*c.queue_datagram(kStream, 100)), "0804c000020101bbaa") << "CE under 8";
  EXPECT_EQ(to_hex(*c.queue_datagram(kStream, 100)), "0aaa") << "Not-ECT under its context";

  // Closing one id gives up only that ECN value; ECN 1 keeps its context 4.
  proxy_sends(c, EcnDscpContextCloseCapsule{6});
  EXPECT_EQ(c.tunnel(kStream)->marking_context(2), std::nullopt) << "ECT(0) goes unmarked now";
  EXPECT_EQ(c.tunnel(kStream)->marking_context(1), 4u);
}

TEST(MasqueMarking, ARefusedOfferLeavesMarkingOff) {
  auto c = active_bound();
  MasqueClient::offer_marking_contexts(*c.tunnel(kStream), false);
  EXPECT_TRUE(take_control(c).empty());
  EXPECT_FALSE(c.tunnel(kStream)->marking);
  for (std::uint8_t ecn = 0; ecn < 4; ++ecn) EXPECT_FALSE(c.tunnel(kStream)->marking_context(ecn));
  LogCapture logs("masque_proto::client=trace");
  proxy_sends(c, EcnDscpContextAssignCapsule{{A{10, 0, 5, 7, 9}}});
  EXPECT_EQ(logs.count("ECN/DSCP ASSIGN on a tunnel that never negotiated it; ignore"), 1u);
  EXPECT_TRUE(take_control(c).empty());
}

TEST(MasqueMarking, ProxyAssignmentsAreAcknowledgedDeclinedOrEndTheTunnel) {
  auto c = active_bound();
  MasqueClient::offer_marking_contexts(*c.tunnel(kStream), true);
  take_control(c);
  // The first group holds only odd ids and is acknowledged whole. The second includes 14, an even
  // id from the client's side, so it is declined with a close naming that id and the tunnel lives
  // on.
  proxy_sends(c, EcnDscpContextAssignCapsule{{A{10, 0, 5, 7, 9}, A{12, 0, 11, 14, 15}}});
  EXPECT_EQ(take_control(c), (std::vector<Capsule>{EcnDscpContextAckCapsule{{A{10, 0, 5, 7, 9}}},
                                                   EcnDscpContextCloseCapsule{14}}));
  // Context 9 is the last id of the accepted group, the place for ECN 3, so the marking is read
  // from the context id alone.
  c.handle_datagram(kStream, hex_bytes("0904c000020101bbaa"));
  EXPECT_EQ(c.pop_received(kStream)->ecn, 3) << "CE by its context";

  proxy_sends(c, EcnDscpContextAckCapsule{{A{0, 0, 4, 6, 8}}});
  proxy_sends(c, EcnDscpContextAckCapsule{{A{0, 0, 4, 6, 8}}});
  ASSERT_NE(c.tunnel(kStream), nullptr) << "a repeated acknowledgement is fine";

  // The first row differs from the client's offer only in its last id, 10 instead of 8. The second
  // puts the reserved id 0 among the contexts.
  struct Ending {
    Capsule capsule;
    const char* why;
  } endings[] = {
      {EcnDscpContextAckCapsule{{A{0, 0, 4, 6, 10}}},
       "the proxy acknowledged a marking assignment this client never sent"},
      {EcnDscpContextAssignCapsule{{A{10, 0, 0, 7, 9}}},
       "the proxy's ECN_DSCP_CONTEXT_ASSIGN was malformed"},
      {EcnDscpContextCloseCapsule{0}, "the proxy closed the reserved context id"},
  };
  for (const auto& e : endings) {
    auto t = active_bound();
    MasqueClient::offer_marking_contexts(*t.tunnel(kStream), true);
    proxy_sends(t, e.capsule);
    EXPECT_EQ(t.tunnel_failure(kStream), e.why);
  }
}

TEST(MasqueMarking, TheProxyMayHoldAt256MarkingMappings) {
  auto c = active_bound();
  MasqueClient::offer_marking_contexts(*c.tunnel(kStream), true);
  std::vector<A> list;
  // Each group carries four ids: i = 0 gives 1, 3, 5, 7 and i = 1 gives 9, 11, 13, 15. So 64
  // groups make 256 distinct odd ids, exactly the limit.
  for (std::uint64_t i = 0; i < 64; ++i)
    list.push_back({0, 8 * i + 1, 8 * i + 3, 8 * i + 5, 8 * i + 7});
  proxy_sends(c, EcnDscpContextAssignCapsule{list});
  ASSERT_NE(c.tunnel(kStream), nullptr);
  EXPECT_EQ(c.tunnel(kStream)->marking->peer_contexts.size(), 256u);
  // Going over this limit ends the tunnel, unlike a compression assignment over its own limit,
  // which is just declined.
  proxy_sends(c, EcnDscpContextAssignCapsule{{A{0, 0, 1001, 1003, 1005}}});
  EXPECT_EQ(c.tunnel_failure(kStream),
            "the proxy registered more marking mappings than the tunnel holds");
}

}  // namespace
}  // namespace masque_proto::client
