/*
 * Runs client and server TLS sessions against each other in memory and checks what each side ends
 * up with: keys, peer identity, transport parameters, tickets and refusals. Most tests build a
 * client and a server configuration, start a session from each and hand both to `pump`, which
 * carries handshake bytes across until nothing moves or one side reports an error. The
 * certificates are made with OpenSSL at run time, so no test data has to be kept on disk. State
 * that outlives a session, such as tickets, seen hellos and shared credentials, belongs to the
 * configurations or the process, so tests of it reuse a configuration or compare counters with a
 * baseline taken first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "quorel-proto/crypto/credentials.hpp"
#include "quorel-proto/crypto/replay_window.hpp"
#include "quorel-proto/crypto/session.hpp"
#include "quorel-proto/testing/tls_testing.hpp"

namespace quorel_proto::crypto {
namespace {

// Writes into a memory BIO. BIO_get_mem_data hands back a pointer into the BIO's own buffer, so
// the string has to be built before BIO_free. The certificate stays with the caller.
std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Returns void because a gtest ASSERT needs that. A failed assertion leaves this helper alone:
// make_cert carries on and signs a certificate without the extension, with the test already marked
// as failed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(e, nullptr);
  // X509_add_ext stores a copy, at the end of the list because of the -1, so the extension made
  // here still has to be freed.
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

// With a null `issuer` this makes a self-signed CA, and `issuer_key` must then be the
// certificate's own key. Otherwise it makes a server leaf signed by that CA. The caller owns the
// returned certificate.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until two days ahead, so a small difference between clocks does not
  // make a fresh certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The self-signed case reuses `name`, so the CN must already be in it. The setter copies, which
  // leaves the issuer's certificate untouched.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (!issuer) {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, iss, NID_key_usage, "critical,digitalSignature");
    add_ext(c, iss, NID_ext_key_usage, "serverAuth");
    // Host name checks look at this entry, so the CN is repeated here. The temporary string lives
    // until the call returns.
    add_ext(c, iss, NID_subject_alt_name, (std::string("DNS:") + cn).c_str());
  }
  // The signature covers everything set above, so it has to come last. A later change to the
  // certificate would invalidate it.
  X509_sign(c, issuer_key, EVP_sha256());
  return c;
}

// A CA made for the test and a server certificate it signed.
struct TestPki {
  std::string ca_pem, server_cert_pem, server_key_pem;
  // The same certificate as `server_cert_pem`, in the form in which peer_identity() reports it, so
  // the two can be compared byte for byte.
  std::vector<std::uint8_t> server_cert_der;
};

// Makes fresh P-256 keys on each call while the CA's name stays the same. Two results for one
// `server_name` therefore have matching names but unrelated keys, and a leaf from one does not
// verify against the CA of the other.
TestPki make_pki(const char* server_name) {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* srv_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = make_cert(ca_key, "Quorel Test CA", nullptr, ca_key, 1);
  X509* srv = make_cert(srv_key, server_name, ca, ca_key, 2);
  TestPki out{pem_of(ca), pem_of(srv), testing::key_pem(srv_key, true), {}};
  // Given a null pointer, i2d_X509 allocates the buffer itself, and that buffer must go back
  // through OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(srv, &der);
  out.server_cert_der.assign(der, der + len);
  OPENSSL_free(der);
  // `out` holds its own strings and bytes by now, so the OpenSSL objects can go.
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srv_key);
  EVP_PKEY_free(ca_key);
  return out;
}

// `marker` is a recognisable value that lets a test tell whose parameters arrived, or from which
// connection.
TransportParameters params(std::uint64_t marker) {
  TransportParameters p;
  p.initial_max_data = marker;
  return p;
}

// An error is filed under the side that refused the bytes, not the one that sent them. At most one
// of the two is set, because pump returns at the first. The event counts are reads that returned
// true, meaning handshake data had become available.
struct PumpResult {
  std::optional<TransportError> client_error, server_error;
  std::optional<Keys> client_1rtt, server_1rtt;
  int client_data_events = 0, server_data_events = 0;
};

// Moves handshake bytes level by level until neither side has anything left to say. With
// `held`, what the server says once the client's handshake is over goes there instead.
PumpResult pump(Session& client, Session& server, std::vector<std::uint8_t>* held = nullptr) {
  PumpResult r;
  Session* sides[2] = {&client, &server};
  // Key changes are counted from zero in each call. If a test has already taken the Handshake keys
  // by hand, as the resumption test does, a side reaches only one change here and its 1-RTT field
  // stays empty.
  int changes[2] = {0, 0};
  // The bound keeps a pair that never settles from hanging the test. A handshake that merely
  // stalls ends without an error, so callers also have to look at is_handshaking().
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      Session& from = *sides[i];
      Session& to = *sides[1 - i];
      // One write_handshake call gives the bytes of the current level and, if the side moves on,
      // the keys of the next. Repeating it lets a side send its ServerHello and the Handshake
      // flight behind it in the same turn.
      for (int step = 0; step < 4; ++step) {
        std::vector<std::uint8_t> chunk;
        auto keys = from.write_handshake(chunk);
        // Bytes diverted to `held` do not count as movement, so the loop can end with the client
        // never having seen them. Before the client finishes, server output still goes to the
        // client.
        if (!chunk.empty() && held && i == 1 && !client.is_handshaking()) {
          held->insert(held->end(), chunk.begin(), chunk.end());
        } else if (!chunk.empty()) {
          moved = true;
          auto res = to.read_handshake(chunk);
          // The reader is the one that failed: when the client (i == 0) wrote, the error is the
          // server's.
          if (!res) {
            (i == 0 ? r.server_error : r.client_error) = res.error();
            return r;
          }
          if (*res) ++(i == 0 ? r.server_data_events : r.client_data_events);
        }
        // Without new keys this side has no further level to write, so it is the other side's
        // turn.
        if (!keys) break;
        // A key change counts as progress even when no bytes came with it; the other side may need
        // another turn after it.
        moved = true;
        // The second key change of a side is its 1-RTT one.
        if (++changes[i] == 2) (i == 0 ? r.client_1rtt : r.server_1rtt) = std::move(keys);
      }
    }
    if (!moved) break;
  }
  return r;
}

// Checks one direction: what `a` seals with its local keys must open with `b`'s remote ones.
// Callers swap the arguments to cover the other direction.
void expect_crosswise(const Keys& a, const Keys& b) {
  std::vector<std::uint8_t> pkt = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // One header byte and nine payload bytes, then 32 more: 16 of extra payload and 16 of room for
  // the AEAD tag. That makes 42 bytes in all, and 42 - 1 - 16 leaves the 25 expected after
  // decryption.
  pkt.resize(pkt.size() + 16 + 16);
  // Header protection goes on after the packet is sealed and comes off before it is opened. The
  // header byte is authenticated as associated data and the mask is taken from the ciphertext, so
  // another order would make decryption fail.
  a.packet.local->encrypt(0, 42, pkt, 1);
  a.header.local->encrypt(1, pkt);
  b.header.remote->decrypt(1, pkt);
  std::vector<std::uint8_t> body(pkt.begin() + 1, pkt.end());
  EXPECT_TRUE(b.packet.remote->decrypt(0, 42, std::span(pkt).first(1), body));
  EXPECT_EQ(body.size(), 25u);
}

// An HTTP/3 server proving itself with `pki`'s certificate, taking any client key.
std::shared_ptr<const QuicServerConfig> x509_server(const TestPki& pki, bool requires_key = false) {
  TlsSettings s;
  s.alpn = {"h3"};
  s.identity = TlsIdentity{TlsIdentity::Kind::X509, pki.server_cert_pem, pki.server_key_pem};
  s.peer_kind = TlsIdentity::Kind::RawPublicKey;
  // Accepts whatever key the client presents, so a refusal seen with this server does not come
  // from the key's value.
  s.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
  s.require_client_auth = requires_key;
  s.verify_x509_with_system_trust = false;
  return QuicServerConfig::try_from(s).value();
}

// gtest builds a new fixture for each test, so both key pairs are fresh every time and nothing
// cached under them carries over between tests.
class TlsSessionTest : public ::testing::Test {
 protected:
  testing::KeyPair client_key = testing::make_ed25519_key(),
                   server_key = testing::make_ed25519_key();
};

TEST_F(TlsSessionTest, RawPublicKeyHandshakeWithAlpnAndMatchingKeys) {
  auto cc = QuicClientConfig::try_from(testing::raw_key_settings(client_key, server_key));
  auto sc = QuicServerConfig::try_from(testing::raw_key_settings(server_key, client_key));
  ASSERT_TRUE(cc && sc);
  // Starting a client can fail, on the version or the server name, so it returns a result to check
  // and is dereferenced twice. Starting a server gives the session directly.
  auto client = (*cc)->start_session(1, "node.example", params(111));
  ASSERT_TRUE(client);
  auto server = (*sc)->start_session(1, params(222));
  auto r = pump(**client, *server);
  ASSERT_FALSE(r.client_error) << r.client_error->to_string();
  ASSERT_FALSE(r.server_error) << r.server_error->to_string();
  EXPECT_FALSE((*client)->is_handshaking());
  EXPECT_FALSE(server->is_handshaking());
  // Exactly one read on each side may announce the handshake data, however many chunks the
  // handshake took.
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
  // With raw public keys the certificate list holds a single entry, the peer's
  // SubjectPublicKeyInfo in DER.
  EXPECT_EQ(peer->certificates[0], server_key.spki_der);
  EXPECT_EQ(server->peer_identity()->certificates[0], client_key.spki_der);

  auto cp = (*client)->transport_parameters();
  // There are two layers: the outer one fails on an error, the inner one is empty when the peer
  // sent no parameters. Each side must see the other's marker, so the client reads 222 and the
  // server 111.
  ASSERT_TRUE(cp && *cp);
  EXPECT_EQ((*cp)->initial_max_data, 222u);
  EXPECT_EQ((*server->transport_parameters())->initial_max_data, 111u);

  std::array<std::uint8_t, 32> ea{}, eb{};
  const std::uint8_t label[] = {'t', 'e', 's', 't'};
  ASSERT_TRUE((*client)->export_keying_material(ea, label, {}));
  ASSERT_TRUE(server->export_keying_material(eb, label, {}));
  EXPECT_EQ(ea, eb);
  // Asking for zero bytes of keying material is an error, not an empty success.
  std::span<std::uint8_t> empty;
  EXPECT_FALSE((*client)->export_keying_material(empty, label, {}));
  EXPECT_EQ(server->early_data_accepted(), std::nullopt);

  // Both sides move to the next 1-RTT generation in step.
  auto cn = (*client)->next_1rtt_keys();
  auto sn = server->next_1rtt_keys();
  ASSERT_TRUE(cn && sn);
  // A key update replaces the packet keys and keeps the header protection keys, so the old header
  // keys are joined to the new packet keys. They are moved out of `r`, so its 1-RTT keys cannot be
  // used after this.
  Keys ck{{std::move(r.client_1rtt->header.local), std::move(r.client_1rtt->header.remote)},
          std::move(*cn)};
  Keys sk{{std::move(r.server_1rtt->header.local), std::move(r.server_1rtt->header.remote)},
          std::move(*sn)};
  expect_crosswise(ck, sk);
}

TEST_F(TlsSessionTest, ResumedSessionUsesZeroRtt) {
  auto cc = QuicClientConfig::try_from(testing::raw_key_settings(client_key, server_key));
  auto sc = QuicServerConfig::try_from(testing::raw_key_settings(server_key, client_key));
  ASSERT_TRUE(cc && sc);
  {
    // The first connection exists to leave a ticket behind. Its sessions end with this block, so
    // what the next one resumes from must be held by `*cc`; a new client configuration here would
    // not show that.
    auto client = (*cc)->start_session(1, "node.example", params(1));
    auto server = (*sc)->start_session(1, params(2));
    auto r = pump(**client, *server);
    ASSERT_FALSE(r.client_error || r.server_error);
    // Nothing to resume yet, hence no 0-RTT keys.
    EXPECT_FALSE((*client)->early_crypto());
  }
  auto client = (*cc)->start_session(1, "node.example", params(1));
  ASSERT_TRUE(client);
  auto early = (*client)->early_crypto();
  ASSERT_TRUE(early) << "no 0-RTT keys on resumption";
  // 0-RTT goes under the server's parameters of the first connection until new ones arrive.
  auto remembered = (*client)->transport_parameters();
  ASSERT_TRUE(remembered && *remembered);
  // 2 is the marker the server sent in the first connection; the second one has not exchanged a
  // byte yet.
  EXPECT_EQ((*remembered)->initial_max_data, 2u);
  auto server = (*sc)->start_session(1, params(2));
  std::vector<std::uint8_t> hello;
  (*client)->write_handshake(hello);
  // The server can derive its 0-RTT keys only from the client's hello, so this read has to come
  // before early_crypto().
  ASSERT_TRUE(server->read_handshake(hello));
  auto server_early = server->early_crypto();
  ASSERT_TRUE(server_early);
  // The same hello again is a replay, which opens no 0-RTT.
  auto replayed = (*sc)->start_session(1, params(2));
  (void)replayed->read_handshake(hello);
  // Both server sessions come from `*sc`, so the memory of seen hellos has to be shared between
  // sessions of one configuration. The read's own result is ignored, since the point is the
  // missing 0-RTT keys.
  EXPECT_FALSE(replayed->early_crypto());
  // The client's 0-RTT packet opens on the server.
  std::vector<std::uint8_t> pkt = {0xd0, 9, 9, 9, 9, 9, 9, 9};
  pkt.resize(pkt.size() + 16 + 16);
  // Only packet protection is exercised: `second` of the pair is the packet key, and the one
  // header byte stays in the clear as associated data.
  early->second->encrypt(0, 0, pkt, 1);
  std::vector<std::uint8_t> body(pkt.begin() + 1, pkt.end());
  EXPECT_TRUE(server_early->second->decrypt(0, 0, std::span(pkt).first(1), body));
  // The client needs its Handshake keys, both directions, as soon as the ServerHello is in:
  // the rest of the server's flight comes in Handshake packets.
  std::vector<std::uint8_t> server_hello;
  // The call stops at the key change, so this chunk ends before the part of the flight that
  // belongs in Handshake packets. That is what lets the test look at the client at exactly this
  // point.
  auto server_handshake = server->write_handshake(server_hello);
  ASSERT_TRUE(server_handshake);
  ASSERT_TRUE((*client)->read_handshake(server_hello));
  std::vector<std::uint8_t> nothing;
  auto client_handshake = (*client)->write_handshake(nothing);
  ASSERT_TRUE(client_handshake) << "resuming client got no Handshake keys from the ServerHello";
  EXPECT_TRUE(nothing.empty());
  expect_crosswise(*server_handshake, *client_handshake);
  expect_crosswise(*client_handshake, *server_handshake);

  // Finishes the handshake from where the steps above left it; the bytes already exchanged by hand
  // are not sent again.
  auto r = pump(**client, *server);
  ASSERT_FALSE(r.client_error) << r.client_error->to_string();
  ASSERT_FALSE(r.server_error) << r.server_error->to_string();
  EXPECT_EQ((*client)->early_data_accepted(), true);
  // After the handshake only this connection's parameters count.
  EXPECT_EQ((*(*client)->transport_parameters())->initial_max_data, 2u);
  // The connection above used marker 2 again, so its remembered and its new parameters look alike.
  // A server sending 3 tells them apart: the client must report 3, not what it remembered.
  auto fresh = (*cc)->start_session(1, "node.example", params(1));
  auto server3 = (*sc)->start_session(1, params(3));
  ASSERT_FALSE(pump(**fresh, *server3).client_error);
  EXPECT_EQ((*(*fresh)->transport_parameters())->initial_max_data, 3u);
}

// The arguments of add are the key, its expiry and the current time. An entry is gone once the
// time reaches its expiry, and a refused replay does not extend it: `a` is refused at 105 with
// expiry 115, yet accepted at 110 because its first expiry still stands. What remains is `a` until
// 120 and `b` until 115.
TEST(ReplayWindow, RefusesAReplayUntilItExpiresAndKeepsOnlyWhatHasNot) {
  const std::vector<std::uint8_t> a = {1}, b = {2};
  ReplayWindow w;
  EXPECT_TRUE(w.add(a, 110, 100));
  EXPECT_FALSE(w.add(a, 115, 105));  // a replay inside the window
  EXPECT_TRUE(w.add(b, 115, 105));
  EXPECT_TRUE(w.add(a, 120, 110));  // its first entry expired at 110
  EXPECT_EQ(w.size(), 2u);

  // A server resuming hellos for hours holds one window's worth of them.
  ReplayWindow busy;
  std::int64_t now = 1000;
  // The clock moves on by one after every 100 keys and each key lives for 10, so about 10 * 100 =
  // 1000 are alive at a time. The limit of 1100 leaves one step of slack, while a window that
  // never dropped entries would reach 20000.
  for (std::uint32_t i = 0; i < 20000; ++i, now += i % 100 == 0) {
    // Three bytes of the counter are enough to keep all 20000 keys distinct, so none of these adds
    // may be refused.
    const std::vector<std::uint8_t> key = {std::uint8_t(i), std::uint8_t(i >> 8),
                                           std::uint8_t(i >> 16)};
    ASSERT_TRUE(busy.add(key, now + 10, now));
  }
  EXPECT_LE(busy.size(), 1100u);
}

TEST_F(TlsSessionTest, WrongPeerKeyFailsWithCertificateAlert) {
  auto other = testing::make_ed25519_key();
  // The client expects the key of `other` while the server holds `server_key`, so it is the client
  // that must refuse.
  auto cc = QuicClientConfig::try_from(testing::raw_key_settings(client_key, other));
  auto sc = QuicServerConfig::try_from(testing::raw_key_settings(server_key, client_key));
  auto client = (*cc)->start_session(1, "node.example", params(1));
  auto server = (*sc)->start_session(1, params(2));
  auto r = pump(**client, *server);
  ASSERT_TRUE(r.client_error);
  // QUIC carries a TLS alert as 0x100 plus the alert number, so alert 42 arrives as 0x12a. The
  // lower bound is checked first because the subtraction below is unsigned.
  const auto code = r.client_error->code.value();
  ASSERT_GE(code, 0x100u);
  const auto alert = code - 0x100;
  // bad_certificate, unsupported_certificate, certificate_unknown and the like.
  EXPECT_TRUE(alert >= 42 && alert <= 46) << alert;
}

TEST_F(TlsSessionTest, MissingAlpnFailsWithNoApplicationProtocol) {
  struct Case {
    // An empty client list means no protocol is offered, which must be refused just like an offer
    // that does not match.
    std::vector<std::string> client, server;
  } cases[] = {{{}, {"tavrine"}}, {{"h3"}, {"tavrine"}}};
  for (const auto& c : cases) {
    auto cc =
        QuicClientConfig::try_from(testing::raw_key_settings(client_key, server_key, c.client));
    auto sc =
        QuicServerConfig::try_from(testing::raw_key_settings(server_key, client_key, c.server));
    auto client = (*cc)->start_session(1, "node.example", params(1));
    auto server = (*sc)->start_session(1, params(2));
    auto r = pump(**client, *server);
    ASSERT_TRUE(r.server_error);
    // 0x178 is 0x100 + 120, and 120 is the no_application_protocol alert.
    EXPECT_EQ(r.server_error->code, TransportErrorCode(0x178));
  }
}

// A server proving itself with X.509 and a client presenting its raw key: the client checks the
// chain against its extra CA and the name; the server sees the client's key.
TEST_F(TlsSessionTest, X509ServerAndRawKeyClient) {
  const TestPki pki = make_pki("super.test");
  const TestPki stranger = make_pki("super.test");  // same name, another CA

  // `alert`: the TLS alert of the refusing side, 0 when the handshake completes.
  struct Case {
    std::string name;
    std::string client_ca;
    std::string host;
    bool client_presents_key;
    bool server_requires_key;
    int alert;
  } cases[] = {
      {"verified chain and name", pki.ca_pem, "super.test", true, true, 0},
      {"server does not ask for a client key", pki.ca_pem, "super.test", true, false, 0},
      {"chain from another CA", stranger.ca_pem, "super.test", true, true, 42},
      {"no trust anchor at all", "", "super.test", true, true, 42},
      {"name not on the certificate", pki.ca_pem, "other.test", true, true, 42},
      {"client without a key where one is required", pki.ca_pem, "super.test", false, true,
       116},  // certificate_required
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings server;
    server.alpn = {"h3"};
    server.identity = TlsIdentity{TlsIdentity::Kind::X509, pki.server_cert_pem, pki.server_key_pem};
    // Each side's `peer_kind` has to name the kind of identity the other one presents: the server
    // expects a raw key here, the client a certificate.
    server.peer_kind = TlsIdentity::Kind::RawPublicKey;
    server.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
    server.require_client_auth = c.server_requires_key;
    server.verify_x509_with_system_trust = false;

    TlsSettings client;
    client.alpn = {"h3"};
    if (c.client_presents_key) {
      client.identity = TlsIdentity{TlsIdentity::Kind::RawPublicKey, client_key.public_pem,
                                    client_key.private_pem};
    }
    client.peer_kind = TlsIdentity::Kind::X509;
    // With the system store off, `extra_ca_pem` is the client's only source of trust, so an empty
    // string leaves it with no anchor.
    client.verify_x509_with_system_trust = false;
    client.extra_ca_pem = c.client_ca;

    auto sc = QuicServerConfig::try_from(server);
    auto cc = QuicClientConfig::try_from(client);
    ASSERT_TRUE(sc && cc);
    auto cs = (*cc)->start_session(1, c.host, params(1));
    ASSERT_TRUE(cs);
    auto ss = (*sc)->start_session(1, params(2));
    auto r = pump(**cs, *ss);
    // A stalled handshake reports no error, so success also requires that both sides have
    // finished.
    const bool ok =
        !r.client_error && !r.server_error && !(*cs)->is_handshaking() && !ss->is_handshaking();
    EXPECT_EQ(ok, c.alert == 0) << (r.client_error   ? r.client_error->to_string()
                                    : r.server_error ? r.server_error->to_string()
                                                     : std::string("no error"));
    if (c.alert != 0) {
      // The refusing side depends on the case: the client for a bad chain or name (42), the server
      // for a missing client key (116).
      const auto& e = r.client_error ? r.client_error : r.server_error;
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code, TransportErrorCode::crypto(static_cast<std::uint8_t>(c.alert)))
          << e->to_string();
      continue;
    }
    auto cpeer = (*cs)->peer_identity();
    ASSERT_TRUE(cpeer);
    EXPECT_EQ(cpeer->certificates.at(0), pki.server_cert_der);
    auto speer = ss->peer_identity();
    // When the server does not require a key, the test leaves open whether it saw one.
    if (c.server_requires_key) {
      ASSERT_TRUE(speer);
      EXPECT_EQ(speer->certificates.at(0), client_key.spki_der);
    }
  }
}

// Once its handshake is over a session frees the library's: a server at once, a client with the
// first ticket after it. The exporter, the peer's key and the handshake data stay, later tickets
// are skipped and any other post-handshake message is refused with unexpected_message.
TEST_F(TlsSessionTest, LibrarySessionIsFreedAfterTheHandshakeWithWhatTheConnectionStillNeeds) {
  const std::uint8_t label[] = {'E', 'X', 'P', 'O', 'R', 'T', 'E', 'R', '-', 't'};
  const std::uint8_t context[] = {1, 2, 3};
  // A complete TLS 1.3 KeyUpdate: type 24, a three-byte length of 1 and the body 0. QUIC has its
  // own key update and forbids this message.
  const std::vector<std::uint8_t> key_update = {24, 0, 0, 1, 0};
  const auto unexpected_message = TransportErrorCode::crypto(10);
  // The suites cover both hashes of TLS 1.3: AES-256-GCM goes with SHA-384, the other two with
  // SHA-256. A secret kept for the exporter has to work with either length.
  for (CipherSuite first :
       {CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm, CipherSuite::ChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(first));
    auto client_settings = testing::raw_key_settings(client_key, server_key);
    auto server_settings = testing::raw_key_settings(server_key, client_key);
    for (auto* s : {&client_settings, &server_settings}) {
      s->cipher_suites = {first};
      // AES-128-GCM must be in the list or try_from refuses the configuration, as
      // ConfigurationAndStartErrors shows.
      if (first != CipherSuite::Aes128Gcm) s->cipher_suites.push_back(CipherSuite::Aes128Gcm);
    }
    auto cc = QuicClientConfig::try_from(client_settings);
    auto sc = QuicServerConfig::try_from(server_settings);
    ASSERT_TRUE(cc && sc);
    // Taken before either session starts, so the differences below count just these two.
    const std::size_t before = tls_library_sessions();
    auto client = (*cc)->start_session(1, "node.example", params(1));
    ASSERT_TRUE(client);
    auto server = (*sc)->start_session(1, params(2));
    EXPECT_EQ(tls_library_sessions() - before, 2u);
    std::vector<std::uint8_t> ticket;
    // Holding the ticket back keeps the client in the state between the end of its handshake and
    // its first ticket.
    auto r = pump(**client, *server, &ticket);
    ASSERT_FALSE(r.client_error || r.server_error);
    ASSERT_FALSE(ticket.empty()) << "the server sends a ticket after its handshake";
    EXPECT_EQ(tls_library_sessions() - before, 1u) << "the server's is freed";

    // The client still asks the library; the server derives from the kept secret.
    std::array<std::uint8_t, 40> by_library{}, derived{}, after{};
    // 40 bytes is more than one SHA-256 output, so with those suites the expansion has to run past
    // its first block.
    ASSERT_TRUE((*client)->export_keying_material(by_library, label, context));
    ASSERT_TRUE(server->export_keying_material(derived, label, context));
    EXPECT_EQ(by_library, derived);
    EXPECT_EQ(server->peer_identity()->certificates.at(0), client_key.spki_der);
    EXPECT_EQ(server->handshake_data()->server_name, "node.example");

    // Split, a ticket frees the session only once whole (the server sends two).
    const std::span<const std::uint8_t> t(ticket);
    // Ten bytes take in the four-byte message header and the start of the body, so the client has
    // to buffer an unfinished ticket and keep its library session.
    auto head = (*client)->read_handshake(t.first(10));
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(tls_library_sessions() - before, 1u);
    // This holds the rest of the first ticket and the whole second one. The read must handle the
    // session being freed partway through its input, and it reports no new handshake data.
    auto got = (*client)->read_handshake(t.subspan(10));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(*got);
    EXPECT_EQ(tls_library_sessions() - before, 0u) << "the client's goes with the ticket";
    // The library session is gone by now, so the client too must answer from what it kept, with
    // the same bytes as before.
    ASSERT_TRUE((*client)->export_keying_material(after, label, context));
    EXPECT_EQ(after, by_library);
    EXPECT_EQ((*client)->peer_identity()->certificates.at(0), server_key.spki_der);
    auto data = (*client)->handshake_data();
    ASSERT_TRUE(data && data->protocol);
    EXPECT_EQ(std::string(data->protocol->begin(), data->protocol->end()), "tavrine");
    EXPECT_EQ((*client)->early_data_accepted(), false);

    // A later ticket, in pieces, is skipped; the next message is read after it.
    for (auto piece : {t.first(1), t.subspan(1, 3), t.subspan(4)}) {
      // The cuts fall inside the message header, after the type byte and after the length, so the
      // skipping has to remember its place across reads.
      auto skipped = (*client)->read_handshake(piece);
      ASSERT_TRUE(skipped) << skipped.error().to_string();
    }
    // Accepting the ticket is not enough: its bytes must be consumed exactly, or this message
    // would be taken for the rest of it.
    auto refused = (*client)->read_handshake(key_update);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, unexpected_message);
    // The server refuses the ticket as well, since in TLS only a server sends one.
    for (const auto& message : {key_update, ticket}) {
      auto by_server = server->read_handshake(message);
      ASSERT_FALSE(by_server);
      EXPECT_EQ(by_server.error().code, unexpected_message);
    }
  }
}

// Configurations share the library's credentials only where identity and anchors are the same: a
// client trusting one CA must still refuse a server of another while a second client trusts it.
TEST_F(TlsSessionTest, SharedCredentialsKeepEachConfigurationsAnchors) {
  const TestPki a = make_pki("super.test"), b = make_pki("super.test");
  auto client_settings = [&](const std::string& ca, bool system) {
    TlsSettings s;
    s.alpn = {"h3"};
    s.identity =
        TlsIdentity{TlsIdentity::Kind::RawPublicKey, client_key.public_pem, client_key.private_pem};
    s.peer_kind = TlsIdentity::Kind::X509;
    s.verify_x509_with_system_trust = system;
    s.extra_ca_pem = ca;
    return s;
  };
  const auto loads = system_trust_loads();
  auto trusts_a = QuicClientConfig::try_from(client_settings(a.ca_pem, true)).value();
  auto trusts_a_too = QuicClientConfig::try_from(client_settings(a.ca_pem, true)).value();
  // Two configurations with equal settings cost one load of the system store.
  EXPECT_EQ(system_trust_loads() - loads, 1u);
  auto trusts_b = QuicClientConfig::try_from(client_settings(b.ca_pem, true)).value();
  auto trusts_b_only = QuicClientConfig::try_from(client_settings(b.ca_pem, false)).value();
  // Another extra CA needs a load of its own, and the configuration without the system store adds
  // none: one for `a`, one for `b`, two in all.
  EXPECT_EQ(system_trust_loads() - loads, 2u);

  const auto server_a = x509_server(a), server_b = x509_server(b);
  // The cases hold references, so the configurations above must outlive the loop.
  struct Case {
    const char* name;
    const QuicClientConfig& client;
    const QuicServerConfig& server;
    bool ok;
  } cases[] = {
      {"a trusts a", *trusts_a, *server_a, true},
      {"a refuses b", *trusts_a, *server_b, false},
      {"the second of a refuses b", *trusts_a_too, *server_b, false},
      {"b trusts b", *trusts_b, *server_b, true},
      {"b refuses a", *trusts_b, *server_a, false},
      {"b without the system store refuses a", *trusts_b_only, *server_a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers are certified for this name, so a refusal can come only from the CA and not
    // from a name mismatch.
    auto cs = c.client.start_session(1, "super.test", params(1));
    ASSERT_TRUE(cs);
    auto ss = c.server.start_session(1, params(2));
    auto r = pump(**cs, *ss);
    EXPECT_EQ(!r.client_error && !r.server_error && !(*cs)->is_handshaking(), c.ok);
  }
}

// Configurations that trust the system store share its one parse whatever their identity, and
// each session still offers its own configuration's key (or none).
TEST_F(TlsSessionTest, OtherIdentitiesShareTheSystemStoreAndEachOffersItsOwnKey) {
  const TestPki pki = make_pki("super.test");
  const testing::KeyPair other_key = testing::make_ed25519_key();
  // A null key leaves the identity unset, which gives a client that has nothing to present.
  auto client_with = [&](const testing::KeyPair* key) {
    TlsSettings s;
    s.alpn = {"h3"};
    if (key)
      s.identity = TlsIdentity{TlsIdentity::Kind::RawPublicKey, key->public_pem, key->private_pem};
    s.peer_kind = TlsIdentity::Kind::X509;
    s.verify_x509_with_system_trust = true;
    s.extra_ca_pem = pki.ca_pem;
    return QuicClientConfig::try_from(s).value();
  };
  const auto loads = system_trust_loads();
  auto mine = client_with(&client_key);
  auto others = client_with(&other_key);
  auto keyless = client_with(nullptr);
  // The three configurations differ only in identity, so the store must not be loaded again for
  // each.
  EXPECT_EQ(system_trust_loads() - loads, 1u);

  const auto requiring = x509_server(pki, true), not_requiring = x509_server(pki, false);
  // The first identity is tried again after the second, which would reveal a key left behind in
  // the shared credentials by another configuration's session.
  struct Case {
    const char* name;
    const QuicClientConfig& client;
    const QuicServerConfig& server;
    const testing::KeyPair* seen;  // the key the server gets; none: the handshake fails
    int alert;
  } cases[] = {
      {"first identity", *mine, *requiring, &client_key, 0},
      {"second identity", *others, *requiring, &other_key, 0},
      {"first identity again", *mine, *requiring, &client_key, 0},
      {"no identity where none is asked", *keyless, *not_requiring, nullptr, 0},
      {"no identity where one is required", *keyless, *requiring, nullptr, 116},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cs = c.client.start_session(1, "super.test", params(1));
    ASSERT_TRUE(cs);
    auto ss = c.server.start_session(1, params(2));
    auto r = pump(**cs, *ss);
    if (c.alert != 0) {
      const auto& e = r.client_error ? r.client_error : r.server_error;
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code, TransportErrorCode::crypto(static_cast<std::uint8_t>(c.alert)))
          << e->to_string();
      continue;
    }
    ASSERT_FALSE(r.client_error || r.server_error);
    EXPECT_FALSE((*cs)->is_handshaking());
    auto speer = ss->peer_identity();
    if (c.seen) {
      ASSERT_TRUE(speer);
      EXPECT_EQ(speer->certificates.at(0), c.seen->spki_der);
    }
  }
}

// Limited to Ed25519 signatures, a side still completes with Ed25519 raw keys but refuses a peer
// that can only sign with another scheme (here a P-256 certificate).
TEST_F(TlsSessionTest, SignatureSchemesLimitedToEd25519) {
  const TestPki pki = make_pki("super.test");
  // The unrestricted P-256 case must succeed. It shows that the certificate itself is acceptable
  // and that the two failures come from the limit, whichever side carries it.
  struct Case {
    const char* name;
    bool x509_server, client_only, server_only, ok;
  } cases[] = {
      {"raw Ed25519 keys, both limited", false, true, true, true},
      {"P-256 server, client unrestricted", true, false, false, true},
      {"P-256 server, client limited", true, true, false, false},
      {"P-256 server limited to Ed25519", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings server = testing::raw_key_settings(server_key, client_key);
    TlsSettings client = testing::raw_key_settings(client_key, server_key);
    // Turns the raw-key settings into a certificate server and a client that trusts its CA. The
    // client keeps its raw Ed25519 key, so the client's own signature fits the limit in every
    // case.
    if (c.x509_server) {
      server.identity =
          TlsIdentity{TlsIdentity::Kind::X509, pki.server_cert_pem, pki.server_key_pem};
      server.peer_kind = TlsIdentity::Kind::RawPublicKey;
      server.verify_x509_with_system_trust = false;
      client.peer_kind = TlsIdentity::Kind::X509;
      client.verify_x509_with_system_trust = false;
      client.extra_ca_pem = pki.ca_pem;
    }
    server.ed25519_signatures_only = c.server_only;
    client.ed25519_signatures_only = c.client_only;
    auto sc = QuicServerConfig::try_from(server);
    auto cc = QuicClientConfig::try_from(client);
    ASSERT_TRUE(sc && cc);
    // The certificate is checked against the host name, so the X.509 cases must ask for the name
    // it was issued to.
    auto cs = (*cc)->start_session(1, c.x509_server ? "super.test" : "node.example", params(1));
    ASSERT_TRUE(cs);
    auto ss = (*sc)->start_session(1, params(2));
    auto r = pump(**cs, *ss);
    const bool ok =
        !r.client_error && !r.server_error && !(*cs)->is_handshaking() && !ss->is_handshaking();
    EXPECT_EQ(ok, c.ok) << (r.client_error   ? r.client_error->to_string()
                            : r.server_error ? r.server_error->to_string()
                                             : std::string("no error"));
  }
}

// With the groups restricted, a peer that can only agree on another group fails the handshake,
// whichever side holds the restriction; the restricted pair agrees on X25519.
TEST_F(TlsSessionTest, KeyExchangeRestrictedToTheConfiguredGroups) {
  using G = KeyExchangeGroup;
  // The last case lists P-256 first for the client, yet the pair must still settle on X25519, the
  // one group both have.
  struct Case {
    const char* name;
    std::vector<G> client, server;
    bool ok;
  } cases[] = {
      {"both X25519 only", {G::X25519}, {G::X25519}, true},
      {"client offers only P-256 to an X25519 server", {G::Secp256r1}, {G::X25519}, false},
      {"client offers only P-384 to an X25519 server", {G::Secp384r1}, {G::X25519}, false},
      {"X25519 client to a P-256 server", {G::X25519}, {G::Secp256r1}, false},
      {"P-256 first, X25519 too", {G::Secp256r1, G::X25519}, {G::X25519}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cs_settings = testing::raw_key_settings(client_key, server_key);
    cs_settings.key_exchange_groups = c.client;
    auto ss_settings = testing::raw_key_settings(server_key, client_key);
    ss_settings.key_exchange_groups = c.server;
    auto cc = QuicClientConfig::try_from(cs_settings);
    auto sc = QuicServerConfig::try_from(ss_settings);
    ASSERT_TRUE(cc && sc);
    auto client = (*cc)->start_session(1, "node.example", params(1));
    auto server = (*sc)->start_session(1, params(2));
    auto r = pump(**client, *server);
    const bool ok = !r.client_error && !r.server_error && !(*client)->is_handshaking();
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      // 29 is the registered number of X25519, and both sides must report the same group.
      EXPECT_EQ((*client)->handshake_data()->key_exchange_group, 29);
      EXPECT_EQ(server->handshake_data()->key_exchange_group, 29);
    } else {
      // The server finds no group in common and refuses with handshake_failure.
      ASSERT_TRUE(r.server_error);
      // The server is the side that chooses the group, so it is the one to refuse, also when the
      // restriction is the client's.
      EXPECT_EQ(r.server_error->code, TransportErrorCode::crypto(40))
          << r.server_error->to_string();
    }
  }
}

// The draft versions carry the transport parameters under the draft extension codepoint and
// derive their Initials with the draft salt; version 1 and the last drafts use the final ones.
// A peer on the other schedule therefore sees no transport parameters at all.
TEST_F(TlsSessionTest, DraftVersionsUseTheDraftScheduleEndToEnd) {
  auto cc = QuicClientConfig::try_from(testing::raw_key_settings(client_key, server_key));
  auto sc = QuicServerConfig::try_from(testing::raw_key_settings(server_key, client_key));
  ASSERT_TRUE(cc && sc);
  const auto dcid = ConnectionId(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  // The low byte of a draft version is the draft number: 0x1d is 29, 0x20 is 32 and 0x21 is 33.
  // The last two cases pair a draft schedule with the final one, in either direction.
  struct Case {
    std::uint32_t client_version, server_version;
    bool params_arrive;
  } cases[] = {
      {0xff00001d, 0xff00001d, true},  {0xff000020, 0xff000020, true},
      {0xff000021, 0xff000021, true},  {0x00000001, 0x00000001, true},
      {0xff00001d, 0x00000001, false}, {0x00000001, 0xff000020, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << c.client_version << " to " << c.server_version);
    auto client = (*cc)->start_session(c.client_version, "node.example", params(7));
    ASSERT_TRUE(client);
    auto server = (*sc)->start_session(c.server_version, params(8));
    auto r = pump(**client, *server);
    // A mismatch does not break the handshake itself; it shows only in the missing parameters.
    ASSERT_FALSE(r.client_error || r.server_error);
    auto got = server->transport_parameters();
    // Missing parameters are no error at this layer: the outer result holds and the inner optional
    // is empty.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.params_arrive);
    if (c.params_arrive) {
      EXPECT_EQ((*got)->initial_max_data, 7u);
    }

    // Initial keys: the session's schedule is the version's; the server configuration agrees.
    auto ours = (*client)->initial_keys(dcid, Side::Client);
    // The server configuration derives Initial keys from a version and a connection ID without a
    // session. It is given the client's version even in the mismatched cases, because the keys
    // have to match the client's.
    auto theirs = (*sc)->initial_keys(c.client_version, dcid);
    ASSERT_TRUE(theirs);
    std::vector<std::uint8_t> pkt = {0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    pkt.resize(pkt.size() + 40);
    // One direction is checked: the client's local key seals and the server's remote key opens,
    // with the first byte as associated data.
    ours.packet.local->encrypt(0, 3, pkt, 1);
    std::vector<std::uint8_t> body(pkt.begin() + 1, pkt.end());
    EXPECT_TRUE(theirs->packet.remote->decrypt(0, 3, std::span(pkt).first(1), body));
  }
}

TEST_F(TlsSessionTest, ConfigurationAndStartErrors) {
  auto s = testing::raw_key_settings(client_key, server_key);
  // This list lacks AES-128-GCM, which QUIC needs for Initial packets, so both kinds of
  // configuration must refuse it.
  s.cipher_suites = {CipherSuite::Aes256Gcm, CipherSuite::ChaCha20Poly1305};
  EXPECT_FALSE(QuicClientConfig::try_from(s));
  EXPECT_FALSE(QuicServerConfig::try_from(s));

  auto cc = QuicClientConfig::try_from(testing::raw_key_settings(client_key, server_key));
  // One below 0xff00001d, the lowest version these tests start a session with.
  auto bad_version = (*cc)->start_session(0xff00001c, "node.example", params(1));
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().to_string(), "unsupported QUIC version");
  auto bad_name = (*cc)->start_session(1, "no spaces", params(1));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(), "invalid server name: no spaces");
  // IP address literals, IPv4 and IPv6, are accepted as server names too.
  EXPECT_TRUE((*cc)->start_session(1, "192.0.2.1", params(1)));
  EXPECT_TRUE((*cc)->start_session(0xff00001d, "2001:db8::1", params(1)));

  auto sc = QuicServerConfig::try_from(testing::raw_key_settings(server_key, client_key));
  // An unknown version yields no Initial keys, while an empty connection ID is accepted for a
  // known one.
  EXPECT_FALSE((*sc)->initial_keys(2, ConnectionId()));
  EXPECT_TRUE((*sc)->initial_keys(0xff000020, ConnectionId()));
}

}  // namespace
}  // namespace quorel_proto::crypto
