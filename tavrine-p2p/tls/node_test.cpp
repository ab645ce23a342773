/*
 * Runs node-to-node TLS handshakes entirely in memory and checks who is accepted, who is refused
 * and with which error. A Node pairs a fresh identity with the configurations built from it; dial
 * opens a client and a server session and hands them to pump, which carries bytes across until
 * both fall silent or one reports an error. The tests then question the sessions that Dial keeps
 * alive. Peers that deviate from a node are made from hand-written TlsSettings whose key check
 * accepts anything, so that a refusal does not come from that check. The remaining tests cover key
 * encoding, MTU limits, resumption, shared library state and the two raw-key verifiers.
 */
#include "tavrine-p2p/tls/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "quorel-proto/crypto/credentials.hpp"
#include "quorel-proto/testing/tls_testing.hpp"

namespace tavrine_p2p::tls::node {
namespace {

namespace qc = quorel_proto::crypto;
using tavrine_p2p_proto::identity::Identity;

quorel_proto::TransportParameters params() {
  return {};
}

// At most one error is set, because pump stops at the first. It is filed under the side that
// rejected the bytes, not the side that caused the trouble. Two empty errors do not prove a
// finished handshake; is_handshaking tells that.
struct PumpResult {
  std::optional<quorel_proto::TransportError> client_error, server_error;
};

// Moves handshake bytes between two in-memory sessions until neither has anything to say; this
// stands in for the QUIC connection carrying CRYPTO frames.
PumpResult pump(qc::Session& client, qc::Session& server) {
  PumpResult r;
  qc::Session* sides[2] = {&client, &server};
  // The bounds keep a pair of sessions that never settles from hanging the test. Running out of
  // rounds is not reported as an error.
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      // When write_handshake returns keys, the side may have more to write under them, so it is
      // asked again; without keys its turn ends. The bytes are delivered before the next write.
      for (int step = 0; step < 4; ++step) {
        std::vector<std::uint8_t> chunk;
        auto keys = sides[i]->write_handshake(chunk);
        if (!chunk.empty()) {
          moved = true;
          // The reader is the opposite side: for i = 0 the client wrote, so a failure here is the
          // server's.
          auto res = sides[1 - i]->read_handshake(chunk);
          if (!res) {
            (i == 0 ? r.server_error : r.client_error) = res.error();
            return r;
          }
        }
        if (!keys) break;
        // New keys count as progress even without bytes, which gives both sides another round.
        moved = true;
      }
    }
    if (!moved) break;
  }
  return r;
}

tavrine_p2p_proto::node::NodeOpts opts_for(const Identity& id, bool early) {
  tavrine_p2p_proto::node::NodeOpts o;
  o.id = id;
  o.node_peer_early_data = early;
  return o;
}

struct Node {
  Identity id = Identity::generate();
  NodeTlsConfigs configs;
  explicit Node(bool early = false) {
    auto c = build_tls_configs(opts_for(id, early));
    if (!c) ADD_FAILURE() << c.error().message();
    configs = std::move(*c);
  }
};

struct Dial {
  std::unique_ptr<qc::Session> client, server;
  PumpResult result;
};

// The peer key only supplies the server name here. Which keys the client accepts is settled by the
// configuration passed in, so the two can be varied separately.
Dial dial(const qc::ClientConfig& cc, const qc::ServerConfig& sc, const PubKey& peer) {
  Dial d;
  auto c = cc.start_session(1, node_server_name(peer), params());
  EXPECT_TRUE(c);
  d.client = std::move(*c);
  d.server = sc.start_session(1, params());
  d.result = pump(*d.client, *d.server);
  return d;
}

// `to` is the node that answers and `expect` the one that was meant; passing different nodes plays
// a dial that reaches the wrong one.
Dial dial(const Node& from, const Node& to, const PubKey& expect) {
  auto cc = from.configs.node_peer_client_configs->node_peer_client_config(expect);
  EXPECT_TRUE(cc);
  return dial(*cc->crypto, *to.configs.node_peer_server.crypto, expect);
}

