// The connection strategy on the virtual clock: every row of the outcome table, the race and
// its cooldowns, and the retry delays.
#include <gtest/gtest.h>

#include "tavrine-p2p/super_peer/client/testing.hpp"

namespace tavrine_p2p::super_peer::client {
namespace {

using namespace std::chrono_literals;
using testing::DriverFixture;
using testing::sa;
using H2K = H2HandshakeOutcome::Kind;
using H3K = H3HandshakeOutcome::Kind;

template <typename T>
int count_events(const std::vector<StateEvent>& evs) {
  int n = 0;
  for (const auto& e : evs) n += std::holds_alternative<T>(e.v);
  return n;
}

// Puts an installed signal-only H3 path in place.
void h3_signal_only(DriverFixture& f) {
  f.apply_h3(f.h3_outcome(H3K::SignalOnly, MasqueUnsupported()));
  ASSERT_TRUE(f.s->signal_only_mode);
  ASSERT_TRUE(f.s->h3_ready());
}

TEST(RetryDelays, DoubleFromHalfASecondAndStopAtTenSeconds) {
  struct Case {
    std::uint32_t n;
    Duration h2, backoff;
  } cases[] = {{0, 500ms, 500ms}, {1, 1s, 1s},   {2, 2s, 2s},        {3, 4s, 4s},
               {4, 8s, 8s},       {5, 10s, 10s}, {9, 10s, 10s},      {UINT32_MAX, 10s, 10s}};
  for (const auto& c : cases) {
    EXPECT_EQ(h2_retry_delay(c.n), c.h2) << c.n;
    EXPECT_EQ(connect_backoff_delay(c.n), c.backoff) << c.n;
  }
}

TEST(HandshakeOutcome, H2FailureWithNothingReadySchedulesRetryAndDirectH3) {
  DriverFixture f;
  Duration expected[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s};
  for (auto d : expected) {
    f.s->h3_race_active = false;  // each failure starts the fallback race anew
    f.s->h3_race_legs.clear();
    f.s->h2_retry_at.reset();
    auto t = f.now();
    f.apply_h2(H2HandshakeOutcome::failed(SignalConnect("refused")));
    ASSERT_TRUE(f.s->h2_retry_at);
    EXPECT_EQ(*f.s->h2_retry_at - t, d);
    EXPECT_TRUE(f.s->direct_h3_fallback);
    EXPECT_TRUE(f.s->h3_race_active);
    EXPECT_EQ(f.s->h2_error_text, "signal connect failed: refused");
  }
  f.s->connect_failures = UINT32_MAX;
  f.s->h2_retry_at.reset();
  f.apply_h2(H2HandshakeOutcome::failed(SignalConnect("refused")));
  EXPECT_EQ(f.s->connect_failures, UINT32_MAX);
  EXPECT_EQ(*f.s->h2_retry_at - f.now(), 10s);
}

TEST(HandshakeOutcome, H2FailureWhileAPathIsReadyIsOnlyRecorded) {
  DriverFixture f;
  h3_signal_only(f);
  f.apply_h2(H2HandshakeOutcome::failed(SignalConnect("refused")));
  EXPECT_FALSE(f.s->h2_retry_at);
  EXPECT_FALSE(f.s->direct_h3_fallback);
  EXPECT_EQ(f.s->connect_failures, 0u);
  EXPECT_EQ(f.s->h2_error_text, "signal connect failed: refused");
}

TEST(HandshakeOutcome, H2SignalOnlyIsInstalledWithoutControlOrClosedWhenH3IsReady) {
  {
    DriverFixture f;
    f.apply_h2(f.h2_outcome(H2K::SignalOnly, TunnelingDisabled()));
    EXPECT_TRUE(f.s->h2_ready());
    EXPECT_EQ(f.s->control_path, ControlPath::None);
    EXPECT_EQ(f.s->expected_signal_stream_id, 1u);
    EXPECT_EQ(f.s->h2_error_text, "masque tunneling disabled by server");
  }
  {
    DriverFixture f;
    h3_signal_only(f);
    f.apply_h2(f.h2_outcome(H2K::SignalOnly, TunnelingDisabled()));
    EXPECT_FALSE(f.s->h2_conn);
    EXPECT_EQ(f.s->transport_note, "H3 already active");
    EXPECT_TRUE(f.s->h3_ready());
  }
}

TEST(HandshakeOutcome, H2TunnelBecomesControlUnlessH3ControlIsActive) {
  {
    DriverFixture f;
    f.s->last_error = SignalConnect("old");
    f.s->connect_backoff_until = f.now() + 5s;
    f.apply_h2(f.h2_outcome(H2K::Tunnel));
    EXPECT_EQ(f.s->control_path, ControlPath::H2);
    EXPECT_FALSE(f.s->last_error);
    EXPECT_FALSE(f.s->connect_backoff_until);
    f.pass();
    auto evs = f.received();
    ASSERT_EQ(count_events<StateEvent::RelayTargets>(evs), 1);
  }
  {
    // Beside a signal-only H3 path the H2 tunnel still takes control; the H3 path stays.
    DriverFixture f;
    h3_signal_only(f);
    f.apply_h2(f.h2_outcome(H2K::Tunnel));
    EXPECT_EQ(f.s->control_path, ControlPath::H2);
    EXPECT_TRUE(f.s->h3_ready());
  }
  {
    DriverFixture f;
    f.apply_h3(f.h3_outcome(H3K::Tunnel));
    ASSERT_TRUE(f.s->h3_control_active());
    f.apply_h2(f.h2_outcome(H2K::Tunnel));
    EXPECT_FALSE(f.s->h2_conn);
    EXPECT_FALSE(f.s->h2_masque);
    EXPECT_EQ(f.s->control_path, ControlPath::H3);
    EXPECT_EQ(f.s->transport_note, "H3 already active");
  }
}

TEST(HandshakeOutcome, FirstLegUpWinsAndTheOthersAreDropped) {
  DriverFixture f;
  f.s->h3_race_active = true;
  f.s->resolved_addrs = {sa("192.0.2.1", 443), sa("192.0.2.2", 443), sa("192.0.2.3", 443)};
  f.s->h3_race_next = 2;
  f.s->h3_next_leg_at = f.now() + 250ms;
  f.s->h3_connect_deadline = f.now() + 10s;
  auto a = f.add_leg();
  auto b = f.add_leg();
  a->script.push_back(DriverFixture::established());
  b->script.push_back(DriverFixture::established());
  f.driver().handle_handshake_outcome();
  EXPECT_EQ(a->handshakes_started, 1);
  EXPECT_FALSE(a->dropped);
  EXPECT_TRUE(b->dropped);
  EXPECT_EQ(f.s->h3_race_legs.size(), 1u);
  EXPECT_FALSE(f.s->h3_race_active);
  EXPECT_EQ(f.s->h3_race_next, 3u);
  EXPECT_FALSE(f.s->h3_next_leg_at);
  EXPECT_FALSE(f.s->h3_connect_deadline);
}

TEST(HandshakeOutcome, LegUpWhileH3IsReadyCancelsTheRace) {
  DriverFixture f;
  h3_signal_only(f);
  // A signal-only path returns before the legs are polled; a tunnel-limit drop makes way.
  f.s->signal_only_mode = false;
  auto a = f.add_leg();
  auto b = f.add_leg();
  a->script.push_back(DriverFixture::established());
  f.driver().handle_handshake_outcome();
  EXPECT_TRUE(a->dropped);
  EXPECT_TRUE(b->dropped);
  EXPECT_TRUE(f.s->h3_race_legs.empty());
  EXPECT_EQ(a->handshakes_started, 0);
}

TEST(HandshakeOutcome, H3TunnelReplacesTheH2Tunnel) {
  DriverFixture f;
  f.apply_h2(f.h2_outcome(H2K::Tunnel));
  ASSERT_EQ(f.s->control_path, ControlPath::H2);
  f.received();
  f.pass();
  f.received();
  f.s->connect_failures = 3;
  f.apply_h3(f.h3_outcome(H3K::Tunnel));
  EXPECT_EQ(f.s->control_path, ControlPath::H3);
  EXPECT_FALSE(f.s->h2_conn);
  EXPECT_EQ(f.s->transport_note, "upgraded to H3");
  EXPECT_EQ(f.s->connect_failures, 0u);
  EXPECT_EQ(f.s->h3_established_paths, std::set<std::uint32_t>{0});
  f.pass();
  auto evs = f.received();
  // TunnelDown for the H2 tunnel before TunnelUp for the H3 one.
  std::vector<int> kinds;
  for (auto& e : evs) {
    if (std::holds_alternative<StateEvent::SuperPeerLost>(e.v)) kinds.push_back(0);
    if (std::holds_alternative<StateEvent::RelayTargets>(e.v)) kinds.push_back(1);
  }
  EXPECT_EQ(kinds, (std::vector<int>{0, 1}));
}

TEST(HandshakeOutcome, H3SignalOnlyBesideWorkingH2ReturnsToH2WithUpgradeCooldown) {
  DriverFixture f;
  f.apply_h2(f.h2_outcome(H2K::Tunnel));
  f.apply_h3(f.h3_outcome(H3K::SignalOnly, MasqueUnsupported()));
  EXPECT_FALSE(f.s->h3_ready());
  EXPECT_TRUE(f.quic_ctl->closes.empty());  // never adopted: released, not closed
  EXPECT_EQ(f.s->retry_port, 443);
  EXPECT_EQ(*f.s->h3_upgrade_retry_at - f.now(), 10s);
  EXPECT_EQ(f.s->control_path, ControlPath::H2);
  // The cooldown blocks an upgrade on that port; a new advertised port goes at once.
  EXPECT_FALSE(f.driver().start_parallel_h3());
  f.s->advertised_h3_port = 8443;
  EXPECT_TRUE(f.driver().start_parallel_h3());
}

TEST(HandshakeOutcome, DirectFallbackThatGetsNoTunnelBacksOffTenSeconds) {
  for (auto kind : {H3K::SignalOnly, H3K::Failed}) {
    DriverFixture f;
    f.s->direct_h3_fallback = true;
    f.s->h2_retry_at = f.now() + 500ms;
    f.apply_h3(f.h3_outcome(kind, MasqueUnsupported()));
    EXPECT_FALSE(f.s->direct_h3_fallback);
    ASSERT_TRUE(f.s->connect_backoff_until);
    EXPECT_EQ(*f.s->connect_backoff_until - f.now(), 10s);
    EXPECT_FALSE(f.s->h3_ready());
    EXPECT_FALSE(f.s->h2_handshake_op);
    EXPECT_EQ(f.s->last_error->kind, SuperPeerClientError::Kind::MasqueUnsupported);
  }
}

TEST(HandshakeOutcome, H3SignalOnlyOtherwiseIsAdoptedAndTunnelLimitRetriesAfter30s) {
  struct Case {
    SuperPeerClientError cause;
    bool retry;
  } cases[] = {{TunnelLimitReached(4), true}, {TunnelRefused(403), false}};
  for (const auto& c : cases) {
    DriverFixture f;
    f.s->connect_failures = 2;
    f.apply_h3(f.h3_outcome(H3K::SignalOnly, c.cause));
    EXPECT_TRUE(f.s->signal_only_mode);
    EXPECT_TRUE(f.s->h3_quic_conn);
    EXPECT_EQ(f.s->control_path, ControlPath::None);
    EXPECT_EQ(f.s->connect_failures, 0u);
    EXPECT_EQ(f.s->tunnel_limit_retry_at.has_value(), c.retry);
    if (c.retry) {
      EXPECT_EQ(*f.s->tunnel_limit_retry_at - f.now(), 30s);
    }
    // While signal-only H3 is ready a pass starts no H2 and polls no leg.
    f.s->h2_handshake_op.reset();
    auto leg = f.add_leg();
    leg->script.push_back(DriverFixture::established());
    f.driver().handle_handshake_outcome();
    EXPECT_FALSE(f.s->h2_handshake_op);
    EXPECT_EQ(leg->script.size(), 1u);
  }
}

TEST(HandshakeOutcome, FailedLegWithMoreLegsLeftOnlyDropsThatLeg) {
  DriverFixture f;
  f.s->h3_race_active = true;
  f.s->resolved_addrs = {sa("192.0.2.1", 443), sa("192.0.2.2", 443)};
  f.s->h3_race_next = 1;
  f.s->h3_next_leg_at = f.now() + 250ms;
  f.apply_h3(f.h3_outcome(H3K::Failed, QuicConnect("timed out")));
  EXPECT_TRUE(f.s->h3_race_active);
  EXPECT_EQ(f.s->h3_error_text, "quic connect failed: timed out");
  EXPECT_FALSE(f.s->last_error);
  EXPECT_FALSE(f.s->connect_backoff_until);
}

TEST(HandshakeOutcome, FinalH3FailureArmsUpgradeCooldownOrBackoff) {
  {
    DriverFixture f;
    f.apply_h2(f.h2_outcome(H2K::Tunnel));
    f.apply_h3(f.h3_outcome(H3K::Failed, ServiceUnavailable()));
    EXPECT_EQ(*f.s->h3_upgrade_retry_at - f.now(), 10s);
    EXPECT_FALSE(f.s->connect_backoff_until);
    EXPECT_FALSE(f.s->last_error);  // the H2 tunnel cleared it; an upgrade failure keeps it
  }
  struct Case {
    SuperPeerClientError error;
    bool backoff;
  } cases[] = {{ServiceUnavailable(), true}, {QuicConnect("x"), false}};
  for (const auto& c : cases) {
    DriverFixture f;
    f.apply_h3(f.h3_outcome(H3K::Failed, c.error));
    EXPECT_EQ(f.s->connect_backoff_until.has_value(), c.backoff);
    EXPECT_EQ(f.s->last_error->message(), c.error.message());
    EXPECT_TRUE(f.s->h2_handshake_op);  // H2 started all the same
  }
}

TEST(HandshakeOutcome, SamePassH2AndH3TunnelsEndWithH3InControl) {
  DriverFixture f;
  f.s->h2_handshake_op = std::make_unique<testing::FakeH2Op>(f.h2_outcome(H2K::Tunnel));
  f.add_leg()->script.push_back(DriverFixture::finished(f.h3_outcome(H3K::Tunnel)));
  f.driver().handle_handshake_outcome();
  EXPECT_EQ(f.s->control_path, ControlPath::H3);
  EXPECT_FALSE(f.s->h2_conn);
  EXPECT_EQ(f.s->transport_note, "upgraded to H3");
}

// ---- the race ------------------------------------------------------------------------------------

TEST(H3Race, LegsGoOut250msApartAndOnlyTheFirstAllowsEarlyData) {
  DriverFixture f;
  f.s->h3_race_active = true;
  auto t = f.now();
  DriverEvent ev{DriverEvent::ResolvedAddresses{
      {sa("192.0.2.3", 443), sa("192.0.2.1", 443), sa("192.0.2.2", 443)}}};
  ASSERT_TRUE(f.s->driver_events_tx.send(std::move(ev)));
  f.driver().handle_event();
  std::vector<std::pair<Duration, bool>> seen;
  auto collect = [&] {
    for (auto& e : f.received())
      if (auto* q = std::get_if<StateEvent::SuperPeerQuicConnect>(&e.v))
        seen.emplace_back(f.now() - t, q->allow_early_data);
  };
  collect();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.s->h3_next_leg_at);
    f.rt.advance_to(*f.s->h3_next_leg_at);
    f.driver().request_h3_connect(f.now());
    collect();
  }
  EXPECT_FALSE(f.s->h3_next_leg_at);
  EXPECT_EQ(seen, (std::vector<std::pair<Duration, bool>>{{0ms, true}, {250ms, false},
                                                           {500ms, false}}));
  EXPECT_EQ(f.s->resolved_addrs.front(), sa("192.0.2.1", 443));
}

