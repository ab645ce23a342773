// The handle and the driver loop: counting, wake-ups, the offer queue, the status, the bounded
// /signal and event work of one pass, and the tunnel pump.
#include "tavrine-p2p/super_peer/client/client.hpp"

#include <gtest/gtest.h>

#include "tavrine-p2p-proto/super_peer/client/client.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p/super_peer/client/testing.hpp"

namespace tavrine_p2p::super_peer::client {
namespace {

using namespace std::chrono_literals;
using testing::DriverFixture;
using testing::sa;
namespace proto = tavrine_p2p_proto::super_peer::client;

OfferRequest offer(std::uint8_t dst, std::size_t candidates = 1) {
  OfferRequest o;
  o.session_id = dst;
  std::array<std::uint8_t, 32> b{};
  b[0] = dst;
  o.dst = endpoint::PubKey(b);
  for (std::size_t i = 0; i < candidates; ++i) o.candidates.push_back(sa("192.0.2.7", 1000));
  return o;
}

struct Spawned {
  runtime::ManualRuntime rt;
  std::optional<runtime::mpsc::Receiver<StateEvent>> events;
  std::optional<runtime::mpsc::UnboundedSender<EndpointDriverEvent>> to_driver;
  std::optional<SuperPeerHandle> handle;

  explicit Spawned(bool forwarding = false) {
    auto [etx, erx] = runtime::mpsc::unbounded_channel<StateEvent>();
    auto [dtx, drx] = runtime::mpsc::unbounded_channel<EndpointDriverEvent>();
    events.emplace(std::move(erx));
    to_driver.emplace(std::move(dtx));
    // No connector: the driver never starts an HTTP/2 path, only the (literal) race.
    ClientResources r{std::move(etx), rt.handle(), nullptr, nullptr, nullptr,
                      NodeSocketMode::DualStack, false, false, forwarding, nullptr, nullptr};
    handle.emplace(SuperPeerHandle::spawn(*SuperPeerUrl::parse("https://192.0.2.1"), std::move(r),
                                          std::move(drx)));
  }
  template <typename F>
  auto with_state(F&& f) {
    auto g = handle->state_for_testing().lock();
    return f(**g);
  }
  bool parked() {
    return with_state([](SuperPeerState& s) { return static_cast<bool>(s.driver_waker); });
  }
};

TEST(SuperPeerHandle, TheDriverEndsOnceOnlyItsOwnHandleIsLeft) {
  Spawned c;
  c.rt.run_until_stalled();
  EXPECT_EQ(c.handle->ref_count(), 1u);
  {
    auto a = c.handle->clone();
    auto b = c.handle->clone();
    EXPECT_EQ(c.handle->ref_count(), 3u);
  }
  EXPECT_EQ(c.handle->ref_count(), 1u);
  c.rt.run_until_stalled();
  ASSERT_TRUE(c.parked());
  // A QUIC connection standing at exit is closed with code 0 and "shutting down".
  auto quic = std::make_shared<testing::FakeQuic>();
  auto ctl = quic->ctl;
  c.with_state([&](SuperPeerState& s) { s.h3_quic_conn = quic; });
  quic.reset();
  tavrine_p2p_proto::testing::LogCapture log;
  c.handle.reset();
  c.rt.run_until_stalled();
  EXPECT_EQ(log.matching("SuperPeerDriver exiting because ref_count reached zero").size(), 1u);
  ASSERT_EQ(ctl->closes.size(), 1u);
  EXPECT_EQ(ctl->closes[0], (std::pair<std::uint64_t, std::string>{0, "shutting down"}));
}

TEST(SuperPeerHandle, OfferQueueKeepsTheNewest100AndWakesTheDriver) {
  Spawned c;
  c.rt.run_until_stalled();
  ASSERT_TRUE(c.parked());
  tavrine_p2p_proto::testing::LogCapture log;
  for (int i = 0; i < 101; ++i) c.handle->send_offer(offer(static_cast<std::uint8_t>(i)));
  EXPECT_FALSE(c.parked());
  auto dropped = log.matching("SuperPeer signalling: offer request dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find(endpoint::PubKey{}.to_string()), std::string::npos);  // the first one (dst 0)
  c.with_state([](SuperPeerState& s) {
    EXPECT_EQ(s.outgoing_offers.size(), 100u);
    EXPECT_EQ(s.outgoing_offers.front().dst.bytes()[0], 1);
    EXPECT_EQ(s.outgoing_offers.back().dst.bytes()[0], 100);
  });
}

TEST(SuperPeerHandle, AnOfferReplacesTheOneStillQueuedForItsPeer) {
  Spawned c;
  c.rt.run_until_stalled();
  ASSERT_TRUE(c.parked());
  tavrine_p2p_proto::testing::LogCapture log;
  EXPECT_TRUE(c.handle->has_offer_room());
  // Two offers to each of 100 peers before the driver runs: one each stays, the newer, in the
  // order the peers were first offered, and no peer loses its offer.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      auto o = offer(static_cast<std::uint8_t>(i), 1 + round);
      o.session_id = 1000 * round + i;
      c.handle->send_offer(std::move(o));
    }
  }
  EXPECT_TRUE(log.matching("SuperPeer signalling: offer request dropped").empty());
  c.with_state([](SuperPeerState& s) {
    ASSERT_EQ(s.outgoing_offers.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) {
      const auto& o = s.outgoing_offers[i];
      EXPECT_EQ(o.dst.bytes()[0], i);
      EXPECT_EQ(o.session_id, 1000 + i);
      EXPECT_EQ(o.candidates.size(), 2u);
    }
  });
  EXPECT_FALSE(c.handle->has_offer_room());
  c.with_state([](SuperPeerState& s) { EXPECT_TRUE(s.offer_room_wanted); });
  // A peer beyond the hundred still pushes the oldest out.
  c.handle->send_offer(offer(200));
  auto dropped = log.matching("SuperPeer signalling: offer request dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find(endpoint::PubKey{}.to_string()), std::string::npos);
}

TEST(SuperPeerHandle, FixedTargetRequestsNeedForwarding) {
  struct Recorder final : FixedTargets {
    std::vector<SocketAddr>* got;
    explicit Recorder(std::vector<SocketAddr>* g) : got(g) {}
    void queue(const SocketAddr& t) override { got->push_back(t); }
  };
  for (bool forwarding : {false, true}) {
    Spawned c(forwarding);
    std::vector<SocketAddr> got;
    c.with_state([&](SuperPeerState& s) { s.fixed_target = std::make_unique<Recorder>(&got); });
    c.rt.run_until_stalled();
    ASSERT_TRUE(c.parked());
    c.handle->request_fixed_target_tunnel(sa("198.51.100.9", 4433));
    EXPECT_EQ(got.size(), forwarding ? 1u : 0u);
    EXPECT_EQ(c.parked(), !forwarding);
  }
}

TEST(SuperPeerHandle, StatusOfAFreshClientAndOfARunningRace) {
  DriverFixture f;
  auto st = f.s->read_status();
  EXPECT_FALSE(st.h3_connection || st.h3_error || st.h3_note || st.h2_error || st.h2_note ||
               st.advertised_h3_port || st.transport);
  EXPECT_FALSE(st.h3_signal_up || st.h3_tunnel_up || st.h3_connecting || st.h2_signal_up ||
               st.h2_tunnel_up || st.h2_connecting);
  f.s->h3_race_active = true;
  f.s->last_error = MasqueConnect("refused");
  EXPECT_EQ(f.s->read_status().h3_error, "masque connect failed: refused");
  f.s->last_error = SignalConnect("refused");
  EXPECT_FALSE(f.s->read_status().h3_error);
}

// ---- the pass --------------------------------------------------------------------------------

TEST(DriverPass, SixtyFiveSignalChunksTakeTwoPasses) {
  DriverFixture f;
  f.s->h3_head_start_until = f.now() + 1h;  // no H2
  f.apply_h3(f.h3_outcome(H3HandshakeOutcome::Kind::SignalOnly, MasqueUnsupported()));
  f.received();
  proto::SignalingCapsulePayload p;
  p.session_id = 9;
  p.candidates.push_back({sa("203.0.113.4", 5000)});
  std::vector<std::uint8_t> capsule;
  ASSERT_TRUE(proto::write_offer_capsule(p, capsule, proto::kOfferCapsuleType));
  for (int i = 0; i < 65; ++i) f.h3_signal_link->send_stream(base::Bytes::copy_from(capsule));
  auto offers = [&] {
    int n = 0;
    for (auto& e : f.received()) n += std::holds_alternative<StateEvent::SignalOffer>(e.v);
    return n;
  };
  f.wake.take();
  f.pass();
  EXPECT_EQ(offers(), 64);
  EXPECT_GE(f.wake.take(), 1);  // it asked to run again
  f.pass();
  EXPECT_EQ(offers(), 1);
}

TEST(DriverPass, SeventyEventsAreAppliedAsSixtyFourThenSix) {
  DriverFixture f;
  for (int i = 0; i < 70; ++i)
    ASSERT_TRUE(f.s->driver_events_tx.send(
        DriverEvent{DriverEvent::AdditionalPathFailed{sa("192.0.2.1", 443), "x"}}));
  tavrine_p2p_proto::testing::LogCapture log;
  f.driver().handle_event();
  EXPECT_EQ(log.matching("additional QUIC path open failed").size(), 64u);
  f.driver().handle_event();
  EXPECT_EQ(log.matching("additional QUIC path open failed").size(), 70u);
}

TEST(DriverPass, OffersGoOnH3FirstAndWaitForAnH3SendInFlight) {
  {
    DriverFixture f;
    f.apply_h2(f.h2_outcome(H2HandshakeOutcome::Kind::SignalOnly, TunnelingDisabled()));
    f.s->outgoing_offers.push_back(offer(1));
    f.driver().handle_event();
    EXPECT_EQ(f.h2_link->sent.size(), 1u);  // only H2 ready: sent there
  }
  DriverFixture f;
  f.apply_h3(f.h3_outcome(H3HandshakeOutcome::Kind::SignalOnly, MasqueUnsupported()));
  f.apply_h2(f.h2_outcome(H2HandshakeOutcome::Kind::Tunnel));
  ASSERT_TRUE(f.s->h3_ready());
  ASSERT_TRUE(f.s->h2_ready());
  f.h3_signal_link->stall_writes = true;
  f.s->outgoing_offers.push_back(offer(2));
  f.s->outgoing_offers.push_back(offer(3));
  f.pass();
  EXPECT_TRUE(f.s->h3_signal_send_fut);
  EXPECT_EQ(f.s->outgoing_offers.size(), 1u);
  f.pass();
  EXPECT_EQ(f.s->outgoing_offers.size(), 1u);  // not even on H2 while H3 sends
  EXPECT_TRUE(f.h2_link->sent.empty());
  f.h3_signal_link->release_writes();
  f.pass();
  f.pass();
  EXPECT_TRUE(f.s->outgoing_offers.empty());
  EXPECT_TRUE(f.h2_link->sent.empty());
}

// An endpoint told the queue was full hears once, when half of it has gone out, that it may
// offer again; an endpoint that was never refused hears nothing.
TEST(DriverPass, AFullOfferQueueReportsItsRoomAtHalf) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "never refused");
    DriverFixture f;
    f.apply_h2(f.h2_outcome(H2HandshakeOutcome::Kind::SignalOnly, TunnelingDisabled()));
    (void)f.received();
    for (int i = 0; i < 100; ++i)
      f.s->outgoing_offers.push_back(offer(static_cast<std::uint8_t>(i)));
    f.s->offer_room_wanted = refused;
    std::vector<std::size_t> room_at;
    for (int i = 0; i < 200 && !f.s->outgoing_offers.empty(); ++i) {
      f.pass();
      for (const auto& e : f.received())
        if (std::holds_alternative<StateEvent::OfferRoom>(e.v))
          room_at.push_back(f.s->outgoing_offers.size());
    }
    EXPECT_TRUE(f.s->outgoing_offers.empty());
    EXPECT_EQ(f.h2_link->sent.size(), 100u);
    if (refused) {
      ASSERT_EQ(room_at.size(), 1u);
      EXPECT_LE(room_at[0], 50u);
    } else {
      EXPECT_TRUE(room_at.empty());
    }
    EXPECT_FALSE(f.s->offer_room_wanted);
  }
}

