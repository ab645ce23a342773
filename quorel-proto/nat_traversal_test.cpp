#include "quorel-proto/nat_traversal.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace nat_traversal_test {

using namespace std::chrono_literals;
using K = NatExtensionError::Kind;
const Instant t0 = Instant{} + 1h;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return {Ipv4Addr{{a, b, c, d}}, port};
}
SocketAddr mapped(const SocketAddr& v) {
  Ipv6Addr x;
  x.octets[10] = x.octets[11] = 0xff;
  std::copy(v.ip.v4().octets.begin(), v.ip.v4().octets.end(), x.octets.begin() + 12);
  return {x, v.port};
}
SocketAddr v6(std::uint8_t first, std::uint8_t last, std::uint16_t port) {
  Ipv6Addr x;
  x.octets[0] = first;
  x.octets[15] = last;
  return {x, port};
}

TEST(NatTraversal, ErrorTexts) {
  EXPECT_EQ((NatExtensionError{K::TooManyAddresses, {}}).to_string(),
            "Tried to add too many addresses to their advertised set");
  EXPECT_EQ((NatExtensionError{K::ExtensionNotNegotiated, {}}).to_string(),
            "z9's nat traversal was not negotiated");
  EXPECT_EQ((NatExtensionError{K::Multipath, "no CIDs"}).to_string(),
            "Failed to establish paths no CIDs");
}

TEST(NatTraversal, RolesAndLimits) {
  auto none = NatExtensionState::not_negotiated();
  EXPECT_EQ(none.initiate_round(false).error().kind, K::ExtensionNotNegotiated);
  EXPECT_EQ(none.add_local_address(v4(192, 0, 2, 1, 1)).error().kind, K::ExtensionNotNegotiated);
  auto server = NatExtensionState::server(2, 2);
  EXPECT_EQ(server.initiate_round(false).error().kind, K::WrongConnectionSide);
  EXPECT_EQ(server.on_add_address({0, Ipv4Addr{{1, 2, 3, 4}}, 5}, false).error().kind,
            K::WrongConnectionSide);
  EXPECT_EQ(server.remote_addresses().error().kind, K::WrongConnectionSide);
  // Advertising: one ADD_ADDRESS per address, numbers never reused.
  auto a = server.add_local_address(v4(192, 0, 2, 1, 1000));
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->seq_no, 0u);
  EXPECT_FALSE(*server.add_local_address(mapped(v4(192, 0, 2, 1, 1000))));
  EXPECT_EQ(*server.remove_local_address(v4(192, 0, 2, 1, 1000)), 0u);
  EXPECT_EQ((*server.add_local_address(v4(192, 0, 2, 2, 1000)))->seq_no, 1u);
  EXPECT_TRUE(server.add_local_address(v4(192, 0, 2, 3, 1000)));
  EXPECT_EQ(server.add_local_address(v4(192, 0, 2, 4, 1000)).error().kind, K::TooManyAddresses);

  auto client = NatExtensionState::client(1, 2);
  EXPECT_EQ(client.initiate_round(false).error().kind, K::NotEnoughAddresses);
  EXPECT_EQ(client.on_reach_out({1, Ipv4Addr{{1, 2, 3, 4}}, 5}, false).error().kind,
            K::WrongConnectionSide);
  ASSERT_TRUE(client.add_local_address(mapped(v4(192, 0, 2, 1, 5000))));
  ASSERT_TRUE(client.add_local_address(v4(192, 0, 2, 1, 5000)));
  EXPECT_EQ(client.local_addresses()->size(), 1u);
  auto added = client.on_add_address({3, Ipv4Addr{{198, 51, 100, 1}}, 443}, false);
  EXPECT_EQ(**added,
            (NatTraversalEvent{NatTraversalEvent::Kind::AddressAdded, v4(198, 51, 100, 1, 443)}));
  EXPECT_FALSE(*client.on_add_address({3, Ipv4Addr{{198, 51, 100, 1}}, 443}, false));
  EXPECT_EQ(client.on_add_address({4, Ipv4Addr{{198, 51, 100, 2}}, 443}, false).error().kind,
            K::TooManyAddresses);
  EXPECT_EQ((*client.on_remove_address({3}))->kind, NatTraversalEvent::Kind::AddressRemoved);
  EXPECT_FALSE(*client.on_remove_address({3}));
}

