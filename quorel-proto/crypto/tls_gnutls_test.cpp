#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "quorel-proto/crypto/session.hpp"

namespace quorel_proto::crypto {
namespace {

struct Ed25519 {
  std::string public_pem, private_pem;
  std::vector<std::uint8_t> spki_der;
};

Ed25519 make_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  Ed25519 out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  out.public_pem.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  out.private_pem.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(k, &der);
  out.spki_der.assign(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}

TlsSettings settings(const Ed25519& self, const Ed25519& peer,
                     std::vector<std::string> alpn = {"tavrine"}) {
  TlsSettings s;
  s.alpn = std::move(alpn);
  s.identity = TlsIdentity{TlsIdentity::Kind::RawPublicKey, self.public_pem, self.private_pem};
  auto expected = peer.spki_der;
  s.verify_peer_key = [expected](std::span<const std::uint8_t> der) {
    return std::equal(der.begin(), der.end(), expected.begin(), expected.end());
  };
  s.verify_x509_with_system_trust = false;
  s.require_client_auth = true;
  return s;
}

TransportParameters params(std::uint64_t marker) {
  TransportParameters p;
  p.initial_max_data = marker;
  return p;
}

struct PumpResult {
  std::optional<TransportError> client_error, server_error;
  std::optional<Keys> client_1rtt, server_1rtt;
  int client_data_events = 0, server_data_events = 0;
};

// Moves handshake bytes level by level until neither side has anything left to say.
PumpResult pump(Session& client, Session& server) {
  PumpResult r;
  Session* sides[2] = {&client, &server};
  int changes[2] = {0, 0};
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      Session& from = *sides[i];
      Session& to = *sides[1 - i];
      for (int step = 0; step < 4; ++step) {
        std::vector<std::uint8_t> chunk;
        auto keys = from.write_handshake(chunk);
        if (!chunk.empty()) {
          moved = true;
          auto res = to.read_handshake(chunk);
          if (!res) {
            (i == 0 ? r.server_error : r.client_error) = res.error();
            return r;
          }
          if (*res) ++(i == 0 ? r.server_data_events : r.client_data_events);
        }
        if (!keys) break;
        moved = true;
        // The second key change of a side is its 1-RTT one.
        if (++changes[i] == 2) (i == 0 ? r.client_1rtt : r.server_1rtt) = std::move(keys);
      }
    }
    if (!moved) break;
  }
  return r;
}

void expect_crosswise(const Keys& a, const Keys& b) {
  std::vector<std::uint8_t> pkt = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  pkt.resize(pkt.size() + 16 + 16);
  a.packet.local->encrypt(0, 42, pkt, 1);
  a.header.local->encrypt(1, pkt);
  b.header.remote->decrypt(1, pkt);
  std::vector<std::uint8_t> body(pkt.begin() + 1, pkt.end());
  EXPECT_TRUE(b.packet.remote->decrypt(0, 42, std::span(pkt).first(1), body));
  EXPECT_EQ(body.size(), 25u);
}

class TlsSessionTest : public ::testing::Test {
 protected:
  Ed25519 client_key = make_key(), server_key = make_key();
};

TEST_F(TlsSessionTest, RawPublicKeyHandshakeWithAlpnAndMatchingKeys) {
  auto cc = QuicClientConfig::try_from(settings(client_key, server_key));
  auto sc = QuicServerConfig::try_from(settings(server_key, client_key));
  ASSERT_TRUE(cc && sc);
  auto client = (*cc)->start_session(1, "node.example", params(111));
  ASSERT_TRUE(client);
  auto server = (*sc)->start_session(1, params(222));
  auto r = pump(**client, *server);
  ASSERT_FALSE(r.client_error) << r.client_error->to_string();
  ASSERT_FALSE(r.server_error) << r.server_error->to_string();
  EXPECT_FALSE((*client)->is_handshaking());
  EXPECT_FALSE(server->is_handshaking());
  EXPECT_EQ(r.client_data_events, 1);
  EXPECT_EQ(r.server_data_events, 1);
  ASSERT_TRUE(r.client_1rtt && r.server_1rtt);
  expect_crosswise(*r.client_1rtt, *r.server_1rtt);
  expect_crosswise(*r.server_1rtt, *r.client_1rtt);

  auto hd = (*client)->handshake_data();
  ASSERT_TRUE(hd && hd->protocol);
  EXPECT_EQ(std::string(hd->protocol->begin(), hd->protocol->end()), "tavrine");
  EXPECT_EQ(hd->key_exchange_group, 29);  // X25519
  auto shd = server->handshake_data();
  ASSERT_TRUE(shd);
  EXPECT_EQ(shd->server_name, "node.example");

  auto peer = (*client)->peer_identity();
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->certificates.size(), 1u);
  EXPECT_EQ(peer->certificates[0], server_key.spki_der);
  EXPECT_EQ(server->peer_identity()->certificates[0], client_key.spki_der);

  auto cp = (*client)->transport_parameters();
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->initial_max_data, 222u);
  EXPECT_EQ((*server->transport_parameters())->initial_max_data, 111u);

  std::array<std::uint8_t, 32> ea{}, eb{};
  const std::uint8_t label[] = {'t', 'e', 's', 't'};
  ASSERT_TRUE((*client)->export_keying_material(ea, label, {}));
  ASSERT_TRUE(server->export_keying_material(eb, label, {}));
  EXPECT_EQ(ea, eb);
  std::span<std::uint8_t> empty;
  EXPECT_FALSE((*client)->export_keying_material(empty, label, {}));
  EXPECT_EQ(server->early_data_accepted(), std::nullopt);

  // Both sides move to the next 1-RTT generation in step.
  auto cn = (*client)->next_1rtt_keys();
  auto sn = server->next_1rtt_keys();
  ASSERT_TRUE(cn && sn);
  Keys ck{{std::move(r.client_1rtt->header.local), std::move(r.client_1rtt->header.remote)},
          std::move(*cn)};
  Keys sk{{std::move(r.server_1rtt->header.local), std::move(r.server_1rtt->header.remote)},
          std::move(*sn)};
  expect_crosswise(ck, sk);
}

