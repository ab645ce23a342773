/*
 * Checks how the super-peer set moves from one set of URLs to the next, at two levels. The first
 * tests drive SuperPeerSet directly with strings as URLs and a recording Host, whose call list
 * shows the order of the steps and whose clients report their own destruction. The last test goes
 * through a real endpoint's set_super_peers and follows the clients by weak pointers. In both, a
 * client counts as stopped once its last handle is dropped, so a handle kept by a test delays
 * that.
 */
#include "tavrine-p2p/endpoint/super_peer_set.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p/endpoint/testing.hpp"

namespace tavrine_p2p::endpoint::super_peer_set {
namespace {

// A client runs while any handle to it lives.
struct Client {
  std::string url;
  std::vector<std::string>* stopped;
  // Writes into the Host's list, so the Host must outlive every handle. The tests declare host
  // before set, which destroys the set first.
  ~Client() { stopped->push_back(url); }
};

struct Host {
  bool stop = false;
  std::vector<std::string> calls;
  std::vector<std::string> stopped_clients;
  std::vector<std::string> spawned;
  // An hour past the default Instant, so a recorded change time can't be mistaken for an unset
  // one.
  base::Instant clock = base::Instant{} + std::chrono::hours(1);

  bool stopped() { return stop; }
  int candidate_snapshot() {
    calls.push_back("snapshot");
    // A recognisable value: "changed 42" in the call list proves that the snapshot taken at the
    // start is the one handed back at the end.
    return 42;
  }
  void forget_super_peer_addresses(const std::string& u) {
    calls.push_back("forget addresses " + u);
  }
  void forget_url(const std::string& u) { calls.push_back("forget url " + u); }
  void connectivity_remove(std::string u) { calls.push_back("connectivity remove " + u); }
  std::pair<std::shared_ptr<Client>, std::shared_ptr<int>> spawn_client(const std::string& u) {
    // Recorded apart from calls, so the expected call list has no entry for a started client.
    spawned.push_back(u);
    return {std::make_shared<Client>(u, &stopped_clients), std::make_shared<int>(0)};
  }
  base::Instant now() { return clock; }
  void refresh_connectivity() { calls.push_back("refresh"); }
  void reconcile_candidates() { calls.push_back("reconcile"); }
  void local_candidates_changed(int snapshot) {
    calls.push_back("changed " + std::to_string(snapshot));
  }
  void wake_driver() { calls.push_back("wake"); }
};

using Set = SuperPeerSet<std::string, std::shared_ptr<Client>, std::shared_ptr<int>>;

TEST(SuperPeerSet, ReplacesRemovedClientsAndKeepsTheRest) {
  Host host;
  Set set;
  ASSERT_TRUE(set.apply(host, {"A", "B"}));
  // This extra handle keeps B's client alive, so an equal pointer after the second apply means the
  // same client and not a new one at a reused address.
  const auto b_client = set.handles.at("B");
  host.calls.clear();
  host.spawned.clear();

  tavrine_p2p_proto::testing::LogCapture log;
  ASSERT_TRUE(set.apply(host, {"B", "C"}));
  EXPECT_EQ(host.stopped_clients, std::vector<std::string>{"A"});
  EXPECT_EQ(host.spawned, std::vector<std::string>{"C"});
  EXPECT_EQ(set.handles.at("B"), b_client);
  // The snapshot comes before A is forgotten, so the host can compare the old candidates with the
  // new ones. B and C cause no forget calls.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"snapshot", "forget addresses A", "forget url A",
                                                  "connectivity remove A", "refresh", "reconcile",
                                                  "changed 42", "wake"}));
  EXPECT_EQ(log.matching("Super Peer removed from the node's set").size(), 1u);
  EXPECT_EQ(log.matching("Super Peer added to the node's set").size(), 1u);
  EXPECT_EQ(set.last_change, host.clock);
}

TEST(SuperPeerSet, SameSetOrStoppedEndpointChangesNothing) {
  Host host;
  Set set;
  ASSERT_TRUE(set.apply(host, {"A"}));
  host.calls.clear();
  tavrine_p2p_proto::testing::LogCapture log;
  EXPECT_FALSE(set.apply(host, {"A"}));
  // Even the snapshot is skipped, as equal sets return before it.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(log.lines().empty());

  // The stop check comes first: the empty set differs from {A}, yet A's client stays.
  host.stop = true;
  EXPECT_FALSE(set.apply(host, {}));
  EXPECT_EQ(set.handles.size(), 1u);
}

