// TLS 1.3 for the super peer's TCP side: the server proves itself with an X.509 certificate
// chain (a test CA's, normally) and requires the client's raw Ed25519 public key, which names the
// node. Same sans-I/O shape as the node's client session: the caller feeds it what it read from
// the TCP stream and writes out what it hands back.
//
// A configuration is immutable and shared by every session made from it; a session is used by
// one task at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrine-p2p-proto/identity/identity.hpp"

namespace test_super_peer {

struct TlsServerError {
  std::string text;
};

class TlsServerSession;

class TlsServerConfig : public std::enable_shared_from_this<TlsServerConfig> {
 public:
  // `cert_pem` is the certificate chain, `key_pem` its private key; `alpn` the protocols the
  // server selects from, in its order of preference. Session tickets are issued for resumption;
  // with `early_data` they allow TLS 1.3 early data, which a resumed client may then send before
  // the handshake completes (each ticket's early data is taken once).
  static std::expected<std::shared_ptr<const TlsServerConfig>, TlsServerError> build(
      const std::string& cert_pem, const std::string& key_pem, std::vector<std::string> alpn,
      bool early_data = false);
  ~TlsServerConfig();

  std::expected<std::unique_ptr<TlsServerSession>, TlsServerError> start_session() const;

  struct Impl;

 private:
  TlsServerConfig() = default;
  std::unique_ptr<Impl> impl_;
  friend class TlsServerSession;
};

class TlsServerSession {
 public:
  ~TlsServerSession();

  void receive(std::span<const std::uint8_t> bytes);
  // Appends the bytes to send to `out`; empties the queue.
  void take_outgoing(std::vector<std::uint8_t>& out);
  // True once complete. Fails when the client presents no raw Ed25519 key.
  std::expected<bool, TlsServerError> handshake();
  std::expected<void, TlsServerError> write(std::span<const std::uint8_t> plaintext);
  // Appends what has arrived, decrypted, to `out`; nothing when nothing is available yet.
  std::expected<void, TlsServerError> read(std::vector<std::uint8_t>& out);
  // Once the handshake completed: the early data the client sent before it, which comes ahead
  // of everything `read` returns. Empty when none was sent or it was not accepted.
  std::vector<std::uint8_t> take_early_data();
  bool peer_closed() const;

  std::optional<std::string> selected_alpn() const;
  // The client's key, once the handshake completed.
  const tavrine_p2p_proto::identity::PubKey& peer_key() const;

  struct Impl;

 private:
  explicit TlsServerSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class TlsServerConfig;
};

}  // namespace test_super_peer