TEST(NatTraversal, ProbesNeverGoToUnreachableAddresses) {
  struct Case {
    SocketAddr addr;
    bool allowed;
  } cases[] = {
      {v4(192, 168, 1, 5, 4433), true},  // private ranges stay allowed
      {v4(10, 0, 0, 1, 4433), true},    {v4(198, 51, 100, 1, 4433), true},
      {v4(0, 0, 0, 0, 4433), false},    {v4(127, 0, 0, 1, 4433), false},
      {v4(224, 0, 0, 1, 4433), false},  {v4(255, 255, 255, 255, 4433), false},
      {v4(198, 51, 100, 1, 0), false},  {mapped(v4(127, 0, 0, 1, 4433)), false},
      {v6(0, 0, 4433), false},          {v6(0, 1, 4433), false},
      {v6(0xff, 1, 4433), false},       {v6(0x20, 1, 4433), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_probe_target(c.addr), c.allowed) << to_string(c.addr);
    auto client = NatExtensionState::client(8, 8);
    ASSERT_TRUE(client.add_local_address(v4(192, 0, 2, 1, 5000)));
    ASSERT_TRUE(client.on_add_address({0, c.addr.ip, c.addr.port}, false));
    auto round = client.initiate_round(true);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->probes.size(), c.allowed ? 1u : 0u) << to_string(c.addr);
    auto server = NatExtensionState::server(8, 8);
    ASSERT_TRUE(server.on_reach_out({1, c.addr.ip, c.addr.port}, true));
    EXPECT_EQ(server.pending_probe_count(), c.allowed ? 1u : 0u)
        << to_string(c.addr);  // its opener
  }
}

TEST(NatTraversal, ServerFollowsTheClientsRounds) {
  auto server = NatExtensionState::server(2, 2);
  const frame::ReachOut r4{4, Ipv4Addr{{192, 0, 2, 9}}, 7000};
  EXPECT_EQ(server.on_reach_out(r4, false), true);
  EXPECT_EQ(server.on_reach_out({3, Ipv4Addr{{192, 0, 2, 8}}, 7000}, false),
            false);  // previous round
  EXPECT_EQ(server.round(), 4u);
  EXPECT_TRUE(server.on_reach_out({4, Ipv4Addr{{192, 0, 2, 10}}, 7000}, false));
  EXPECT_EQ(server.on_reach_out({4, Ipv4Addr{{192, 0, 2, 11}}, 7000}, false).error().kind,
            K::TooManyAddresses);
  // A new round, however soon after the last, replaces the old targets.
  EXPECT_EQ(server.on_reach_out({5, Ipv4Addr{{192, 0, 2, 12}}, 7000}, false), true);
  EXPECT_EQ(server.round(), 5u);
  EXPECT_EQ(*server.round_addresses(), (std::vector<SocketAddr>{v4(192, 0, 2, 12, 7000)}));
  // IPv6 targets on an IPv4-only server are ignored.
  EXPECT_EQ(server.on_reach_out({5, v6(0x20, 1, 1).ip, 1}, false), false);
}

TEST(NatTraversal, SocketFamilyMapping) {
  auto client = NatExtensionState::client(8, 8);
  ASSERT_TRUE(client.add_local_address(v4(192, 0, 2, 1, 5000)));
  ASSERT_TRUE(client.on_add_address({0, v6(0x20, 1, 443).ip, 443}, false));
  ASSERT_TRUE(client.on_add_address({1, mapped(v4(198, 51, 100, 1, 443)).ip, 443}, false));
  auto v4_only = client.initiate_round(false);
  EXPECT_EQ(v4_only->probes, (std::vector<SocketAddr>{v4(198, 51, 100, 1, 443)}));
  client.requeue_probes(false);
  EXPECT_EQ(client.pending_probe_count(), 2u);  // the opener and the first full probe
  auto dual = client.initiate_round(true);
  EXPECT_EQ(dual->probes.size(), 2u);
  EXPECT_NE(std::find(dual->probes.begin(), dual->probes.end(), mapped(v4(198, 51, 100, 1, 443))),
            dual->probes.end());
}

