// TLS to super peers over TCP, for HTTP/2: TLS 1.3 only, X25519, the server's web PKI
// certificate verified against the system trust store and the server name, and the node's raw
// public key presented when the server asks for a client certificate.
//
// The session performs no I/O: the caller feeds it the bytes read from the TCP stream and sends
// what it hands back. A configuration is immutable and shared by every session made from it; a
// session is used by one task at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel-proto/crypto/session.hpp"

namespace tavrine_p2p::tls::super_peer {

struct TlsError {
  std::string text;  // the TLS library's description of the failure
  std::string message() const { return "super peer TLS failed: " + text; }
};

class SuperPeerTlsSession;

class SuperPeerTlsConfig : public std::enable_shared_from_this<SuperPeerTlsConfig> {
 public:
  // `identity` is the node's raw key (SubjectPublicKeyInfo and PKCS#8, PEM). `extra_ca_pem`
  // adds trust anchors next to the system store (tests). Fails when the key or the anchors do not
  // load.
  static std::expected<std::shared_ptr<const SuperPeerTlsConfig>, TlsError> build(
      const quorel_proto::crypto::TlsIdentity& identity, std::string alpn, bool early_data,
      const std::string& extra_ca_pem = {});
  ~SuperPeerTlsConfig();

  // A client session towards `host` (a DNS name or an IP literal), which is what the server's
  // certificate must name.
  std::expected<std::unique_ptr<SuperPeerTlsSession>, TlsError> start_session(
      std::string_view host) const;

  const std::string& alpn() const { return alpn_; }
  bool early_data() const { return early_data_; }

  struct Impl;

 private:
  SuperPeerTlsConfig() = default;
  std::unique_ptr<Impl> impl_;
  std::string alpn_;
  bool early_data_ = false;
  friend class SuperPeerTlsSession;
};

class SuperPeerTlsSession {
 public:
  ~SuperPeerTlsSession();

  // Bytes read from the TCP stream.
  void receive(std::span<const std::uint8_t> bytes);
  // Appends the bytes to write to the TCP stream to `out`; empties the queue.
  void take_outgoing(std::vector<std::uint8_t>& out);

  // Advances the handshake with what has been received; true once it is complete. A server
  // whose certificate does not verify or that selects no "h2" fails here.
  //
  // Early data: a session of a configuration with early data on that resumes a kept ticket is
  // complete at once. Its first `write` goes out as early data with the client hello, later
  // writes wait for the handshake, which `read` drives; a failure then surfaces from `read` or
  // `write`. Early data the server did not take is sent again once the handshake completed.
  std::expected<bool, TlsError> handshake();
  // Encrypts application bytes into the outgoing queue.
  std::expected<void, TlsError> write(std::span<const std::uint8_t> plaintext);
  // Appends what has arrived, decrypted, to `out`; nothing when nothing is available yet.
  std::expected<void, TlsError> read(std::vector<std::uint8_t>& out);

  // The negotiated protocol; none while a handshake under early data is still completing.
  std::optional<std::string> selected_alpn() const;
  // Whether this session resumed an earlier one (its ticket was kept by the configuration).
  bool resumed() const;
  // Whether the server took this session's early data; false until the handshake completed.
  bool early_data_accepted() const;

  struct Impl;

 private:
  explicit SuperPeerTlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class SuperPeerTlsConfig;
};

}  // namespace tavrine_p2p::tls::super_peer
