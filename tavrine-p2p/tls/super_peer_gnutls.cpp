#include <gnutls/gnutls.h>

#include <map>
#include <mutex>

#include "base/fatal.hpp"
#include "quorel-proto/crypto/credentials.hpp"
#include "tavrine-p2p/tls/gnutls_buffers.hpp"
#include "tavrine-p2p/tls/super_peer.hpp"

namespace tavrine_p2p::tls::super_peer {
namespace {

// TLS 1.3 with X25519 only; the server proves itself with X.509, we with our raw key.
constexpr const char* kPriority =
    "NONE:+VERS-TLS1.3:+AEAD:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+GROUP-X25519:"
    "+SIGN-ALL:+CTYPE-SRV-X509:+CTYPE-CLI-RAWPK:+COMP-NULL";

TlsError tls_error(int rc) {
  return TlsError{gnutls_strerror(rc)};
}

}  // namespace

struct SuperPeerTlsConfig::Impl {
  std::shared_ptr<const quorel_proto::crypto::Credentials> credentials;
  gnutls_priority_t priority = nullptr;
  // The latest resumption ticket per host; guarded by tickets_mu.
  mutable std::mutex tickets_mu;
  mutable std::map<std::string, std::vector<std::uint8_t>, std::less<>> tickets;
  ~Impl() {
    if (priority) gnutls_priority_deinit(priority);
  }
};

struct SuperPeerTlsSession::Impl {
  const SuperPeerTlsConfig* config = nullptr;
  std::shared_ptr<const SuperPeerTlsConfig> keep;
  gnutls_session_t s = nullptr;
  std::string host;
  GnutlsBuffers buffers;
  bool done = false;  // the caller may write
  bool ticket_saved = false;
  // Early data: `early` while the handshake is still to complete behind `done`; `hello_sent`
  // once the client hello went; `early_bytes` what went with it, kept until the server's
  // answer; `held` what the caller wrote meanwhile.
  bool early = false;
  bool hello_sent = false;
  bool early_accepted = false;
  std::vector<std::uint8_t> early_bytes;
  std::vector<std::uint8_t> held;

  // One step of the handshake; true once it completed and was checked.
  std::expected<bool, TlsError> finish_handshake();
  // Under early data: one step, and once complete what waited goes out.
  std::expected<void, TlsError> advance_early();

  ~Impl() {
    if (!s) return;
    quorel_proto::crypto::free_attached_session(s);
  }

  void save_ticket() {
    if (ticket_saved || !config->early_data()) return;
    if (!(gnutls_session_get_flags(s) & GNUTLS_SFLAGS_SESSION_TICKET)) return;
    gnutls_datum_t d{};
    if (gnutls_session_get_data2(s, &d) < 0) return;
    std::vector<std::uint8_t> v(d.data, d.data + d.size);
    gnutls_free(d.data);
    ticket_saved = true;
    std::lock_guard lock(config->impl_->tickets_mu);
    config->impl_->tickets[host] = std::move(v);
  }
};

std::expected<std::shared_ptr<const SuperPeerTlsConfig>, TlsError> SuperPeerTlsConfig::build(
    const quorel_proto::crypto::TlsIdentity& identity, std::string alpn, bool early_data,
    const std::string& extra_ca_pem) {
  std::shared_ptr<SuperPeerTlsConfig> c(new SuperPeerTlsConfig());
  c->impl_ = std::make_unique<Impl>();
  c->alpn_ = std::move(alpn);
  c->early_data_ = early_data;
  auto& impl = *c->impl_;
  // A host without a readable system store still verifies against the extra anchors; with
  // neither, no server can verify and every handshake fails.
  auto credentials = quorel_proto::crypto::shared_credentials(identity, true, extra_ca_pem);
  if (!credentials) {
    return std::unexpected(TlsError{std::string("load node private key for TLS: ") +
                                    gnutls_strerror(credentials.error().code)});
  }
  if (int rc = (*credentials)->extra_ca_result(); rc < 0) return std::unexpected(tls_error(rc));
  impl.credentials = std::move(*credentials);
  if (int rc = gnutls_priority_init2(&impl.priority, kPriority, nullptr, 0); rc < 0) {
    return std::unexpected(tls_error(rc));
  }
  return std::shared_ptr<const SuperPeerTlsConfig>(std::move(c));
}

SuperPeerTlsConfig::~SuperPeerTlsConfig() = default;

std::expected<std::unique_ptr<SuperPeerTlsSession>, TlsError> SuperPeerTlsConfig::start_session(
    std::string_view host) const {
  auto impl = std::make_unique<SuperPeerTlsSession::Impl>();
  impl->config = this;
  impl->keep = shared_from_this();  // sessions may outlive the caller's handle
  impl->host = std::string(host);
  unsigned flags = GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK;
  if (early_data_) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (int rc = gnutls_init(&impl->s, flags); rc < 0) return std::unexpected(tls_error(rc));
  gnutls_session_t s = impl->s;
  gnutls_priority_set(s, impl_->priority);
  impl_->credentials->attach(s);
  if (!is_ip_literal(host)) {
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, impl->host.data(), impl->host.size());
  }
  // Chain, validity and the host name, against the trust anchors.
  gnutls_session_set_verify_cert(s, impl->host.c_str(), 0);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                       static_cast<unsigned>(alpn_.size())};
  gnutls_alpn_set_protocols(s, &proto, 1, 0);
  impl->buffers.attach(s);
  if (early_data_) {
    std::lock_guard lock(impl_->tickets_mu);
    if (auto it = impl_->tickets.find(host); it != impl_->tickets.end()) {
      impl->early = gnutls_session_set_data(s, it->second.data(), it->second.size()) == 0;
    }
  }
  return std::unique_ptr<SuperPeerTlsSession>(new SuperPeerTlsSession(std::move(impl)));
}