TEST(DriverPass, AnOfferTooLargeForACapsuleIsDropped) {
  DriverFixture f;
  f.apply_h2(f.h2_outcome(H2HandshakeOutcome::Kind::SignalOnly, TunnelingDisabled()));
  f.s->outgoing_offers.push_back(offer(1, proto::kMaxOfferCandidates + 1));
  tavrine_p2p_proto::testing::LogCapture log;
  f.driver().handle_event();
  EXPECT_TRUE(f.s->outgoing_offers.empty());
  EXPECT_TRUE(f.h2_link->sent.empty());
  EXPECT_EQ(log.matching("SuperPeer offer capsule encoding failed").size(), 1u);
}

TEST(DriverPass, H2SignalEndDuringAnUpgradeRecordsNoError) {
  for (bool upgrading : {true, false}) {
    DriverFixture f;
    if (!upgrading) f.s->dropped_h3_retry_at = f.now() + 1h;
    f.apply_h2(f.h2_outcome(H2HandshakeOutcome::Kind::Tunnel));
    ASSERT_EQ(f.s->h3_race_active, upgrading);
    f.h2_link->finish();
    f.pass();
    EXPECT_FALSE(f.s->h2_conn);
    if (upgrading) {
      EXPECT_FALSE(f.s->h2_error_text);
    } else {
      EXPECT_EQ(f.s->h2_error_text, "super peer tunnel closed: h2 signal stream closed by peer");
    }
  }
}

