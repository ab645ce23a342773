// The endpoint state following the world outside the node: underlay snapshots becoming host
// candidates (and offers), and the port-mapping external address, on the in-memory network.
#include <gtest/gtest.h>

#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p/endpoint/testing.hpp"

namespace tavrine_p2p::endpoint {
namespace {

using namespace std::chrono_literals;
using testing::TestNet;

SocketAddr addr(const char* ip, std::uint16_t port) {
  return quorel::from_sim(runtime::SimEndpoint(asio::ip::make_address(ip), port));
}

underlay::UnderlaySnapshot snapshot(std::vector<const char*> ips) {
  underlay::UnderlayInterface eth{"eth0", {}, 2, 0};
  // Only the IP is kept, so the port 0 passed here never shows up in a candidate.
  for (const char* ip : ips) eth.addresses.push_back({addr(ip, 0).ip, false});
  return underlay::UnderlaySnapshot{{eth}, {}};
}

// Lets the driver handle whatever the test has just published before reading the state. The set is
// copied out while the temporary guard still holds the lock, so the caller can compare it without
// holding anything.
std::set<SocketAddr> host_candidates(TestNet& t, testing::TestNode& n) {
  t.rt.run_until_stalled();
  return n.endpoint->inner()->lock()->host_candidates;
}

// A stand-in port-mapping client whose external address the test sets.
class FakeMapper final : public util::portmapper::PortMappingClient {
 public:
  FakeMapper() {
    auto [tx, rx] = runtime::watch::channel<util::portmapper::ExternalAddress>(std::nullopt);
    // The sender sits in an optional so that a test can reset it and end the watch while the
    // client object itself is still alive.
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  runtime::watch::Receiver<util::portmapper::ExternalAddress> external_address() override { return *rx_; }
  void set_local_port(std::uint16_t) override {}
  // Only counts the calls; no address results from a request, so a test has to send one through
  // tx_.
  void request_mapping() override { ++requests; }
  std::optional<runtime::watch::Sender<util::portmapper::ExternalAddress>> tx_;
  int requests = 0;

 private:
  std::optional<runtime::watch::Receiver<util::portmapper::ExternalAddress>> rx_;
};

TEST(EndpointUnderlay, EverySnapshotRefreshesTheHostCandidatesAndAChangeIsOffered) {
  tavrine_p2p_proto::testing::LogCapture log;
  TestNet t;
  auto [tx, rx] = runtime::watch::channel<underlay::UnderlayWatch>(snapshot({"10.0.0.1"}));
  // The hook runs inside add_node, so it has to be set before the node is added.
  t.customize_parts = [&](PeerEndpoint::Parts& p) { p.underlay = rx; };
  auto& a = t.add_node("10.0.0.1");
  t.join_super_peers(a, {testing::test_super_peer_url()});
  auto b_key = tavrine_p2p_proto::identity::Identity::generate().pk;
  a.want(b_key);
  auto& sp = a.super_peers.begin()->second;
  // Waits for the first offer, so that the count taken below is a settled baseline and a later
  // increase comes from the new address.
  ASSERT_TRUE(t.run_until([&] { return !sp->sent.empty(); }, 2s));
  // The reading published before the start counts: it is the node's host candidate.
  EXPECT_EQ(host_candidates(t, a), (std::set<SocketAddr>{addr("10.0.0.1", 4433)}));

  // A second address: a new host candidate, and an offer naming it goes out.
  const auto offers = sp->sent.size();
  tx.send(snapshot({"10.0.0.1", "10.0.7.1"}));
  ASSERT_TRUE(t.run_until([&] { return sp->sent.size() > offers; }, 7s));
  EXPECT_EQ(host_candidates(t, a), (std::set<SocketAddr>{addr("10.0.0.1", 4433), addr("10.0.7.1", 4433)}));
  const auto& last = sp->sent.back().candidates;
  EXPECT_NE(std::find(last.begin(), last.end(), addr("10.0.7.1", 4433)), last.end());

  // The same reading again changes nothing; the address removed goes from the candidates.
  tx.send(snapshot({"10.0.0.1", "10.0.7.1"}));
  tx.send(snapshot({"10.0.7.1"}));
  EXPECT_EQ(host_candidates(t, a), (std::set<SocketAddr>{addr("10.0.7.1", 4433)}));
  EXPECT_EQ(log.matching("Local host candidate set changed").size(), 3u);
}

TEST(EndpointUnderlay, ThePortMappingExternalAddressIsAHostCandidateUntilTheClientGoes) {
  tavrine_p2p_proto::testing::LogCapture log;
  TestNet t;
  // Filled in by the factory while add_node runs. The port mapping state owns the client, so this
  // pointer is only borrowed.
  FakeMapper* mapper = nullptr;
  t.customize_parts = [&](PeerEndpoint::Parts& p) {
    p.portmapping = portmapping::Portmapping::create(
        {static_cast<std::uint8_t>(portmapping::PortmappingProtocol::PCP)}, p.bound_port,
        [&](util::portmapper::Protocols) {
          auto m = std::make_unique<FakeMapper>();
          mapper = m.get();
          return m;
        });
  };
  auto& a = t.add_node("10.0.0.1");
  ASSERT_TRUE(mapper);
  using Status = portmapping::PortmappingStatus;
  // Active describes the client, not a mapping: the status already says so while no external
  // address is known.
  EXPECT_EQ(a.endpoint->port_mapping_status(), (Status{Status::Kind::Active, {}, std::nullopt}));
  const SocketAddr external = addr("198.18.4.4", 40000);
  mapper->tx_->send(external);
  t.rt.run_until_stalled();
  EXPECT_TRUE(host_candidates(t, a).contains(external));
  EXPECT_EQ(a.endpoint->port_mapping_status(), (Status{Status::Kind::Active, {}, external}));
  EXPECT_EQ(log.matching("Portmapping external address changed").size(), 1u);

  mapper->tx_->send(external);
  t.rt.run_until_stalled();
  // Sending an equal value still wakes the reader, which logs it under a different message; the
  // count of real changes stays at one.
  EXPECT_EQ(log.matching("Portmapping external address re-reported unchanged").size(), 1u);

  // The client's watch ends: mapping is switched off and the address forgotten.
  mapper->tx_.reset();
  // The state leaves Active here and gives up its client, so mapper must be treated as dangling
  // from this point on.
  t.rt.run_until_stalled();
  EXPECT_FALSE(host_candidates(t, a).contains(external));
  EXPECT_EQ(a.endpoint->port_mapping_status(),
            (Status{Status::Kind::Disabled, "external address watcher closed", std::nullopt}));
  // Taken only after the calls above, which lock the same state themselves. It shows that the
  // stored reason is the one the public status reports.
  auto g = a.endpoint->inner()->lock();
  auto* off = std::get_if<portmapping::Disabled>(&g->portmapping);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->reason, "external address watcher closed");
}

// Port mapping re-asks on the driver's timer (every 20 to 26 s) and at once when the network
// changes, so a node that roamed does not offer the old router's address until the next renewal.
TEST(EndpointUnderlay, PortMappingIsAskedAgainOnItsTimerAndWhenTheNetworkChanges) {
  TestNet t;
  FakeMapper* mapper = nullptr;
  auto [tx, rx] = runtime::watch::channel<underlay::UnderlayWatch>(snapshot({"10.0.0.1"}));
  t.customize_parts = [&](PeerEndpoint::Parts& p) {
    p.underlay = rx;
    p.portmapping = portmapping::Portmapping::create(
        {static_cast<std::uint8_t>(portmapping::PortmappingProtocol::PCP)}, p.bound_port,
        [&](util::portmapper::Protocols) {
          auto m = std::make_unique<FakeMapper>();
          mapper = m.get();
          return m;
        });
  };
  t.add_node("10.0.0.1");
  ASSERT_TRUE(mapper);
  // Lets the start-up work settle without moving the clock, so a request counted here could not
  // have come from the timer.
  t.rt.run_until_stalled();
  EXPECT_EQ(mapper->requests, 0) << "the client maps on its own at start";
  t.rt.advance(std::chrono::milliseconds(19900));
  t.rt.run_until_stalled();
  EXPECT_EQ(mapper->requests, 0) << "not before 20 s";
  // The clock now stands at 19.9 + 6.2 = 26.1 s, just past the longest interval of 26 s. A second
  // request needs at least 2 x 20 = 40 s, so exactly one is due.
  t.rt.advance(std::chrono::milliseconds(6200));
  t.rt.run_until_stalled();
  EXPECT_EQ(mapper->requests, 1);
  // Each step is as long as the longest interval, so it brings at least one more request: 1 + 4 =
  // 5. The clock ends at 26.1 + 104 = 130.1 s, where even the shortest interval of 20 s allows no
  // more than 6. The bounds therefore hold whatever intervals are drawn.
  for (int i = 0; i < 4; ++i) {
    t.rt.advance(std::chrono::seconds(26));
    t.rt.run_until_stalled();
  }
  EXPECT_GE(mapper->requests, 5);
  EXPECT_LE(mapper->requests, 6);

  const int before = mapper->requests;
  // The clock is not advanced after this send, so the one extra request can come only from the
  // changed snapshot and not from the timer.
  tx.send(snapshot({"10.0.9.1"}));
  t.rt.run_until_stalled();
  EXPECT_EQ(mapper->requests, before + 1) << "a new network is asked at once";
}

TEST(EndpointUnderlay, AMappingRequestThatFailsSwitchesPortMappingOffAndWithdrawsItsAddress) {
  // Publishes addresses like a working client but throws when asked for a mapping, so the failure
  // strikes while an address is already in use.
  struct Throwing final : util::portmapper::PortMappingClient {
    std::pair<runtime::watch::Sender<util::portmapper::ExternalAddress>,
              runtime::watch::Receiver<util::portmapper::ExternalAddress>>
        w = runtime::watch::channel<util::portmapper::ExternalAddress>(std::nullopt);
    runtime::watch::Receiver<util::portmapper::ExternalAddress> external_address() override {
      return w.first.subscribe();
    }
    void set_local_port(std::uint16_t) override {}
    void request_mapping() override { throw std::runtime_error("gateway table corrupt"); }
  };
  TestNet t;
  Throwing* mapper = nullptr;
  t.customize_parts = [&](PeerEndpoint::Parts& p) {
    p.portmapping = portmapping::Portmapping::create(
        {static_cast<std::uint8_t>(portmapping::PortmappingProtocol::UPnP)}, p.bound_port,
        [&](util::portmapper::Protocols) {
          auto m = std::make_unique<Throwing>();
          mapper = m.get();
          return m;
        });
  };
  auto& a = t.add_node("10.0.0.1");
  const SocketAddr external = addr("198.18.4.4", 40000);
  mapper->w.first.send(external);
  // Proves that the address was a candidate first; without this the check for its absence below
  // would pass even if it had never been taken up.
  EXPECT_TRUE(host_candidates(t, a).contains(external));
  // 27 s is past the longest renewal interval of 26 s, so the timer is certain to have made the
  // throwing request once the runtime runs. That happens inside host_candidates on the next line.
  t.rt.advance(std::chrono::seconds(27));
  EXPECT_FALSE(host_candidates(t, a).contains(external));
  using Status = portmapping::PortmappingStatus;
  // The exception ends port mapping, not the driver: its text is appended to the reason, and the
  // external address is cleared from the status too.
  EXPECT_EQ(a.endpoint->port_mapping_status(),
            (Status{Status::Kind::Disabled, "mapping request panicked: gateway table corrupt",
                    std::nullopt}));
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
