#include "tavrine-agent/agent/apply_merge.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"

namespace tavrine_agent::agent {
namespace {

using components::test_key;
using network::Ipv4Addr;
using network::Ipv4Net;
using testing::net;
using testing::test_config;
using testing::url;

network::EffectiveRouteTable routes_to(Ipv4Net dest, std::uint8_t gw) {
  return {{dest,
           network::EffectiveRoute{{}, test_key(gw), Ipv4Addr::from_u32(0x64400000u + gw), dest}}};
}

struct MergeRig {
  AgentInner inner{test_config()};
  std::optional<runtime::mpsc::Receiver<components::TunDeviceEvent>> tun_rx;
  std::map<network::PubKey, runtime::mpsc::Receiver<components::NodePeerCommand>> worker_rx;

  MergeRig() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    inner.tun_event_tx.emplace(std::move(tx));
    tun_rx.emplace(std::move(rx));
  }
  void add_worker(std::uint8_t k) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
    inner.node_peer_command_senders.emplace(test_key(k), std::move(tx));
    worker_rx.emplace(test_key(k), std::move(rx));
  }
  void add_network(std::string_view u, NetworkStatus::Kind status, NetworkSettings desired,
                   NetworkSettings applied = {}) {
    NetworkState s;
    s.status = {status, status == NetworkStatus::Kind::InvalidConfigError ? "bad" : ""};
    s.desired_state = std::move(desired);
    s.applied_state = std::move(applied);
    inner.insert_network(network::Network(url(u), std::nullopt), std::move(s));
  }
  template <typename Rx>
  static std::vector<std::size_t> drain(Rx& rx) {
    std::vector<std::size_t> tags;
    while (auto v = rx.try_recv()) tags.push_back(v->index());
    return tags;
  }
  NetworkStatus::Kind status(std::string_view u) { return inner.networks.at(url(u)).status.kind; }
};

NetworkSettings with_routes(network::EffectiveRouteTable r) {
  NetworkSettings s;
  s.address.value = OverlayAddress{Ipv4Addr::from_u32(0x64400001), 10};
  s.routes.value = std::move(r);
  return s;
}

TEST(MergeApplyResult, RecordsAppliedPartsAndStatuses) {
  using K = NetworkStatus::Kind;
  MergeRig rig;
  auto desired = with_routes(routes_to(net(0x0a000000, 8), 2));
  NetworkSettings address_only;  // what the NodePeer side already wrote
  address_only.address = desired.address;
  rig.add_network("https://a.example/n", K::Initializing, desired, address_only);
  rig.add_network("https://b.example/n", K::Ok, desired, address_only);  // routes will differ
  rig.add_network("https://c.example/n", K::Disabled, desired);          // keeps its status
  rig.add_network("https://d.example/n", K::InvalidConfigError, desired);
  rig.add_network("https://late.example/n", K::Ok, desired, desired);  // added after the build

  ApplyResult result;
  NetworkState a;
  a.applied_state = desired;
  a.applied_state.address.value.reset();  // never taken from the result
  result.network_table.emplace(url("https://a.example/n"), a);
  NetworkState b;
  b.applied_state.routes.value = routes_to(net(0x0b000000, 8), 2);
  b.applied_state.routes.error = "route add failed";
  result.network_table.emplace(url("https://b.example/n"), b);
  result.network_table.emplace(url("https://gone.example/n"), a);  // removed meanwhile
  result.dns_service_addresses = {Ipv4Addr::from_u32(0x64400001)};
  result.dns_server_ip = Ipv4Addr::from_u32(0x64400001);
  result.gateway_snapshot = std::make_shared<components::FakeGatewaySnapshot>();

  merge_apply_result(rig.inner, std::move(result));

  EXPECT_EQ(rig.status("https://a.example/n"), K::Ok);
  EXPECT_EQ(rig.status("https://b.example/n"), K::Pending);
  EXPECT_EQ(rig.status("https://c.example/n"), K::Disabled);
  EXPECT_EQ(rig.status("https://d.example/n"), K::InvalidConfigError);
  EXPECT_EQ(rig.inner.networks.at(url("https://d.example/n")).status.text, "bad");
  EXPECT_EQ(rig.status("https://late.example/n"), K::Ok);
  EXPECT_FALSE(rig.inner.networks.contains(url("https://gone.example/n")));
  const auto& b_applied = rig.inner.networks.at(url("https://b.example/n")).applied_state;
  EXPECT_EQ(b_applied.routes.error, "route add failed");
  // Address and access rules are never the merge's: a's address stays although the result's
  // entry has none.
  EXPECT_TRUE(rig.inner.networks.at(url("https://a.example/n")).applied_state.address.value);
  EXPECT_EQ(rig.inner.dns_server_ip, Ipv4Addr::from_u32(0x64400001));
  EXPECT_EQ(rig.inner.dns_service_addresses->size(), 1u);
  EXPECT_TRUE(rig.inner.gateway_snapshot);
}