// A raw-key identity of another algorithm, to check that only Ed25519 names a node.
qc::TlsIdentity p256_identity() {
  return quorel_proto::testing::make_p256_key().raw_identity();
}

TEST(NodeTls, RightKeySucceedsBothWays) {
  Node a, b;
  auto d = dial(a, b, b.id.pk);
  // Dereferencing the optional in the message is fine: gtest evaluates the streamed operands only
  // when the assertion fails.
  ASSERT_FALSE(d.result.client_error) << d.result.client_error->to_string();
  ASSERT_FALSE(d.result.server_error) << d.result.server_error->to_string();
  EXPECT_FALSE(d.client->is_handshaking());
  auto hd = d.client->handshake_data();
  ASSERT_TRUE(hd && hd->protocol);
  EXPECT_EQ(std::string(hd->protocol->begin(), hd->protocol->end()), "tavrine-ip/1");
  auto spki_b = ed25519_spki(b.id.pk);
  auto spki_a = ed25519_spki(a.id.pk);
  // With raw keys the first certificate entry is the bare SubjectPublicKeyInfo. The check is
  // crosswise: the client must hold b's key and the server a's.
  EXPECT_TRUE(std::ranges::equal(d.client->peer_identity()->certificates.at(0), spki_b));
  EXPECT_TRUE(std::ranges::equal(d.server->peer_identity()->certificates.at(0), spki_a));
  EXPECT_EQ(d.server->handshake_data()->server_name, node_server_name(b.id.pk));
  EXPECT_EQ(hd->key_exchange_group, 29);  // X25519
}

TEST(NodeTls, WrongKeyFailsWithUnknownCaAlert) {
  Node a, b, c;
  auto d = dial(a, b, c.id.pk);  // meant to reach c, reached b
  ASSERT_TRUE(d.result.client_error);
  // QUIC reports a TLS alert as 0x0100 plus its number, so alert 48 travels as 0x0130.
  EXPECT_EQ(d.result.client_error->code, quorel_proto::TransportErrorCode::crypto(48))
      << d.result.client_error->to_string();
  EXPECT_TRUE(d.client->is_handshaking());
}

TEST(NodeTls, ClientWithoutKeyIsRefused) {
  Node b;
  qc::TlsSettings s;
  s.alpn = {std::string(kNodePeerAlpn)};
  s.verify_x509_with_system_trust = false;
  // No identity is set, and this client accepts whatever key the server shows, so its own key
  // check gives it no reason to stop.
  s.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
  auto cc = qc::QuicClientConfig::try_from(std::move(s));
  ASSERT_TRUE(cc);
  auto d = dial(**cc, *b.configs.node_peer_server.crypto, b.id.pk);
  // Either side may be the one to report. In TLS 1.3 a client can finish before the server has
  // judged its certificate message, so nothing is asserted about the client being done.
  EXPECT_TRUE(d.result.client_error || d.result.server_error);
  EXPECT_TRUE(d.server->is_handshaking() || d.result.server_error);
  EXPECT_FALSE(d.server->peer_identity() && !d.server->peer_identity()->certificates.empty());
}

TEST(NodeTls, NonEd25519KeysAreRefused) {
  // A server presenting a P-256 raw key to a dialling node.
  Node a;
  qc::TlsSettings s;
  s.alpn = {std::string(kNodePeerAlpn)};
  s.identity = p256_identity();
  s.verify_x509_with_system_trust = false;
  s.require_client_auth = true;
  s.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
  auto sc = qc::QuicServerConfig::try_from(s);
  ASSERT_TRUE(sc);
  // The server does not hold this key, but the handshake fails on signature algorithms before that
  // mismatch could matter.
  Node someone;
  auto cc = a.configs.node_peer_client_configs->node_peer_client_config(someone.id.pk);
  ASSERT_TRUE(cc);
  auto d = dial(*cc->crypto, **sc, someone.id.pk);
  // Our client offers only Ed25519 signatures, which that server cannot make.
  ASSERT_TRUE(d.result.server_error);
  // Alert 40 is handshake_failure. Getting it rather than 48 shows that negotiation failed, not
  // the comparison with the dialled key.
  EXPECT_EQ(d.result.server_error->code, quorel_proto::TransportErrorCode::crypto(40))
      << d.result.server_error->to_string();

  // A P-256 client dialling a node.
  Node b;
  // The settings were copied into the server configuration, not moved, so they still carry the
  // P-256 identity and can be reused for a client.
  s.require_client_auth = false;
  auto bad_client = qc::QuicClientConfig::try_from(s);
  ASSERT_TRUE(bad_client);
  auto d2 = dial(**bad_client, *b.configs.node_peer_server.crypto, b.id.pk);
  EXPECT_TRUE(d2.result.server_error || d2.result.client_error);
  EXPECT_TRUE(d2.server->is_handshaking() || d2.result.server_error);
}