TEST(H3Race, ResolvedAddressesSortNativeV6FirstWithoutDuplicates) {
  DriverFixture f;
  auto mapped = base::v4_mapped(sa("192.0.2.1", 443));
  DriverEvent ev{DriverEvent::ResolvedAddresses{{sa("192.0.2.9", 443), mapped, sa("2001:db8::1", 443),
                                                 sa("192.0.2.9", 443)}}};
  ASSERT_TRUE(f.s->driver_events_tx.send(std::move(ev)));
  f.driver().handle_event();
  EXPECT_EQ(f.s->resolved_addrs,
            (std::vector<SocketAddr>{sa("2001:db8::1", 443), sa("192.0.2.9", 443), mapped}));
  EXPECT_TRUE(f.received().empty());  // no race: stored, nothing requested
}

TEST(H3Race, AbandonedParallelRacesBackOffAndAFailedUpgradeDoesNot) {
  DriverFixture f;
  Duration expected[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s};
  for (auto d : expected) {
    f.s->h3_race_active = true;
    f.driver().abandon_h3_attempt(QuicConnect("x"));
    EXPECT_EQ(*f.s->connect_backoff_until - f.now(), d);
    EXPECT_FALSE(f.s->h3_race_active);
  }
  EXPECT_EQ(f.s->connect_failures, 7u);

  DriverFixture g;
  g.apply_h2(g.h2_outcome(H2K::Tunnel));
  g.s->h3_race_active = true;
  g.driver().abandon_h3_attempt(QuicConnect("x"));
  EXPECT_FALSE(g.s->connect_backoff_until);
  EXPECT_EQ(g.s->connect_failures, 0u);
  EXPECT_EQ(g.s->retry_port, 443);
  EXPECT_EQ(g.s->h3_error_text, "quic connect failed: x");
}