// The comparison without a copy answers as the copy with the group's routes merged in would.
TEST(AppliedMatchesDesired, AnswersAsTheMergedCopy) {
  const auto group = routes_to(net(0xc0a80005, 32), 3);
  const auto desired = with_routes(routes_to(net(0x0a000000, 8), 2));
  auto merged = desired;
  merged.routes.value->insert(group.begin(), group.end());
  NetworkSettings no_routes = desired;
  no_routes.routes.value.reset();
  auto only_group = no_routes;
  only_group.routes.value = group;
  struct Case {
    const char* name;
    NetworkSettings applied, desired;
    const network::EffectiveRouteTable* group;
    bool matches;
  };
  const Case cases[] = {
      {"no group, equal", desired, desired, nullptr, true},
      {"no group, a route short", no_routes, desired, nullptr, false},
      {"group, its routes missing", desired, desired, &group, false},
      {"group, its routes applied", merged, desired, &group, true},
      {"group gives the routes part a value", only_group, no_routes, &group, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applied_matches_desired(c.applied, c.desired, c.group), c.matches);
    EXPECT_EQ(network_settings_eq(c.applied, clone_network_state(c.desired, c.group)), c.matches);
  }
}

// Tables are equal only with the same keys holding the same rules, whatever differs first.
TEST(AccessRulesEq, KeysAndRules) {
  using network::AccessAction;
  using network::AccessDirection;
  auto rule = [](AccessDirection d, std::uint32_t remote, std::uint8_t key) {
    network::EffectiveAccessRule r;
    r.direction = d;
    r.source = d == AccessDirection::Out ? net(0x0a000001, 32) : net(remote, 32);
    r.dest = d == AccessDirection::Out ? net(remote, 32) : net(0x0a000001, 32);
    r.public_key = test_key(key);
    r.action = {AccessAction::Kind::AllowAll, {}};
    r.gateway_pool = {test_key(key)};
    return r;
  };
  auto table = [](std::vector<network::EffectiveAccessRule> rules) {
    network::AccessRuleTable held;
    for (auto& r : rules) held.insert_or_assign({r.direction, r.source, r.dest}, r);
    SettingsPart<network::SharedAccessRuleTable> t;
    t.value = std::move(held);
    return t;
  };
  const auto a = rule(AccessDirection::Out, 0x0a000002, 2),
             b = rule(AccessDirection::In, 0x0a000003, 3);
  auto denied = b;
  denied.action = {AccessAction::Kind::Deny, {}};
  auto pooled = b;
  pooled.gateway_pool.push_back(test_key(4));
  auto moved = b;
  moved.source = net(0x0a000004, 32);
  SettingsPart<network::SharedAccessRuleTable> absent, failed;
  failed.error = "no rules";
  const auto shared = table({a, b});
  auto shared_failed = shared;
  shared_failed.error = "no rules";
  struct Case {
    const char* name;
    SettingsPart<network::SharedAccessRuleTable> left, right;
    bool equal;
  };
  const Case cases[] = {
      {"same rules", table({a, b}), table({b, a}), true},
      {"an action differs", table({a, b}), table({a, denied}), false},
      {"a pool differs", table({a, b}), table({a, pooled}), false},
      {"same size, another key", table({a, b}), table({a, moved}), false},
      {"one rule short", table({a, b}), table({a}), false},
      {"absent and empty", absent, table({}), false},
      {"both absent", absent, absent, true},
      {"an error", failed, absent, false},
      {"one table, shared", shared, shared, true},
      {"one table, an error beside one", shared, shared_failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access_rules_eq(c.left, c.right), c.equal);
    EXPECT_EQ(access_rules_eq(c.right, c.left), c.equal);
  }
}