// Node peers agree on X25519 or not at all: a correct peer key does not make up for a peer that
// can only use another group, in either direction.
TEST(NodeTls, KeyExchangeOtherThanX25519IsRefused) {
  using G = qc::KeyExchangeGroup;
  for (G other : {G::Secp256r1, G::Secp384r1}) {
    Node a, b;
    // Key, protocol and client authentication are what a proper node would use; the group list is
    // the one deviation, so a refusal can be put down to it.
    auto peer_settings = [&](const Identity& id) {
      qc::TlsSettings s;
      s.alpn = {std::string(kNodePeerAlpn)};
      s.identity = node_tls_identity(id);
      s.verify_x509_with_system_trust = false;
      s.require_client_auth = true;
      s.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
      s.key_exchange_groups = {other};
      return s;
    };
    // A dialling peer that offers only the other group.
    auto cc = qc::QuicClientConfig::try_from(peer_settings(a.id));
    ASSERT_TRUE(cc);
    auto d1 = dial(**cc, *b.configs.node_peer_server.crypto, b.id.pk);
    EXPECT_TRUE(d1.result.client_error || d1.result.server_error);
    EXPECT_TRUE(d1.client->is_handshaking() || d1.result.client_error);

    // A listening peer with b's key that accepts only the other group.
    auto sc = qc::QuicServerConfig::try_from(peer_settings(b.id));
    ASSERT_TRUE(sc);
    auto mine = a.configs.node_peer_client_configs->node_peer_client_config(b.id.pk);
    ASSERT_TRUE(mine);
    auto d2 = dial(*mine->crypto, **sc, b.id.pk);
    EXPECT_TRUE(d2.result.client_error || d2.result.server_error);
    EXPECT_TRUE(d2.client->is_handshaking() || d2.result.client_error);
  }
}

TEST(NodeTls, SpkiMustBeExactlyEd25519) {
  Identity id = Identity::generate();
  auto good = ed25519_spki(id.pk);
  EXPECT_EQ(ed25519_key_from_spki(good), id.pk);
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  // Gives 45 bytes that still end in the right key, which a check of the tail alone would accept.
  longer.insert(longer.begin(), 0x00);
  std::vector<std::uint8_t> other_oid(good.begin(), good.end());
  // Index 8 is the last byte of the algorithm identifier. Length and key stay correct, so only
  // comparing the header catches this.
  other_oid[8] = 0x71;  // 1.3.101.113: Ed448's arc
  std::vector<std::uint8_t> raw(id.pk.bytes().begin(), id.pk.bytes().end());
  for (const auto& bad : {longer, other_oid, raw}) {
    EXPECT_EQ(ed25519_key_from_spki(bad), std::unexpected(PeerKeyRejection::BadEncoding));
  }
  EXPECT_EQ(node_server_name(id.pk).size(), 52u + 8u);
}