SuperPeerTlsSession::SuperPeerTlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SuperPeerTlsSession::~SuperPeerTlsSession() = default;

void SuperPeerTlsSession::receive(std::span<const std::uint8_t> bytes) {
  impl_->buffers.receive(bytes);
}

void SuperPeerTlsSession::take_outgoing(std::vector<std::uint8_t>& out) {
  impl_->buffers.take_outgoing(out);
}

namespace {

std::expected<void, TlsError> send_all(gnutls_session_t s, std::span<const std::uint8_t> bytes) {
  if (int rc = tls::send_all(s, bytes); rc < 0) return std::unexpected(tls_error(rc));
  return {};
}

}  // namespace

std::expected<bool, TlsError> SuperPeerTlsSession::handshake() {
  if (impl_->done) return true;
  if (impl_->early) {
    // Complete for the caller: the handshake goes out with the first write.
    impl_->done = true;
    return true;
  }
  auto r = impl_->finish_handshake();
  if (!r) return std::unexpected(r.error());
  if (*r) impl_->done = true;
  return *r;
}

std::expected<bool, TlsError> SuperPeerTlsSession::Impl::finish_handshake() {
  int rc = gnutls_handshake(s);
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return false;
  if (rc < 0) return std::unexpected(tls_error(rc));
  // The priority offers X25519 alone; refuse any handshake that agreed on something else.
  if (gnutls_group_get(s) != GNUTLS_GROUP_X25519) {
    return std::unexpected(TlsError{"key exchange on a group other than X25519"});
  }
  // The library lets a handshake without a common protocol through; HTTP/2 needs it.
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != config->alpn()) {
    return std::unexpected(TlsError{"no application protocol"});
  }
  return true;
}

std::expected<void, TlsError> SuperPeerTlsSession::Impl::advance_early() {
  auto r = finish_handshake();
  if (!r) return std::unexpected(r.error());
  if (!*r) return {};
  early = false;
  early_accepted = (gnutls_session_get_flags(s) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
  // What the server did not take goes again, ahead of what waited.
  if (!early_accepted) {
    if (auto w = send_all(s, early_bytes); !w) return w;
  }
  early_bytes.clear();
  auto w = send_all(s, held);
  held.clear();
  return w;
}

std::expected<void, TlsError> SuperPeerTlsSession::write(std::span<const std::uint8_t> plaintext) {
  if (!impl_->done) return std::unexpected(TlsError{"handshake not complete"});
  if (impl_->early) {
    if (impl_->hello_sent) {
      impl_->held.insert(impl_->held.end(), plaintext.begin(), plaintext.end());
      return {};
    }
    // The first write rides with the client hello, as far as the ticket allows.
    const std::size_t room = gnutls_record_get_max_early_data_size(impl_->s);
    const std::size_t n = std::min(room, plaintext.size());
    // The library reports success as a count or as 0, depending on its version.
    if (n > 0 && gnutls_record_send_early_data(impl_->s, plaintext.data(), n) >= 0) {
      impl_->early_bytes.assign(plaintext.begin(), plaintext.begin() + std::ptrdiff_t(n));
      impl_->held.assign(plaintext.begin() + std::ptrdiff_t(n), plaintext.end());
    } else {
      impl_->held.assign(plaintext.begin(), plaintext.end());
    }
    impl_->hello_sent = true;
    return impl_->advance_early();
  }
  return send_all(impl_->s, plaintext);
}

std::expected<void, TlsError> SuperPeerTlsSession::read(std::vector<std::uint8_t>& out) {
  if (!impl_->done) return {};
  if (impl_->early) {
    if (!impl_->hello_sent) return {};  // nothing went yet, so nothing can have come
    if (auto r = impl_->advance_early(); !r) return std::unexpected(r.error());
    if (impl_->early) return {};
  }
  if (auto r = read_records(impl_->s, impl_->buffers, out); r.error < 0) {
    return std::unexpected(tls_error(r.error));
  }
  // Tickets arrive after the handshake; keep the latest for resumption.
  impl_->save_ticket();
  return {};
}

std::optional<std::string> SuperPeerTlsSession::selected_alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(impl_->s, &proto) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

bool SuperPeerTlsSession::resumed() const {
  return gnutls_session_is_resumed(impl_->s) != 0;
}

bool SuperPeerTlsSession::early_data_accepted() const {
  return impl_->early_accepted;
}

}  // namespace tavrine_p2p::tls::super_peer
