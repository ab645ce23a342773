/*
 * Exercises the rebuild of the route tables and the lookups in them through a rig that holds
 * networks, learned routes and traffic counters. A test fills the rig, rebuilds, and then asks
 * which peer a source and destination pair leads to, or whether a sender matches. Peers are told
 * apart by the first byte of their test keys. Several tests also read captured log lines, because
 * a skipped network or a refused packet is reported there.
 */
#include "tavrine-agent/agent/firewall/firewall.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/firewall/packet_testing.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::firewall {
namespace {

using agent::testing::net;
using agent::testing::url;
using components::test_key;
using firewall::testing::ip;
using network::AccessAction;
using network::AccessDirection;
using Dir = AccessDirection;

// The peer number becomes the rule's key, which the lookups below report back. The default kind
// allows all flows.
network::EffectiveAccessRule rule(Dir d, Ipv4Net source, Ipv4Net dest, std::uint8_t peer,
                                  AccessAction::Kind kind = AccessAction::Kind::AllowAll) {
  network::EffectiveAccessRule r;
  r.direction = d;
  r.source = source;
  r.dest = dest;
  r.public_key = test_key(peer);
  r.action.kind = kind;
  return r;
}

// Networks whose applied (and desired) state hold the given rules.
struct Rig {
  NetworkStates networks;
  std::map<base::Url, network::Network> persisted;
  dynamic_dns::DynamicForwardings forwardings;
  dynamic_dns::DynamicClientRoutes client_routes;
  TrafficMap traffic;

