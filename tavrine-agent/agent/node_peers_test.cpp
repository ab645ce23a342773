/*
 * Exercises worker reconciliation, the drift check and the peer holds against fakes. `Rig` wires
 * an agent state with a firewall that returns whatever peers the test lists, a factory that
 * records what each worker was given, and the receiving ends of the TUN and event channels. A
 * typical test describes a network, sets the needed peers, runs a pass and then reads queues, maps
 * and log lines. The needed peers and the access rules are set separately, so a test has to keep
 * the two in step unless it wants drift.
 */
#include "tavrine-agent/agent/node_peers.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent {
namespace {

using components::test_key;
using network::AccessAction;
using network::AccessDirection;
using network::Ipv4Addr;
using network::Ipv4Net;
using testing::net;
using testing::test_config;
using testing::url;

network::EffectiveAccessRule rule(AccessDirection d, std::uint8_t peer, Ipv4Net dest,
                                  AccessAction::Kind kind = AccessAction::Kind::AllowAll) {
  network::EffectiveAccessRule r;
  r.direction = d;
  r.source = net(0x01000000u + peer, 32);  // one key per rule
  r.dest = dest;
  r.public_key = test_key(peer);
  r.action.kind = kind;
  return r;
}

// Tries that hold one entry per needed peer; the drift check's reference is what `expected`
// says (by default the same).
class TableFirewall : public components::NullFirewall {
 public:
  std::set<network::PubKey> needed;
  std::optional<components::FirewallTriesPair> expected;
  // Counts the calls with `refresh` set, not each call.
  int rebuilds = 0;
  components::FirewallTriesPair tries_for(const std::set<network::PubKey>& peers) const {
    auto rx = std::make_shared<components::RouteTable>();
    for (const auto& p : peers) {
      firewall::InnerTable inner;
      inner.insert(net(0, 0), firewall::RouteEntry{{}, nullptr, nullptr, std::nullopt, p});
      // Placed under the first byte of the key, so peers used together need keys that differ
      // there; otherwise their entries would fall on the same prefix.
      rx->trie.v4.insert(net(p.bytes()[0], 32), std::move(inner));
    }
    return {rx, rx};
  }
  components::FirewallRebuild rebuild(const components::FirewallInputs&, bool refresh) override {
    // Without a refresh no tries come back, which makes the pass under test stop early.
    if (!refresh) return {needed, std::nullopt};
    ++rebuilds;
    return {needed, tries_for(needed)};
  }
  components::FirewallTriesPair build_tries(const components::FirewallInputs&) override {
    return expected ? *expected : tries_for(needed);
  }
};

// Keeps each launch, with the receivers inside it, so that tests can read what was queued for a
// worker. Clearing `launches` also drops the handle and channel ends held there.
class Factory : public NodePeerFactory {
 public:
  std::vector<NodePeerSpec> launches;
  std::vector<std::pair<std::string, network::PubKey>>* journal = nullptr;
  std::shared_ptr<components::NodePeer> spawn(NodePeerSpec launch) override {
    // The key and the journal pointer are copied for the release callback, which runs after
    // `launch` has been moved away.
    auto key = launch.key;
    auto j = journal;
    auto worker = std::make_shared<components::FakeNodePeer>(key, launch.instance_id, launch.handle,
                                                             [j, key](auto) {
                                                               if (j)
                                                                 j->emplace_back("released", key);
                                                             });
    launches.push_back(std::move(launch));
    return worker;
  }
};

struct Rig {
  // First, so that it outlives the workers in `inner`, whose release writes to it.
  std::vector<std::pair<std::string, network::PubKey>> journal;
  AgentInner inner{test_config()};
  std::shared_ptr<TableFirewall> firewall = std::make_shared<TableFirewall>();
  std::shared_ptr<Factory> factory = std::make_shared<Factory>();
  std::shared_ptr<components::BoundEndpoint> endpoint =
      std::make_shared<components::BoundEndpoint>();
  std::optional<runtime::mpsc::Receiver<components::TunDeviceEvent>> tun_rx;
  std::optional<EventReceiver> events;

