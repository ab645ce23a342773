// The transport under a sans-I/O TLS session of the library: in place of a socket, the session
// reads what the caller received and writes into a buffer the caller takes and sends. Shared by
// the node's sessions towards super peers, the agent's controller client and the test super peer.
// Also the rule the client sessions share for the server name they send.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavrine_p2p::tls {

// Whether `host` is written as an IP address: a session to one sends no server name, which
// names DNS hosts only.
bool is_ip_literal(std::string_view host);

class GnutlsBuffers {
 public:
  // From here on `session` pulls from and pushes to these buffers, which must not move while
  // the session lives.
  void attach(gnutls_session_t session);

  void receive(std::span<const std::uint8_t> bytes);
  // Appends the bytes to send to `out` and empties the queue; the two buffers trade places when
  // `out` is empty, so that both keep their room.
  void take_outgoing(std::vector<std::uint8_t>& out);
  // Whether the session consumed all that was received.
  bool drained() const { return in_pos_ == in_.size(); }

 private:
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size);
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size);

  gnutls_session_t session_ = nullptr;
  std::vector<std::uint8_t> in_;  // received, not yet consumed by the library
  std::size_t in_pos_ = 0;
  std::vector<std::uint8_t> out_;
};

// Sends all of `bytes` as records; 0, or the library's error code.
int send_all(gnutls_session_t session, std::span<const std::uint8_t> bytes);

struct RecordsRead {
  int error = 0;        // the library's fatal error code, or 0
  bool closed = false;  // the peer closed its side
};

// Appends to `out` every record the session can decrypt from what `buffers` hold.
RecordsRead read_records(gnutls_session_t session, const GnutlsBuffers& buffers,
                         std::vector<std::uint8_t>& out);

}  // namespace tavrine_p2p::tls
