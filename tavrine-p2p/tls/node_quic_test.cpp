// The node TLS configurations carried by our QUIC stack: two protocol endpoints in memory, the
// handshake in CRYPTO frames, refusals as CONNECTION_CLOSE frames on the wire.
#include <gtest/gtest.h>

#include "quorel-proto/endpoint.hpp"
#include "quorel-proto/testing/endpoint_pair.hpp"
#include "quorel-proto/testing/tls_testing.hpp"
#include "tavrine-p2p/tls/node.hpp"

namespace tavrine_p2p::tls::node {
namespace node_quic_test {

namespace qc = quorel_proto::crypto;
namespace qp = quorel_proto;
using qp::Event;
using tavrine_p2p_proto::identity::Identity;

const qp::Instant kT0 = qp::Instant{} + std::chrono::seconds(1000);

qp::NetworkPath address(std::uint8_t last_octet, std::uint16_t port) {
  return qp::NetworkPath{qp::SocketAddr{qp::Ipv4Addr{{192, 0, 2, last_octet}}, port}, std::nullopt};
}

std::shared_ptr<const qp::EndpointConfig> endpoint_config(std::uint8_t seed) {
  auto c = qp::EndpointConfig::create(
      std::make_shared<const qp::HmacKey>(std::vector<std::uint8_t>(64, seed)));
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = seed;
  c.rng_seed = bytes;
  return std::make_shared<const qp::EndpointConfig>(std::move(c));
}

struct Node {
  Identity id = Identity::generate();
  NodeTlsConfigs configs;
  explicit Node(bool early = false) {
    tavrine_p2p_proto::node::NodeOpts o;
    o.id = id;
    o.node_peer_early_data = early;
    auto c = build_tls_configs(o);
    if (!c) ADD_FAILURE() << c.error().message();
    configs = std::move(*c);
  }
  qp::ServerConfig server_config() const {
    auto sc = qp::ServerConfig::with_crypto(configs.node_peer_server.crypto);
    sc.set_transport(configs.node_peer_server.transport);
    return sc;
  }
};

// A client endpoint dialling a server endpoint once the pair is made.
struct Dial {
  std::unique_ptr<qp::testing::EndpointPair> pair;
  std::optional<qp::ConnectionHandle> client;

  Dial(qp::ClientConfig client_config, qp::ServerConfig server_config, const PubKey& peer,
       std::uint8_t seed = 1) {
    auto c = std::make_unique<qp::Endpoint>(endpoint_config(seed), nullptr, true);
    auto s = std::make_unique<qp::Endpoint>(
        endpoint_config(seed + 100),
        std::make_shared<const qp::ServerConfig>(std::move(server_config)), true);
    pair = std::make_unique<qp::testing::EndpointPair>(std::move(c), std::move(s),
                                                       address(10, 50000), address(20, 4433), kT0);
    auto ch = pair->connect(std::move(client_config), node_server_name(peer));
    if (!ch) {
      ADD_FAILURE() << ch.error().to_string();
      return;
    }
    client = *ch;
  }

  qp::Connection* client_conn() { return pair->connection(pair->client(), *client); }
  qp::Connection* server_conn() {
    auto& conns = pair->server().connections;
    return conns.empty() ? nullptr : conns.begin()->second.get();
  }
  std::optional<qp::ConnectionHandle> server_handle() {
    auto& conns = pair->server().connections;
    if (!conns.empty()) return qp::ConnectionHandle{conns.begin()->first};
    // A refused connection may already be gone; its events stay.
    if (!pair->server().events.empty())
      return qp::ConnectionHandle{pair->server().events.begin()->first};
    return std::nullopt;
  }

  bool connected() {
    auto sh = server_handle();
    return client && sh && pair->saw<Event::Connected>(pair->client(), *client) &&
           pair->saw<Event::Connected>(pair->server(), *sh);
  }
  bool handshake() {
    return pair->drive([&] { return connected(); }, 20000);
  }

