// The TLS session over the TLS library's QUIC mode: handshake messages and secrets per
// encryption level, the transport-parameters extension, raw public keys or X.509, ALPN
// (checked here: the library lets a handshake without it through), resumption and 0-RTT with
// an anti-replay window.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "quorel-proto/crypto/credentials.hpp"
#include "quorel-proto/crypto/replay_window.hpp"
#include "quorel-proto/crypto/session.hpp"

namespace quorel_proto::crypto {

// Runs QUIC's TLS handshake through GnuTLS callbacks instead of a socket. A configuration builds
// one Shared with credentials, priority, tickets and replay state, and its sessions hold that by
// shared pointer. CRYPTO bytes enter through read_handshake, which hands them to the library and
// calls drive. The library answers through callbacks that fill the per-level secrets and output
// buffers, and write_handshake then drains those and hands out keys one level at a time. Once the
// handshake is over, and on a client a ticket is stored, the library session is freed and later
// calls are answered from saved copies.
std::string ConnectError::to_string() const {
  if (kind == Kind::UnsupportedVersion) return "unsupported QUIC version";
  return "invalid server name: " + name;
}

namespace {

constexpr int kAlertNoApplicationProtocol = 120;
constexpr std::uint8_t kAlertHandshakeFailure = 40;
constexpr std::uint8_t kNewSessionTicket = 4;  // TLS handshake message type

// Raised in the TlsSession constructor and lowered in release_library, so it counts live GnuTLS
// sessions, not TlsSession objects.
std::atomic<std::size_t> g_library_sessions{0};

// The TLS exporter (RFC 8446 section 7.5) over the exporter master secret.
bool tls_export(CipherSuite suite, std::span<const std::uint8_t> exporter_secret,
                std::span<const std::uint8_t> label, std::span<const std::uint8_t> context,
                std::span<std::uint8_t> out) {
  // The hash must be the one the cipher suite is defined with: AES-256-GCM gives SHA-384 and
  // 48-byte values, the other two suites SHA-256 and 32-byte values.
  const auto digest = suite == CipherSuite::Aes256Gcm ? GNUTLS_DIG_SHA384 : GNUTLS_DIG_SHA256;
  const std::size_t hash_size = gnutls_hash_get_len(digest);
  // Sized for the largest digest, 48 bytes. With SHA-256 just the first 32 are filled, which is
  // why the later spans are cut to hash_size.
  std::array<std::uint8_t, 48> empty_hash{}, context_hash{}, derived{};
  if (gnutls_hash_fast(digest, "", 0, empty_hash.data()) < 0 ||
      gnutls_hash_fast(digest, context.data(), context.size(), context_hash.data()) < 0) {
    return false;
  }
  static constexpr std::uint8_t kExporter[] = {'e', 'x', 'p', 'o', 'r', 't', 'e', 'r'};
  // Two expansions: the caller's label turns the exporter secret into a secret of its own, then
  // the fixed label "exporter" and the hash of the context stretch that to the length of `out`.
  // The && skips the second step when the first fails.
  const bool ok = hkdf_expand_label(suite, exporter_secret, label, {empty_hash.data(), hash_size},
                                    {derived.data(), hash_size}) &&
                  hkdf_expand_label(suite, {derived.data(), hash_size}, kExporter,
                                    {context_hash.data(), hash_size}, out);
  // The intermediate secret would let its holder derive the output for any context under this
  // label, so it is wiped whether or not the derivation succeeded.
  OPENSSL_cleanse(derived.data(), derived.size());
  return ok;
}

// Maps the negotiated cipher to the suite the key derivation works with. With nothing returned,
// suite_ stays unset and write_handshake hands out no keys.
std::optional<CipherSuite> suite_of(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM:
      return CipherSuite::Aes128Gcm;
    case GNUTLS_CIPHER_AES_256_GCM:
      return CipherSuite::Aes256Gcm;
    case GNUTLS_CIPHER_CHACHA20_POLY1305:
      return CipherSuite::ChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

// Turns the library's own enumeration into the code used on the wire, so that X25519 is reported
// as 29. A group outside the table leaves the field in HandshakeData unset.
std::optional<std::uint16_t> group_code(gnutls_group_t g) {
  switch (g) {
    case GNUTLS_GROUP_SECP256R1:
      return 23;
    case GNUTLS_GROUP_SECP384R1:
      return 24;
    case GNUTLS_GROUP_SECP521R1:
      return 25;
    case GNUTLS_GROUP_X25519:
      return 29;
    case GNUTLS_GROUP_X448:
      return 30;
    default:
      return std::nullopt;
  }
}

// Checks a name label by label: 1 to 63 letters, digits, '-' or '_', with no '-' at either end.
// One trailing dot is allowed, but it counts toward the 253 limit because the length is tested
// first.
bool valid_dns_name(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  if (n.back() == '.') n.remove_suffix(1);
  std::size_t label = 0;
  // Runs one step past the last character so that the final label is closed by the same code as
  // the ones before a dot.
  for (std::size_t i = 0; i <= n.size(); ++i) {
    if (i == n.size() || n[i] == '.') {
      // The empty-label test has to come first: it guarantees at least one character before i,
      // without which n[i - 1] would read before the start.
      if (label == 0 || label > 63) return false;
      // n[i - label] is the label's first character. For "a-.b" the dot is at i = 2 with label =
      // 2, so n[1] is '-' and the name is refused.
      if (n[i - 1] == '-' || n[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = n[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    ++label;
  }
  return true;
}

bool is_ip_literal(const std::string& n) {
  // 16 bytes fit an IPv6 address, the larger of the two results; the parsed bytes themselves are
  // not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
}

TlsIdentity::Kind peer_kind_of(const TlsSettings& s) {
  if (s.peer_kind) return *s.peer_kind;
  if (s.identity) return s.identity->kind;
  return s.verify_peer_key ? TlsIdentity::Kind::RawPublicKey : TlsIdentity::Kind::X509;
}

TlsIdentity::Kind local_kind_of(const TlsSettings& s) {
  // A side without an identity still has to name a certificate type in the priority string, so it
  // takes the peer's. A client with no identity that expects a raw key thus lists RAWPK for both
  // directions.
  return s.identity ? s.identity->kind : peer_kind_of(s);
}

gnutls_group_t gnutls_group_of(KeyExchangeGroup g) {
  switch (g) {
    case KeyExchangeGroup::X25519:
      return GNUTLS_GROUP_X25519;
    case KeyExchangeGroup::Secp256r1:
      return GNUTLS_GROUP_SECP256R1;
    case KeyExchangeGroup::Secp384r1:
      return GNUTLS_GROUP_SECP384R1;
  }
  // Reached only for a value outside the enumeration.
  return GNUTLS_GROUP_INVALID;
}

// Builds the list of what the library may negotiate. It starts from NONE, so whatever is not added
// here stays disabled. The text is also the key of shared_priority's cache: settings that differ
// in the order of groups or suites get separate entries.
std::string priority_string(const TlsSettings& s, bool server) {
  std::string p = "NONE:+VERS-TLS1.3:+AEAD:+SIGN-EDDSA-ED25519";
  if (!s.ed25519_signatures_only) p += ":+SIGN-ALL";
  // Exactly the configured groups: the library then neither offers nor accepts another.
  for (auto g : s.key_exchange_groups) {
    p += g == KeyExchangeGroup::X25519      ? ":+GROUP-X25519"
         : g == KeyExchangeGroup::Secp256r1 ? ":+GROUP-SECP256R1"
                                            : ":+GROUP-SECP384R1";
  }
  // The order of the settings carries over to the string, where it expresses preference.
  for (auto c : s.cipher_suites) {
    p += c == CipherSuite::Aes128Gcm   ? ":+AES-128-GCM"
         : c == CipherSuite::Aes256Gcm ? ":+AES-256-GCM"
                                       : ":+CHACHA20-POLY1305";
  }
  p += ":+SHA256:+SHA384:+COMP-NULL:+MAC-ALL";
  auto type = [](TlsIdentity::Kind k) {
    return k == TlsIdentity::Kind::RawPublicKey ? std::string("RAWPK") : std::string("X509");
  };
  const auto mine = type(local_kind_of(s));
  const auto theirs = type(peer_kind_of(s));
  // The types are named by role, not by "ours" and "theirs", so a server swaps them. A client with
  // a raw key facing an X.509 server gets CTYPE-CLI-RAWPK and CTYPE-SRV-X509, and that server must
  // arrive at the same pair from its own settings.
  p += ":+CTYPE-CLI-" + (server ? theirs : mine);
  p += ":+CTYPE-SRV-" + (server ? mine : theirs);
  return p;
}

std::atomic<std::size_t> g_priority_caches{0};

// The library's parsed priority string, shared by every configuration that asks for the same one
// (each node peer has a client configuration of its own, all with one string).
std::shared_ptr<gnutls_priority_st> shared_priority(const std::string& text) {
  static std::mutex mu;
  // Holds weak pointers, so the cache itself keeps no priority alive: the last configuration or
  // session to let go frees it. The map is never deleted and so stays usable while other static
  // objects are being destroyed.
  static auto* cache = new std::map<std::string, std::weak_ptr<gnutls_priority_st>>();
  std::lock_guard lock(mu);
  if (auto it = cache->find(text); it != cache->end()) {
    // An entry may be found and yet be expired, when its last user has gone. In that case the
    // string is parsed again below and the entry replaced.
    if (auto alive = it->second.lock()) return alive;
  }
  gnutls_priority_t p = nullptr;
  if (gnutls_priority_init2(&p, text.c_str(), nullptr, 0) < 0) fatal("TLS priority string refused");
  g_priority_caches.fetch_add(1, std::memory_order_relaxed);
  // The deleter does not touch the map or its mutex, so a priority may be released on any thread,
  // even while another is inside this function.
  std::shared_ptr<gnutls_priority_st> shared(p, [](gnutls_priority_t q) {
    gnutls_priority_deinit(q);
    g_priority_caches.fetch_sub(1, std::memory_order_relaxed);
  });
  // Dropping dead entries on each insertion keeps the map from growing with strings that were used
  // once.
  std::erase_if(*cache, [](const auto& e) { return e.second.expired(); });
  (*cache)[text] = shared;
  return shared;
}

// State common to the sessions of one configuration. After make_shared_config it is read without a
// lock, except for the replay set and the tickets, which have a mutex each. It must stay at one
// address, since the anti-replay object and the ALPN list hold raw pointers into it.
struct Shared {
  TlsSettings settings;
  std::shared_ptr<const Credentials> credentials;
  std::shared_ptr<gnutls_priority_st> priority;
  // These entries point into the strings of alpn_storage, so that vector must not be resized or
  // its strings changed once the list is built.
  std::vector<gnutls_datum_t> alpn;
  std::vector<std::string> alpn_storage;

  // Server: resumption ticket key and the anti-replay window of 0-RTT.
  gnutls_datum_t ticket_key{nullptr, 0};
  gnutls_anti_replay_t anti_replay = nullptr;
  std::mutex replay_mu;
  ReplayWindow replay_seen;  // guarded by replay_mu

  // Client: the latest ticket per server name, with the server's transport parameters of that
  // connection: 0-RTT is sent under them before the new ones arrive.
  struct Ticket {
    std::vector<std::uint8_t> data;
    std::optional<std::vector<std::uint8_t>> params;
  };
  std::mutex tickets_mu;
  std::map<std::string, Ticket> tickets;  // guarded by tickets_mu

  ~Shared() {
    // Sessions hold a shared pointer to this object, so none of them can still be using the
    // anti-replay object or the ticket key here.
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    if (ticket_key.data) {
      OPENSSL_cleanse(ticket_key.data, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
  }
};

// The library calls this for a hello that carries early data. Reporting an existing entry makes it
// refuse the 0-RTT data, not the handshake. For example, a key added with expiry 110 is refused
// again at 105, but at 110 the old entry is dropped first and the key counts as new.
int replay_add(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto* sh = static_cast<Shared*>(ptr);
  // Connections of one server may run their handshakes on different threads and share this one
  // set.
  std::lock_guard lock(sh->replay_mu);
  if (!sh->replay_seen.add({key->data, key->size}, expires, std::time(nullptr)))
    return GNUTLS_E_DB_ENTRY_EXISTS;
  return 0;
}

std::expected<std::shared_ptr<Shared>, NoInitialCipherSuite> make_shared_config(
    TlsSettings settings, bool server) {
  // The Initial packets use AES-128-GCM, so the configuration must offer it.
  bool has_initial = false;
  for (auto c : settings.cipher_suites) has_initial |= c == CipherSuite::Aes128Gcm;
  // Returned as an error the caller can handle, while the set-up failures below go to fatal.
  if (!has_initial) return std::unexpected(NoInitialCipherSuite{false});

  auto sh = std::make_shared<Shared>();
  sh->settings = std::move(settings);
  // Refers to the settings in their final place; the parameter has been moved from and must not be
  // read any more.
  const auto& s = sh->settings;
  auto credentials =
      shared_credentials(s.identity, !server && s.verify_x509_with_system_trust, s.extra_ca_pem);
  if (!credentials) fatal("TLS identity could not be loaded");
  sh->credentials = std::move(*credentials);
  if (s.key_exchange_groups.empty()) fatal("TLS configuration without key-exchange groups");
  sh->priority = shared_priority(priority_string(s, server));
  sh->alpn_storage = s.alpn;
  for (auto& a : sh->alpn_storage) {
    // Pointers are taken from the copies in alpn_storage after that vector has its final size. A
    // short string keeps its characters inside the string object, so a later reallocation would
    // leave these pointers dangling.
    sh->alpn.push_back(
        {reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  if (server) {
    // The key is generated anew for each server configuration, so tickets issued under one
    // configuration cannot be resumed under another, nor after a restart.
    if (gnutls_session_ticket_key_generate(&sh->ticket_key) < 0)
      fatal("TLS ticket key generation failed");
    if (gnutls_anti_replay_init(&sh->anti_replay) < 0) fatal("TLS anti-replay set-up failed");
    gnutls_anti_replay_set_add_function(sh->anti_replay, replay_add);
    // A raw pointer suffices: the anti-replay object is freed in the destructor of the Shared it
    // points to.
    gnutls_anti_replay_set_ptr(sh->anti_replay, sh.get());
  }
  return sh;
}

// One connection's handshake. The library holds a raw pointer to this object for its callbacks, so
// it must not be moved or copied; the factories create it on the heap. While s_ is set, answers
// come from the library, and after release_library from kept_, exporter_secret_ and the other
// saved members.
class TlsSession final : public Session {
 public:
  TlsSession(std::shared_ptr<Shared> shared, Side side, KeySchedule schedule,
             std::vector<std::uint8_t> local_params, std::string server_name)
      : shared_(std::move(shared)),
        side_(side),
        schedule_(schedule),
        local_params_(std::move(local_params)),
        server_name_(std::move(server_name)) {
    const auto& st = shared_->settings;
    // QUIC has no EndOfEarlyData message, so the library must neither send nor expect it, and raw
    // public keys have to be enabled per session before the priority string can select them.
    unsigned flags = (side == Side::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) |
                     GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_RAWPK;
    if (st.enable_0rtt) flags |= GNUTLS_ENABLE_EARLY_DATA;
    if (gnutls_init(&s_, flags) < 0) fatal("TLS session creation failed");
    g_library_sessions.fetch_add(1, std::memory_order_relaxed);
    // Must be set before any callback can run, as self() gets the object back from this pointer.
    gnutls_session_set_ptr(s_, this);
    gnutls_priority_set(s_, shared_->priority.get());
    shared_->credentials->attach(s_);
    gnutls_handshake_set_secret_function(s_, &TlsSession::on_secret);
    gnutls_handshake_set_read_function(s_, &TlsSession::on_handshake_message);
    gnutls_alert_set_read_function(s_, &TlsSession::on_alert);
    gnutls_session_set_verify_function(s_, &TlsSession::on_verify);
    // The extension's number depends on the key schedule: 0xffa5 for Draft and 0x39 otherwise. Two
    // sides that use different numbers would not see each other's parameters.
    const unsigned ext_id = schedule == KeySchedule::Draft ? 0xffa5 : 0x39;
    // Registered for the ClientHello and for EncryptedExtensions, the two messages in which a
    // client and a server send their transport parameters.
    gnutls_session_ext_register(
        s_, "quic_transport_parameters", ext_id, GNUTLS_EXT_TLS, &TlsSession::on_params_recv,
        &TlsSession::on_params_send, nullptr, nullptr, nullptr,
        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (!shared_->alpn.empty()) {
      gnutls_alpn_set_protocols(s_, shared_->alpn.data(),
                                static_cast<unsigned>(shared_->alpn.size()),
                                side == Side::Server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    }
    // Also how a resuming client learns its handshake write secret in time (see on_keylog).
    gnutls_session_set_keylog_function(s_, &TlsSession::on_keylog);
    if (side == Side::Server) {
      gnutls_session_ticket_enable_server(s_, &shared_->ticket_key);
      if (st.enable_0rtt) {
        gnutls_anti_replay_enable(s_, shared_->anti_replay);
        // QUIC uses this one fixed value in its tickets; how much 0-RTT data may be sent is
        // limited by the transport parameters instead.
        gnutls_record_set_max_early_data_size(s_, 0xffffffffu);
      }
      gnutls_certificate_server_set_request(
          s_, st.require_client_auth ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
      gnutls_handshake_set_hook_function(s_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                         &TlsSession::on_hello);
    } else {
      // Server Name Indication carries host names and no IP addresses, so for an address nothing
      // is sent. The name is still used as the key for tickets.
      if (!server_name_.empty() && !is_ip_literal(server_name_)) {
        gnutls_server_name_set(s_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
      }
      std::lock_guard lock(shared_->tickets_mu);
      auto it = shared_->tickets.find(server_name_);
      // When the library does not accept the stored data, nothing is remembered from it and the
      // connection goes on with a full handshake.
      if (it != shared_->tickets.end() &&
          gnutls_session_set_data(s_, it->second.data.data(), it->second.data.size()) == 0) {
        resumed_ = true;
        ticket_params_ = it->second.params;
      }
    }
  }

  ~TlsSession() override { release_library(); }

  // The client sends its first flight at once.
  std::expected<void, TransportError> start() { return drive(); }

  Keys initial_keys(const ConnectionId& dst_cid, Side side) const override {
    return crypto::initial_keys(schedule_, dst_cid, side);
  }

  std::optional<HandshakeData> handshake_data() const override {
    // The flag comes first so that this agrees with read_handshake: nothing is shown before that
    // call has reported the data as available.
    if (!got_handshake_data_) return std::nullopt;
    if (!s_) return kept_.data;
    HandshakeData d;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(s_, &proto) == 0)
      d.protocol.emplace(proto.data, proto.data + proto.size);
    if (side_ == Side::Server) {
      char name[256];
      std::size_t len = sizeof name;
      unsigned type = 0;
      if (gnutls_server_name_get(s_, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
        d.server_name.emplace(name, len);
    }
    d.key_exchange_group = group_code(gnutls_group_get(s_));
    return d;
  }

  std::optional<PeerIdentity> peer_identity() const override {
    if (!s_) return kept_.peer;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s_, &n);
    if (!certs || n == 0) return std::nullopt;
    PeerIdentity id;
    for (unsigned i = 0; i < n; ++i)
      id.certificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    return id;
  }

  std::optional<std::pair<std::unique_ptr<HeaderKey>, std::unique_ptr<PacketKey>>> early_crypto()
      const override {
    const auto& sec = secrets_[GNUTLS_ENCRYPTION_LEVEL_EARLY];
    // Early data flows from client to server alone, so there is one secret: the client's write
    // secret, which is the server's read secret. Once write_handshake has returned the 1-RTT keys
    // that secret is wiped and this returns nothing.
    const auto& s = side_ == Side::Client ? sec.local : sec.remote;
    if (s.empty() || !early_suite_) return std::nullopt;
    return std::pair{header_key_from_secret(*early_suite_, s),
                     packet_key_from_secret(*early_suite_, s)};
  }

  std::optional<bool> early_data_accepted() const override {
    if (side_ == Side::Server || handshaking_) return std::nullopt;
    if (!s_) return kept_.early_data_accepted;
    return (gnutls_session_get_flags(s_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
  }

  bool is_handshaking() const override { return handshaking_; }

  std::expected<bool, TransportError> read_handshake(std::span<const std::uint8_t> data) override {
    if (!s_) return read_after_release(data);
    const bool after_handshake = !handshaking_;
    // While the handshake runs this hands the bytes to the library, and drive below makes it act
    // on them.
    int rc = gnutls_handshake_write(s_, read_level(), data.data(), data.size());
    // After the handshake the library reads each message as it is written, and a message that
    // is not whole yet waits there for the rest of the stream.
    const bool partial = after_handshake && (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
    if (rc < 0 && !partial) return std::unexpected(failure(rc));
    if (auto r = drive(); !r) return std::unexpected(r.error());
    // A server has said all it will once its handshake completes (its tickets went with it); a
    // client waits for the first ticket that follows its handshake, so that it can resume, and
    // for the end of the message it came in.
    bool done = false;
    // The library is still doing the checking here, so the walk just follows the framing. It has
    // to see these bytes all the same: read_after_release continues from the position it leaves in
    // post_.
    if (after_handshake) (void)walk_messages(data, false);
    if (side_ == Side::Client && !handshaking_) {
      // Both counters at zero mean the data ended on a message boundary. Were the session freed
      // inside a message, the library would take the partly read bytes with it.
      done = remember_ticket() && after_handshake && post_.have == 0 && post_.skip == 0;
    }
    if (side_ == Side::Server && !handshaking_) done = true;
    // Must run before keep_and_release: it queries the live session, and handshake_data returns
    // nothing to keep until the flag set here is true.
    auto fresh = note_handshake_data();
    if (done) keep_and_release();
    return fresh;
  }

  // Whether handshake data became available with this call.
  bool note_handshake_data() {
    if (got_handshake_data_) return false;
    gnutls_datum_t proto{};
    const bool have_alpn = gnutls_alpn_get_selected_protocol(s_, &proto) == 0;
    bool have_name = false;
    if (side_ == Side::Server) {
      char name[256];
      std::size_t len = sizeof name;
      unsigned type = 0;
      have_name = gnutls_server_name_get(s_, name, &len, &type, 0) == 0;
    }
    // A completed handshake counts even without ALPN or a server name, so the one-time signal is
    // given at the latest then.
    if (have_alpn || have_name || !handshaking_) {
      got_handshake_data_ = true;
      return true;
    }
    return false;
  }

  // What the connection may still ask once the library's session is gone is kept; the library's
  // session, the largest part of a connection's TLS state, is freed.
  void keep_and_release() {
    // These calls read from the library because s_ is still set. After release_library they would
    // return the empty members of kept_ instead.
    kept_.data = handshake_data();
    kept_.peer = peer_identity();
    kept_.early_data_accepted = (gnutls_session_get_flags(s_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    release_library();
  }

  void release_library() {
    // Lets the destructor run this again after an early release without freeing or counting twice.
    if (!s_) return;
    free_attached_session(s_);
    s_ = nullptr;
    // Only the library's handshake asked for our transport parameters.
    std::vector<std::uint8_t>().swap(local_params_);
    g_library_sessions.fetch_sub(1, std::memory_order_relaxed);
  }

  // After the release only tickets may still come (a client keeps the first one): each further
  // ticket is skipped, any other post-handshake message ends the connection as the library would
  // (unexpected_message).
  std::expected<bool, TransportError> read_after_release(std::span<const std::uint8_t> data) {
    if (auto r = walk_messages(data, true); !r) return std::unexpected(r.error());
    // The handshake data was reported no later than the call that released the session, so it can
    // never be new here.
    return false;
  }

  // Follows the post-handshake messages' framing across calls; with `check`, only a client's
  // tickets pass.
  std::expected<void, TransportError> walk_messages(std::span<const std::uint8_t> data,
                                                    bool check) {
    while (!data.empty()) {
      // Message bodies are skipped without being stored, and may span calls. With a 200-byte body
      // and 100 bytes delivered, 4 go to the header and 96 are skipped, which leaves skip at 104
      // for the next call.
      if (post_.skip > 0) {
        const std::size_t n = std::min<std::size_t>(post_.skip, data.size());
        post_.skip -= static_cast<std::uint32_t>(n);
        data = data.subspan(n);
        continue;
      }
      post_.header[post_.have++] = data.front();
      data = data.subspan(1);
      // The header is gathered byte by byte because a CRYPTO frame may end anywhere, even within
      // these four bytes.
      if (post_.have < post_.header.size()) continue;
      post_.have = 0;
      // The type is judged as soon as the header is complete, before the body has arrived.
      // failure() needs no library session, so it still works after the release.
      if (check && (side_ != Side::Client || post_.header[0] != kNewSessionTicket))
        return std::unexpected(failure(GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET));
      // The length is a 24-bit big-endian number: header bytes 04 00 01 2c give 1 << 8 | 0x2c,
      // which is 300 bytes to skip.
      post_.skip = std::uint32_t{post_.header[1]} << 16 | std::uint32_t{post_.header[2]} << 8 |
                   post_.header[3];
    }
    return {};
  }

  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters()
      const override {
    // Until the handshake brings the server's new parameters, a resumed client goes by those
    // remembered with the ticket; after it, only what this handshake carried counts.
    const auto& bytes = !peer_params_ && handshaking_ ? ticket_params_ : peer_params_;
    if (!bytes) return std::optional<TransportParameters>();
    // Parsed on each call from the raw bytes, so malformed parameters surface here as a transport
    // error and not inside the library's callback.
    auto p = TransportParameters::read(side_, *bytes);
    if (!p) return std::unexpected(to_transport_error(p.error()));
    return std::optional<TransportParameters>(std::move(*p));
  }

  std::optional<Keys> write_handshake(std::vector<std::uint8_t>& out) override {
    // The buffer itself goes with its bytes: a level writes a few messages and then nothing for
    // the connection's life, and a kept buffer would hold the largest of them all that while.
    auto& pending = out_[write_level_];
    if (out.empty()) {
      out.swap(pending);
    } else {
      out.insert(out.end(), pending.begin(), pending.end());
      std::vector<std::uint8_t>().swap(pending);
    }
    // At most one level is advanced per call, so a caller has to call again to reach 1-RTT. The
    // early level is not listed because 0-RTT keys come from early_crypto.
    for (int level : {GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE, GNUTLS_ENCRYPTION_LEVEL_APPLICATION}) {
      if (level <= write_level_) continue;
      auto& sec = secrets_[level];
      // Keys holds both directions, so a level waits until both secrets are in. Returning here
      // also prevents a jump to 1-RTT before the Handshake keys were handed out.
      if (sec.local.empty() || sec.remote.empty() || !suite_) return std::nullopt;
      write_level_ = level;
      Keys k{
          {header_key_from_secret(*suite_, sec.local), header_key_from_secret(*suite_, sec.remote)},
          {packet_key_from_secret(*suite_, sec.local),
           packet_key_from_secret(*suite_, sec.remote)}};
      if (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
        // Derived one step ahead: the keys in k come from the current secrets, next_secrets_ from
        // their successors. The header keys are not part of it, since a key update leaves them as
        // they are.
        Secrets next{*suite_, std::vector<std::uint8_t>(sec.local.size()),
                     std::vector<std::uint8_t>(sec.remote.size())};
        hkdf_expand_label(*suite_, sec.local, "quic ku", next.local);
        hkdf_expand_label(*suite_, sec.remote, "quic ku", next.remote);
        next_secrets_.emplace(std::move(next));
        // The 0-RTT and Handshake secrets have made their keys; nothing asks for them again.
        secrets_[GNUTLS_ENCRYPTION_LEVEL_EARLY].forget();
        secrets_[GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE].forget();
      }
      return k;
    }
    return std::nullopt;
  }

  std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() override {
    if (!next_secrets_) return std::nullopt;
    return next_secrets_->next_packet_keys();
  }

  bool is_valid_retry(const ConnectionId& orig_dst_cid, std::span<const std::uint8_t> header,
                      std::span<const std::uint8_t> payload) const override {
    return crypto::is_valid_retry(schedule_, orig_dst_cid, header, payload);
  }

  std::expected<void, ExportKeyingMaterialError> export_keying_material(
      std::span<std::uint8_t> out, std::span<const std::uint8_t> label,
      std::span<const std::uint8_t> context) const override {
    // The exporter secret belongs to a finished handshake, and a request for zero bytes is treated
    // as an error.
    if (out.empty() || handshaking_) return std::unexpected(ExportKeyingMaterialError{});
    if (!s_) {
      // The library session is gone, so the same derivation runs on the secret saved by on_keylog.
      // Both ways must give equal output, because the peer may still be using its library for
      // this.
      if (exporter_secret_.local.empty() || !suite_ ||
          !tls_export(*suite_, exporter_secret_.local, label, context, out)) {
        return std::unexpected(ExportKeyingMaterialError{});
      }
      return {};
    }
    if (gnutls_prf_rfc5705(s_, label.size(), reinterpret_cast<const char*>(label.data()),
                           context.size(), reinterpret_cast<const char*>(context.data()),
                           out.size(), reinterpret_cast<char*>(out.data())) < 0) {
      return std::unexpected(ExportKeyingMaterialError{});
    }
    return {};
  }

 private:
  // The two directions of one encryption level, seen from this side: local protects what we send,
  // remote what we receive. The destructor wipes them, so secrets do not linger in freed memory.
  struct LevelSecrets {
    std::vector<std::uint8_t> local, remote;
    ~LevelSecrets() { forget(); }
    // Wipes both secrets and frees their storage.
    void forget() {
      for (auto* v : {&local, &remote}) {
        // Wiped before the swap, as freeing a vector does not clear its bytes.
        if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
        std::vector<std::uint8_t>().swap(*v);
      }
    }
  };

  // The highest level with a read secret is the one the peer's next bytes belong to. This relies
  // on the 1-RTT secret staying in place: write_handshake wipes the Handshake secrets, and without
  // the 1-RTT one this would fall back to Initial.
  gnutls_record_encryption_level_t read_level() const {
    if (!secrets_[GNUTLS_ENCRYPTION_LEVEL_APPLICATION].remote.empty())
      return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    if (!secrets_[GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE].remote.empty())
      return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
  }

  std::expected<void, TransportError> drive() {
    if (!handshaking_) return {};
    int rc = gnutls_handshake(s_);
    if (rc == 0) {
      handshaking_ = false;
      // The priority already limits the groups; this makes sure no path of the library lets a
      // handshake complete on another one.
      const auto& groups = shared_->settings.key_exchange_groups;
      const gnutls_group_t agreed = gnutls_group_get(s_);
      if (std::none_of(groups.begin(), groups.end(),
                       [&](KeyExchangeGroup g) { return gnutls_group_of(g) == agreed; })) {
        return std::unexpected(TransportError(TransportErrorCode::crypto(kAlertHandshakeFailure),
                                              "key exchange on a group outside the configuration"));
      }
      // A client whose server selected no application protocol fails like a server would.
      gnutls_datum_t proto{};
      if (!shared_->alpn.empty() && gnutls_alpn_get_selected_protocol(s_, &proto) != 0) {
        // Recorded so that a later failure, whatever its code, is still reported as the missing
        // protocol.
        alpn_missing_ = true;
        return std::unexpected(failure(GNUTLS_E_NO_APPLICATION_PROTOCOL));
      }
      return {};
    }
    // The library has used up its input and needs more from the peer, which is the usual result
    // between flights.
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return {};
    return std::unexpected(failure(rc));
  }

  TransportError failure(int rc) {
    int alert = -1;
    // The most specific cause wins: a missing protocol first, then the alert the library itself
    // raised, and last the alert that matches the error code.
    if (alpn_missing_ || rc == GNUTLS_E_NO_APPLICATION_PROTOCOL) {
      alert = kAlertNoApplicationProtocol;
    } else if (alert_) {
      alert = *alert_;
    } else {
      int level = 0;
      int a = gnutls_error_to_alert(rc, &level);
      if (a >= 0) alert = a;
    }
    const std::string text = gnutls_strerror(rc);
    // A TLS alert is a single byte and becomes a QUIC crypto error. An error with no alert to
    // match is reported as a protocol violation.
    if (alert >= 0 && alert <= 255) {
      TransportError e(TransportErrorCode::crypto(static_cast<std::uint8_t>(alert)), text);
      e.crypto = text;
      return e;
    }
    return TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "TLS error: " + text);
  }

  // Whether the session holds a ticket, now remembered for the next connection.
  bool remember_ticket() {
    if (!(gnutls_session_get_flags(s_) & GNUTLS_SFLAGS_SESSION_TICKET)) return false;
    gnutls_datum_t d{};
    if (gnutls_session_get_data2(s_, &d) < 0) return false;
    // The ticket is stored with the parameters from this handshake, so a later connection sends
    // its 0-RTT data under limits this server really announced.
    Shared::Ticket t{std::vector<std::uint8_t>(d.data, d.data + d.size), peer_params_};
    gnutls_free(d.data);
    std::lock_guard lock(shared_->tickets_mu);
    // Replaces an older ticket for the same name. Other sessions of this client configuration read
    // the map when they are constructed, hence the lock.
    shared_->tickets[server_name_] = std::move(t);
    return true;
  }

  static TlsSession* self(gnutls_session_t s) {
    return static_cast<TlsSession*>(gnutls_session_get_ptr(s));
  }

  // The library reports the secrets of a level here, possibly one direction at a time. A null
  // pointer means that direction is not part of this call, and what was stored for it before
  // stays.
  static int on_secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* read,
                       const void* write, size_t size) {
    auto* t = self(s);
    auto& sec = t->secrets_[level];
    if (read)
      sec.remote.assign(static_cast<const std::uint8_t*>(read),
                        static_cast<const std::uint8_t*>(read) + size);
    if (write)
      sec.local.assign(static_cast<const std::uint8_t*>(write),
                       static_cast<const std::uint8_t*>(write) + size);
    // 0-RTT runs under the cipher of the resumed session, before the new one is negotiated, so the
    // two suites are kept apart.
    if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) {
      t->early_suite_ = suite_of(gnutls_early_cipher_get(s));
    } else if (level != GNUTLS_ENCRYPTION_LEVEL_INITIAL) {
      t->suite_ = suite_of(gnutls_cipher_get(s));
    }
    return 0;
  }

  static int on_handshake_message(gnutls_session_t s, gnutls_record_encryption_level_t level,
                                  gnutls_handshake_description_t htype, const void* data,
                                  size_t size) {
    // Change Cipher Spec is a record of TLS over TCP and has no place in QUIC's CRYPTO stream.
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    // Messages gather per level until write_handshake takes them, in the order in which the
    // library produced them.
    auto& buf = self(s)->out_[level];
    buf.insert(buf.end(), static_cast<const std::uint8_t*>(data),
               static_cast<const std::uint8_t*>(data) + size);
    return 0;
  }

  // QUIC carries alerts in its connection close and not as TLS records, so the alert is only noted
  // here and failure() turns it into the error code.
  static int on_alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                      gnutls_alert_description_t desc) {
    self(s)->alert_ = static_cast<int>(desc);
    return 0;
  }

  // Runs on the server once the ClientHello has been processed, so that a client without a common
  // protocol is turned away before the handshake goes further. With no protocols configured
  // nothing is demanded.
  static int on_hello(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    auto* t = self(s);
    gnutls_datum_t proto{};
    if (!t->shared_->alpn.empty() && gnutls_alpn_get_selected_protocol(s, &proto) != 0) {
      t->alpn_missing_ = true;
      return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
  }

  // Decides whether the peer's identity is accepted; any nonzero result fails the handshake. The
  // kind is compared first, then a raw key goes to the application's callback and X.509 to the
  // library's chain check.
  static int on_verify(gnutls_session_t s) {
    auto* t = self(s);
    const auto& st = t->shared_->settings;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    const bool raw = gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK;
    // Only the kind we asked for; a presented certificate of the other kind is not checked by
    // the other kind's rules.
    if (n > 0 && raw != (peer_kind_of(st) == TlsIdentity::Kind::RawPublicKey))
      return GNUTLS_E_CERTIFICATE_ERROR;
    if (raw) {
      // A raw key comes as exactly one entry. Without a callback there is nothing to judge it by,
      // so it is refused.
      if (!certs || n != 1 || !st.verify_peer_key) return GNUTLS_E_CERTIFICATE_ERROR;
      return st.verify_peer_key({certs[0].data, certs[0].size}) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    }
    // The server sent no request for a certificate in this case, so there is nothing to verify.
    if (t->side_ == Side::Server && !st.require_client_auth) return 0;
    unsigned status = 0;
    const char* host = t->server_name_.empty() ? nullptr : t->server_name_.c_str();
    // The call's result says whether the check could be carried out, and `status` what it found.
    // Both must be zero for the chain to pass.
    if (gnutls_certificate_verify_peers3(s, host, &status) < 0 || status != 0)
      return GNUTLS_E_CERTIFICATE_ERROR;
    return 0;
  }

  static int on_params_send(gnutls_session_t s, gnutls_buffer_t ext) {
    auto* t = self(s);
    // The library expects the number of bytes written, or a negative value on failure.
    return gnutls_buffer_append_data(ext, t->local_params_.data(), t->local_params_.size()) < 0
               ? -1
               : static_cast<int>(t->local_params_.size());
  }

  static int on_params_recv(gnutls_session_t s, const unsigned char* data, size_t size) {
    // The buffer belongs to the library, so the bytes are copied. Parsing waits for
    // transport_parameters.
    self(s)->peer_params_.emplace(data, data + size);
    return 0;
  }

  static int on_keylog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
    auto* t = self(s);
    // With early data the library installs a client's handshake write secret only after the
    // server's Finished, which arrives in Handshake packets that cannot be opened before the
    // Handshake keys of both directions are handed out. The secret is derived together with the
    // server's, so take it then; the library's later installation is the same value.
    if (t->side_ == Side::Client && std::strcmp(label, "CLIENT_HANDSHAKE_TRAFFIC_SECRET") == 0) {
      auto& local = t->secrets_[GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE].local;
      // Filled only when empty, so a secret already installed through on_secret is left alone.
      if (local.empty()) local.assign(secret->data, secret->data + secret->size);
    }
    // The exporter outlives the library's session (see keep_and_release).
    if (std::strcmp(label, "EXPORTER_SECRET") == 0)
      t->exporter_secret_.local.assign(secret->data, secret->data + secret->size);
    // The steps above must run with or without a test log, so this check cannot move to the top of
    // the function.
    if (!t->shared_->settings.test_key_log) return 0;
    gnutls_datum_t crandom{}, srandom{};
    gnutls_session_get_random(s, &crandom, &srandom);
    static const char* d = "0123456789abcdef";
    std::string line = std::string(label) + " ";
    for (unsigned i = 0; i < crandom.size; ++i)
      (line += d[crandom.data[i] >> 4]) += d[crandom.data[i] & 15];
    line += " ";
    for (unsigned i = 0; i < secret->size; ++i)
      (line += d[secret->data[i] >> 4]) += d[secret->data[i] & 15];
    t->shared_->settings.test_key_log(line);
    return 0;
  }

  std::shared_ptr<Shared> shared_;
  gnutls_session_t s_ = nullptr;
  Side side_;
  KeySchedule schedule_;
  std::vector<std::uint8_t> local_params_;
  std::string server_name_;
  bool resumed_ = false;
  bool handshaking_ = true;
  bool got_handshake_data_ = false;
  bool alpn_missing_ = false;
  std::optional<int> alert_;
  std::optional<std::vector<std::uint8_t>> peer_params_;
  std::optional<std::vector<std::uint8_t>> ticket_params_;  // client: remembered with the ticket
  // Like secrets_, indexed by the library's encryption level: Initial, Early, Handshake and
  // Application.
  std::array<std::vector<std::uint8_t>, 4> out_;
  std::array<LevelSecrets, 4> secrets_;
  int write_level_ = GNUTLS_ENCRYPTION_LEVEL_INITIAL;
  std::optional<CipherSuite> suite_;
  std::optional<CipherSuite> early_suite_;
  std::optional<Secrets> next_secrets_;
  LevelSecrets exporter_secret_;  // in `local`
  struct {
    std::optional<HandshakeData> data;
    std::optional<PeerIdentity> peer;
    bool early_data_accepted = false;
  } kept_;
  struct {
    std::array<std::uint8_t, 4> header{};  // type and 24-bit length of the next message
    std::size_t have = 0;
    std::uint32_t skip = 0;  // bytes of the current ticket still to skip
  } post_;
};

}  // namespace

std::size_t tls_library_sessions() {
  return g_library_sessions.load(std::memory_order_relaxed);
}

std::size_t tls_priority_caches() {
  return g_priority_caches.load(std::memory_order_relaxed);
}

// Each session takes its own reference to the Shared, so a session may outlive the configuration
// that started it.
struct QuicClientConfig::Impl {
  std::shared_ptr<Shared> shared;
};
struct QuicServerConfig::Impl {
  std::shared_ptr<Shared> shared;
};

QuicClientConfig::QuicClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicClientConfig::~QuicClientConfig() = default;
QuicServerConfig::QuicServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicServerConfig::~QuicServerConfig() = default;

std::expected<std::shared_ptr<QuicClientConfig>, NoInitialCipherSuite> QuicClientConfig::try_from(
    TlsSettings settings) {
  auto sh = make_shared_config(std::move(settings), false);
  if (!sh) return std::unexpected(sh.error());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<QuicClientConfig>(
      new QuicClientConfig(std::make_unique<Impl>(Impl{std::move(*sh)})));
}

std::expected<std::shared_ptr<QuicServerConfig>, NoInitialCipherSuite> QuicServerConfig::try_from(
    TlsSettings settings) {
  auto sh = make_shared_config(std::move(settings), true);
  if (!sh) return std::unexpected(sh.error());
  return std::shared_ptr<QuicServerConfig>(
      new QuicServerConfig(std::make_unique<Impl>(Impl{std::move(*sh)})));
}

std::expected<std::unique_ptr<Session>, ConnectError> QuicClientConfig::start_session(
    std::uint32_t version, std::string_view server_name, const TransportParameters& params) const {
  auto schedule = key_schedule_for(version);
  if (!schedule) return std::unexpected(ConnectError{ConnectError::Kind::UnsupportedVersion, {}});
  // A copy of its own, because is_ip_literal needs a terminated string and the session keeps the
  // name for tickets and verification.
  std::string name(server_name);
  if (!valid_dns_name(name) && !is_ip_literal(name)) {
    return std::unexpected(ConnectError{ConnectError::Kind::InvalidServerName, name});
  }
  std::vector<std::uint8_t> encoded;
  params.write(encoded);
  auto s = std::make_unique<TlsSession>(impl_->shared, Side::Client, *schedule, std::move(encoded),
                                        std::move(name));
  // The first flight cannot fail on a validated configuration.
  if (!s->start()) fatal("TLS client could not start its handshake");
  return s;
}

std::expected<Keys, UnsupportedVersion> QuicServerConfig::initial_keys(
    std::uint32_t version, const ConnectionId& dst_cid) const {
  auto schedule = key_schedule_for(version);
  // A version with no key schedule is an ordinary result here, whereas retry_tag and start_session
  // treat it as fatal. The caller has to settle the version before using those two.
  if (!schedule) return std::unexpected(UnsupportedVersion{});
  return crypto::initial_keys(*schedule, dst_cid, Side::Server);
}

std::array<std::uint8_t, 16> QuicServerConfig::retry_tag(
    std::uint32_t version, const ConnectionId& orig_dst_cid,
    std::span<const std::uint8_t> packet) const {
  auto schedule = key_schedule_for(version);
  if (!schedule) fatal("Retry for a version outside the table");
  return crypto::retry_tag(*schedule, orig_dst_cid, packet);
}

std::unique_ptr<Session> QuicServerConfig::start_session(std::uint32_t version,
                                                         const TransportParameters& params) const {
  auto schedule = key_schedule_for(version);
  if (!schedule) fatal("server session for a version outside the table");
  std::vector<std::uint8_t> encoded;
  params.write(encoded);
  // Nothing is started here: the server has nothing to say until the ClientHello comes in through
  // read_handshake.
  return std::make_unique<TlsSession>(impl_->shared, Side::Server, *schedule, std::move(encoded),
                                      std::string());
}

}  // namespace quorel_proto::crypto