  // Adding a URL that is already present replaces its whole state. With `address` false the rules
  // are still stored, so a test can show that they have no effect without an applied address.
  NetworkState& add(std::string_view u, std::vector<network::EffectiveAccessRule> rules,
                    bool address = true) {
    NetworkState s;
    network::AccessRuleTable table;
    // The key holds the prefixes as given, so two rules share a slot only if direction, source and
    // destination are all equal; the later one then wins.
    for (auto& r : rules)
      table.insert_or_assign(network::AccessRuleKey{r.direction, r.source, r.dest}, r);
    if (address)
      s.applied_state.address.value = OverlayAddress{Ipv4Addr::from_u32(ip(100, 64, 0, 2)), 10};
    s.applied_state.access_rules.value = std::move(table);
    // Desired equals applied to begin with, as in a settled network; tests that need a difference
    // change one side afterwards.
    s.desired_state = s.applied_state;
    persisted.insert_or_assign(url(u), network::Network(url(u), std::nullopt));
    // Refers to the stored state, so a caller can alter it before the rebuild.
    return networks.insert_or_assign(url(u), std::move(s)).first->second;
  }
  // The result points into the rig and must not outlive it. The forwarding snapshot and client
  // resources are not set here; a test that needs them fills them in itself.
  components::FirewallInputs inputs() {
    components::FirewallInputs in;
    in.networks = &networks;
    in.persisted = &persisted;
    in.dynamic_forwardings = &forwardings;
    in.client_routes = &client_routes;
    in.traffic = &traffic;
    return in;
  }
  components::FirewallRebuild rebuild() { return rebuild_firewall_tries(inputs(), true); }
};

std::array<std::uint8_t, 20> header(std::uint32_t src, std::uint32_t dst) {
  // 0x45 is IP version 4 with a header of 5 words, 20 bytes. Other fields stay zero, as the
  // lookups read only the two addresses.
  std::array<std::uint8_t, 20> h{0x45};
  for (int i = 0; i < 4; ++i) {
    h[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    h[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  return h;
}

// The peer byte an outbound packet routes to, or 0 without a route.
int out_peer(const RouteTable& tx, std::uint32_t src, std::uint32_t dst) {
  // Zero can stand for "no route" because the tests number their peers from 1.
  auto r = lookup_outbound_route(tx, header(src, dst));
  return r ? r->peer.bytes()[0] : 0;
}

// The drift check compares a table built afresh with the one in effect: as sets of routes, whatever
// the order they went in, whether their rules and network texts share storage, and leaving the
// traffic counters out.
TEST(FirewallTries, EntrySetsCompareRoutesByValue) {
  using tavrine_controller_api::policy::InitiatingPolicyRule;
  using tavrine_controller_api::policy::PolicyProtocol;
  struct Route {
    Ipv4Net outer, inner;
    std::uint8_t peer = 2;
    InboundRuleList rules;
    std::shared_ptr<const std::string> network;
    std::shared_ptr<NetworkTrafficCounters> traffic;
  };
  auto table = [](const std::vector<Route>& routes) {
    RouteTable t;
    for (const auto& r : routes) {
      InnerTable inner;
      // Starts from the inner table already stored under this outer prefix. Inserting a fresh one
      // would drop the routes entered there before.
      if (auto m = t.trie.v4.exact(r.outer)) inner = *m;
      inner.insert(r.inner,
                   RouteEntry{r.rules, r.network, r.traffic, std::nullopt, test_key(r.peer)});
      t.trie.v4.insert(r.outer, std::move(inner));
    }
    return t;
  };
  const auto a = net(0x0a000000, 8), b = net(0x0b000000, 8), src = net(0x64400000, 10);
  const InitiatingPolicyRule udp{.protocol = PolicyProtocol::Udp};
  auto text = [](const char* s) { return std::make_shared<const std::string>(s); };
  // The reference route. Each case below changes at most one property of it, so a failure points
  // to that property.
  const Route base{a, src, 2, InboundRuleList::only({udp}), text("https://n.example/")};
  // Works on a copy, leaving `base` unchanged for the other cases.
  auto with = [&](auto change) {
    Route r = base;
    change(r);
    return r;
  };
  // Differs from `base` in outer prefix and peer, and has neither rules set nor a network text.
  const Route other{b, src, 3};
  struct Case {
    const char* name;
    std::vector<Route> left, right;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same routes, other order", {base, other}, {other, base}, true},
      {"equal rules and texts in storage of their own",
       {base},
       {with([&](Route& r) {
         r.rules = InboundRuleList::only({udp});
         r.network = text("https://n.example/");
       })},
       true},
      {"traffic counters are no part of a route",
       {base},
       {with([](Route& r) { r.traffic = std::make_shared<NetworkTrafficCounters>(); })},
       true},
      {"no network text is the empty one",
       {with([&](Route& r) { r.network = text(""); })},
       {with([](Route& r) { r.network = nullptr; })},
       true},
      {"another peer", {base}, {with([](Route& r) { r.peer = 4; })}, false},
      {"other rules",
       {base},
       {with([](Route& r) { r.rules = InboundRuleList::only({InitiatingPolicyRule{}}); })},
       false},
      {"every flow differs from none",
       {with([](Route& r) { r.rules = InboundRuleList::all(); })},
       {with([](Route& r) { r.rules = InboundRuleList::only({}); })},
       false},
      {"a route more", {base}, {base, other}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tables are built anew for each case, so no result depends on an earlier one.
    const auto left = table(c.left), right = table(c.right);
    // Compared in both directions, as a one-sided subset test would pass "a route more" one way
    // round.
    EXPECT_EQ(left.entry_set() == right.entry_set(), c.equal);
    EXPECT_EQ(right.entry_set() == left.entry_set(), c.equal);
    // Guards against an entry set that drops routes, which could make unequal tables look equal.
    EXPECT_EQ(left.entry_set().size(), c.left.size());
  }
}

TEST(FirewallTries, OutboundRoutesByMostSpecificDestinationThenSource) {
  Rig r;
  r.add("https://a.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 0, 0), 16), 1),
         rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 2, 0, 0), 16), 2,
              AccessAction::Kind::Deny),
         rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 3, 2, 0), 24), 3),
         rule(Dir::Out, net(ip(100, 64, 0, 0), 24), net(0, 0), 4)});
  r.add("https://b.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 9), 32), net(ip(10, 3, 2, 7), 32), 5)});
  auto built = r.rebuild();
  const RouteTable& tx = *built.tries->tx;
  struct Case {
    const char* what;
    std::uint32_t src, dst;
    int peer;
  } cases[] = {
      {"covered source and destination", ip(100, 64, 0, 2), ip(10, 1, 2, 3), 1},
      {"source the entry does not list", ip(100, 64, 0, 3), ip(10, 1, 2, 3), 0},
      {"only a DENY rule covers it", ip(100, 64, 0, 2), ip(10, 2, 0, 1), 4},
      {"the /24 of one network", ip(100, 64, 0, 2), ip(10, 3, 2, 8), 3},
      {"a /32 of another network lists only its own source", ip(100, 64, 0, 2), ip(10, 3, 2, 7), 0},
      {"that /32 from its source", ip(100, 64, 0, 9), ip(10, 3, 2, 7), 5},
      {"the default route", ip(100, 64, 0, 7), ip(8, 8, 8, 8), 4},
      {"the default route does not rescue a specific entry", ip(100, 64, 0, 7), ip(10, 1, 0, 1), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(out_peer(tx, c.src, c.dst), c.peer) << c.what;
  // A DENY rule enters nothing: the 10.2/16 destination falls to the default route above.
  EXPECT_EQ(built.tries->tx->trie.v4.exact(net(ip(10, 2, 0, 0), 16)), nullptr);

  // Capturing starts after the lookups above, so the counts below belong to a single lookup.
  tavrine_p2p_proto::testing::LogCapture log;
  out_peer(tx, ip(100, 64, 0, 3), ip(10, 1, 2, 3));
  EXPECT_EQ(log.matching("No outbound route found for source: 100.64.0.3 -> 10.1.2.3 (source IP "
                         "not in routing table)")
                .size(),
            1u);
  // The destination did match; only the source was missing, and the two messages together show at
  // which level the lookup ended.
  EXPECT_EQ(log.matching("Found dest trie entry with net 10.1.0.0/16").size(), 1u);
}

TEST(FirewallTries, InboundSourceCheckNamesTheSendingPeer) {
  Rig r;
  r.add("https://a.example/net",
        {rule(Dir::In, net(ip(100, 64, 0, 5), 32), net(ip(100, 64, 0, 2), 32), 1)});
  auto built = r.rebuild();
  const RouteTable& rx = *built.tries->rx;
  tavrine_p2p_proto::testing::LogCapture log;
  // The packet comes from the remote address, so its source has to match the rule's source.
  auto h = header(ip(100, 64, 0, 5), ip(100, 64, 0, 2));
  auto ok = check_inbound_source(rx, h, test_key(1));
  EXPECT_EQ(ok.kind, SourceCheck::Kind::Matched);
  ASSERT_NE(ok.entry, nullptr);
  EXPECT_EQ(*ok.entry->network, "https://a.example/net");
  EXPECT_TRUE(log.matching("Security violation").empty());

  // Same packet, other sender: the route exists but belongs to peer 1, which is a mismatch and not
  // a missing route.
  EXPECT_EQ(check_inbound_source(rx, h, test_key(2)).kind, SourceCheck::Kind::SourceMismatch);
  auto warn =
      log.matching("Security violation: packet source mismatch - received from peer " +
                   test_key(2).to_string() + " with source IP 100.64.0.5 but expected peer " +
                   test_key(1).to_string() + " for this route");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("WARN"), std::string::npos);

  // An unknown source fails at the outer level. The next check has a known source but an unlisted
  // destination and fails at the inner level; both give the same kind.
  EXPECT_EQ(
      check_inbound_source(rx, header(ip(100, 64, 0, 6), ip(100, 64, 0, 2)), test_key(1)).kind,
      SourceCheck::Kind::NoRoute);
  EXPECT_EQ(
      check_inbound_source(rx, header(ip(100, 64, 0, 5), ip(100, 64, 0, 3)), test_key(1)).kind,
      SourceCheck::Kind::NoRoute);
}

TEST(FirewallTries, LaterNetworkOwnsASharedRemotePrefixAndCountsStayCumulative) {
  Rig r;
  r.add("https://a.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 0, 0), 16), 1),
         rule(Dir::Out, net(ip(100, 64, 0, 3), 32), net(ip(10, 1, 0, 0), 16), 1),
         rule(Dir::In, net(ip(10, 1, 0, 0), 16), net(ip(100, 64, 0, 2), 32), 1)});
  r.add("https://b.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 9), 32), net(ip(10, 1, 0, 0), 16), 2)});
  tavrine_p2p_proto::testing::LogCapture log;
  auto built = r.rebuild();
  const RouteTable& tx = *built.tries->tx;
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 9), ip(10, 1, 0, 1)), 2);
  // The second network's entry replaced the first one's inner table instead of merging with it, so
  // a local address known only to the first network finds no route.
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 2), ip(10, 1, 0, 1)), 0);  // replaced whole
  EXPECT_EQ(log.matching("Rebuilt firewall tries").size(), 1u);
  // The three transmit routes are two from the first network and one from the second, counted as
  // entered although the first two were replaced. The needed peers are 1 and 2.
  EXPECT_EQ(log.matching("rx_routes=1 tx_routes=3 needed_peers=2").size(), 1u);
}