TEST(H3Race, ConnectDeadlineFailsOnlyARaceWithNothingLeft) {
  struct Case {
    bool leg;
    std::size_t next;
    bool fails;
  } cases[] = {{false, 2, true}, {true, 2, false}, {false, 1, false}};
  for (const auto& c : cases) {
    DriverFixture f;
    f.s->h3_race_active = true;
    f.s->resolved_addrs = {sa("192.0.2.1", 443), sa("192.0.2.2", 443)};
    f.s->h3_race_next = c.next;
    f.s->h3_head_start_until = f.now() + 11s;  // keeps H2 from starting
    if (c.leg) f.add_leg();
    f.s->h3_connect_deadline = f.now() + 10s;
    f.pass();
    f.rt.advance(10s);
    f.pass();
    EXPECT_FALSE(f.s->h3_connect_deadline);
    EXPECT_EQ(f.s->connect_backoff_until.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(f.s->h3_error_text,
                "quic connect failed: H3 connect request timed out before QUIC handshake started");
    }
  }
}

TEST(H3Race, CooldownAfterADroppedPathBlocksBothKindsOfRaceFor30s) {
  DriverFixture f;
  f.apply_h3(f.h3_outcome(H3K::Tunnel));
  f.driver().drop_h3_path_with_cooldown("signal stream closed by peer",
                                        TunnelClosed("signal stream closed by peer"));
  EXPECT_EQ(f.quic_ctl->closes.size(), 1u);
  EXPECT_EQ(f.quic_ctl->closes[0].second, "signal stream closed by peer");
  EXPECT_FALSE(f.driver().start_parallel_h3());
  f.apply_h2(f.h2_outcome(H2K::Tunnel));
  EXPECT_FALSE(f.driver().start_parallel_h3());
  f.rt.advance(30s);
  f.pass();
  f.pass();
  EXPECT_TRUE(f.s->h3_race_active);
}