// A /signal capsule that does not decode takes the stream's framing with it: the path goes (an
// Offer that came before it in the same read still reaches the endpoint) instead of reading what
// follows as capsules.
TEST(DriverPass, ASignalCapsuleThatDoesNotDecodeEndsThePath) {
  proto::SignalingCapsulePayload p;
  p.session_id = 9;
  std::vector<std::uint8_t> chunk;
  ASSERT_TRUE(proto::write_offer_capsule(p, chunk, proto::kOfferCapsuleType));
  proto::write_capsule(chunk, proto::kObservedAddressCapsuleType, std::vector<std::uint8_t>(17));
  const auto bytes = base::Bytes::copy_from(chunk);
  const std::string why = "Tavrine observed address capsule: unexpected value length";
  auto offers = [](std::vector<StateEvent> evs) {
    int n = 0;
    for (auto& e : evs) n += std::holds_alternative<StateEvent::SignalOffer>(e.v);
    return n;
  };
  {
    DriverFixture f;
    f.s->h3_head_start_until = f.now() + 1h;  // no H2
    f.apply_h3(f.h3_outcome(H3HandshakeOutcome::Kind::SignalOnly, MasqueUnsupported()));
    f.received();
    f.h3_signal_link->send_stream(bytes);
    f.pass();
    EXPECT_EQ(offers(f.received()), 1);
    EXPECT_FALSE(f.s->h3_ready());
    EXPECT_EQ(f.s->h3_error_text,
              "super peer tunnel closed: signal stream capsule decode error: " + why);
    ASSERT_EQ(f.quic_ctl->closes.size(), 1u);
    EXPECT_EQ(f.quic_ctl->closes[0].second, "signal stream capsule decode error");
  }
  DriverFixture f;
  f.s->dropped_h3_retry_at = f.now() + 1h;  // no upgrade race
  f.apply_h2(f.h2_outcome(H2HandshakeOutcome::Kind::SignalOnly, TunnelingDisabled()));
  f.h2_link->deliver(bytes);
  f.pass();
  EXPECT_EQ(offers(f.received()), 1);
  EXPECT_FALSE(f.s->h2_conn);
  EXPECT_EQ(f.s->h2_error_text,
            "super peer tunnel closed: h2 signal stream capsule decode error: " + why);
}