TEST(FirewallTries, NetworksWithoutAppliedAddressOrRulesContributeNothing) {
  Rig r;
  r.add("https://a.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 0, 0), 16), 1)}, false);
  // The opposite gap to the first network: an address is applied but there are no rules.
  r.add("https://b.example/net", {}).applied_state.access_rules.value.reset();
  tavrine_p2p_proto::testing::LogCapture log;
  auto built = r.rebuild();
  EXPECT_EQ(built.tries->tx->route_count(), 0u);
  EXPECT_EQ(built.tries->rx->route_count(), 0u);
  auto skipped = log.matching(
      "Skipping network: no TUN device available (IP not applied). No "
      "routing entries will be created.");
  // One event, not two: the network that has an address but no rules does not report a missing TUN
  // device.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("network=\"https://a.example/net\""), std::string::npos);
}

TEST(FirewallTries, InactiveRebuildReturnsNothingAndLogsNothing) {
  Rig r;
  r.add("https://a.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 0, 0), 16), 1)});
  // Capturing begins once the rig is set up, so the empty log below concerns the rebuild alone.
  tavrine_p2p_proto::testing::LogCapture log;
  auto built = rebuild_firewall_tries(r.inputs(), false);
  // The tables are absent, which differs from tables that are present but empty.
  EXPECT_FALSE(built.tries);
  EXPECT_TRUE(built.needed_peers.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(FirewallTries, HostRoutesExtendTheCoveringEntry) {
  Rig r;
  r.add("https://a.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 2, 0), 24), 1),
         rule(Dir::In, net(ip(10, 1, 2, 0), 24), net(ip(100, 64, 0, 2), 32), 1)});
  // A forwarding entry with far address 10.1.2.7 and near address 100.64.0.9 through peer 7.
  dynamic_dns::ForwardingSubject fs{
      "https://a.example/net", "svc", 0, "a.svc", test_key(7), Ipv4Addr::from_u32(ip(10, 1, 2, 7))};
  r.forwardings.update(fs, std::nullopt, {net(ip(100, 64, 0, 9), 32)},
                       dynamic_dns::DynamicForwardings::Global{{}, 16});
  auto built = r.rebuild();
  const RouteTable& tx = *built.tries->tx;
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 9), ip(10, 1, 2, 7)), 7);
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 2), ip(10, 1, 2, 7)), 1);  // copied from the /24
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 2), ip(10, 1, 2, 8)), 1);
  // No rule names peer 7; the forwarding entry alone makes it needed.
  EXPECT_TRUE(built.needed_peers.contains(test_key(7)));
  const RouteTable& rx = *built.tries->rx;
  // The forwarding works in both directions: packets from the remote address are accepted from
  // peer 7 as well.
  EXPECT_EQ(check_inbound_source(rx, header(ip(10, 1, 2, 7), ip(100, 64, 0, 9)), test_key(7)).kind,
            SourceCheck::Kind::Matched);

  // A client route entered onto an exact pair that a forwarding entry holds leaves it alone.
  dynamic_dns::ClientRouteSubject cs{"https://a.example/net",
                                     "svc",
                                     0,
                                     "a.svc",
                                     test_key(8),
                                     Ipv4Addr::from_u32(ip(100, 64, 0, 1)),
                                     Ipv4Addr::from_u32(ip(100, 64, 0, 9))};
  r.client_routes.update(cs, std::nullopt, {net(ip(10, 1, 2, 7), 32), net(ip(10, 1, 2, 9), 32)},
                         dynamic_dns::DynamicClientRoutes::Global{{}, 16});
  built = r.rebuild();
  EXPECT_EQ(out_peer(*built.tries->tx, ip(100, 64, 0, 9), ip(10, 1, 2, 7)), 7);
  EXPECT_EQ(out_peer(*built.tries->tx, ip(100, 64, 0, 9), ip(10, 1, 2, 9)), 8);
  EXPECT_EQ(out_peer(*built.tries->tx, ip(100, 64, 0, 2), ip(10, 1, 2, 9)), 1);
}

