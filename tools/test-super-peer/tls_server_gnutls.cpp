/*
 * Runs the server end of TLS over memory buffers: `build` prepares the credentials, priorities,
 * ticket key and optional replay check once, and `start_session` points a new GnuTLS session at
 * them. Received bytes go into the session's buffers, `handshake` is called again as more arrive,
 * and the replies are collected with `take_outgoing`. Application data moves only after
 * `handshake` has returned true, which also means the client's key has been extracted. Sessions
 * hold their configuration by shared pointer, because GnuTLS keeps using the configuration's
 * objects.
 */
#include <gnutls/gnutls.h>

#include <mutex>
#include <set>

#include "base/fatal.hpp"
#include "tavrine-p2p/tls/gnutls_buffers.hpp"
#include "tavrine-p2p/tls/node.hpp"
#include "tools/test-super-peer/tls_server.hpp"

namespace test_super_peer {
namespace {

// TLS 1.3 only; we prove ourselves with X.509, the client with its raw key.
constexpr const char* kPriority =
    "NONE:+VERS-TLS1.3:+AEAD:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+GROUP-X25519:"
    "+GROUP-SECP256R1:+SIGN-ALL:+CTYPE-SRV-X509:+CTYPE-CLI-RAWPK:+COMP-NULL";

TlsServerError tls_error(int rc) {
  return TlsServerError{gnutls_strerror(rc)};
}

// Borrows the string without copying, so the string must outlive the datum and stay unchanged. The
// cast only satisfies the C type.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

}  // namespace

struct TlsServerConfig::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  // Allocated by GnuTLS, hence released with `gnutls_free`.
  gnutls_datum_t ticket_key{};
  std::vector<std::string> alpn;
  // Points into the strings of `alpn`, which must not be changed or reallocated once this is
  // filled.
  std::vector<gnutls_datum_t> alpn_datums;
  // Early data: the library accepts it only with a replay check, which asks this set whether a
  // client hello was seen before.
  bool early_data = false;
  gnutls_anti_replay_t anti_replay = nullptr;
  // Sessions of one configuration may shake hands on different threads, and they share `seen`.
  std::mutex seen_mu;
  std::set<std::string> seen;

  // Looks up and inserts in one step under the lock, so two copies of a hello arriving together
  // cannot both count as new. The first gets 0, the second GNUTLS_E_DB_ENTRY_EXISTS, and its early
  // data is then refused.
  static int remember(void* ptr, time_t, const gnutls_datum_t* key, const gnutls_datum_t*) {
    auto* self = static_cast<Impl*>(ptr);
    std::lock_guard lock(self->seen_mu);
    const bool fresh =
        self->seen.emplace(reinterpret_cast<const char*>(key->data), key->size).second;
    return fresh ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
  }

  // `build` can fail halfway, so what was never created is still null here and is skipped.
  ~Impl() {
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    if (priority) gnutls_priority_deinit(priority);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (ticket_key.data) gnutls_free(ticket_key.data);
  }
};

// The destructor body runs before the members are destroyed, so `gnutls_deinit` still finds the
// buffers and the configuration alive.
struct TlsServerSession::Impl {
  std::shared_ptr<const TlsServerConfig> config;
  gnutls_session_t s = nullptr;
  tavrine_p2p::tls::GnutlsBuffers buffers;
  std::vector<std::uint8_t> early;
  bool done = false;
  bool closed = false;
  tavrine_p2p_proto::identity::PubKey key;

  ~Impl() {
    if (s) gnutls_deinit(s);
  }
};

std::expected<std::shared_ptr<const TlsServerConfig>, TlsServerError> TlsServerConfig::build(
    const std::string& cert_pem, const std::string& key_pem, std::vector<std::string> alpn,
    bool early_data) {
  std::shared_ptr<TlsServerConfig> c(new TlsServerConfig());
  c->impl_ = std::make_unique<Impl>();
  auto& impl = *c->impl_;
  if (int rc = gnutls_certificate_allocate_credentials(&impl.cred); rc < 0) {
    return std::unexpected(tls_error(rc));
  }
  auto cert = datum(cert_pem);
  auto key = datum(key_pem);
  if (int rc = gnutls_certificate_set_x509_key_mem(impl.cred, &cert, &key, GNUTLS_X509_FMT_PEM);
      rc < 0) {
    return std::unexpected(
        TlsServerError{std::string("certificate or key: ") + gnutls_strerror(rc)});
  }
  if (int rc = gnutls_priority_init2(&impl.priority, kPriority, nullptr, 0); rc < 0) {
    return std::unexpected(tls_error(rc));
  }
  if (int rc = gnutls_session_ticket_key_generate(&impl.ticket_key); rc < 0) {
    return std::unexpected(tls_error(rc));
  }
  // Moved before the datums are taken: they must point into the strings the configuration keeps,
  // not into the parameter.
  impl.alpn = std::move(alpn);
  for (const auto& a : impl.alpn) impl.alpn_datums.push_back(datum(a));
  if (early_data) {
    if (int rc = gnutls_anti_replay_init(&impl.anti_replay); rc < 0) {
      return std::unexpected(tls_error(rc));
    }
    gnutls_anti_replay_set_add_function(impl.anti_replay, &Impl::remember);
    // A raw pointer is enough: `Impl` stays at its heap address and releases the replay check in
    // its own destructor.
    gnutls_anti_replay_set_ptr(impl.anti_replay, &impl);
    impl.early_data = true;
  }
  return std::shared_ptr<const TlsServerConfig>(std::move(c));
}

