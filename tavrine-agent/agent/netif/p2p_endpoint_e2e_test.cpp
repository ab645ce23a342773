// Two nodes' peer endpoints in two network namespaces joined by a veth pair. Needs root; the
// namespaces are made and removed by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/time.hpp"
#include "tavrine-agent/agent/endpoint_bind.hpp"
#include "tavrine-agent/agent/netif/overlay_pair_testing.hpp"
#include "tavrine-agent/agent/netif/p2p_endpoint.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using namespace std::chrono_literals;
using components::PubKey;
using quorel::testing::InNetns;
using quorel::testing::TestNetns;

namespace ep = tavrine_p2p::endpoint;

// Offers go straight to the endpoint they are addressed to, as a super peer would carry them.
struct OfferRelay {
  std::mutex mutex;
  std::map<PubKey, ep::StateEventSender> nodes;

  class Handle final : public ep::SuperPeerHandle {
   public:
    Handle(OfferRelay* relay, ep::SuperPeerUrl url) : relay_(relay), url_(std::move(url)) {}
    void send_offer(ep::OfferRequest offer) override {
      std::lock_guard lock(relay_->mutex);
      auto to = relay_->nodes.find(offer.dst);
      if (to == relay_->nodes.end()) return;
      (void)to->second.send(ep::StateEvent{
          url_,
          ep::StateEvent::SignalOffer{offer.candidates, offer.session_id, offer.src, offer.dst}});
    }
    void request_fixed_target_tunnel(const ep::SocketAddr&) override {}

   private:
    OfferRelay* relay_;
    ep::SuperPeerUrl url_;
  };

  SuperPeerClients clients(const PubKey& self) {
    return [this, self](const SuperPeerEnvironment& env) -> ep::SuperPeerFactory {
      {
        std::lock_guard lock(mutex);
        nodes.insert_or_assign(self, env.events);
      }
      return
          [this](const ep::SuperPeerUrl& url, runtime::mpsc::Receiver<ep::SuperPeerDriverEvent>) {
            return std::make_shared<Handle>(this, url);
          };
    };
  }
};

// One node's peer endpoint, made as the agent start makes it, on a runtime whose threads live in
// the node's namespace (the endpoint reads its interfaces from there).
struct EndpointNode {
  std::optional<runtime::Runtime> rt;
  tavrine_p2p_proto::identity::Identity id = tavrine_p2p_proto::identity::Identity::generate();
  std::shared_ptr<components::PeerEndpoint> endpoint;
  std::shared_ptr<components::PeerHandle> peer;
  bool quic_forwarding = false;
  // What the super-peer clients were built over.
  std::optional<SuperPeerEnvironment> environment;

  std::string start(const std::string& ns, const char* ip, OfferRelay& relay) {
    InNetns inside(ns);
    if (!inside.entered()) return "could not enter " + ns;
    rt.emplace(runtime::Runtime::multi_thread(2));
    tavrine_p2p_proto::node::NodeOpts opts;
    opts.id = id;
    base::Ipv4Addr v4;
    if (::inet_pton(AF_INET, ip, v4.octets.data()) != 1) return "bad address";
    tavrine_p2p_proto::node::IpAddr addr = v4;
    auto socket = endpoint_bind::bind_udp_port({addr}, 0, true);
    if (!socket) return socket.error().to_string();
    opts.node_quic_forwarding = quic_forwarding;
    auto clients = relay.clients(id.pk);
    auto made = rt->block_on(
        [&]() -> runtime::Task<
                  std::expected<std::shared_ptr<components::PeerEndpoint>, std::string>> {
          co_return create_p2p_endpoint(opts, std::move(*socket),
                                        {[this, clients](const SuperPeerEnvironment& env) {
                                          environment.emplace(env);
                                          return clients(env);
                                        }});
        }());
    if (!made) return made.error();
    endpoint = *made;
    return "";
  }

  void stop() {
    peer.reset();
    endpoint->close(0, "shutting down");
    auto e = endpoint;
    rt->block_on([e]() -> runtime::Task<void> {
      auto done = runtime::timeout(std::chrono::seconds(1), e->shutdown());
      (void)co_await std::move(done);
    }());
    endpoint.reset();
  }
};