  Rig() {
    inner.firewall = firewall;
    inner.node_peer_factory = factory;
    factory->journal = &journal;
    inner.node = endpoint;
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    inner.tun_event_tx.emplace(std::move(tx));
    tun_rx.emplace(std::move(rx));
    auto [etx, erx] = runtime::mpsc::unbounded_channel<AgentEvent>();
    inner.event_tx.emplace(std::move(etx));
    events.emplace(std::move(erx));
  }
  // An active network whose rules name the peers; routes through `gateway` when given.
  void network(std::vector<network::EffectiveAccessRule> rules,
               std::optional<std::uint8_t> gateway = std::nullopt, bool disabled = false) {
    NetworkState s;
    s.desired_state.address.value = OverlayAddress{Ipv4Addr::from_u32(0x64400001), 10};
    network::AccessRuleTable table;
    for (auto& r : rules) table.emplace(network::AccessRuleKey{r.direction, r.source, r.dest}, r);
    // Just the desired side is filled, so the first pass finds applied and desired rules different
    // and refreshes.
    s.desired_state.access_rules.value = std::move(table);
    if (gateway) {
      auto d = net(0x0a000000, 8);
      s.desired_state.routes.value = network::EffectiveRouteTable{
          {d, network::EffectiveRoute{{}, test_key(*gateway), Ipv4Addr::from_u32(0x64400002), d}}};
    }
    s.desired_state.forwardings.value = std::set<Ipv4Net>{net(0xc0a80000, 16)};
    // The address is the same on each call, so a rig describes one network.
    network::Network persisted(url("https://example.com/net"), std::nullopt);
    persisted.disabled = disabled;
    inner.insert_network(std::move(persisted), std::move(s));
  }
  // Puts a worker in place without a reconciliation pass. Leaving out the handle or the sender
  // gives the half-present states the drift check looks for.
  void worker(std::uint8_t k, bool with_handle = true, bool with_sender = true) {
    auto handle = with_handle ? std::make_shared<components::PeerHandle>(test_key(k)) : nullptr;
    inner.node_peer_handles.insert_or_assign(
        test_key(k), std::make_shared<components::FakeNodePeer>(test_key(k), 100 + k, handle));
    if (with_sender)
      inner.node_peer_senders.insert_or_assign(
          test_key(k), runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>().first);
  }
  void settle() {
    // The tries in effect are those the configuration yields.
    inner.firewall_tries = firewall->tries_for(firewall->needed);
  }
  // Empties the queue, so a later call reports what was sent since the last one. A tag is the
  // index of the variant alternative: 2 routes a peer, 4 carries the outbound tries.
  std::vector<std::size_t> tun_tags() {
    std::vector<std::size_t> out;
    while (auto e = tun_rx->try_recv()) out.push_back(e->index());
    return out;
  }
};

TEST(RuntimeStateDrift, ReportsEachKindOfDrift) {
  using Dir = AccessDirection;
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    bool drift;
    const char* log;  // the line that must appear, or none
  };
  const std::vector<Case> cases = {
      {"nothing configured, nothing running", [](Rig&) {}, false, nullptr},
      {"all in step",
       [](Rig& r) {
         // Outbound and with no gateway route, so peer 2 calls for neither kind of hold. With a
         // gateway given, its live handle without a want hold would be drift.
         r.network({rule(Dir::Out, 2, net(0x0a000000, 8))});
         r.worker(2);
       },
       false, nullptr},
      {"needed peer without datapath sender",
       [](Rig& r) {
         r.network({rule(Dir::Out, 2, net(0x0a000000, 8))});
         r.worker(2, true, false);
       },
       true, "missing_needed_peer=true"},
      {"worker no rule names any more", [](Rig& r) { r.worker(3); }, true, "stale_handle=true"},
      {"sender left by a removed worker",
       [](Rig& r) {
         r.inner.node_peer_senders.emplace(
             test_key(4), runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>().first);
       },
       true, "stale_sender=true"},
      {"want hold whose worker lost its handle",
       [](Rig& r) {
         // The hold is for the right peer, but the worker has no handle: the mismatch comes from
         // the second loop of the hold comparison.
         r.network({rule(Dir::Out, 2, net(0x0a000000, 8))}, 2);
         r.worker(2, false);
         r.inner.want_holds.emplace(
             test_key(2), PeerHold::want(std::make_shared<components::PeerHandle>(test_key(2))));
       },
       true, "gateway_hold_drift=true"},
      {"gateway peer without handle and without hold",
       [](Rig& r) {
         // The same state without the hold. No hold can be taken without a handle, so this has to
         // count as settled.
         r.network({rule(Dir::Out, 2, net(0x0a000000, 8))}, 2);
         r.worker(2, false);
       },
       false, nullptr},
      {"keep holds but no workers at all",
       [](Rig& r) {
         r.inner.keep_holds.emplace(
             test_key(5), PeerHold::keep(std::make_shared<components::PeerHandle>(test_key(5))));
       },
       true, "client_keep_drift=true"},
      {"tries in effect lack one route",
       [](Rig& r) {
         r.network({rule(Dir::Out, 2, net(0x0a000000, 8))});
         r.worker(2);
         r.inner.firewall_tries = {};
       },
       true, "expected_rx_routes=1 actual_rx_routes=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrine_p2p_proto::testing::LogCapture log;
    Rig r;
    c.setup(r);
    r.firewall->needed.clear();
    // The fake firewall is told to need exactly the workers present, so the tries agree in each
    // row but the last, and drift in the others has to be found by the first stage.
    for (const auto& [k, w] : r.inner.node_peer_handles) r.firewall->needed.insert(k);
    r.settle();
    // `settle` has just overwritten what this row cleared in its setup, so it is cleared again.
    if (std::string_view(c.name) == "tries in effect lack one route") r.inner.firewall_tries = {};
    EXPECT_EQ(check_runtime_state_drift(r.inner), c.drift);
    if (c.log) {
      EXPECT_EQ(log.matching(c.log).size(), 1u);
    } else {
      EXPECT_TRUE(log.matching("drift detected").empty());
    }
    // Rows with drift name a log text, so `c.log` is not null here. The word routes marks the
    // tries row, the one where the second stage is meant to report.
    if (c.drift && std::string_view(c.log).find("routes") == std::string_view::npos) {
      EXPECT_TRUE(log.matching("Firewall route runtime state drift").empty());  // stage 2 skipped
    }
  }
}

TEST(ReconcileNodePeerWorkers, CreatesRemovesAndHandsOutTries) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig r;
  r.network({rule(AccessDirection::Out, 2, net(0x0a000000, 8)),
             rule(AccessDirection::In, 3, net(0xc0a80000, 16))},
            2);
  r.firewall->needed = {test_key(2), test_key(3)};
  // A needed peer with a left-over sender but no handle: its sender is replaced.
  auto [old_tx, old_rx] = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>();
  r.inner.node_peer_senders.emplace(test_key(3), old_tx);
  // Gives up the test's own copy, leaving the one in the map as the last sender; the channel can
  // then close during the pass.
  old_tx = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>().first;