TEST(MergeApplyResult, ClearedPartsBecomeEmptyAndClientRoutesCount) {
  using K = NetworkStatus::Kind;
  MergeRig rig;
  auto desired = with_routes(routes_to(net(0x0a000000, 8), 2));
  rig.add_network("https://a.example/n", K::Ok, desired, desired);
  // A client DNS route for a: the expected state is the desired one plus that host route.
  dynamic_dns::ClientRouteSubject subject{"https://a.example/n",
                                          "corp.example",
                                          0,
                                          "db.corp.example",
                                          test_key(3),
                                          Ipv4Addr::from_u32(0x64400003),
                                          Ipv4Addr::from_u32(0x64400001)};
  ASSERT_FALSE(rig.inner.client_routes
                   .update(subject, std::nullopt, {net(0xc0a80005, 32)},
                           dynamic_dns::DynamicClientRoutes::Global{nullptr, 4096})
                   .unchanged);

  ApplyResult cleared;  // the plan cleared a's definition: parts without value or error
  cleared.network_table.emplace(url("https://a.example/n"), NetworkState{});
  merge_apply_result(rig.inner, std::move(cleared));
  const auto& applied = rig.inner.networks.at(url("https://a.example/n")).applied_state;
  EXPECT_TRUE(applied.routes.empty());
  EXPECT_EQ(rig.status("https://a.example/n"), K::Pending);

  ApplyResult with_client_route;
  NetworkState a;
  a.applied_state.routes.value = *desired.routes.value;
  a.applied_state.routes.value->emplace(
      net(0xc0a80005, 32),
      network::EffectiveRoute{
          {test_key(3)}, test_key(3), Ipv4Addr::from_u32(0x64400003), net(0xc0a80005, 32)});
  with_client_route.network_table.emplace(url("https://a.example/n"), a);
  merge_apply_result(rig.inner, std::move(with_client_route));
  EXPECT_EQ(rig.status("https://a.example/n"), K::Ok);
}

TEST(MergeApplyResult, SendsEveryMessageInOrderAndSkipsClosedWorkers) {
  MergeRig rig;
  rig.add_worker(1);
  rig.add_worker(2);
  rig.add_worker(3);
  rig.worker_rx.erase(test_key(2));  // that worker has ended
  merge_apply_result(rig.inner, ApplyResult{});
  EXPECT_EQ(MergeRig::drain(*rig.tun_rx), (std::vector<std::size_t>{5, 6}));
  for (auto& [key, rx] : rig.worker_rx)
    EXPECT_EQ(MergeRig::drain(rx), (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_EQ(rig.inner.node_peer_command_senders.size(), 3u);  // senders are not removed here
  // Every merge sends everything, even when nothing changed.
  merge_apply_result(rig.inner, ApplyResult{});
  EXPECT_EQ(MergeRig::drain(*rig.tun_rx), (std::vector<std::size_t>{5, 6}));
  for (auto& [key, rx] : rig.worker_rx) EXPECT_EQ(MergeRig::drain(rx).size(), 3u);

  MergeRig alone;  // no worker: only the two TUN events
  merge_apply_result(alone.inner, ApplyResult{});
  EXPECT_EQ(MergeRig::drain(*alone.tun_rx), (std::vector<std::size_t>{5, 6}));
}

}  // namespace
}  // namespace tavrine_agent::agent
