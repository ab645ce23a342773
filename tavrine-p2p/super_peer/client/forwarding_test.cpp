// The fixed-target layer's bookkeeping: targets, the queue and the dial, what is noted ahead of a
// session (and for whom), the drop with the HTTP/3 path, and the CID hook's events.
#include "tavrine-p2p/super_peer/client/forwarding.hpp"

#include <gtest/gtest.h>

#include "quorel/sim_socket.hpp"
#include "runtime/manual.hpp"
#include "runtime/sim_net.hpp"
#include "runtime/sync_testing.hpp"

namespace tavrine_p2p::super_peer::client::forwarding {
namespace {

using namespace std::chrono_literals;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr{base::Ipv4Addr{{a, b, c, d}}, port, 0, 0};
}
SocketAddr mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                  std::uint16_t port, std::uint32_t flow = 0) {
  base::Ipv6Addr ip{};
  ip.octets[10] = ip.octets[11] = 0xff;
  ip.octets[12] = a;
  ip.octets[13] = b;
  ip.octets[14] = c;
  ip.octets[15] = d;
  return SocketAddr{ip, port, flow, 0};
}

// A long-header packet whose source CID is `scid`.
std::vector<std::uint8_t> long_header(std::vector<std::uint8_t> scid) {
  std::vector<std::uint8_t> p = {0xc0, 0, 0, 0, 1, 4, 9, 9, 9, 9};
  p.push_back(static_cast<std::uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  p.resize(p.size() + 20, 0);
  return p;
}

const endpoint::SuperPeerUrl kUrl = *endpoint::SuperPeerUrl::parse("https://sp.example/");

TEST(FixedTargets, CanonicalTargetsUnmapOnlyIpv4MappedAddresses) {
  EXPECT_EQ(canonical_target(mapped(192, 0, 2, 7, 7000, 9)), v4(192, 0, 2, 7, 7000));
  EXPECT_EQ(canonical_target(v4(192, 0, 2, 7, 7000)), v4(192, 0, 2, 7, 7000));
  base::Ipv6Addr compat{};
  compat.octets[15] = 7;  // ::0.0.0.7, the IPv4-compatible form, stays
  const SocketAddr c{compat, 1, 0, 0};
  EXPECT_EQ(canonical_target(c), c);
}

TEST(FixedTargets, RequestsQueueOncePerTargetAndDialTogether) {
  FixedTargetState s;
  std::vector<endpoint::StateEvent> outbox;
  queue_fixed_target_tunnel(s, mapped(192, 0, 2, 7, 7000));
  queue_fixed_target_tunnel(s, v4(192, 0, 2, 7, 7000));
  queue_fixed_target_tunnel(s, v4(192, 0, 2, 8, 7000));
  queue_fixed_target_tunnel(s, v4(192, 0, 2, 9, 7000));
  s.refused.insert(v4(192, 0, 2, 10, 7000));
  queue_fixed_target_tunnel(s, v4(192, 0, 2, 10, 7000));
  ASSERT_EQ(s.queue.size(), 3u);

  // Without the HTTP/3 connection's address nothing goes out.
  EXPECT_FALSE(dial_fixed_target_tunnel(s, std::nullopt, kUrl, outbox));
  EXPECT_EQ(s.queue.size(), 3u);
  EXPECT_TRUE(outbox.empty());

  const SocketAddr sp = v4(203, 0, 113, 1, 443);
  EXPECT_TRUE(dial_fixed_target_tunnel(s, sp, kUrl, outbox));
  EXPECT_TRUE(s.queue.empty());
  ASSERT_EQ(outbox.size(), 3u);
  const auto& first = std::get<endpoint::StateEvent::FixedTargetQuicConnect>(outbox[0].v);
  EXPECT_EQ(first.address, sp);
  EXPECT_EQ(first.target, v4(192, 0, 2, 7, 7000));
  EXPECT_EQ(s.sessions.size(), 3u);
  EXPECT_EQ(find_fixed_target_session(s, v4(192, 0, 2, 7, 7000)), nullptr);  // Dialling

  // A target with a session is not queued again; a failed dial frees it for a new request.
  queue_fixed_target_tunnel(s, v4(192, 0, 2, 8, 7000));
  EXPECT_TRUE(s.queue.empty());
  remove_fixed_target_session(s, mapped(192, 0, 2, 8, 7000));
  queue_fixed_target_tunnel(s, v4(192, 0, 2, 8, 7000));
  EXPECT_EQ(s.queue.size(), 1u);
}

TEST(FixedTargets, TargetsAreCapped) {
  FixedTargetState s;
  for (std::size_t i = 0; i < kMaxFixedTargets + 10; ++i) {
    queue_fixed_target_tunnel(s, v4(10, 1, static_cast<std::uint8_t>(i / 256),
                                    static_cast<std::uint8_t>(i % 256), 7000));
  }
  EXPECT_EQ(s.queue.size(), kMaxFixedTargets);
}

// Anybody can send a long header to the node; only a target that was asked for keeps anything.
TEST(FixedTargets, OnlyClaimedTargetsKeepOwnCidsAndFirstFlights) {
  FixedTargetState s;
  const SocketAddr stranger = v4(198, 51, 100, 1, 5000);
  for (std::uint8_t i = 0; i < 50; ++i) {
    observe_own_cid(s, stranger, long_header({i, 1, 2, 3}));
    note_first_flight(s, stranger, long_header({i, 9}));
  }
  EXPECT_TRUE(s.early_own_cids.empty());
  EXPECT_TRUE(s.first_flights.empty());

  const SocketAddr target = v4(192, 0, 2, 7, 7000);
  queue_fixed_target_tunnel(s, target);
  observe_own_cid(s, mapped(192, 0, 2, 7, 7000), long_header({1, 2, 3, 4}));
  observe_own_cid(s, target, long_header({1, 2, 3, 4}));
  observe_own_cid(s, target, long_header({}));  // an empty source CID names nothing
  std::vector<std::uint8_t> short_header = {0x40, 1, 2, 3, 4, 5, 6, 7};
  observe_own_cid(s, target, short_header);
  ASSERT_EQ(s.early_own_cids[target].size(), 1u);
  for (std::uint8_t i = 0; i < 6; ++i) note_first_flight(s, target, long_header({i}));
  note_first_flight(s, target, long_header({0}));
  EXPECT_EQ(s.first_flights[target].size(), kMaxFirstFlights);

  // At the dial the early observations move into the session, still without duplicates.
  std::vector<endpoint::StateEvent> outbox;
  ASSERT_TRUE(dial_fixed_target_tunnel(s, v4(203, 0, 113, 1, 443), kUrl, outbox));
  EXPECT_FALSE(s.early_own_cids.contains(target));
  observe_own_cid(s, target, long_header({1, 2, 3, 4}));
  observe_own_cid(s, target, long_header({5, 6, 7, 8}));
  const auto& d = std::get<FixedSession::Dialling>(s.sessions.at(target).v);
  EXPECT_EQ(d.observed_cids.size(), 2u);
}

runtime::Task<FixedTargetOutcome> outcome_now(FixedTargetOutcome outcome) {
  co_return outcome;
}

// What was noted for a target waits for its tunnel; once its session ends without one, nothing
// of it stays, or every target a peer's relay addresses ever named would keep its notes until
// the HTTP/3 path goes.
TEST(FixedTargets, ASessionEndedWithoutATunnelLeavesNothingNoted) {
  struct Case {
    const char* how;
    std::optional<FixedTargetOutcome> outcome;  // none: the dial failed before a connection
  };
  Case cases[] = {
      {"the dial failed", std::nullopt},
      {"the super peer refused", FixedTargetOutcome{FixedTargetOutcome::Refused{403}}},
      {"the exchange failed", FixedTargetOutcome{FixedTargetOutcome::Failed{}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    FixedTargetState s;
    const SocketAddr target = v4(192, 0, 2, 7, 7000);
    queue_fixed_target_tunnel(s, target);
    std::vector<endpoint::StateEvent> outbox;
    ASSERT_TRUE(dial_fixed_target_tunnel(s, v4(203, 0, 113, 1, 443), kUrl, outbox));
    note_first_flight(s, target, long_header({1}));
    s.held_announcements[target].push_back(base::Bytes::copy_from(std::string_view("cid")));
    ASSERT_EQ(s.first_flights[target].size(), 1u);

    if (!c.outcome) {
      remove_fixed_target_session(s, target);
    } else {
      s.sessions.at(target).v = FixedSession::Opening{{}, outcome_now(std::move(*c.outcome))};
      runtime::testing::CountingWake wake;
      runtime::Context cx(wake.waker());
      ASSERT_TRUE(on_fixed_target_outcome(s, cx));
    }
    EXPECT_TRUE(s.sessions.empty());
    EXPECT_FALSE(s.first_flights.contains(target));
    EXPECT_FALSE(s.held_announcements.contains(target));
    // Unclaimed now, so what it sends is not noted again.
    note_first_flight(s, target, long_header({2}));
    EXPECT_TRUE(s.first_flights.empty());
  }
}

TEST(FixedTargets, DroppingWithThePathEmptiesEverythingOnlyWhenSomethingWasAsked) {
  FixedTargetState s;
  s.first_flights[v4(192, 0, 2, 7, 1)].push_back(base::Bytes::copy_from(std::string_view("x")));
  drop_fixed_target_sessions(s);
  EXPECT_EQ(s.first_flights.size(), 1u);

  queue_fixed_target_tunnel(s, v4(192, 0, 2, 8, 1));
  s.refused.insert(v4(192, 0, 2, 9, 1));
  drop_fixed_target_sessions(s);
  EXPECT_TRUE(s.queue.empty() && s.refused.empty() && s.first_flights.empty());
  queue_fixed_target_tunnel(s, v4(192, 0, 2, 9, 1));
  EXPECT_EQ(s.queue.size(), 1u);
}

// The hook holds a gated announcement only for a target a session is coming for.
TEST(FixedTargets, GatedAnnouncementsAreReleasedUnlessASessionWillClaimThem) {
  runtime::ManualRuntime rt;
  auto entered = rt.handle().enter();
  runtime::SimNetwork net(rt.handle(), 1, {});
  auto sock = net.bind(runtime::SimEndpoint(asio::ip::make_address("10.0.0.1"), 4000));
  auto binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  auto socket = endpoint::transport::TransportState::create(
      quorel::wrap_sim_socket(std::move(*sock)), std::nullopt, binding);
  auto& transport = *socket->state();
  auto face = transport.open_tunnel_face(std::string(kUrl.as_str()));
  const SocketAddr queued = v4(192, 0, 2, 7, 7000), unclaimed = v4(192, 0, 2, 8, 7000);
  const SocketAddr queued_mapped = *transport.faces_for_super_peer(std::string(kUrl.as_str()), queued);
  const SocketAddr unclaimed_mapped =
      *transport.faces_for_super_peer(std::string(kUrl.as_str()), unclaimed);
  const SocketAddr direct = v4(198, 51, 100, 1, 5000);

  base::ManualClock clock;
  endpoint::cid_hook::NodePeerCidHook hook(clock);
  FixedTargetState s;
  queue_fixed_target_tunnel(s, queued);
  const quorel_proto::ConnectionId a(std::vector<std::uint8_t>{1, 1, 1, 1});
  const quorel_proto::ConnectionId b(std::vector<std::uint8_t>{2, 2, 2, 2});
  const quorel_proto::ConnectionId c(std::vector<std::uint8_t>{3, 3, 3, 3});
  EXPECT_FALSE(hook.gate_announcement(direct, 1, a));
  EXPECT_FALSE(hook.gate_announcement(unclaimed_mapped, 1, b));
  EXPECT_FALSE(hook.gate_announcement(queued_mapped, 1, c));
  hook.record_event(queued_mapped, c, quorel_proto::ResetToken{});

  EXPECT_TRUE(on_cid_hook_event(s, hook, transport));
  EXPECT_TRUE(hook.gate_announcement(direct, 1, a));
  EXPECT_TRUE(hook.gate_announcement(unclaimed_mapped, 1, b));
  EXPECT_FALSE(hook.gate_announcement(queued_mapped, 1, c));
  ASSERT_EQ(s.held_announcements[queued].size(), 1u);
  EXPECT_FALSE(on_cid_hook_event(s, hook, transport));
  rt.shutdown();
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client::forwarding