TEST(NodeTls, ZeroRttResumptionOnlyWithEarlyData) {
  for (bool early : {false, true}) {
    Node a(early), b(early);
    auto first = a.configs.node_peer_client_configs->node_peer_client_config(b.id.pk);
    auto second = a.configs.node_peer_client_configs->node_peer_client_config(b.id.pk);
    ASSERT_TRUE(first && second);
    // With early data both lookups return one shared object, which is where the ticket of the
    // first dial survives for the second. Without it they are separate objects and there is
    // nothing to resume.
    EXPECT_EQ(first->crypto == second->crypto, early);
    auto d1 = dial(*first->crypto, *b.configs.node_peer_server.crypto, b.id.pk);
    ASSERT_FALSE(d1.result.client_error || d1.result.server_error);

    // Started by hand instead of through dial, because the early keys must be looked at before any
    // handshake bytes move.
    auto c2 = second->crypto->start_session(1, node_server_name(b.id.pk), params());
    ASSERT_TRUE(c2);
    EXPECT_EQ((*c2)->early_crypto().has_value(), early) << "early=" << early;
    auto s2 = b.configs.node_peer_server.crypto->start_session(1, params());
    auto r = pump(**c2, *s2);
    ASSERT_FALSE(r.client_error) << r.client_error->to_string();
    ASSERT_FALSE(r.server_error) << r.server_error->to_string();
    // The resumed peer still stands for the dialled key.
    auto id = (*c2)->peer_identity();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::ranges::equal(id->certificates.at(0), ed25519_spki(b.id.pk)));
    if (early) {
      // The early keys above show that the client offered early data; this shows that the server
      // took it.
      EXPECT_EQ((*c2)->early_data_accepted(), true);
    }
  }
}

TEST(NodeTls, ResumptionTowardsAnotherNodeStillChecksTheKey) {
  // A ticket from b must not let a dial to b's key succeed against c.
  Node a(true), b(true), c(true);
  auto cc = a.configs.node_peer_client_configs->node_peer_client_config(b.id.pk);
  ASSERT_TRUE(cc);
  auto d1 = dial(*cc->crypto, *b.configs.node_peer_server.crypto, b.id.pk);
  ASSERT_FALSE(d1.result.client_error || d1.result.server_error);
  // The same client configuration, now holding b's ticket, meets c. The key c shows is not the
  // pinned one, so the result is alert 48 as in a first dial.
  auto d2 = dial(*cc->crypto, *c.configs.node_peer_server.crypto, b.id.pk);
  ASSERT_TRUE(d2.result.client_error);
  EXPECT_EQ(d2.result.client_error->code, quorel_proto::TransportErrorCode::crypto(48));
}

// The node size is the MTU plus 38 and the super-peer size the MTU plus 97, with a floor of 1200.
// For 1472 that gives 1510 and 1569; for 1000 the sums 1038 and 1097 are both raised to 1200. The
// last case, 65430 + 97 = 65527, is exactly the largest UDP payload over IPv4.
TEST(NodeTlsTransport, MtuDerivedSizes) {
  struct Case {
    std::uint64_t mtu;
    std::uint16_t node, super;
  } cases[] = {{1472, 1510, 1569}, {1280, 1318, 1377}, {1000, 1200, 1200}, {65430, 65468, 65527}};
  for (const auto& c : cases) {
    auto n = node_peer_transport(c.mtu, nullptr);
    auto s = super_peer_transport(c.mtu);
    ASSERT_TRUE(n && s) << c.mtu;
    EXPECT_EQ(n->initial_mtu_value, c.node) << c.mtu;
    EXPECT_EQ(n->min_mtu_value, c.node) << c.mtu;
    EXPECT_EQ(s->initial_mtu_value, c.super) << c.mtu;
    EXPECT_EQ(n->max_concurrent_multipath_paths, 8u);
    EXPECT_EQ(n->max_remote_nat_traversal_addresses, 32);
    EXPECT_EQ(s->max_concurrent_multipath_paths, 2u);
    EXPECT_TRUE(s->address_discovery_role.receive);
    EXPECT_EQ(n->keep_alive_interval, std::chrono::seconds(5));
    EXPECT_EQ(n->default_path_max_idle_timeout, std::chrono::seconds(15));
  }
  // Sizes that would wrap 16 bits or exceed a UDP payload are refused, not truncated.
  for (std::uint64_t mtu : {65431ull, 65498ull, 65536ull, ~0ull}) {
    // 65431 + 97 = 65528 still fits 16 bits but is one over the limit. 65498 + 38 = 65536 would
    // wrap to 0 in 16 bits, and the largest value would wrap even 64-bit addition.
    auto s = super_peer_transport(mtu);
    ASSERT_FALSE(s) << mtu;
    EXPECT_EQ(
        s.error().message(),
        fmt::format("node MTU {} leaves no room for the QUIC overheads (at most 65430)", mtu));
    Identity id = Identity::generate();
    auto o = opts_for(id, false);
    o.mtu = mtu;
    // The stricter super-peer limit governs the whole build: 65431 would be acceptable to the node
    // transport alone.
    EXPECT_FALSE(build_tls_configs(o)) << mtu;
  }
  // The node transport has its own limit: 65489 + 38 = 65527 fits, while 65490 gives 65528.
  EXPECT_TRUE(node_peer_transport(65489, nullptr));
  auto n = node_peer_transport(65490, nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "node MTU 65490 leaves no room for the QUIC overheads (at most 65489)");
}