  reconcile_node_peer_workers(r.inner);
  EXPECT_EQ(r.inner.node_peer_handles.size(), 2u);
  EXPECT_EQ(r.factory->launches.size(), 2u);
  // Disconnected rather than empty is the point: an empty queue would mean that some sender is
  // still alive.
  auto old = old_rx.try_recv();
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error(), runtime::mpsc::TryRecvError::disconnected);  // its sender was dropped
  // Gateway 2 is wanted, client 3 (inbound onto a forwarded destination) is kept.
  EXPECT_EQ(r.inner.want_holds.size(), 1u);
  EXPECT_TRUE(r.inner.want_holds.contains(test_key(2)));
  EXPECT_TRUE(r.inner.keep_holds.contains(test_key(3)));
  // Announced to the TUN device, then the outbound tries.
  EXPECT_EQ(r.tun_tags(), (std::vector<std::size_t>{2, 2, 4}));
  int registrations = 0;
  while (auto e = r.events->try_recv()) registrations += e->index() == 1;
  EXPECT_EQ(registrations, 2);
  for (auto& launch : r.factory->launches) {
    // Compares pointers: the launch and the agent state must share one table, not hold two equal
    // ones.
    EXPECT_EQ(launch.rx_tries, r.inner.firewall_tries.rx);  // given the new tries at creation
    std::vector<std::size_t> tags;
    while (auto e = launch.datapath_rx.try_recv()) tags.push_back(e->index());
    // The tries, then the set of network addresses. No TUN device is set in this rig, so none
    // comes before them.
    EXPECT_EQ(tags, (std::vector<std::size_t>{4, 3}));
  }
  EXPECT_EQ(log.matching("Access rules change").size(), 1u);

  // Unchanged inputs: nothing is rebuilt, created or sent.
  int rebuilds = r.firewall->rebuilds;
  // The first pass has stored applied rules, holds, tries and fingerprints, so no ground for a
  // refresh is left.
  reconcile_node_peer_workers(r.inner);
  EXPECT_EQ(r.firewall->rebuilds, rebuilds);
  EXPECT_TRUE(r.tun_tags().empty());
  EXPECT_EQ(r.factory->launches.size(), 2u);

  // The rules go away: one change logged, the applied rule map becomes absent, every worker is
  // withdrawn from the TUN device before its handle is released.
  r.inner.networks.begin()->second.desired_state.access_rules.value.reset();
  // The route goes too; otherwise peer 2 would still count as a gateway.
  r.inner.networks.begin()->second.desired_state.routes.value.reset();
  r.firewall->needed.clear();
  r.factory->launches.clear();  // the workers' own senders go with the test's copies
  reconcile_node_peer_workers(r.inner);
  EXPECT_EQ(log.matching("Access rules change").size(), 2u);
  EXPECT_FALSE(r.inner.networks.begin()->second.applied_state.access_rules.value);
  EXPECT_TRUE(r.inner.node_peer_handles.empty());
  EXPECT_TRUE(r.inner.node_peer_senders.empty());
  EXPECT_TRUE(r.inner.want_holds.empty());
  EXPECT_TRUE(r.inner.keep_holds.empty());
  auto tags = r.tun_tags();
  // The same tags as after the first pass, with another meaning: the two of index 2 now carry a
  // null worker.
  EXPECT_EQ(tags, (std::vector<std::size_t>{2, 2, 4}));
  EXPECT_EQ(log.matching("Removing NodePeer no longer in access rules").size(), 2u);
}