TEST(DriverPass, ExpiringTimersOnlyDisarmWhenTheirConditionIsGone) {
  DriverFixture f;
  f.s->h3_head_start_until = f.now() + 1h;
  f.apply_h3(f.h3_outcome(H3HandshakeOutcome::Kind::Tunnel));
  f.s->tunnel_limit_retry_at = f.now() + 30s;
  f.s->h3_upgrade_retry_at = f.now() + 10s;
  f.s->retry_port = 443;
  f.pass();
  f.rt.advance(30s);
  f.pass();
  EXPECT_FALSE(f.s->tunnel_limit_retry_at);
  EXPECT_TRUE(f.s->h3_masque);  // a tunnel stands: not dropped
  EXPECT_FALSE(f.s->retry_port);
}

TEST(DriverPass, ObservedAddressesArePublishedAndWithdrawnWithThePath) {
  DriverFixture f;
  f.s->h3_head_start_until = f.now() + 1h;
  f.apply_h3(f.h3_outcome(H3HandshakeOutcome::Kind::Tunnel));
  f.s->observed_addrs[0] = sa("203.0.113.9", 7000);
  f.s->observed_addrs[1] = sa("203.0.113.9", 7000);
  f.driver().publish_observed_addresses();
  f.driver().on_observed_address(sa("203.0.113.9", 7000));
  f.driver().on_observed_address(sa("203.0.113.9", 7000));  // same: nothing
  f.driver().on_observed_address(sa("203.0.113.9", 7001));  // port changed
  f.driver().drop_h3_path("test");
  f.pass();
  std::vector<std::size_t> observed;
  int signal_reports = 0;
  for (auto& e : f.received()) {
    if (auto* o = std::get_if<StateEvent::ObservedAddresses>(&e.v)) observed.push_back(o->addresses.size());
    signal_reports += std::holds_alternative<StateEvent::ObservedPublicIp>(e.v);
  }
  EXPECT_EQ(observed, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(signal_reports, 3);  // two changes, then none when no signalling path is left
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client
