/*
 * Runs a TLS session over memory instead of a socket. Once attach has installed the callbacks,
 * receive queues input that pull hands to the library, and push queues output that take_outgoing
 * gives to the caller. send_all and read_records drive the library's record calls over these
 * queues, so neither waits on the network.
 */
#include "tavrine-p2p/tls/gnutls_buffers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrine_p2p::tls {

bool is_ip_literal(std::string_view host) {
  // A colon marks IPv6, so the host must come without a port: "example.org:443" would count as an
  // address.
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

void GnutlsBuffers::attach(gnutls_session_t session) {
  session_ = session;
  gnutls_transport_set_ptr(session, this);
  gnutls_transport_set_pull_function(session, &GnutlsBuffers::pull);
  gnutls_transport_set_push_function(session, &GnutlsBuffers::push);
}

void GnutlsBuffers::receive(std::span<const std::uint8_t> bytes) {
  in_.insert(in_.end(), bytes.begin(), bytes.end());
}

void GnutlsBuffers::take_outgoing(std::vector<std::uint8_t>& out) {
  if (out.empty()) {
    out.swap(out_);
  } else {
    out.insert(out.end(), out_.begin(), out_.end());
  }
  out_.clear();
}

ssize_t GnutlsBuffers::pull(gnutls_transport_ptr_t p, void* data, size_t size) {
  auto* self = static_cast<GnutlsBuffers*>(p);
  const std::size_t avail = self->in_.size() - self->in_pos_;
  // Zero would tell the library that the transport has ended, so an empty queue is reported as
  // EAGAIN.
  if (avail == 0) {
    gnutls_transport_set_errno(self->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(avail, size);
  std::memcpy(data, self->in_.data() + self->in_pos_, n);
  self->in_pos_ += n;
  if (self->in_pos_ == self->in_.size()) {
    self->in_.clear();
    self->in_pos_ = 0;
  }
  return static_cast<ssize_t>(n);
}

ssize_t GnutlsBuffers::push(gnutls_transport_ptr_t p, const void* data, size_t size) {
  auto* self = static_cast<GnutlsBuffers*>(p);
  const auto* b = static_cast<const std::uint8_t*>(data);
  self->out_.insert(self->out_.end(), b, b + size);
  return static_cast<ssize_t>(size);
}

int send_all(gnutls_session_t session, std::span<const std::uint8_t> bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = gnutls_record_send(session, bytes.data() + off, bytes.size() - off);
    // The offset has not moved, so the retry repeats the same arguments, as the library requires.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return static_cast<int>(n);
    // One call may take only part: with 16384-byte records, 40000 bytes go as 16384, 16384 and
    // 7232.
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

RecordsRead read_records(gnutls_session_t session, const GnutlsBuffers& buffers,
                         std::vector<std::uint8_t>& out) {
  std::uint8_t buf[16384];
  // After a post-handshake message (a ticket) the library returns AGAIN even when records
  // follow in what we hold, so keep going while input remains; bounded against a stuck library.
  for (int again = 0; again < 64;) {
    ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // Both checks are needed, as the library may hold decrypted bytes after our queue is empty.
      if (buffers.drained() && gnutls_record_check_pending(session) == 0) break;
      ++again;
      continue;
    }
    // Records read before the close are already in out.
    if (n == 0) return {.closed = true};
    if (n < 0) {
      if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) {
        ++again;
        continue;
      }
      return {.error = static_cast<int>(n)};
    }
    out.insert(out.end(), buf, buf + n);
  }
  return {};
}

}  // namespace tavrine_p2p::tls