TEST(H3Race, ConnectAddressKeepsTheAuthorityUnlessAPortIsAdvertised) {
  DriverFixture f("https://sp.example:8443");
  f.s->resolver = f.resolver;
  f.resolver->answer = AddressSet{sa("192.0.2.1", 8443)};
  EXPECT_TRUE(f.driver().start_parallel_h3());
  f.rt.run_until_stalled();
  f.driver().handle_event();
  auto evs = f.received();
  ASSERT_EQ(count_events<StateEvent::SuperPeerQuicConnect>(evs), 1);
  EXPECT_EQ(LastKnownAddresses::global().get("sp.example:8443"), AddressSet{sa("192.0.2.1", 8443)});
}

// ---- known faults -----------------------------------------------------------------------------

TEST(StrategyFaults, NoUpgradeRaceStartsWhileH3SignallingIsInUse) {
  DriverFixture f;
  h3_signal_only(f);
  f.apply_h2(f.h2_outcome(H2K::Tunnel));
  ASSERT_TRUE(f.s->h2_ready());
  EXPECT_FALSE(f.driver().start_parallel_h3());
  f.driver().handle_handshake_outcome();
  EXPECT_FALSE(f.s->h3_race_active);
  EXPECT_TRUE(f.s->h3_race_legs.empty());
}