TlsServerConfig::~TlsServerConfig() = default;

std::expected<std::unique_ptr<TlsServerSession>, TlsServerError> TlsServerConfig::start_session()
    const {
  auto impl = std::make_unique<TlsServerSession::Impl>();
  // Works because `build` is the only maker of configurations and puts them in a shared pointer.
  impl->config = shared_from_this();
  unsigned flags = GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK;
  if (impl_->early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (int rc = gnutls_init(&impl->s, flags); rc < 0) return std::unexpected(tls_error(rc));
  gnutls_session_t s = impl->s;
  if (impl_->early_data) {
    gnutls_anti_replay_enable(s, impl_->anti_replay);
    gnutls_record_set_max_early_data_size(s, 16384);
  }
  gnutls_priority_set(s, impl_->priority);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, impl_->cred);
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  // The key belongs to the configuration, so a ticket issued by one session can resume in another.
  gnutls_session_ticket_enable_server(s, &impl_->ticket_key);
  // The server's order wins: with "a", "b" here and a client offering "b", "a", the choice is "a".
  // With an empty list nothing is negotiated and `selected_alpn` gives nullopt.
  if (!impl_->alpn_datums.empty()) {
    gnutls_alpn_set_protocols(s, impl_->alpn_datums.data(),
                              static_cast<unsigned>(impl_->alpn_datums.size()),
                              GNUTLS_ALPN_SERVER_PRECEDENCE);
  }
  impl->buffers.attach(s);
  return std::unique_ptr<TlsServerSession>(new TlsServerSession(std::move(impl)));
}

TlsServerSession::TlsServerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerSession::~TlsServerSession() = default;

void TlsServerSession::receive(std::span<const std::uint8_t> bytes) {
  impl_->buffers.receive(bytes);
}

void TlsServerSession::take_outgoing(std::vector<std::uint8_t>& out) {
  impl_->buffers.take_outgoing(out);
}

std::expected<bool, TlsServerError> TlsServerSession::handshake() {
  if (impl_->done) return true;
  int rc = gnutls_handshake(impl_->s);
  // More input is needed: the caller sends what is queued, feeds what arrives and calls again.
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return false;
  if (rc < 0) return std::unexpected(tls_error(rc));
  // The node's key is its name: anything but a raw Ed25519 key is refused.
  if (gnutls_certificate_type_get2(impl_->s, GNUTLS_CTYPE_CLIENT) != GNUTLS_CRT_RAWPK) {
    return std::unexpected(TlsServerError{"the client presented no raw public key"});
  }
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(impl_->s, &n);
  if (!peers || n != 1) {
    return std::unexpected(TlsServerError{"the client presented no raw public key"});
  }
  auto key = tavrine_p2p::tls::node::ed25519_key_from_spki(
      std::span<const std::uint8_t>(peers[0].data, peers[0].size));
  if (!key) return std::unexpected(TlsServerError{"the client's key is not an Ed25519 key"});
  impl_->key = *key;
  // Early data waited in the library while the handshake went on.
  if (gnutls_session_get_flags(impl_->s) & GNUTLS_SFLAGS_EARLY_DATA) {
    std::uint8_t buf[16384];
    for (;;) {
      ssize_t n = gnutls_record_recv_early_data(impl_->s, buf, sizeof buf);
      if (n <= 0) break;
      impl_->early.insert(impl_->early.end(), buf, buf + n);
    }
  }
  // Set last, so a client refused above leaves `write` failing and `read` returning nothing.
  impl_->done = true;
  return true;
}

std::vector<std::uint8_t> TlsServerSession::take_early_data() {
  // Leaves the member empty, so a second call returns nothing.
  return std::exchange(impl_->early, {});
}

std::expected<void, TlsServerError> TlsServerSession::write(
    std::span<const std::uint8_t> plaintext) {
  if (!impl_->done) return std::unexpected(TlsServerError{"handshake not complete"});
  if (int rc = tavrine_p2p::tls::send_all(impl_->s, plaintext); rc < 0) {
    return std::unexpected(tls_error(rc));
  }
  return {};
}

std::expected<void, TlsServerError> TlsServerSession::read(std::vector<std::uint8_t>& out) {
  // Unlike `write`, reading too early is no error, just no data yet.
  if (!impl_->done) return {};
  auto r = tavrine_p2p::tls::read_records(impl_->s, impl_->buffers, out);
  if (r.error < 0) return std::unexpected(tls_error(r.error));
  if (r.closed) impl_->closed = true;
  return {};
}

bool TlsServerSession::peer_closed() const {
  return impl_->closed;
}

std::optional<std::string> TlsServerSession::selected_alpn() const {
  // The name belongs to the session, so it is copied out.
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(impl_->s, &proto) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

const tavrine_p2p_proto::identity::PubKey& TlsServerSession::peer_key() const {
  return impl_->key;
}

}  // namespace test_super_peer