TEST(FirewallTries, AGatewaysThousandsOfForwardingsForOnePeerAllRouteBesideItsStaticRoutes) {
  // A name of thousands of addresses forwarded for peer 7 (100.64.0.9), which also has static
  // routes to and from this node.
  Rig r;
  r.add("https://a.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(100, 64, 0, 9), 32), 7),
         rule(Dir::In, net(ip(100, 64, 0, 9), 32), net(ip(100, 64, 0, 2), 32), 7)});
  dynamic_dns::ForwardingSubject fs{"https://a.example/net",
                                    "svc",
                                    0,
                                    "many.svc",
                                    test_key(7),
                                    Ipv4Addr::from_u32(ip(100, 64, 0, 9))};
  std::vector<Ipv4Net> many;
  for (std::uint32_t i = 0; i < 4000; ++i) many.push_back(net(ip(10, 100, 0, 0) + i, 32));
  r.forwardings.update(fs, std::nullopt, many, dynamic_dns::DynamicForwardings::Global{{}, 4096});
  auto built = r.rebuild();
  const RouteTable& tx = *built.tries->tx;
  const RouteTable& rx = *built.tries->rx;
  EXPECT_EQ(tx.route_count(), 4001u);
  EXPECT_EQ(rx.route_count(), 4001u);
  // The first, one in the middle and the last of the forwarded addresses.
  for (const std::uint32_t far : {ip(10, 100, 0, 0), ip(10, 100, 7, 77), ip(10, 100, 15, 159)}) {
    // The forwarded address is the source here, as in a reply going back to the peer.
    EXPECT_EQ(out_peer(tx, far, ip(100, 64, 0, 9)), 7);
    EXPECT_EQ(check_inbound_source(rx, header(ip(100, 64, 0, 9), far), test_key(7)).kind,
              SourceCheck::Kind::Matched);
  }
  // One past the last address, to show that the entries do not cover more than was learned.
  EXPECT_EQ(out_peer(tx, ip(10, 100, 15, 160), ip(100, 64, 0, 9)), 0);
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 2), ip(100, 64, 0, 9)), 7);
  EXPECT_EQ(
      check_inbound_source(rx, header(ip(100, 64, 0, 9), ip(100, 64, 0, 2)), test_key(7)).kind,
      SourceCheck::Kind::Matched);
}

