#include "tavrine-agent/tls.hpp"

#include <gnutls/gnutls.h>

#include <cerrno>
#include <cstring>

namespace tavrine_agent::tls {
namespace {

constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

TlsError tls_error(int rc) {
  return TlsError{gnutls_strerror(rc)};
}

bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

struct ClientTlsSession::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t s = nullptr;
  std::string host, alpn;
  std::vector<std::uint8_t> in;
  std::size_t in_pos = 0;
  std::vector<std::uint8_t> out;
  bool done = false;

  ~Impl() {
    if (s) gnutls_deinit(s);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
    auto* self = static_cast<Impl*>(p);
    const std::size_t avail = self->in.size() - self->in_pos;
    if (avail == 0) {
      gnutls_transport_set_errno(self->s, EAGAIN);
      return -1;
    }
    const std::size_t n = std::min(avail, size);
    std::memcpy(data, self->in.data() + self->in_pos, n);
    self->in_pos += n;
    if (self->in_pos == self->in.size()) {
      self->in.clear();
      self->in_pos = 0;
    }
    return static_cast<ssize_t>(n);
  }
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
    auto* self = static_cast<Impl*>(p);
    const auto* b = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), b, b + size);
    return static_cast<ssize_t>(size);
  }
};

std::expected<std::unique_ptr<ClientTlsSession>, TlsError> ClientTlsSession::start(
    std::string_view host, std::string alpn) {
  auto impl = std::make_unique<Impl>();
  impl->host = std::string(host);
  impl->alpn = std::move(alpn);
  if (int rc = gnutls_certificate_allocate_credentials(&impl->cred); rc < 0)
    return std::unexpected(tls_error(rc));
  // A host without a readable store verifies nothing, and every handshake then fails.
  gnutls_certificate_set_x509_system_trust(impl->cred);
  if (int rc = gnutls_init(&impl->s, GNUTLS_CLIENT); rc < 0) return std::unexpected(tls_error(rc));
  gnutls_session_t s = impl->s;
  if (int rc = gnutls_priority_set_direct(s, kPriority, nullptr); rc < 0)
    return std::unexpected(tls_error(rc));
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, impl->cred);
  if (!is_ip_literal(impl->host))
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, impl->host.data(), impl->host.size());
  gnutls_session_set_verify_cert(s, impl->host.c_str(), 0);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(impl->alpn.data()),
                       static_cast<unsigned>(impl->alpn.size())};
  gnutls_alpn_set_protocols(s, &proto, 1, 0);
  gnutls_transport_set_ptr(s, impl.get());
  gnutls_transport_set_pull_function(s, &Impl::pull);
  gnutls_transport_set_push_function(s, &Impl::push);
  return std::unique_ptr<ClientTlsSession>(new ClientTlsSession(std::move(impl)));
}

ClientTlsSession::ClientTlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientTlsSession::~ClientTlsSession() = default;

void ClientTlsSession::receive(std::span<const std::uint8_t> bytes) {
  impl_->in.insert(impl_->in.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> ClientTlsSession::take_outgoing() {
  return std::exchange(impl_->out, {});
}

std::expected<bool, TlsError> ClientTlsSession::handshake() {
  if (impl_->done) return true;
  int rc = gnutls_handshake(impl_->s);
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return false;
  if (rc < 0) return std::unexpected(tls_error(rc));
  // The library lets a handshake without a common protocol through; HTTP/2 needs it.
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(impl_->s, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != impl_->alpn) {
    return std::unexpected(TlsError{"the server selected no " + impl_->alpn});
  }
  impl_->done = true;
  return true;
}

std::expected<void, TlsError> ClientTlsSession::write(std::span<const std::uint8_t> plaintext) {
  if (!impl_->done) return std::unexpected(TlsError{"handshake not complete"});
  std::size_t off = 0;
  while (off < plaintext.size()) {
    ssize_t n = gnutls_record_send(impl_->s, plaintext.data() + off, plaintext.size() - off);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return std::unexpected(tls_error(static_cast<int>(n)));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, TlsError> ClientTlsSession::read() {
  std::vector<std::uint8_t> out;
  if (!impl_->done) return out;
  std::uint8_t buf[16384];
  // After a post-handshake message (a ticket) the library returns AGAIN even when records
  // follow in what we hold; bounded against a stuck library.
  for (int again = 0; again < 64;) {
    ssize_t n = gnutls_record_recv(impl_->s, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (impl_->in.size() == impl_->in_pos && gnutls_record_check_pending(impl_->s) == 0) break;
      ++again;
      continue;
    }
    if (n == 0) break;
    if (n < 0) {
      if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
      return std::unexpected(tls_error(static_cast<int>(n)));
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace tavrine_agent::tls
