/*
 * Runs a GnuTLS client session over in-memory buffers: receive() queues incoming bytes,
 * handshake() and read() let the library consume them, and what it wants sent collects until
 * take_outgoing() hands it over. start() sets up the whole session before the first handshake
 * step. The caller polls handshake() until it returns true; until then write() fails and read()
 * yields nothing.
 */
#include "tavrine-agent/tls.hpp"

#include <gnutls/gnutls.h>

#include "quorel-proto/crypto/credentials.hpp"
#include "tavrine-p2p/tls/gnutls_buffers.hpp"

namespace tavrine_agent::tls {
namespace {

// The order matters: -VERS-ALL clears the versions that NORMAL brings, and the two after it are
// then added to the empty list.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

TlsError tls_error(int rc) {
  return TlsError{gnutls_strerror(rc)};
}

}  // namespace

struct ClientTlsSession::Impl {
  std::shared_ptr<const quorel_proto::crypto::Credentials> credentials;
  gnutls_session_t s = nullptr;
  std::string host, alpn;
  tavrine_p2p::tls::GnutlsBuffers buffers;
  bool done = false;

  // start() can fail before gnutls_init has set `s`, so a null session is skipped. This body runs
  // before the members are destroyed, so the buffers and credentials outlive the session attached
  // to them.
  ~Impl() {
    if (!s) return;
    quorel_proto::crypto::free_attached_session(s);
  }
};

std::expected<std::unique_ptr<ClientTlsSession>, TlsError> ClientTlsSession::start(
    std::string_view host, std::string alpn) {
  auto impl = std::make_unique<Impl>();
  impl->host = std::string(host);
  impl->alpn = std::move(alpn);
  // A host without a readable store verifies nothing, and every handshake then fails.
  auto credentials = quorel_proto::crypto::shared_credentials(std::nullopt, true, {});
  if (!credentials) return std::unexpected(tls_error(credentials.error().code));
  impl->credentials = std::move(*credentials);
  if (int rc = gnutls_init(&impl->s, GNUTLS_CLIENT); rc < 0) return std::unexpected(tls_error(rc));
  gnutls_session_t s = impl->s;
  if (int rc = gnutls_priority_set_direct(s, kPriority, nullptr); rc < 0)
    return std::unexpected(tls_error(rc));
  impl->credentials->attach(s);
  // Server name indication carries DNS names only; an IP literal is still checked against the
  // certificate below.
  if (!tavrine_p2p::tls::is_ip_literal(impl->host))
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, impl->host.data(), impl->host.size());
  // GnuTLS keeps this pointer rather than a copy, so the host string lives in Impl, next to the
  // session.
  gnutls_session_set_verify_cert(s, impl->host.c_str(), 0);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(impl->alpn.data()),
                       static_cast<unsigned>(impl->alpn.size())};
  gnutls_alpn_set_protocols(s, &proto, 1, 0);
  impl->buffers.attach(s);
  return std::unique_ptr<ClientTlsSession>(new ClientTlsSession(std::move(impl)));
}

ClientTlsSession::ClientTlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientTlsSession::~ClientTlsSession() = default;

void ClientTlsSession::receive(std::span<const std::uint8_t> bytes) {
  impl_->buffers.receive(bytes);
}

void ClientTlsSession::take_outgoing(std::vector<std::uint8_t>& out) {
  impl_->buffers.take_outgoing(out);
}

std::expected<bool, TlsError> ClientTlsSession::handshake() {
  if (impl_->done) return true;
  int rc = gnutls_handshake(impl_->s);
  // The library has run out of input or was interrupted; the caller exchanges bytes and calls
  // again.
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return false;
  if (rc < 0) return std::unexpected(tls_error(rc));
  // The library lets a handshake without a common protocol through; HTTP/2 needs it.
  gnutls_datum_t proto{};
  // The selected name is not null-terminated, so it is compared by its length.
  if (gnutls_alpn_get_selected_protocol(impl_->s, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != impl_->alpn) {
    return std::unexpected(TlsError{"the server selected no " + impl_->alpn});
  }
  impl_->done = true;
  return true;
}

std::expected<void, TlsError> ClientTlsSession::write(std::span<const std::uint8_t> plaintext) {
  if (!impl_->done) return std::unexpected(TlsError{"handshake not complete"});
  if (int rc = tavrine_p2p::tls::send_all(impl_->s, plaintext); rc < 0) {
    return std::unexpected(tls_error(rc));
  }
  return {};
}

std::expected<void, TlsError> ClientTlsSession::read(std::vector<std::uint8_t>& out) {
  if (!impl_->done) return {};
  if (auto r = tavrine_p2p::tls::read_records(impl_->s, impl_->buffers, out); r.error < 0) {
    return std::unexpected(tls_error(r.error));
  }
  return {};
}

}  // namespace tavrine_agent::tls