TEST(NodeTls, UnreadableSuperPeerCaSaysWhatFailed) {
  Identity id = Identity::generate();
  auto v = build_super_peer_verifier(node_tls_identity(id), "h3", false,
                                     "-----BEGIN CERTIFICATE-----\nnot base64\n"
                                     "-----END CERTIFICATE-----\n");
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), testing::StartsWith("super peer TLS configuration: "));
  // The text after the prefix is not pinned down, only that some cause follows it.
  EXPECT_GT(v.error().message().size(), std::string_view("super peer TLS configuration: ").size());
}

TEST(NodeTls, NodesConfigurationsLoadTheSystemTrustStoreOnce) {
  // Compared as a difference, since earlier tests in the same process may have loaded the store.
  // Exactly one load also needs that no earlier configuration is still alive, because a share in
  // use would make it zero.
  const auto before = qc::system_trust_loads();
  Node a;
  // The HTTP/3 and the HTTP/2 super-peer configurations trust the same anchors.
  EXPECT_EQ(qc::system_trust_loads() - before, 1u);
  // Another identity, and a rebuild while the first is alive, share that parse.
  Node b;
  auto again = build_tls_configs(opts_for(a.id, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(qc::system_trust_loads() - before, 1u);
}

// Every node peer has a client configuration of its own; they share the library's parsed
// priorities and credentials, and each still pins its own peer's key.
TEST(NodeTls, PerPeerClientConfigurationsShareTheLibrarysState) {
  Node a;
  // The vector constructs its elements one by one, so the twelve nodes have twelve identities.
  std::vector<Node> peers(12);
  std::vector<ClientConfig> configs;
  // Taken after the nodes are built, so what their construction created is not counted.
  const auto caches = qc::tls_priority_caches();
  for (const auto& p : peers) {
    auto c = a.configs.node_peer_client_configs->node_peer_client_config(p.id.pk);
    ASSERT_TRUE(c);
    configs.push_back(*c);
  }
  // Zero is fine when a cache already exists; a cache for each peer would show up as 12.
  EXPECT_LE(qc::tls_priority_caches() - caches, 1u);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& to = peers[i];
    auto right = dial(*configs[i].crypto, *to.configs.node_peer_server.crypto, to.id.pk);
    EXPECT_FALSE(right.result.client_error || right.result.server_error);
    // The neighbour serves as the wrong node; the modulo pairs the last peer, 11, with peer 0.
    const auto& other = peers[(i + 1) % peers.size()];
    auto wrong = dial(*configs[i].crypto, *other.configs.node_peer_server.crypto, to.id.pk);
    EXPECT_TRUE(wrong.result.client_error || wrong.result.server_error);
  }
}

TEST(NodeTls, ClientConfigCacheIsSharedAcrossThreads) {
  Node a(true), b(true);
  // Sized before the threads start. Each thread writes only its own slot, so the vector needs no
  // lock.
  std::vector<std::shared_ptr<const qc::ClientConfig>> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = a.configs.node_peer_client_configs->node_peer_client_config(b.id.pk)->crypto;
    });
  }
  // The joins end the race, so the two lookups below see a settled cache.
  for (auto& t : threads) t.join();
  auto last = a.configs.node_peer_client_configs->node_peer_client_config(b.id.pk)->crypto;
  // Racing first dials may each build one; afterwards one stays.
  EXPECT_EQ(a.configs.node_peer_client_configs->node_peer_client_config(b.id.pk)->crypto, last);
}

}  // namespace
}  // namespace tavrine_p2p::tls::node