TEST_F(TlsSessionTest, ResumedSessionUsesZeroRtt) {
  auto cc = QuicClientConfig::try_from(settings(client_key, server_key));
  auto sc = QuicServerConfig::try_from(settings(server_key, client_key));
  ASSERT_TRUE(cc && sc);
  {
    auto client = (*cc)->start_session(1, "node.example", params(1));
    auto server = (*sc)->start_session(1, params(2));
    auto r = pump(**client, *server);
    ASSERT_FALSE(r.client_error || r.server_error);
    EXPECT_FALSE((*client)->early_crypto());
  }
  auto client = (*cc)->start_session(1, "node.example", params(1));
  ASSERT_TRUE(client);
  auto early = (*client)->early_crypto();
  ASSERT_TRUE(early) << "no 0-RTT keys on resumption";
  auto server = (*sc)->start_session(1, params(2));
  std::vector<std::uint8_t> hello;
  (*client)->write_handshake(hello);
  ASSERT_TRUE(server->read_handshake(hello));
  auto server_early = server->early_crypto();
  ASSERT_TRUE(server_early);
  // The client's 0-RTT packet opens on the server.
  std::vector<std::uint8_t> pkt = {0xd0, 9, 9, 9, 9, 9, 9, 9};
  pkt.resize(pkt.size() + 16 + 16);
  early->second->encrypt(0, 0, pkt, 1);
  std::vector<std::uint8_t> body(pkt.begin() + 1, pkt.end());
  EXPECT_TRUE(server_early->second->decrypt(0, 0, std::span(pkt).first(1), body));
  auto r = pump(**client, *server);
  ASSERT_FALSE(r.client_error) << r.client_error->to_string();
  ASSERT_FALSE(r.server_error) << r.server_error->to_string();
  EXPECT_EQ((*client)->early_data_accepted(), true);
}

TEST_F(TlsSessionTest, WrongPeerKeyFailsWithCertificateAlert) {
  auto other = make_key();
  auto cc = QuicClientConfig::try_from(settings(client_key, other));
  auto sc = QuicServerConfig::try_from(settings(server_key, client_key));
  auto client = (*cc)->start_session(1, "node.example", params(1));
  auto server = (*sc)->start_session(1, params(2));
  auto r = pump(**client, *server);
  ASSERT_TRUE(r.client_error);
  const auto code = r.client_error->code.value();
  ASSERT_GE(code, 0x100u);
  const auto alert = code - 0x100;
  // bad_certificate, unsupported_certificate, certificate_unknown and the like.
  EXPECT_TRUE(alert >= 42 && alert <= 46) << alert;
}

TEST_F(TlsSessionTest, MissingAlpnFailsWithNoApplicationProtocol) {
  struct Case {
    std::vector<std::string> client, server;
  } cases[] = {{{}, {"tavrine"}}, {{"h3"}, {"tavrine"}}};
  for (const auto& c : cases) {
    auto cc = QuicClientConfig::try_from(settings(client_key, server_key, c.client));
    auto sc = QuicServerConfig::try_from(settings(server_key, client_key, c.server));
    auto client = (*cc)->start_session(1, "node.example", params(1));
    auto server = (*sc)->start_session(1, params(2));
    auto r = pump(**client, *server);
    ASSERT_TRUE(r.server_error);
    EXPECT_EQ(r.server_error->code, TransportErrorCode(0x178));
  }
}

TEST_F(TlsSessionTest, ConfigurationAndStartErrors) {
  auto s = settings(client_key, server_key);
  s.cipher_suites = {CipherSuite::Aes256Gcm, CipherSuite::ChaCha20Poly1305};
  EXPECT_FALSE(QuicClientConfig::try_from(s));
  EXPECT_FALSE(QuicServerConfig::try_from(s));

  auto cc = QuicClientConfig::try_from(settings(client_key, server_key));
  auto bad_version = (*cc)->start_session(0xff00001c, "node.example", params(1));
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().to_string(), "unsupported QUIC version");
  auto bad_name = (*cc)->start_session(1, "no spaces", params(1));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(), "invalid server name: no spaces");
  EXPECT_TRUE((*cc)->start_session(1, "192.0.2.1", params(1)));
  EXPECT_TRUE((*cc)->start_session(0xff00001d, "2001:db8::1", params(1)));

  auto sc = QuicServerConfig::try_from(settings(server_key, client_key));
  EXPECT_FALSE((*sc)->initial_keys(2, ConnectionId()));
  EXPECT_TRUE((*sc)->initial_keys(0xff000020, ConnectionId()));
}

}  // namespace
}  // namespace quorel_proto::crypto