TEST(SuperPeerSet, EmptySetStopsEveryClientAndRecordsNoChangeTime) {
  Host host;
  Set set;
  ASSERT_TRUE(set.apply(host, {"A", "B"}));
  ASSERT_TRUE(set.apply(host, {}));
  EXPECT_EQ(host.stopped_clients.size(), 2u);
  EXPECT_TRUE(set.senders.empty());
  // The change time is cleared when no client is left, even though this call did change the set.
  EXPECT_FALSE(set.last_change);
}


// The endpoint the agent runs changes its super-peer clients through the set.
TEST(SuperPeerSet, TheEndpointStartsAndStopsItsClientsThroughTheSet) {
  testing::TestNet t;
  auto& node = t.add_node("10.0.0.1");
  // Weak pointers, so this map doesn't keep clients alive and expired() shows that the endpoint
  // let go of its last handle.
  std::map<std::string, std::weak_ptr<SuperPeerHandle>> made;
  std::vector<std::string> spawned;
  const SuperPeerFactory factory = [&](const SuperPeerUrl& u, auto) {
    auto h = std::make_shared<testing::RelayingSuperPeer>(nullptr, u);
    made[url_key(u)] = h;
    spawned.push_back(url_key(u));
    return std::shared_ptr<SuperPeerHandle>(h);
  };
  const auto a = testing::test_super_peer_url(1), b = testing::test_super_peer_url(2),
             c = testing::test_super_peer_url(3);
  ASSERT_TRUE(node.endpoint->set_super_peers({a, b}, factory));
  const SocketAddr relay{base::Ipv4Addr{{203, 0, 113, 1}}, 40001};
  {
    // The inner scope releases the state lock before set_super_peers needs it.
    auto g = node.endpoint->inner()->lock();
    g->relay_targets[url_key(a)] = {relay};
    g->advertised_super_peers.insert(url_key(a));
    g->observed_public_ips[url_key(a)] = relay.ip;
  }
  auto b_client = made[url_key(b)].lock();
  spawned.clear();

  tavrine_p2p_proto::testing::LogCapture log;
  ASSERT_TRUE(node.endpoint->set_super_peers({b, c}, factory));
  EXPECT_TRUE(made[url_key(a)].expired());
  EXPECT_EQ(made[url_key(b)].lock(), b_client);
  EXPECT_EQ(spawned, std::vector<std::string>{url_key(c)});
  EXPECT_EQ(log.matching("Super Peer removed from the node's set").size(), 1u);
  EXPECT_EQ(log.matching("Super Peer added to the node's set").size(), 1u);
  {
    auto g = node.endpoint->inner()->lock();
    // All three entries for a were planted by hand above; removing its URL has to clear each of
    // them.
    EXPECT_FALSE(g->relay_targets.contains(url_key(a)));
    EXPECT_FALSE(g->advertised_super_peers.contains(url_key(a)));
    EXPECT_FALSE(g->observed_public_ips.contains(url_key(a)));
    EXPECT_TRUE(g->super_peers.last_change);
  }
  // The URLs are compared as a set, so {c, b} equals {b, c} and nothing restarts.
  EXPECT_FALSE(node.endpoint->set_super_peers({c, b}, factory)) << "the same set";

  // The test's own handle has to go first, or b's client would outlive its removal and the expiry
  // check would fail.
  b_client.reset();
  ASSERT_TRUE(node.endpoint->set_super_peers({}, factory));
  EXPECT_TRUE(made[url_key(b)].expired());
  EXPECT_TRUE(made[url_key(c)].expired());
  EXPECT_FALSE(node.endpoint->inner()->lock()->super_peers.last_change);

  node.endpoint->close(0, {});
  EXPECT_FALSE(node.endpoint->set_super_peers({a}, factory));
  // Still only c since the list was cleared: a closed endpoint refuses the change without calling
  // the factory.
  EXPECT_EQ(spawned.size(), 1u);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::super_peer_set