TEST(FirewallTries, ClientRoutesKeepOnePerAddressAndLeaveStaticRoutesAlone) {
  Rig r;
  // A static route covers 10.1.3.0/24 for this node's address.
  r.add("https://a.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 3, 0), 24), 1)});
  const auto learn = [&](std::uint8_t gateway, std::string domain, std::uint32_t address) {
    dynamic_dns::ClientRouteSubject cs{"https://a.example/net",
                                       "*.corp",
                                       1,
                                       std::move(domain),
                                       test_key(gateway),
                                       Ipv4Addr::from_u32(ip(100, 64, 0, 100 + gateway)),
                                       Ipv4Addr::from_u32(ip(100, 64, 0, 2))};
    r.client_routes.update(cs, std::nullopt, {net(address, 32)},
                           dynamic_dns::DynamicClientRoutes::Global{{}, 16});
  };
  // Two gateways give one address: the greater key wins whichever was learned first, and the
  // other is not needed for it.
  learn(9, "a.corp", ip(10, 1, 2, 7));
  learn(3, "b.corp", ip(10, 1, 2, 7));
  // An address inside the static prefix keeps the static target.
  learn(5, "c.corp", ip(10, 1, 3, 4));
  // Gateway 9 was learned before gateway 3, so its win cannot come from the order of learning.
  auto built = r.rebuild();
  const RouteTable& tx = *built.tries->tx;
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 2), ip(10, 1, 2, 7)), 9);
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 2), ip(10, 1, 3, 4)), 1);
  EXPECT_EQ(out_peer(tx, ip(100, 64, 0, 2), ip(10, 1, 3, 5)), 1);
  EXPECT_EQ(tx.route_count(), 2u);
  // A gateway whose only route lost needs no connection on account of it.
  EXPECT_FALSE(built.needed_peers.contains(test_key(3)));
}