// A worker made while the TUN device exists must learn it at once: the lifecycle only tells the
// workers that exist when it makes a device.
TEST(ReconcileNodePeerWorkers, ANewWorkerIsHandedTheCurrentDevice) {
  Rig r;
  r.network({rule(AccessDirection::Out, 2, net(0x0a000000, 8))}, 2);
  r.firewall->needed = {test_key(2)};
  // A stub whose identity is what counts; the test compares pointers and makes no call on it.
  struct Device : netif::TunDevice {
    tunkit::async_device::AsyncDevice* async_device() override { return nullptr; }
    std::expected<std::string, tunkit::IoError> name() const override { return "tvx"; }
    std::optional<std::uint32_t> if_index() const override { return 1; }
    std::expected<std::vector<base::IpAddr>, tunkit::IoError> addresses() const override {
      return {};
    }
    std::expected<void, tunkit::IoError> add_address_v4(base::Ipv4Addr, std::uint8_t) override {
      return {};
    }
    std::expected<void, tunkit::IoError> remove_address(const base::IpAddr&) override { return {}; }
  };
  // Sets the device that is passed on as a command; `tun_device`, left unset, would travel over
  // the datapath channel.
  r.inner.tun_current_device = std::make_shared<Device>();
  reconcile_node_peer_workers(r.inner);
  ASSERT_EQ(r.factory->launches.size(), 1u);
  bool handed = false;
  // Drains the command queue and checks for the same device object, so a copy or a null would not
  // pass.
  while (auto c = r.factory->launches[0].command_rx.try_recv())
    if (auto* f = std::get_if<components::ForwardTunDevice>(&*c))
      handed = f->device == r.inner.tun_current_device;
  EXPECT_TRUE(handed);
}

