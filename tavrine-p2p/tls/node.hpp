// The node's TLS configurations, all TLS 1.3 with X25519 as the only key exchange. Node peers
// authenticate each other with raw Ed25519 public keys in both directions (ALPN
// "tavrine-ip/1"); a dialling node accepts only the key of the peer it meant to reach, and a
// listening node accepts any well-formed key and leaves the choice of who may connect to the
// incoming-handshake checks. Also the QUIC transport settings of node
// and super-peer connections.
//
// Built once at agent start from the node options and then shared read-only; only the per-peer
// client configuration cache changes, under its own mutex. Any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/poison_mutex.hpp"
#include "quorel-proto/config.hpp"
#include "quorel-proto/crypto/session.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"
#include "tavrine-p2p-proto/node/opts.hpp"
#include "tavrine-p2p/tls/super_peer.hpp"

namespace tavrine_p2p::tls::node {

using tavrine_p2p_proto::identity::PubKey;

inline constexpr std::string_view kNodePeerAlpn = "tavrine-ip/1";
// QUIC and tunnel overheads on top of the node MTU, per kind of connection.
inline constexpr std::uint64_t kNodePeerMtuOverhead = 38;
inline constexpr std::uint64_t kSuperPeerMtuOverhead = 97;
// The largest UDP payload of an IPv4 or IPv6 datagram without jumbograms.
inline constexpr std::uint64_t kMaxUdpPayload = 65527;

// The only SubjectPublicKeyInfo a node peer may present: the 12-byte DER header of an Ed25519 key
// (RFC 8410) followed by the 32 key bytes.
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {
    0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::size_t kEd25519SpkiLen = 44;

std::array<std::uint8_t, kEd25519SpkiLen> ed25519_spki(const PubKey& key);

// Why a presented raw public key was refused.
enum class PeerKeyRejection {
  BadEncoding,    // not exactly an Ed25519 SubjectPublicKeyInfo
  UnknownIssuer,  // a well-formed key, but not the one we dialled
};

// The key of an exact 44-byte Ed25519 SubjectPublicKeyInfo; anything else is BadEncoding.
std::expected<PubKey, PeerKeyRejection> ed25519_key_from_spki(std::span<const std::uint8_t> spki);

// TLS SignatureScheme ed25519: the only scheme node peers are asked to sign with.
inline constexpr std::uint16_t kEd25519SignatureScheme = 0x0807;

// The dialling side's check of the server's raw key: accepted only when it is one of
// `trusted_keys` (the dialled peer's key) as an exact Ed25519 SubjectPublicKeyInfo. The TLS layer
// then checks the TLS 1.3 handshake signature under that key, which only an Ed25519 signature
// (the one scheme listed here) passes.
// Immutable; any number of handshakes on any threads may use one.
class RpkServerCertVerifier {
 public:
  explicit RpkServerCertVerifier(std::vector<PubKey> trusted_keys)
      : trusted_keys_(std::move(trusted_keys)) {}

  // BadEncoding for anything but an Ed25519 SubjectPublicKeyInfo; UnknownIssuer for a key not
  // trusted (every key, with no trusted key).
  std::expected<void, PeerKeyRejection> verify_end_entity(
      std::span<const std::uint8_t> end_entity) const;
  // A new list holding only Ed25519.
  std::vector<std::uint16_t> supported_verify_schemes() const { return {kEd25519SignatureScheme}; }
  bool requires_raw_public_keys() const { return true; }
  const std::vector<PubKey>& trusted_keys() const { return trusted_keys_; }
  std::string debug_string() const;

 private:
  std::vector<PubKey> trusted_keys_;
};

// The accepting side's check of a client's raw key: every client must present one, as an exact
// Ed25519 SubjectPublicKeyInfo, and prove it with its handshake signature; which keys are wanted
// is decided after the handshake from the proven key.
class RpkClientCertVerifier {
 public:
  std::expected<void, PeerKeyRejection> verify_end_entity(
      std::span<const std::uint8_t> end_entity) const;
  std::vector<std::uint16_t> supported_verify_schemes() const { return {kEd25519SignatureScheme}; }
  bool offer_client_auth() const { return true; }
  bool client_auth_mandatory() const { return true; }
  bool requires_raw_public_keys() const { return true; }
  std::string debug_string() const { return "RpkClientCertVerifier"; }
};

// The TLS server name under which a node is dialled: the base32 of its key and ".tavrine".
std::string node_server_name(const PubKey& key);

// A QUIC client configuration: the crypto configuration and the transport settings to dial with.
struct ClientConfig {
  std::shared_ptr<const quorel_proto::crypto::ClientConfig> crypto;
  std::shared_ptr<const quorel_proto::TransportConfig> transport;
};

struct TlsConfigError {
  enum class Kind { MtuOutOfRange, InvalidIdleTimeout, NoInitialCipherSuite, SuperPeerTls } kind;
  std::uint64_t mtu = 0;
  std::string cause;          // SuperPeerTls
  std::uint64_t max_mtu = 0;  // MtuOutOfRange: the largest MTU this kind of connection allows
  // "node MTU {mtu} leaves no room for the QUIC overheads (at most {max_mtu})", "valid idle
  // timeout", "TLS 1.3 supported", "super peer TLS configuration: {cause}".
  std::string message() const;
};

// The transport settings of node-peer (mtu + 38) and super-peer (mtu + 97) connections. An MTU
// whose derived size would exceed the largest UDP payload is refused rather than wrapped.
std::expected<quorel_proto::TransportConfig, TlsConfigError> node_peer_transport(
    std::uint64_t mtu, std::shared_ptr<quorel_proto::CidHook> cid_hook);
std::expected<quorel_proto::TransportConfig, TlsConfigError> super_peer_transport(
    std::uint64_t mtu);

// The node's key as the TLS layer takes it: SubjectPublicKeyInfo and PKCS#8, both PEM.
quorel_proto::crypto::TlsIdentity node_tls_identity(
    const tavrine_p2p_proto::identity::Identity& id);

// Hands out the client configuration with which to dial one peer. With early data on, one
// configuration per peer key is kept (and with it the session tickets for 0-RTT); without it,
// every dial gets a fresh one.
class NodePeerClientConfigs {
 public:
  NodePeerClientConfigs(quorel_proto::crypto::TlsIdentity identity,
                        std::shared_ptr<const quorel_proto::TransportConfig> transport,
                        bool early_data);

  // Presents the node's key and accepts only `peer`'s key, also on resumption. Fails only with
  // "node-peer client config cache lock poisoned".
  std::expected<ClientConfig, std::string> node_peer_client_config(const PubKey& peer) const;

  bool early_data() const { return early_data_; }

 private:
  ClientConfig build(const PubKey& peer) const;

  quorel_proto::crypto::TlsIdentity identity_;
  std::shared_ptr<const quorel_proto::TransportConfig> transport_;
  bool early_data_;
  struct KeyHash {
    std::size_t operator()(const PubKey& k) const;
  };
  using Cache = std::unordered_map<PubKey, ClientConfig, KeyHash>;
  mutable base::PoisonMutex<Cache> cache_{"node-peer client config cache"};
};

struct ServerConfig {
  std::shared_ptr<const quorel_proto::crypto::ServerConfig> crypto;
  std::shared_ptr<const quorel_proto::TransportConfig> transport;
};

// The TLS client configuration for super peers over TCP with ALPN `alpn`: web PKI server
// certificates checked against the system store (and `extra_ca_pem`), the node's raw key as
// client certificate, early data as the switch says.
std::expected<std::shared_ptr<const super_peer::SuperPeerTlsConfig>, TlsConfigError>
build_super_peer_verifier(const quorel_proto::crypto::TlsIdentity& identity, std::string alpn,
                          bool early_data, const std::string& extra_ca_pem);

struct NodeTlsConfigs {
  std::shared_ptr<const NodePeerClientConfigs> node_peer_client_configs;
  ServerConfig node_peer_server;
  // HTTP/3 to super peers: ALPN "h3", web PKI server verification, presents the node's raw key.
  ClientConfig super_peer_h3;
  // HTTP/2 to super peers over TCP: ALPN "h2", presents the node's raw key.
  std::shared_ptr<const super_peer::SuperPeerTlsConfig> super_peer_h2;
  bool super_peer_early_data = false;
  bool node_peer_early_data = false;
  bool super_peer_compressed_contexts = false;
  bool node_ecn_dscp = false;
  bool node_quic_forwarding = false;
};

// Builds the node-peer configurations and both transports from the options. `cid_hook` is the
// node-peer connection-ID hook when QUIC forwarding is on; `extra_ca_pem` adds super-peer trust
// anchors next to the system store (tests).
std::expected<NodeTlsConfigs, TlsConfigError> build_tls_configs(
    const tavrine_p2p_proto::node::NodeOpts& opts,
    std::shared_ptr<quorel_proto::CidHook> cid_hook = nullptr,
    const std::string& extra_ca_pem = {});

}  // namespace tavrine_p2p::tls::node