TEST(FirewallTries, ForwardingEntriesApplyInSortedOrder) {
  Rig r;
  // With no static rules, the forwardings have to create their entries from nothing.
  r.add("https://a.example/net", {});
  // Two entries for the same far/near pair through different peers: the greater key sorts last
  // and wins, whichever was learned first.
  for (std::uint8_t peer : {9, 3}) {
    dynamic_dns::ForwardingSubject fs{"https://a.example/net",
                                      "svc",
                                      0,
                                      "a.svc",
                                      test_key(peer),
                                      Ipv4Addr::from_u32(ip(100, 64, 0, 9))};
    r.forwardings.update(fs, std::nullopt, {net(ip(10, 1, 2, 7), 32)},
                         dynamic_dns::DynamicForwardings::Global{{}, 16});
  }
  // Peer 3 was learned last, so entries applied in the order of learning would end with 3 here.
  auto built = r.rebuild();
  EXPECT_EQ(out_peer(*built.tries->tx, ip(10, 1, 2, 7), ip(100, 64, 0, 9)), 9);
}

TEST(FirewallTries, CollidingRulesOfOneNetworkResolveByTableOrder) {
  // 10.1.2.3/16 and 10.1.0.0/16 are one key once masked; whichever order the rules arrive in,
  // the rule last in table order (10.1.2.3/16, peer 1) wins.
  auto a = rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 2, 3), 16), 1);
  auto b = rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 0, 0), 16), 2);
  // Both rules stay in the rule table, where the keys are not masked, and collide only when
  // entered as routes. Trying both arrival orders shows that the outcome does not depend on them.
  for (bool swapped : {false, true}) {
    Rig r;
    r.add("https://a.example/net", swapped ? std::vector{b, a} : std::vector{a, b});
    auto built = r.rebuild();
    EXPECT_EQ(out_peer(*built.tries->tx, ip(100, 64, 0, 2), ip(10, 1, 9, 9)), 1) << swapped;
  }
}

