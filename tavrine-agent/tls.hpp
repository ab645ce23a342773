// TLS over TCP for the agent's own HTTP/2 client (the controller session): TLS 1.3 or 1.2 with
// the library's default groups and ciphers, the server's certificate verified against the
// system's trust anchors and the server name, no client certificate, and the ALPN offer given.
//
// The session performs no I/O: the caller feeds it what the TCP stream read and sends what it
// hands back (the shape `tavrine_p2p::tls::TlsByteStream` drives). One task at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine_agent::tls {

struct TlsError {
  std::string text;
};

class ClientTlsSession {
 public:
  // A session towards `host` (a DNS name or an IP literal, which the certificate must name),
  // offering `alpn` and requiring the server to select it.
  static std::expected<std::unique_ptr<ClientTlsSession>, TlsError> start(std::string_view host,
                                                                          std::string alpn);
  ~ClientTlsSession();

  void receive(std::span<const std::uint8_t> bytes);
  // Appends the bytes to send to `out`; empties the queue.
  void take_outgoing(std::vector<std::uint8_t>& out);
  // True once complete; a server whose certificate does not verify fails here.
  std::expected<bool, TlsError> handshake();
  std::expected<void, TlsError> write(std::span<const std::uint8_t> plaintext);
  // Appends what has arrived, decrypted, to `out`; nothing when nothing is available yet.
  std::expected<void, TlsError> read(std::vector<std::uint8_t>& out);

  struct Impl;

 private:
  explicit ClientTlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrine_agent::tls