namespace tavrine_p2p::tls::node {
namespace {

TEST(RpkCertVerifiers, EndEntityChecks) {
  const Identity peer = Identity::generate(), other = Identity::generate();
  const auto spki = ed25519_spki(peer.pk);
  const auto other_spki = ed25519_spki(other.pk);
  // Drops the first key byte, while the next line keeps exactly the key without its header.
  std::vector<std::uint8_t> short31(spki.end() - 31, spki.end());
  std::vector<std::uint8_t> bare32(spki.end() - 32, spki.end());
  std::vector<std::uint8_t> bad_header(spki.begin(), spki.end());
  // One flipped header bit leaves the length at 44 and the key intact, so a check of size or tail
  // would miss it.
  bad_header[5] ^= 1;
  std::vector<std::uint8_t> longer(spki.begin(), spki.end());
  longer.insert(longer.begin(), 0x00);

  using R = std::optional<PeerKeyRejection>;
  // An empty verdict means accepted. `server` is the verdict of the verifier a dialling node
  // applies to a server's key, `client` that of the one a listening node applies to a client's.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> entry;
    R server, client;
  };
  // The verdicts differ only for another node's key: the server verifier holds a list of trusted
  // keys, while the client verifier takes any well-formed Ed25519 key.
  const std::vector<Case> cases = {
      {"the dialled peer's SubjectPublicKeyInfo", {spki.begin(), spki.end()}, {}, {}},
      {"another node's key",
       {other_spki.begin(), other_spki.end()},
       PeerKeyRejection::UnknownIssuer,
       {}},
      {"31 bytes", short31, PeerKeyRejection::BadEncoding, PeerKeyRejection::BadEncoding},
      // The key's bytes alone, or behind another header, are no Ed25519 key.
      {"the bare 32 key bytes", bare32, PeerKeyRejection::BadEncoding,
       PeerKeyRejection::BadEncoding},
      {"other leading bytes", bad_header, PeerKeyRejection::BadEncoding,
       PeerKeyRejection::BadEncoding},
      {"45 bytes ending in the key", longer, PeerKeyRejection::BadEncoding,
       PeerKeyRejection::BadEncoding},
  };
  const RpkServerCertVerifier server({peer.pk});
  const RpkClientCertVerifier client;
  for (const auto& c : cases) {
    auto s = server.verify_end_entity(c.entry);
    // Turns success into an empty optional, so acceptance and a particular rejection compare in
    // one expression.
    EXPECT_EQ(s ? R{} : R{s.error()}, c.server) << c.name;
    auto k = client.verify_end_entity(c.entry);
    EXPECT_EQ(k ? R{} : R{k.error()}, c.client) << c.name;
  }
  // An empty list trusts nobody rather than everybody, and a well-formed key is then reported as
  // unknown, not as badly encoded.
  EXPECT_EQ(RpkServerCertVerifier({}).verify_end_entity(spki).error(),
            PeerKeyRejection::UnknownIssuer);
  // Several trusted keys: any of them.
  EXPECT_TRUE(RpkServerCertVerifier({other.pk, peer.pk}).verify_end_entity(spki));
}

TEST(RpkCertVerifiers, OnlyEd25519Signatures) {
  const RpkServerCertVerifier server({});
  const RpkClientCertVerifier client;
  // 0x0807 is TLS's number for the ed25519 signature scheme.
  EXPECT_EQ(server.supported_verify_schemes(), std::vector<std::uint16_t>{0x0807});
  EXPECT_EQ(client.supported_verify_schemes(), std::vector<std::uint16_t>{0x0807});
  EXPECT_TRUE(server.requires_raw_public_keys() && client.requires_raw_public_keys());
  // Both are needed: TLS lets a client answer a certificate request with an empty list, so asking
  // without insisting would admit a client that has no key.
  EXPECT_TRUE(client.offer_client_auth() && client.client_auth_mandatory());
}

}  // namespace
}  // namespace tavrine_p2p::tls::node
