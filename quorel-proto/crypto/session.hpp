// The TLS session interface of the QUIC core and its factories. The connection owns one
// Session; the endpoint owns the configurations. Every operation is synchronous; a Session is
// used by one connection under that connection's lock, the configurations are immutable and
// may be shared across threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/transport_error.hpp"
#include "quorel-proto/transport_parameters.hpp"

namespace quorel_proto::crypto {

struct HandshakeData {
  std::optional<std::vector<std::uint8_t>> protocol;
  std::optional<std::string> server_name;           // server side only
  std::optional<std::uint16_t> key_exchange_group;  // TLS named-group code
};

// The peer's certificates (DER); for raw public keys, the SubjectPublicKeyInfo.
struct PeerIdentity {
  std::vector<std::vector<std::uint8_t>> certificates;
};

struct ExportKeyingMaterialError {};
struct UnsupportedVersion {};
struct NoInitialCipherSuite {
  bool specific = false;
};

struct ConnectError {
  enum class Kind { UnsupportedVersion, InvalidServerName } kind;
  std::string name;
  // "unsupported QUIC version" or "invalid server name: {name}".
  std::string to_string() const;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Keys initial_keys(const ConnectionId& dst_cid, Side side) const = 0;
  virtual std::optional<HandshakeData> handshake_data() const = 0;
  virtual std::optional<PeerIdentity> peer_identity() const = 0;
  // 0-RTT keys: the client seals with them, the server opens.
  virtual std::optional<std::pair<std::unique_ptr<HeaderKey>, std::unique_ptr<PacketKey>>>
  early_crypto() const = 0;
  // Client: whether the server accepted 0-RTT; server: always nothing.
  virtual std::optional<bool> early_data_accepted() const = 0;
  virtual bool is_handshaking() const = 0;
  // Feeds CRYPTO bytes of the current receive level. True exactly once: on the call after which
  // handshake data first becomes available.
  virtual std::expected<bool, TransportError> read_handshake(
      std::span<const std::uint8_t> data) = 0;
  // The peer's transport parameters once its extension has arrived. A client resuming a session
  // gets, while the handshake runs and before they arrive, the ones remembered with the ticket
  // (for 0-RTT).
  virtual std::expected<std::optional<TransportParameters>, TransportError> transport_parameters()
      const = 0;
  // Appends pending handshake bytes of the current send level; returns the keys of the next
  // level when the session moved to it (Handshake, then 1-RTT).
  virtual std::optional<Keys> write_handshake(std::vector<std::uint8_t>& out) = 0;
  // The next generation of 1-RTT packet keys (key update).
  virtual std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() = 0;
  virtual bool is_valid_retry(const ConnectionId& orig_dst_cid,
                              std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> payload) const = 0;
  virtual std::expected<void, ExportKeyingMaterialError> export_keying_material(
      std::span<std::uint8_t> out, std::span<const std::uint8_t> label,
      std::span<const std::uint8_t> context) const = 0;
};

class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  virtual std::expected<std::unique_ptr<Session>, ConnectError> start_session(
      std::uint32_t version, std::string_view server_name,
      const TransportParameters& params) const = 0;
};

class ServerConfig {
 public:
  virtual ~ServerConfig() = default;
  virtual std::expected<Keys, UnsupportedVersion> initial_keys(
      std::uint32_t version, const ConnectionId& dst_cid) const = 0;
  virtual std::array<std::uint8_t, 16> retry_tag(std::uint32_t version,
                                                 const ConnectionId& orig_dst_cid,
                                                 std::span<const std::uint8_t> packet) const = 0;
  virtual std::unique_ptr<Session> start_session(std::uint32_t version,
                                                 const TransportParameters& params) const = 0;
};

// ---- the TLS-library implementation ----

// Key-exchange groups a configuration may agree on.
enum class KeyExchangeGroup : std::uint8_t { X25519, Secp256r1, Secp384r1 };

// How this side proves its identity and checks the peer's.
struct TlsIdentity {
  enum class Kind { RawPublicKey, X509 } kind = Kind::RawPublicKey;
  // Raw public key: an Ed25519 key pair (PEM: SubjectPublicKeyInfo and PKCS#8).
  // X.509: a PEM certificate chain and its private key.
  std::string public_pem;
  std::string private_pem;
};

struct TlsSettings {
  std::vector<std::string> alpn;
  std::optional<TlsIdentity> identity;  // required on a server; optional client authentication
  // What the peer presents; independent of this side's own identity, so that a client may
  // present its raw key to a server that proves itself with X.509. Unset: the kind of our own
  // identity, or without one a raw key when verify_peer_key is set and X.509 otherwise.
  std::optional<TlsIdentity::Kind> peer_kind;
  // Raw-public-key peers: called with the peer's SubjectPublicKeyInfo (DER) during the
  // handshake; false fails it with a certificate alert. Required when the peer uses a raw key.
  std::function<bool(std::span<const std::uint8_t>)> verify_peer_key;
  // X.509 peers: verify the chain against the system trust store (and the server name, on a
  // client).
  bool verify_x509_with_system_trust = true;
  // Extra PEM CA certificates trusted for X.509 servers (tests).
  std::string extra_ca_pem;
  bool require_client_auth = false;  // server: request and require a peer identity
  // Offer and accept only the Ed25519 signature scheme (peers that prove themselves with an
  // Ed25519 raw key); otherwise every scheme the library supports.
  bool ed25519_signatures_only = false;
  bool enable_0rtt = true;
  // The only groups offered and accepted; a handshake that agrees on any other fails.
  std::vector<KeyExchangeGroup> key_exchange_groups = {
      KeyExchangeGroup::X25519, KeyExchangeGroup::Secp256r1, KeyExchangeGroup::Secp384r1};
  // TLS 1.3 suites in preference order; AES-128-GCM must be among them (Initial packets).
  std::vector<CipherSuite> cipher_suites = {CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm,
                                            CipherSuite::ChaCha20Poly1305};
  // Test switch only: receives NSS key-log lines. Never set in production configurations.
  std::function<void(const std::string&)> test_key_log;
};

class QuicClientConfig final : public ClientConfig {
 public:
  static std::expected<std::shared_ptr<QuicClientConfig>, NoInitialCipherSuite> try_from(
      TlsSettings settings);
  ~QuicClientConfig() override;
  std::expected<std::unique_ptr<Session>, ConnectError> start_session(
      std::uint32_t version, std::string_view server_name,
      const TransportParameters& params) const override;
  struct Impl;

 private:
  explicit QuicClientConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How many sessions of the TLS library this process holds: a connection keeps its own only until
// its handshake is over.
std::size_t tls_library_sessions();
// How many parsed priority strings of the TLS library this process holds: configurations that
// ask for the same one share it.
std::size_t tls_priority_caches();

class QuicServerConfig final : public ServerConfig {
 public:
  static std::expected<std::shared_ptr<QuicServerConfig>, NoInitialCipherSuite> try_from(
      TlsSettings settings);
  ~QuicServerConfig() override;
  std::expected<Keys, UnsupportedVersion> initial_keys(std::uint32_t version,
                                                       const ConnectionId& dst_cid) const override;
  std::array<std::uint8_t, 16> retry_tag(std::uint32_t version, const ConnectionId& orig_dst_cid,
                                         std::span<const std::uint8_t> packet) const override;
  std::unique_ptr<Session> start_session(std::uint32_t version,
                                         const TransportParameters& params) const override;
  struct Impl;

 private:
  explicit QuicServerConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel_proto::crypto