TEST(StrategyFaults, ADroppedInstalledH2PathWaitsBeforeReconnecting) {
  for (bool upgrading : {false, true}) {
    DriverFixture f;
    if (!upgrading) f.s->dropped_h3_retry_at = f.now() + 60s;  // no upgrade race
    f.apply_h2(f.h2_outcome(H2K::Tunnel));
    ASSERT_EQ(f.s->h3_race_active, upgrading);
    f.h2_conn_ctl->end = masque::IoResult<void>{};
    f.pass();
    EXPECT_FALSE(f.s->h2_conn);
    EXPECT_EQ(f.s->h2_error_text.has_value(), !upgrading);
    if (!upgrading) {
      EXPECT_EQ(f.s->h2_error_text, "super peer tunnel closed: h2 signal connection closed");
    }
    ASSERT_TRUE(f.s->h2_retry_at);
    EXPECT_EQ(*f.s->h2_retry_at - f.now(), 500ms);
    f.s->h3_head_start_until.reset();
    f.pass();
    EXPECT_FALSE(f.s->h2_handshake_op);
    f.rt.advance(500ms);
    f.pass();
    f.pass();
    EXPECT_TRUE(f.s->h2_handshake_op);
  }
}

// A super peer that accepts every HTTP/2 connection and closes it at once: each short-lived path
// is one more failure in a row, so the reconnects back off as failed handshakes do; a path that
// stood 10 s starts the delays over.
TEST(StrategyFaults, PathsThatCloseAtOnceBackOffLikeFailedHandshakes) {
  DriverFixture f;
  f.s->dropped_h3_retry_at = f.now() + 1h;  // no upgrade race
  auto install_and_close = [&](Duration stood) {
    f.apply_h2(f.h2_outcome(H2K::Tunnel));
    f.rt.advance(stood);
    f.h2_conn_ctl->end = masque::IoResult<void>{};
    f.pass();
    EXPECT_FALSE(f.s->h2_conn);
    return f.s->h2_retry_at ? *f.s->h2_retry_at - f.now() : Duration{};
  };
  const Duration expected[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s};
  for (Duration d : expected) EXPECT_EQ(install_and_close(100ms), d);
  EXPECT_EQ(install_and_close(kH2StablePath), 500ms);
  EXPECT_EQ(install_and_close(100ms), 1s);
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client
