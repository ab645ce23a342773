// Test support: peer endpoints of real node identities on the in-memory network under a
// ManualRuntime, with stand-in super peers that relay offers between the endpoints in process.
// Deterministic: fixed seeds, virtual time.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorel-proto/config.hpp"
#include "quorel/endpoint.hpp"
#include "quorel/sim_socket.hpp"
#include "runtime/manual.hpp"
#include "runtime/sim_net.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"
#include "tavrine-p2p/endpoint/driver.hpp"
#include "tavrine-p2p/endpoint/endpoint.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"
#include "tavrine-p2p/endpoint/receiver.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint::testing {

inline SuperPeerUrl test_super_peer_url(int n = 1) {
  return *SuperPeerUrl::parse("https://sp" + std::to_string(n) + ".test/");
}

struct TestNet;

// A super peer that relays offers to the endpoint they are addressed to, and records them.
class RelayingSuperPeer final : public SuperPeerHandle {
 public:
  RelayingSuperPeer(TestNet* net, SuperPeerUrl url) : net_(net), url_(std::move(url)) {}
  void send_offer(OfferRequest offer) override;
  void request_fixed_target_tunnel(const SocketAddr& target) override { tunnels.push_back(target); }
  bool has_offer_room() override { return !full; }

  std::vector<OfferRequest> sent;
  std::vector<SocketAddr> tunnels;
  bool drop = false;  // offers are recorded and lost
  bool full = false;  // its offer queue takes no more

 private:
  TestNet* net_;
  SuperPeerUrl url_;
};

struct TestNode {
  tavrine_p2p_proto::identity::Identity id = tavrine_p2p_proto::identity::Identity::generate();
  SocketAddr addr;
  std::optional<PeerEndpoint> endpoint;
  // Taken once: a super peer relays offers while the sender's endpoint holds its state lock, so
  // asking for this endpoint's sender then would take two endpoints' locks in either order.
  std::optional<StateEventSender> events;
  runtime::JoinHandle<void> driver;
  std::map<std::string, std::shared_ptr<RelayingSuperPeer>> super_peers;
  std::vector<PeerHandle> held;
  // The socket layer under QUIC when the node was made with one (its tunnel faces open there).
  std::shared_ptr<transport::TransportState> transport;
  bool gone = false;  // killed: silent, and offers no longer reach it

  const PubKey& pk() const { return id.pk; }
  // Wants `other` (keeps a holder), so offers go out and its dials are accepted.
  std::shared_ptr<PeerRecord> want(const PubKey& other) {
    auto r = endpoint->add_peer(other);
    held.emplace_back(r);
    return r;
  }
};

struct TestNet {
  runtime::ManualRuntime rt;
  runtime::detail::CurrentGuard entered = rt.handle().enter();
  runtime::SimNetwork net{rt.handle(), 11};
  std::shared_ptr<quorel::Runtime> binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::uint8_t seed = 1;
  // Applied to the parts of every endpoint added from here on (an underlay, port mapping).
  std::function<void(PeerEndpoint::Parts&)> customize_parts;

  ~TestNet() {
    for (auto& n : nodes) {
      n->held.clear();
      if (n->endpoint) n->endpoint->close(0, {});
    }
    rt.run_until_stalled();
    for (auto& n : nodes) n->driver.abort();
    rt.run_until_stalled();
    nodes.clear();
    rt.shutdown();
  }