// Client and server joined in memory: advertise, round, probes both ways, path to open.
TEST(NatTraversal, RoundProbesAndPathsToOpen) {
  auto client = NatExtensionState::client(8, 8);
  auto server = NatExtensionState::server(8, 8);
  const SocketAddr server_public = v4(198, 51, 100, 1, 4433),
                   client_public = v4(203, 0, 113, 5, 6000);
  auto add = server.add_local_address(server_public);
  ASSERT_TRUE(add && *add);
  ASSERT_TRUE(client.on_add_address(**add, false));
  ASSERT_TRUE(client.add_local_address(client_public));
  auto round = client.initiate_round(false);
  ASSERT_TRUE(round);
  ASSERT_EQ(round->reach_out.size(), 1u);
  for (const auto& r : round->reach_out) EXPECT_EQ(server.on_reach_out(r, false), true);
  std::uint64_t token = 1000;
  // Every full probe is answered from the address it went to; an opener expires on the way.
  auto exchange = [&](NatExtensionState& prober) {
    int answered = 0;
    while (auto to = prober.next_probe()) {
      if (to->hop_limit) continue;
      prober.record_probe(++token, to->destination);
      EXPECT_TRUE(prober.on_probe_response(token, NetworkPath::from_remote(to->destination)));
      ++answered;
    }
    return answered;
  };
  // A response from another address leaves the probe outstanding.
  auto opener = client.next_probe();
  ASSERT_TRUE(opener);
  const SocketAddr first = opener->destination;
  client.record_probe(1, first);
  EXPECT_FALSE(client.on_probe_response(1, NetworkPath::from_remote(v4(198, 51, 100, 2, 4433))));
  EXPECT_EQ(client.outstanding_probe_count(), 1u);
  EXPECT_TRUE(client.on_probe_response(1, NetworkPath::from_remote(first)));
  EXPECT_EQ(exchange(server), 0);  // its opener
  server.requeue_probes(false);
  EXPECT_EQ(exchange(server), 1);  // its full probe, from the first retry on
  auto paths = client.take_paths_to_open();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].remote, server_public);
  EXPECT_TRUE(client.take_paths_to_open().empty());
  // Both sides are done: no more retries.
  EXPECT_EQ(client.retry_delay(333ms), std::nullopt);
  EXPECT_EQ(server.retry_delay(333ms), std::nullopt);
  EXPECT_FALSE(client.on_probe_response(999, NetworkPath::from_remote(first)));
}

// The probe that rides an off-path answer goes to an address at most kRoundRetries times a
// round, and not again once a probe to it was answered; a new round starts over, and addresses
// past the candidates' bound get none.
TEST(NatTraversal, RidingProbesAreBoundedByTheRound) {
  for (const bool is_server : {true, false}) {
    SCOPED_TRACE(is_server ? "server" : "client");
    auto st = is_server ? NatExtensionState::server(2, 2) : NatExtensionState::client(2, 2);
    std::uint64_t round = 0;
    auto next_round = [&] {
      if (is_server) {
        EXPECT_EQ(st.on_reach_out({++round, Ipv4Addr{{192, 0, 2, 9}}, 7000}, false), true);
      } else {
        ASSERT_TRUE(st.add_local_address(v4(203, 0, 113, 5, 6000)));
        ASSERT_TRUE(st.initiate_round(false));
      }
    };
    next_round();
    const SocketAddr lost = v4(192, 0, 2, 1, 1), answered = v4(192, 0, 2, 2, 2),
                     third = v4(192, 0, 2, 3, 3);
    for (int i = 0; i < NatExtensionState::kRoundRetries; ++i)
      EXPECT_TRUE(st.take_riding_probe(lost));
    EXPECT_FALSE(st.take_riding_probe(lost));
    ASSERT_TRUE(st.take_riding_probe(answered));
    st.record_probe(77, answered);
    EXPECT_TRUE(st.on_probe_response(77, NetworkPath::from_remote(answered)));
    EXPECT_FALSE(st.take_riding_probe(answered));
    EXPECT_FALSE(st.take_riding_probe(third));
    next_round();
    EXPECT_TRUE(st.take_riding_probe(lost));
    EXPECT_TRUE(st.take_riding_probe(answered));
  }
}