TEST(ReconcileNodePeerWorkers, WithdrawsBeforeReleasingAndNeedsAnEndpoint) {
  Rig r;
  r.firewall->needed = {};
  // A worker whose release checks that its withdrawal is already queued.
  bool withdrawn_first = false;
  auto* tun = &*r.tun_rx;
  r.inner.node_peer_handles.emplace(
      test_key(7),
      std::make_shared<components::FakeNodePeer>(
          test_key(7), 1, std::make_shared<components::PeerHandle>(test_key(7)), [&](auto) {
            // Runs inside the pass, when the map drops the last reference to the worker; the queue
            // must already hold a withdrawal, which is a `RoutePeer` with a null worker.
            auto e = tun->try_recv();
            withdrawn_first = e && e->index() == 2 && !std::get<2>(*e).worker &&
                              std::get<2>(*e).peer == test_key(7);
          }));
  r.inner.access_fingerprints = {1, 1, 1, 1};  // force a refresh
  reconcile_node_peer_workers(r.inner);
  EXPECT_TRUE(withdrawn_first);

  Rig none;
  none.inner.node.reset();
  none.network({rule(AccessDirection::Out, 2, net(0x0a000000, 8))});
  none.firewall->needed = {test_key(2)};
  reconcile_node_peer_workers(none.inner);
  EXPECT_TRUE(none.inner.node_peer_handles.empty());
  // The rules did change, but without a node the pass drops the refresh, so the fake counts no
  // rebuild.
  EXPECT_EQ(none.firewall->rebuilds, 0);
  EXPECT_TRUE(none.tun_tags().empty());
}

TEST(ReconcileNodePeerWorkers, KeepsSignallingScopesCurrent) {
  Rig r;
  r.network({rule(AccessDirection::Out, 2, net(0x0a000000, 8))});
  // Peer 3 is needed by the firewall but named by no rule, so the second pass sees a stale handle.
  // That drift is what makes it refresh and reach the scope step.
  r.firewall->needed = {test_key(2), test_key(3)};
  // Before the first apply there is no lookup: the peers keep no scope, which lets their offers
  // go through every super peer (an empty scope would let them through none).
  reconcile_node_peer_workers(r.inner);
  EXPECT_EQ(**r.inner.node_peer_handles.at(test_key(2))->shared_handle()->signalling_scope.lock(),
            std::nullopt);
  r.inner.applied_super_peers.all = {"https://sp-eu.example", "https://sp-us.example"};
  r.inner.applied_super_peers.by_key[test_key(2)] = {"https://sp-eu.example"};
  reconcile_node_peer_workers(r.inner);
  auto scope_of = [&](std::uint8_t k) {
    return **r.inner.node_peer_handles.at(test_key(k))->shared_handle()->signalling_scope.lock();
  };
  EXPECT_EQ(scope_of(2), (std::optional<std::set<std::string>>{{"https://sp-eu.example"}}));
  EXPECT_EQ(scope_of(3), r.inner.applied_super_peers.all);
}