TEST(FirewallTries, NeededPeersCoverDesiredRulesPoolsAndServedPeers) {
  Rig r;
  // The rule's own key is 1, but it also has a pool. The expected set holds 11 and 12 and not 1,
  // so the pool takes the place of the single key.
  auto pooled = rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 9, 0, 0), 16), 1);
  pooled.gateway_pool = {test_key(11), test_key(12)};
  auto& a = r.add("https://a.example/net", {});
  // Only the desired rules are filled while the applied ones stay empty, which shows that needed
  // peers do not wait for rules to be applied. Peer 2 stands in a DENY rule and must not appear.
  a.desired_state.access_rules.value =
      network::AccessRuleTable{{{pooled.direction, pooled.source, pooled.dest}, pooled},
                               {{Dir::In, net(0, 0), net(0, 0)},
                                rule(Dir::In, net(0, 0), net(0, 0), 2, AccessAction::Kind::Deny)}};
  a.desired_state.address.value = OverlayAddress{Ipv4Addr::from_u32(ip(100, 64, 0, 2)), 10};
  auto& b = r.add("https://b.example/net", {});
  b.desired_state.access_rules.value = network::AccessRuleTable{
      {{Dir::Out, net(0, 0), net(0, 0)}, rule(Dir::Out, net(0, 0), net(0, 0), 3)}};
  b.desired_state.address.value = OverlayAddress{Ipv4Addr::from_u32(ip(100, 65, 0, 2)), 10};
  // Keeps peer 3 out of the expected set, although this network has both a desired address and
  // desired rules.
  r.persisted.at(url("https://b.example/net")).disabled = true;
  // Peers 4 and 5 appear in no rule. They come from a client in the forwarding snapshot and from
  // the gateway of a client resource.
  components::ForwardingSnapshot snapshot{{{"https://a.example/net", "svc", {{test_key(4), 1}}}}};
  std::vector<components::ClientResource> resources{{"https://a.example/net", "x", test_key(5)}};
  auto in = r.inputs();
  in.forwarding_snapshot = &snapshot;
  in.client_resources = &resources;
  auto built = rebuild_firewall_tries(in, true);
  // Compares the whole set, so a peer that should have been left out fails the test just as a
  // missing one does.
  EXPECT_EQ(built.needed_peers,
            (std::set<PubKey>{test_key(11), test_key(12), test_key(4), test_key(5)}));
}

// The kept splits stand for the rules each network holds now: every build matches one that
// splits afresh, through a network's new table, a table shared with another state, a network
// gone and one come back under its URL with other rules.
TEST(FirewallTries, KeptSplitsFollowTheRulesEachNetworkHolds) {
  Rig r;
  const char *a = "https://a.example/net", *b = "https://b.example/net";
  // `to` and `from` make the outbound and inbound rule for the remote prefix 10.n.0.0/16, so a
  // step can change the number and the peer separately.
  const auto to = [](std::uint8_t n, std::uint8_t peer) {
    return rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, n, 0, 0), 16), peer);
  };
  const auto from = [](std::uint8_t n, std::uint8_t peer) {
    return rule(Dir::In, net(ip(10, n, 0, 0), 16), net(ip(100, 64, 0, 2), 32), peer);
  };
  // Builds a new table object on each call, unlike the step that hands one network's table to
  // another.
  const auto table = [](std::vector<network::EffectiveAccessRule> rules) {
    network::AccessRuleTable t;
    for (auto& x : rules) t.insert_or_assign({x.direction, x.source, x.dest}, x);
    return network::SharedAccessRuleTable(std::move(t));
  };
  // Changes the applied rules only, and the network must already exist, since `at` throws for an
  // unknown URL.
  const auto set = [&](const char* u, network::SharedAccessRuleTable t) {
    r.networks.at(url(u)).applied_state.access_rules.value = std::move(t);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps run in this order and each builds on the state left by the one before. When the
  // first network goes, the second still holds the table they shared, so splits kept for that
  // table must remain right without their first owner.
  const std::vector<Step> steps = {
      {"first build",
       [&] {
         r.add(a, {to(1, 1), from(1, 1)});
       }},
      {"unchanged", [] {}},
      {"a new table",
       [&] {
         set(a, table({to(1, 2), from(2, 2)}));
       }},
      {"another network", [&] { r.add(b, {to(3, 3)}); }},
      {"the table of another state",
       [&] { set(b, *r.networks.at(url(a)).applied_state.access_rules.value); }},
      {"a network gone", [&] { r.networks.erase(url(a)); }},
      {"back under its URL with other rules",
       [&] {
         r.add(a, {to(4, 4), from(4, 4)});
       }},
      {"its rules gone", [&] { r.networks.at(url(a)).applied_state.access_rules.value.reset(); }},
  };
  // One memo lives through all steps; creating it inside the loop would leave nothing kept to
  // test.
  RuleSplitMemo splits;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto kept = rebuild_firewall_tries(r.inputs(), true, &splits);
    // Runs without a memo and so splits the rules again, giving the reference for the same inputs.
    auto fresh = r.rebuild();
    ASSERT_TRUE(kept.tries && fresh.tries);
    // The entry sets ignore traffic counters and shared storage, so only a difference in the
    // routes themselves fails here.
    EXPECT_TRUE(kept.tries->tx->entry_set() == fresh.tries->tx->entry_set());
    EXPECT_TRUE(kept.tries->rx->entry_set() == fresh.tries->rx->entry_set());
    EXPECT_EQ(kept.needed_peers, fresh.needed_peers);
  }
}