// Two nodes' peer endpoints, made as the agent start makes them, meet through offers and carry
// the kernel's ping between the two TUN devices.
TEST(PeerEndpointOverlay, PingCrossesTwoEndpointsThatMetThroughOffers) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
  testing::OverlayPair pair("pe", 1);
  ASSERT_EQ(pair.namespaces(), "");
  OfferRelay relay;
  EndpointNode ea, eb;
  ASSERT_EQ(ea.start(pair.a, "10.78.0.1", relay), "");
  ASSERT_EQ(eb.start(pair.b, "10.78.0.2", relay), "");
  ea.peer = ea.endpoint->add_peer(eb.id.pk);
  eb.peer = eb.endpoint->add_peer(ea.id.pk);
  const std::vector<std::string> super_peers{"https://relay.test/"};
  EXPECT_TRUE(ea.endpoint->set_super_peers(super_peers));
  EXPECT_TRUE(eb.endpoint->set_super_peers(super_peers));
  auto da = ea.endpoint->datapath(), db = eb.endpoint->datapath();
  ASSERT_TRUE(da && db);
  bool connected = false;
  // Wide enough for the greater key's wait for the offer exchange on a busy machine; it exits
  // as soon as both ends hold the connection.
  for (int i = 0; i < 600 && !connected; ++i) {
    connected = da->current_connection(*ea.peer) && db->current_connection(*eb.peer);
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(connected) << "the endpoints selected a connection to each other";
  EXPECT_EQ(ea.endpoint->connected_peers(*ea.peer).size(), 1u);
  {
    // The status shows the peers' offer schedule: a peer no offer reaches hears again after the
    // establishment interval; the connected one, over a direct path, needs none once an answer
    // it was owed (its first offer heard within 5 s of ours) has been sent or spared.
    auto reader = std::dynamic_pointer_cast<PeerStatusReader>(da);
    ASSERT_TRUE(reader);
    auto absent = ea.endpoint->add_peer(tavrine_p2p_proto::identity::Identity::generate().pk);
    std::optional<PeerStatusSnapshot::NextOffer> next;
    for (int i = 0; i < 200 && !next; ++i) {
      next = reader->peer_status_snapshot(*absent).next_offer;
      if (!next) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(next) << "a next offer for the peer nobody reached";
    EXPECT_EQ(next->cadence, 0);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GT(next->at, now);
    EXPECT_LE(next->at, now + 30s);
    bool owed = true;
    for (int i = 0; i < 140 && owed; ++i) {
      owed = reader->peer_status_snapshot(*ea.peer).next_offer.has_value();
      if (owed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(owed) << "a next offer for the peer reached over a direct path";
  }

  auto& na = pair.node_a;
  auto& nb = pair.node_b;
  na.device = pair.tun_in(pair.a, "100.64.0.1", 1400);
  nb.device = pair.tun_in(pair.b, "100.64.0.2", 1400);
  ASSERT_TRUE(na.device && nb.device);
  na.through = da;
  nb.through = db;
  na.start(ea.rt->handle(), 1400, ea.endpoint->local_port(), pair.kAddrB, eb.id.pk);
  nb.start(eb.rt->handle(), 1400, eb.endpoint->local_port(), pair.kAddrA, ea.id.pk);

  auto [rc, out] = pair.net->run(TestNetns::exec(
      pair.a, {"/usr/bin/ping", "-n", "-q", "-c", "100", "-i", "0.01", "-W", "5", "100.64.0.2"}));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << out;
  auto [rc2, out2] = pair.net->run(TestNetns::exec(
      pair.b, {"/usr/bin/ping", "-n", "-q", "-c", "20", "-i", "0.01", "-W", "5", "100.64.0.1"}));
  EXPECT_EQ(rc2, 0) << out2;

  na.stop();
  nb.stop();
  for (auto* n : {&ea, &eb}) n->stop();
}

// Forwarded QUIC needs the connection-ID hook in two places: in the node-peer QUIC settings,
// where connections consult it, and in the transport, where the super-peer clients drain it.
TEST(PeerEndpointOverlay, TheConnectionIdHookIsInstalledExactlyWhereForwardingIsOn) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
  testing::OverlayPair pair("ph", 1);
  ASSERT_EQ(pair.namespaces(), "");
  for (const bool forwarding : {false, true}) {
    SCOPED_TRACE(forwarding ? "forwarding on" : "forwarding off");
    OfferRelay relay;
    EndpointNode n;
    n.quic_forwarding = forwarding;
    ASSERT_EQ(n.start(pair.a, "10.78.0.1", relay), "");
    ASSERT_TRUE(n.environment);
    const auto in_transport = n.environment->transport->cid_hook();
    const auto& in_quic = n.environment->tls.node_peer_server.transport->cid_hook;
    EXPECT_EQ(in_transport != nullptr, forwarding);
    EXPECT_EQ(in_quic != nullptr, forwarding);
    EXPECT_EQ(in_quic.get(), static_cast<quorel_proto::CidHook*>(in_transport.get()));
    n.environment.reset();
    n.stop();
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