TEST(PeerHolds, CollectorsHoldsAndFingerprints) {
  using Dir = AccessDirection;
  tavrine_p2p_proto::testing::LogCapture log;
  Rig r;
  // Peer 2 is a gateway and a client; peer 3 is a client; the deny rule and the rule onto a
  // destination that is not forwarded add nothing; gateway 9 has no worker.
  r.network({rule(Dir::In, 2, net(0xc0a80000, 16)), rule(Dir::In, 3, net(0xc0a80000, 16)),
             rule(Dir::In, 4, net(0xc0a80000, 16), AccessAction::Kind::Deny),
             rule(Dir::In, 5, net(0x0a000000, 8)), rule(Dir::Out, 6, net(0xc0a80000, 16))},
            2);
  auto& routes = *r.inner.networks.begin()->second.desired_state.routes.value;
  auto d = net(0x0b000000, 8);
  routes.emplace(d, network::EffectiveRoute{{test_key(9), test_key(2)},
                                            test_key(8),
                                            Ipv4Addr::from_u32(1),
                                            d});  // the pool counts, not gw_pk
  EXPECT_EQ(collect_gateway_peers(r.inner), (std::set<network::PubKey>{test_key(2), test_key(9)}));
  // Peer 6 is missing because its rule is outbound, although the destination is forwarded.
  EXPECT_EQ(collect_client_peers(r.inner), (std::set<network::PubKey>{test_key(2), test_key(3)}));

  r.worker(2);
  r.worker(3);
  auto handle = r.inner.node_peer_handles.at(test_key(2))->shared_handle();
  reconcile_peer_holds(r.inner, collect_gateway_peers(r.inner), collect_client_peers(r.inner));
  // Peer 2 is held in both roles, one count each, however many routes name it.
  EXPECT_EQ(handle->want.load(), 1u);
  EXPECT_EQ(handle->keep.load(), 1u);
  EXPECT_EQ(log.matching("Skipping configuration-driven hold: no peer worker for this peer").size(),
            1u);
  reconcile_peer_holds(r.inner, collect_gateway_peers(r.inner), collect_client_peers(r.inner));
  EXPECT_EQ(log.matching("Skipping configuration-driven hold").size(), 2u);  // once per pass
  // Still 1: a second pass keeps the hold it has and does not count twice.
  EXPECT_EQ(handle->want.load(), 1u);

  // The network disabled: every hold released.
  r.inner.config.network.begin()->second.disabled = true;
  r.inner.dns_interceptor.reset();
  reconcile_peer_holds(r.inner, collect_gateway_peers(r.inner), collect_client_peers(r.inner));
  EXPECT_TRUE(r.inner.want_holds.empty());
  EXPECT_TRUE(r.inner.keep_holds.empty());
  EXPECT_EQ(handle->want.load(), 0u);

  // Wake-ups: a want taken while another holder already wants wakes nothing; releasing the last
  // count wakes, releasing a want while a keep remains does not.
  int wakes = 0;
  auto h = std::make_shared<components::PeerHandle>(test_key(1), [&] { ++wakes; });
  // Stands in for another holder: the count goes 1, 2, 1 and does not pass through 0.
  h->want = 1;
  { auto w = PeerHold::want(h); }
  EXPECT_EQ(wakes, 0);
  h->want = 0;
  // Taking a keep must wake nothing by itself, or the next check would see 2.
  auto keep = std::make_optional(PeerHold::keep(h));
  { auto w = PeerHold::want(h); }
  EXPECT_EQ(wakes, 1);  // the want from 0 to 1; its release leaves the keep
  keep.reset();
  EXPECT_EQ(wakes, 2);

  // Fingerprints: order and duplicates do not matter; an empty list is not 0; absent is 0.
  EXPECT_EQ(keys_fingerprint({test_key(1), test_key(2)}),
            keys_fingerprint({test_key(2), test_key(1), test_key(2)}));
  // Lets reconciliation tell a snapshot without entries from no snapshot, so the appearance of an
  // empty one is a change.
  EXPECT_NE(keys_fingerprint({}), 0u);
  EXPECT_EQ(gateway_peers_fingerprint(nullptr), 0u);
  EXPECT_EQ(forwarder_clients_fingerprint(nullptr), 0u);
  components::DnsInterceptorSnapshot empty;
  EXPECT_EQ(gateway_peers_fingerprint(&empty), keys_fingerprint({}));
}

}  // namespace
}  // namespace tavrine_agent::agent