// A round opens with short-lived probes: each side's opener passes its own NAT and expires before
// the peer's, so that no NAT meets a probe before its own node's probe has left. Both sides' full
// probes wait for the round's first retry.
TEST(NatTraversal, EachRoundOpensWithAShortLivedProbeToEveryAddress) {
  auto client = NatExtensionState::client(8, 8);
  auto server = NatExtensionState::server(8, 8);
  auto add = server.add_local_address(v4(198, 51, 100, 1, 4433));
  ASSERT_TRUE(add && *add);
  ASSERT_TRUE(client.on_add_address(**add, false));
  ASSERT_TRUE(client.add_local_address(v4(203, 0, 113, 5, 6000)));
  auto round = client.initiate_round(false);
  ASSERT_TRUE(round);
  auto sent = [](NatExtensionState& s) {
    std::vector<std::pair<SocketAddr, std::optional<std::uint8_t>>> out;
    while (auto p = s.next_probe()) out.emplace_back(p->destination, p->hop_limit);
    return out;
  };
  using Sent = std::vector<std::pair<SocketAddr, std::optional<std::uint8_t>>>;
  EXPECT_EQ(sent(client), (Sent{{v4(198, 51, 100, 1, 4433), 2}}));
  for (const auto& r : round->reach_out) ASSERT_EQ(server.on_reach_out(r, false), true);
  EXPECT_EQ(sent(server), (Sent{{v4(203, 0, 113, 5, 6000), 2}}));
  client.requeue_probes(false);
  EXPECT_EQ(sent(client), (Sent{{v4(198, 51, 100, 1, 4433), {}}}));
  server.requeue_probes(false);
  EXPECT_EQ(sent(server), (Sent{{v4(203, 0, 113, 5, 6000), {}}})) << "a retry is a full probe";

  // An address the client learns once a round has run gets its opener at once: the server may
  // be probing from it already. Its full probes follow on the round's retries.
  auto late = server.add_local_address(v4(198, 51, 100, 2, 4433));
  ASSERT_TRUE(late && *late);
  ASSERT_TRUE(client.on_add_address(**late, false));
  EXPECT_EQ(sent(client), (Sent{{v4(198, 51, 100, 2, 4433), 2}}));
  client.requeue_probes(false);
  EXPECT_EQ(sent(client), (Sent{{v4(198, 51, 100, 1, 4433), {}}, {v4(198, 51, 100, 2, 4433), {}}}));

  // Before any round, a new address is only kept.
  auto fresh = NatExtensionState::client(8, 8);
  ASSERT_TRUE(fresh.on_add_address(**late, false));
  EXPECT_EQ(fresh.pending_probe_count(), 0u);
}

TEST(NatTraversal, RetryScheduleInVirtualTime) {
  auto client = NatExtensionState::client(8, 8);
  ASSERT_TRUE(client.add_local_address(v4(192, 0, 2, 1, 5000)));
  ASSERT_TRUE(client.on_add_address({0, Ipv4Addr{{198, 51, 100, 1}}, 443}, false));
  ASSERT_TRUE(client.initiate_round(false));
  int probes = 0;
  while (client.next_probe()) ++probes;  // nobody answers
  Instant now = t0;
  std::vector<Duration> gaps;
  while (auto d = client.retry_delay(333ms)) {
    ASSERT_LT(gaps.size(), 20u);
    gaps.push_back(*d);
    now += *d;
    client.requeue_probes(false);
    while (client.next_probe()) ++probes;
  }
  const Duration step = 33300us;
  EXPECT_EQ(gaps, (std::vector<Duration>{step, step, 2 * step, 4 * step, 8 * step, 16 * step,
                                         32 * step, 2s, 2s}));
  EXPECT_EQ(probes, 10);  // the opener at the start, then 9 full probes
}

}  // namespace nat_traversal_test
}  // namespace quorel_proto