  // With `with_transport`, QUIC runs over the peer transport on the node's socket.
  TestNode& add_node(const char* ip, std::uint16_t port = 4433, bool early_data = false,
                     std::optional<tavrine_p2p_proto::identity::Identity> id = std::nullopt,
                     bool with_transport = false) {
    auto node = std::make_unique<TestNode>();
    if (id) node->id = *id;
    tavrine_p2p_proto::node::NodeOpts opts;
    opts.id = node->id;
    opts.node_peer_early_data = early_data;
    auto tls = tls::node::build_tls_configs(opts);
    EXPECT_TRUE(tls) << (tls ? "" : tls.error().message());
    auto ep = asio::ip::make_address(ip);
    auto sock = net.bind(runtime::SimEndpoint(ep, port));
    EXPECT_TRUE(sock);
    auto server = std::make_shared<quorel_proto::ServerConfig>(
        quorel_proto::ServerConfig::with_crypto(tls->node_peer_server.crypto));
    server->set_transport(tls->node_peer_server.transport);
    auto config = std::make_shared<quorel_proto::EndpointConfig>(
        quorel_proto::EndpointConfig::with_random_reset_key());
    std::array<std::uint8_t, 32> s{};
    s.fill(seed++);
    config->rng_seed = s;
    std::unique_ptr<quorel::RuntimeUdpSocket> udp = quorel::wrap_sim_socket(std::move(*sock));
    if (with_transport) {
      auto t = transport::TransportState::create(std::move(udp), std::nullopt, binding);
      node->transport = t->state();
      udp = std::move(t);
    }
    auto quic = quorel::Endpoint::create(config, server, std::move(udp), binding);
    EXPECT_TRUE(quic);
    node->addr = quorel::from_sim(runtime::SimEndpoint(ep, port));
    PeerEndpoint::Parts parts{opts, *tls, *quic, rt.handle(), {}, port, UdpSocketMode::Ipv4Only, -1};
    parts.transport = node->transport;
    if (customize_parts) customize_parts(parts);
    node->endpoint.emplace(PeerEndpoint::create(std::move(parts)));
    node->endpoint->set_host_candidates({node->addr});
    node->events = node->endpoint->event_sender();
    node->driver = spawn_endpoint_driver(*node->endpoint);
    nodes.push_back(std::move(node));
    return *nodes.back();
  }

  // Gives `node` the super peers `urls`, each relaying to the other nodes.
  void join_super_peers(TestNode& node, const std::vector<SuperPeerUrl>& urls) {
    node.endpoint->set_super_peers(urls, [&](const SuperPeerUrl& u, auto) {
      auto sp = std::make_shared<RelayingSuperPeer>(this, u);
      node.super_peers[url_key(u)] = sp;
      return sp;
    });
  }

  // `old` is killed the way SIGKILL does it (no close goes out, nothing more is heard from it) and
  // its identity starts again on a fresh endpoint at `ip`.
  TestNode& restart(TestNode& old, const char* ip) {
    old.gone = true;
    runtime::LinkConditions blocked;
    blocked.loss = 1.0;
    const auto dead = old.addr.ip;
    for (auto& n : nodes) {
      if (n.get() == &old) continue;
      auto a = asio::ip::make_address(base::to_string(dead));
      auto b = asio::ip::make_address(base::to_string(n->addr.ip));
      net.set_link_conditions(a, b, blocked);
      net.set_link_conditions(b, a, blocked);
    }
    return add_node(ip, 4433, false, old.id);
  }

  TestNode* node_of(const PubKey& pk) {
    for (auto& n : nodes) {
      if (n->pk() == pk && !n->gone) return n.get();
    }
    return nullptr;
  }

  // Runs virtual time forward in 10 ms steps until `done` or `limit` has passed.
  template <typename F>
  bool run_until(F done, Duration limit) {
    const Instant end = rt.now() + limit;
    rt.run_until_stalled();
    while (!done()) {
      if (rt.now() >= end) return false;
      rt.advance(std::chrono::milliseconds(10));
    }
    return true;
  }
};

inline void RelayingSuperPeer::send_offer(OfferRequest offer) {
  sent.push_back(offer);
  if (drop) return;
  if (auto* to = net_ ? net_->node_of(offer.dst) : nullptr) {
    (void)to->events->send(StateEvent{
        url_, StateEvent::SignalOffer{offer.candidates, offer.session_id, offer.src, offer.dst}});
  }
}

inline std::size_t open_connections(const std::shared_ptr<PeerRecord>& peer) {
  auto g = peer->connections.lock();
  return (*g)->open_count();
}

inline std::optional<SelectedConnection> selected(TestNode& n, const std::shared_ptr<PeerRecord>& r) {
  return n.endpoint->peer_connection(r);
}

}  // namespace tavrine_p2p::endpoint::testing