TEST(FirewallTries, TrafficCountersFollowControllerNetworksAcrossRebuilds) {
  Rig r;
  // Of the two networks here, only this URL yields a network id, and with it traffic counters; the
  // https network gets neither.
  const char* managed = "controller://0123456789abcdef0123456789abcdef";
  r.add(managed, {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 1, 0, 0), 16), 1)});
  r.add("https://a.example/net",
        {rule(Dir::Out, net(ip(100, 64, 0, 2), 32), net(ip(10, 2, 0, 0), 16), 2)});
  // Belongs to no network in the rig, so the first rebuild must remove it.
  r.traffic[NetworkId{0xee}] = std::make_shared<NetworkTrafficCounters>();  // a network now gone

  auto first = r.rebuild();
  // The stale entry is gone and the controller network has gained one, which leaves exactly one.
  ASSERT_EQ(r.traffic.size(), 1u);
  auto counters = r.traffic.begin()->second;
  auto managed_route =
      lookup_outbound_route(*first.tries->tx, header(ip(100, 64, 0, 2), ip(10, 1, 0, 1)));
  ASSERT_TRUE(managed_route);
  // The route holds the map's own counter object, so bytes counted through a route show up in the
  // map.
  EXPECT_EQ(managed_route->traffic, counters);
  ASSERT_TRUE(managed_route->network_id);
  // The first byte of the id is the first pair of hex digits in the URL, "01".
  EXPECT_EQ((*managed_route->network_id)[0], 0x01);
  auto plain = lookup_outbound_route(*first.tries->tx, header(ip(100, 64, 0, 2), ip(10, 2, 0, 1)));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->traffic);
  EXPECT_FALSE(plain->network_id);
  EXPECT_EQ(*plain->network, "https://a.example/net");

  // Counts something between the rebuilds, so a replaced or reset counter would show.
  counters->tx_bytes += 100;
  auto second = r.rebuild();
  auto again = lookup_outbound_route(*second.tries->tx, header(ip(100, 64, 0, 2), ip(10, 1, 0, 1)));
  // The new table's route refers to the same object, so the total of 100 carries on across the
  // rebuild.
  EXPECT_EQ(again->traffic, counters);
  EXPECT_EQ(again->traffic->tx_bytes.load(), 100u);

  // Once the network is gone, the next rebuild drops its counters from the map; `counters` here
  // still keeps the object itself alive.
  r.networks.erase(url(managed));
  r.rebuild();
  EXPECT_TRUE(r.traffic.empty());
}

}  // namespace
}  // namespace tavrine_agent::agent::firewall