  // Why the connection of `side` ended, once it has.
  std::optional<qp::ConnectionError> lost(qp::testing::EndpointPair::Side& side,
                                          std::optional<qp::ConnectionHandle> h) {
    if (!h) return std::nullopt;
    for (const Event& e : side.events[h->value]) {
      if (auto* l = std::get_if<Event::ConnectionLost>(&e.v)) return l->reason;
    }
    return std::nullopt;
  }
  // Runs until both sides report their connection lost.
  void run_until_lost() {
    pair->drive(
        [&] {
          return lost(pair->client(), client).has_value() &&
                 lost(pair->server(), server_handle()).has_value();
        },
        20000);
  }
};

qp::ClientConfig client_config(const Node& from, const PubKey& to) {
  auto cc = from.configs.node_peer_client_configs->node_peer_client_config(to);
  EXPECT_TRUE(cc);
  auto out = qp::ClientConfig::create(cc->crypto);
  out.set_transport(cc->transport);
  return out;
}

// The peer's CONNECTION_CLOSE as this side received it: its transport error code.
std::optional<std::uint64_t> closed_by_peer_with(const std::optional<qp::ConnectionError>& e) {
  if (!e || e->kind() != qp::ConnectionError::Kind::ConnectionClosed) return std::nullopt;
  return e->connection_close().error_code.value();
}
// The error this side closed with.
std::optional<std::uint64_t> closed_locally_with(const std::optional<qp::ConnectionError>& e) {
  if (!e || e->kind() != qp::ConnectionError::Kind::TransportError) return std::nullopt;
  return e->transport_error().code.value();
}

std::string text(const std::optional<qp::ConnectionError>& e) {
  return e ? e->debug() : std::string("still open");
}

qc::TlsIdentity p256_identity() { return quorel_proto::testing::make_p256_key().raw_identity(); }

// Settings of a stranger that speaks the node protocol but is not built by build_tls_configs.
qc::TlsSettings stranger_settings(std::optional<qc::TlsIdentity> identity) {
  qc::TlsSettings s;
  s.alpn = {std::string(kNodePeerAlpn)};
  s.identity = std::move(identity);
  s.peer_kind = qc::TlsIdentity::Kind::RawPublicKey;
  s.verify_x509_with_system_trust = false;
  s.require_client_auth = true;
  s.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
  return s;
}

TEST(NodeQuic, RightKeyConnectsAndEachSideSeesTheOther) {
  Node a, b;
  Dial d(client_config(a, b.id.pk), b.server_config(), b.id.pk);
  ASSERT_TRUE(d.handshake()) << text(d.lost(d.pair->client(), d.client));
  auto from_client = d.client_conn()->crypto_session().peer_identity();
  auto from_server = d.server_conn()->crypto_session().peer_identity();
  ASSERT_TRUE(from_client && from_server);
  EXPECT_TRUE(std::ranges::equal(from_client->certificates.at(0), ed25519_spki(b.id.pk)));
  EXPECT_TRUE(std::ranges::equal(from_server->certificates.at(0), ed25519_spki(a.id.pk)));
  auto hd = d.client_conn()->crypto_session().handshake_data();
  ASSERT_TRUE(hd && hd->protocol);
  EXPECT_EQ(std::string(hd->protocol->begin(), hd->protocol->end()), kNodePeerAlpn);
  EXPECT_EQ(hd->key_exchange_group, 29);
}

// Refusals travel as CONNECTION_CLOSE frames carrying the TLS alert in the crypto error range:
// the refusing side closes with it, the other side receives it.
TEST(NodeQuic, RefusedHandshakesCloseWithTheirAlert) {
  struct Case {
    const char* name;
    bool client_refuses;  // which side refuses
    std::uint64_t code;   // 0x100 + alert
    // A server that refuses the ClientHello itself never surfaces a connection of its own.
    bool refuser_surfaces = true;
  };
  const Case cases[] = {
      {"dialled c, reached b: unknown_ca", true, 0x130},
      {"client presents no key: certificate_required", false, 0x174},
      // Only Ed25519 signatures are offered: a P-256 key cannot prove itself at all.
      {"client holds a P-256 key: certificate_required", false, 0x174},
      {"server holds a P-256 key: handshake_failure", false, 0x128, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Node a, b, other;
    std::optional<Dial> d;
    switch (i) {
      case 0:
        d.emplace(client_config(a, other.id.pk), b.server_config(), other.id.pk);
        break;
      case 1:
      case 2: {
        auto cc = qc::QuicClientConfig::try_from(
            stranger_settings(i == 1 ? std::nullopt : std::optional(p256_identity())));
        ASSERT_TRUE(cc);
        d.emplace(qp::ClientConfig::create(*cc), b.server_config(), b.id.pk);
        break;
      }
      default: {
        auto sc = qc::QuicServerConfig::try_from(stranger_settings(p256_identity()));
        ASSERT_TRUE(sc);
        d.emplace(client_config(a, b.id.pk), qp::ServerConfig::with_crypto(*sc), b.id.pk);
      }
    }
    d->run_until_lost();
    auto client_lost = d->lost(d->pair->client(), d->client);
    auto server_lost = d->lost(d->pair->server(), d->server_handle());
    EXPECT_FALSE(d->connected());
    const auto& refuser = c.client_refuses ? client_lost : server_lost;
    const auto& refused = c.client_refuses ? server_lost : client_lost;
    if (c.refuser_surfaces) {
      EXPECT_EQ(closed_locally_with(refuser), c.code) << text(refuser);
    }
    EXPECT_EQ(closed_by_peer_with(refused), c.code) << text(refused);
  }
}

// A second dial to the same peer resumes and sends 0-RTT only when early data is on; the
// resumed handshake still stands for the dialled key.
TEST(NodeQuic, ZeroRttResumptionOnlyWithEarlyData) {
  static constexpr std::uint8_t kEarly[] = {'e', 'a', 'r', 'l', 'y'};
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early data on" : "early data off");
    Node a(early), b(early);
    const auto server_config = b.server_config();
    {
      Dial first(client_config(a, b.id.pk), server_config, b.id.pk, 1);
      ASSERT_TRUE(first.handshake());
      // Let the ticket arrive.
      first.pair->drive([&] { return false; }, 200);
      EXPECT_FALSE(first.client_conn()->zero_rtt_enabled());
    }
    // The server must be the same one (its ticket key); a fresh pair with the same config.
    Dial second(client_config(a, b.id.pk), server_config, b.id.pk, 2);
    qp::Connection* c = second.client_conn();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->zero_rtt_enabled(), early);
    // Before the handshake only the remembered parameters give stream credit.
    auto stream = c->open_stream(qp::Dir::Uni);
    EXPECT_EQ(stream.has_value(), early);
    if (stream) {
      ASSERT_TRUE(c->send_stream(*stream).write(kEarly));
      // The first flight leaves with the stream data in it while the handshake still runs.
      second.pair->settle(1);
      EXPECT_TRUE(c->is_handshaking());
      EXPECT_GT(c->stats().frame_tx.get(qp::FrameStats::STREAM), 0u);
    }
    ASSERT_TRUE(second.handshake()) << text(second.lost(second.pair->client(), second.client));
    EXPECT_EQ(second.client_conn()->accepted_0rtt(), early);
    if (stream) {
      // What went early arrived.
      std::optional<qp::StreamId> got;
      ASSERT_TRUE(second.pair->drive([&] {
        if (!got) got = second.server_conn()->accept_stream(qp::Dir::Uni);
        return got.has_value();
      }));
      auto chunks = second.server_conn()->recv_stream(*got).read(true);
      ASSERT_TRUE(chunks);
      auto chunk = chunks->next(64);
      ASSERT_TRUE(chunk && *chunk);
      EXPECT_TRUE(std::ranges::equal((*chunk)->bytes.span(), kEarly));
    }
    auto id = second.client_conn()->crypto_session().peer_identity();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::ranges::equal(id->certificates.at(0), ed25519_spki(b.id.pk)));
  }
}

}  // namespace node_quic_test
}  // namespace tavrine_p2p::tls::node
