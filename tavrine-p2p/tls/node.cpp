/*
 * Builds the TLS and transport settings a node uses towards other nodes and super peers, and holds
 * a dialled node to the key it was dialled by. build_tls_configs is the entry point: it turns the
 * identity into PEM, derives a transport for each kind of peer from common_transport, and fills
 * the server, HTTP/3 and HTTP/2 settings. Client settings for a node are made per peer by
 * NodePeerClientConfigs, whose sessions come wrapped in PinnedSession. The verify callback passes
 * its reason for a refusal to that wrapper through a thread-local, so both must run on one thread.
 */
#include "tavrine-p2p/tls/node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/base32.hpp"
#include "base/base64.hpp"
#include "base/fatal.hpp"
#include "tavrine-p2p/endpoint/path_state.hpp"

namespace tavrine_p2p::tls::node {
namespace {

namespace qc = quorel_proto::crypto;
using std::chrono::seconds;

// Every node and super-peer handshake agrees on this group or fails.
constexpr qc::KeyExchangeGroup kKeyExchangeGroup = qc::KeyExchangeGroup::X25519;

// TLS alerts our checks answer with.
constexpr std::uint8_t kAlertBadCertificate = 42;
constexpr std::uint8_t kAlertUnknownCa = 48;

// The verify callback runs inside the session's read_handshake on the calling thread; it leaves
// its reason here so that the session wrapper can put the matching alert on the wire.
thread_local std::optional<PeerKeyRejection> t_last_rejection;

// Base64 is cut into lines of 64 characters: 100 bytes encode to 136 characters, giving lines of
// 64, 64 and 8. Empty input leaves only the two marker lines.
std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64 =
      base::base64_encode(der, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

// Keeps the two refusals apart on the wire: a well-formed key that is not the expected one answers
// with alert 48, a key that does not parse with alert 42.
quorel_proto::TransportError rejection_error(PeerKeyRejection r) {
  const std::uint8_t alert =
      r == PeerKeyRejection::UnknownIssuer ? kAlertUnknownCa : kAlertBadCertificate;
  quorel_proto::TransportError e(quorel_proto::TransportErrorCode::crypto(alert),
                                 r == PeerKeyRejection::UnknownIssuer
                                     ? "invalid peer certificate: UnknownIssuer"
                                     : "invalid peer certificate: BadEncoding");
  return e;
}

// A client session that insists on the dialled peer's key: a refused key fails with the alert
// of its reason, and a handshake that completes without the peer's key on record (a resumption
// that carried no identity) fails as well.
class PinnedSession final : public qc::Session {
 public:
  PinnedSession(std::unique_ptr<qc::Session> inner, PubKey peer)
      : inner_(std::move(inner)), peer_(peer) {}

  // Everything except read_handshake is forwarded unchanged, since the pin needs checking only
  // where the peer's handshake bytes come in.
  qc::Keys initial_keys(const quorel_proto::ConnectionId& c, qc::Side s) const override {
    return inner_->initial_keys(c, s);
  }
  std::optional<qc::HandshakeData> handshake_data() const override {
    return inner_->handshake_data();
  }
  std::optional<qc::PeerIdentity> peer_identity() const override { return inner_->peer_identity(); }
  std::optional<std::pair<std::unique_ptr<qc::HeaderKey>, std::unique_ptr<qc::PacketKey>>>
  early_crypto() const override {
    return inner_->early_crypto();
  }
  std::optional<bool> early_data_accepted() const override { return inner_->early_data_accepted(); }
  bool is_handshaking() const override { return inner_->is_handshaking(); }

  std::expected<bool, quorel_proto::TransportError> read_handshake(
      std::span<const std::uint8_t> data) override {
    // Another session on this thread may have left a reason behind; without the reset it could be
    // blamed for this session's failure.
    t_last_rejection.reset();
    auto r = inner_->read_handshake(data);
    // Taken and cleared in one step, whether or not the read failed, so that the reason does not
    // outlive this call.
    auto rejection = std::exchange(t_last_rejection, std::nullopt);
    if (!r) {
      // Our reason replaces the library's general error. A failure that the callback did not cause
      // passes through as it is.
      if (rejection) return std::unexpected(rejection_error(*rejection));
      return r;
    }
    if (!inner_->is_handshaking() && !identity_checked_) {
      // Set before the checks, so they run at most once in a session, on the first read that
      // leaves the handshake complete.
      identity_checked_ = true;
      auto id = inner_->peer_identity();
      // A raw public key arrives as a single entry, so an empty list and a chain of two are both
      // refused.
      if (!id || id->certificates.size() != 1) {
        return std::unexpected(quorel_proto::TransportError(
            quorel_proto::TransportErrorCode::crypto(kAlertBadCertificate),
            "peer did not prove its identity"));
      }
      auto key = ed25519_key_from_spki(id->certificates[0]);
      if (!key) return std::unexpected(rejection_error(key.error()));
      // A resumed TLS 1.3 handshake carries no certificate message for the verify callback to
      // judge, so the pin is compared again here against the identity on record.
      if (*key != peer_) return std::unexpected(rejection_error(PeerKeyRejection::UnknownIssuer));
    }
    return r;
  }
  std::expected<std::optional<quorel_proto::TransportParameters>, quorel_proto::TransportError>
  transport_parameters() const override {
    return inner_->transport_parameters();
  }
  std::optional<qc::Keys> write_handshake(std::vector<std::uint8_t>& out) override {
    return inner_->write_handshake(out);
  }
  std::optional<qc::KeyPair<std::unique_ptr<qc::PacketKey>>> next_1rtt_keys() override {
    return inner_->next_1rtt_keys();
  }
  bool is_valid_retry(const quorel_proto::ConnectionId& o, std::span<const std::uint8_t> h,
                      std::span<const std::uint8_t> p) const override {
    return inner_->is_valid_retry(o, h, p);
  }
  std::expected<void, qc::ExportKeyingMaterialError> export_keying_material(
      std::span<std::uint8_t> out, std::span<const std::uint8_t> label,
      std::span<const std::uint8_t> context) const override {
    return inner_->export_keying_material(out, label, context);
  }

 private:
  std::unique_ptr<qc::Session> inner_;
  PubKey peer_;
  bool identity_checked_ = false;
};

// Gives each session it starts the peer's key to insist on. The key belongs to the configuration,
// so one instance serves one peer only.
class PinnedClientConfig final : public qc::ClientConfig {
 public:
  PinnedClientConfig(std::shared_ptr<qc::QuicClientConfig> inner, PubKey peer)
      : inner_(std::move(inner)), peer_(peer) {}
  std::expected<std::unique_ptr<qc::Session>, qc::ConnectError> start_session(
      std::uint32_t version, std::string_view server_name,
      const quorel_proto::TransportParameters& params) const override {
    t_last_rejection.reset();
    auto s = inner_->start_session(version, server_name, params);
    if (!s) return std::unexpected(s.error());
    return std::make_unique<PinnedSession>(std::move(*s), peer_);
  }

 private:
  std::shared_ptr<qc::QuicClientConfig> inner_;
  PubKey peer_;
};

// Raises small values to 1200, the least datagram size QUIC must carry: 1100 becomes 1200 and 1400
// stays. There is no upper clamp, so callers must check the limit first or the cast would cut off
// high bits.
std::uint16_t clamp_mtu(std::uint64_t v) {
  return static_cast<std::uint16_t>(std::max<std::uint64_t>(v, 1200));
}

std::expected<quorel_proto::TransportConfig, TlsConfigError> common_transport(
    std::uint64_t mtu, std::uint64_t overhead) {
  // The overhead is taken from the limit instead of added to the MTU, because the sum could wrap
  // for a huge MTU and pass the check.
  if (mtu > kMaxUdpPayload - overhead) {
    return std::unexpected(
        TlsConfigError{TlsConfigError::Kind::MtuOutOfRange, mtu, {}, kMaxUdpPayload - overhead});
  }
  auto t = quorel_proto::TransportConfig::make_default();
  // The starting size and the floor are the same, so a packet of the full node MTU plus its
  // overhead fits from the first moment and the connection does not shrink below that.
  t.initial_mtu(clamp_mtu(mtu + overhead));
  t.min_mtu(clamp_mtu(mtu + overhead));
  auto idle = quorel_proto::idle_timeout_from_duration(seconds(30));
  if (!idle) return std::unexpected(TlsConfigError{TlsConfigError::Kind::InvalidIdleTimeout});
  t.max_idle_timeout = *idle;
  // Against the 30 second connection timeout this leaves about six keep-alive intervals; a path,
  // with 15 seconds, has about three. Raising an interval without its timeout reduces how many
  // lost pings are survived.
  t.keep_alive_interval = seconds(5);
  t.default_path_max_idle_timeout = seconds(15);
  t.default_path_keep_alive_interval = seconds(5);
  // An idle node's keep-alives fall due together on the grid of the endpoint's looks at idle
  // connections, half a step off it: they take two wake-ups a second however many peers there
  // are, and a ping's acknowledgement is in before the next look.
  t.keep_alive_grid = endpoint::kIdleFailoverPoll;
  t.keep_alive_grid_phase = endpoint::kIdleFailoverPoll / 2;
  // The peer answers a keep-alive in the wake-up it arrives in, not in one of its own after its
  // ACK delay: an idle mesh's every ping cost its receiver two.
  t.keep_alive_immediate_ack = true;
  return t;
}

}  // namespace

std::array<std::uint8_t, kEd25519SpkiLen> ed25519_spki(const PubKey& key) {
  std::array<std::uint8_t, kEd25519SpkiLen> out{};
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), out.begin());
  // The raw key follows directly after the fixed prefix, so the array length has to equal the two
  // sizes together. ed25519_key_from_spki reverses this layout.
  std::copy(key.bytes().begin(), key.bytes().end(), out.begin() + kEd25519SpkiPrefix.size());
  return out;
}

std::expected<PubKey, PeerKeyRejection> ed25519_key_from_spki(std::span<const std::uint8_t> spki) {
  // Only the exact Ed25519 encoding names a node: taking "the last 32 bytes" of anything would
  // let a key of another algorithm (or junk) pass for a node key.
  if (spki.size() != kEd25519SpkiLen ||
      !std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin())) {
    return std::unexpected(PeerKeyRejection::BadEncoding);
  }
  // Reading the trailing bytes is sound only because the length and the prefix were checked above.
  auto k = tavrine_p2p_proto::identity::pub_key_from_trailing_bytes(spki);
  if (!k) return std::unexpected(PeerKeyRejection::BadEncoding);
  return *k;
}

std::expected<void, PeerKeyRejection> RpkServerCertVerifier::verify_end_entity(
    std::span<const std::uint8_t> end_entity) const {
  auto key = ed25519_key_from_spki(end_entity);
  if (!key) return std::unexpected(key.error());
  // Parsing comes first, so junk is reported as a bad encoding and only a real key can be an
  // unknown issuer. An empty trust list refuses every key.
  if (std::find(trusted_keys_.begin(), trusted_keys_.end(), *key) == trusted_keys_.end()) {
    return std::unexpected(PeerKeyRejection::UnknownIssuer);
  }
  return {};
}

std::string RpkServerCertVerifier::debug_string() const {
  std::string keys;
  for (const PubKey& k : trusted_keys_) keys += (keys.empty() ? "" : ", ") + k.to_string();
  return fmt::format("RpkServerCertVerifier {{ trusted_keys: [{}], supported_verify_schemes: [ed25519] }}",
                     keys);
}

std::expected<void, PeerKeyRejection> RpkClientCertVerifier::verify_end_entity(
    std::span<const std::uint8_t> end_entity) const {
  // Only the encoding is judged, and the parsed key is then dropped. Which node it belongs to has
  // to be looked up later from the session's identity.
  auto key = ed25519_key_from_spki(end_entity);
  if (!key) return std::unexpected(key.error());
  return {};
}

std::string node_server_name(const PubKey& key) {
  // Base32 is reversible, so two keys cannot share a name. The 32 bytes take 52 characters, within
  // the 63 that a DNS label allows.
  return base::base32_encode(key.bytes()) + ".tavrine";
}

std::string TlsConfigError::message() const {
  switch (kind) {
    case Kind::MtuOutOfRange:
      return fmt::format("node MTU {} leaves no room for the QUIC overheads (at most {})", mtu,
                         max_mtu);
    case Kind::InvalidIdleTimeout:
      return "valid idle timeout";
    case Kind::NoInitialCipherSuite:
      return "TLS 1.3 supported";
    case Kind::SuperPeerTls:
      return fmt::format("super peer TLS configuration: {}", cause);
  }
  // There is no default case, so a new kind without its own text would end here with an empty
  // message.
  return {};
}

std::expected<quorel_proto::TransportConfig, TlsConfigError> node_peer_transport(
    std::uint64_t mtu, std::shared_ptr<quorel_proto::CidHook> cid_hook) {
  auto t = common_transport(mtu, kNodePeerMtuOverhead);
  if (!t) return t;
  t->max_concurrent_multipath_paths = 8;
  t->max_remote_nat_traversal_addresses = 32;
  // A null hook is allowed and leaves the transport without one.
  if (cid_hook) t->set_shared_component(std::move(cid_hook));
  return t;
}

std::expected<quorel_proto::TransportConfig, TlsConfigError> super_peer_transport(
    std::uint64_t mtu) {
  auto t = common_transport(mtu, kSuperPeerMtuOverhead);
  if (!t) return t;
  // Two paths here against eight between nodes, and this transport sets no limit for NAT traversal
  // addresses.
  t->max_concurrent_multipath_paths = 2;
  // Turns on receiving address reports from the super peer; the node-to-node transport leaves this
  // role at its default.
  t->address_discovery_role.receive = true;
  // The connection carries every relayed path's packets, and the signal stream behind them. A
  // fixed megabyte of queued datagrams behind the small window of a loaded super peer kept relayed
  // packets seconds late; two windows still let the tunnels' own connections fill the path.
  t->datagram_send_buffer_windows = 2;
  return t;
}

qc::TlsIdentity node_tls_identity(const tavrine_p2p_proto::identity::Identity& id) {
  const auto seed = id.sk.seed();
  // The key must be the one its seed yields, or we would present a key we cannot sign for.
  const auto pair = tavrine_p2p_proto::identity::keypair_from_seed(seed);
  // The pair holds the seed in its first 32 bytes and the public key in the rest, hence the
  // comparison from offset 32.
  if (!std::equal(pair.begin() + 32, pair.end(), id.pk.bytes().begin())) {
    base::fatal("node TLS key has public part");
  }
  auto pkcs8 = tavrine_p2p_proto::identity::ed25519_seed_to_pkcs8(seed);
  qc::TlsIdentity out;
  out.kind = qc::TlsIdentity::Kind::RawPublicKey;
  out.public_pem = pem("PUBLIC KEY", ed25519_spki(id.pk));
  out.private_pem = pem("PRIVATE KEY", pkcs8);
  std::fill(pkcs8.begin(), pkcs8.end(), 0);
  return out;
}

std::size_t NodePeerClientConfigs::KeyHash::operator()(const PubKey& k) const {
  std::size_t h;
  // The leading bytes of a key are already well spread, so they serve as the hash without mixing.
  // Copying them avoids a misaligned read, and equal keys give equal hashes.
  std::memcpy(&h, k.bytes().data(), sizeof h);
  return h;
}

NodePeerClientConfigs::NodePeerClientConfigs(
    qc::TlsIdentity identity, std::shared_ptr<const quorel_proto::TransportConfig> transport,
    bool early_data)
    : identity_(std::move(identity)), transport_(std::move(transport)), early_data_(early_data) {}

ClientConfig NodePeerClientConfigs::build(const PubKey& peer) const {
  qc::TlsSettings s;
  s.alpn = {std::string(kNodePeerAlpn)};
  s.identity = identity_;
  s.peer_kind = qc::TlsIdentity::Kind::RawPublicKey;
  s.key_exchange_groups = {kKeyExchangeGroup};
  // No certificate authority is consulted for nodes; trust rests on verify_peer_key and the pin in
  // the session.
  s.verify_x509_with_system_trust = false;
  s.enable_0rtt = early_data_;
  s.ed25519_signatures_only = true;
  // The trust list holds just the dialled peer, so another node's valid key is refused as an
  // unknown issuer.
  auto verifier = std::make_shared<const RpkServerCertVerifier>(std::vector<PubKey>{peer});
  // The verifier is captured as a shared pointer because the callback outlives this function.
  s.verify_peer_key = [verifier](std::span<const std::uint8_t> spki) {
    auto ok = verifier->verify_end_entity(spki);
    // The callback can answer only yes or no, so the reason is left in the thread-local before it
    // returns; without it the peer would get the library's general error.
    if (!ok) t_last_rejection = ok.error();
    return ok.has_value();
  };
  auto quic = qc::QuicClientConfig::try_from(std::move(s));
  if (!quic) base::fatal("TLS 1.3 supported");
  return ClientConfig{std::make_shared<PinnedClientConfig>(std::move(*quic), peer), transport_};
}

std::expected<ClientConfig, std::string> NodePeerClientConfigs::node_peer_client_config(
    const PubKey& peer) const {
  // The cache is consulted and filled only with early data on. Otherwise each call builds a new
  // configuration and takes no lock.
  if (early_data_) {
    auto guard = cache_.lock();
    if (!guard) return std::unexpected(guard.error().message());
    // The copy shares its pointers with the cached entry, so repeated dials to one peer use the
    // same underlying TLS configuration.
    if (auto it = (*guard)->find(peer); it != (*guard)->end()) return it->second;
  }
  // Built outside the lock: building loads keys and is not cheap.
  ClientConfig config = build(peer);
  if (early_data_) {
    // Two threads that both miss will both build, and the later one replaces the entry. The
    // earlier caller's configuration keeps working, since it holds its own references.
    auto guard = cache_.lock();
    if (!guard) return std::unexpected(guard.error().message());
    (**guard).insert_or_assign(peer, config);
  }
  return config;
}

std::expected<std::shared_ptr<const super_peer::SuperPeerTlsConfig>, TlsConfigError>
build_super_peer_verifier(const qc::TlsIdentity& identity, std::string alpn, bool early_data,
                          const std::string& extra_ca_pem) {
  auto c =
      super_peer::SuperPeerTlsConfig::build(identity, std::move(alpn), early_data, extra_ca_pem);
  if (!c) {
    return std::unexpected(TlsConfigError{TlsConfigError::Kind::SuperPeerTls, 0, c.error().text});
  }
  return *c;
}

std::expected<NodeTlsConfigs, TlsConfigError> build_tls_configs(
    const tavrine_p2p_proto::node::NodeOpts& opts, std::shared_ptr<quorel_proto::CidHook> cid_hook,
    const std::string& extra_ca_pem) {
  auto identity = node_tls_identity(opts.id);
  // The hook is moved into the node transport here, so it must not be used further down.
  auto node_transport = node_peer_transport(opts.mtu, std::move(cid_hook));
  if (!node_transport) return std::unexpected(node_transport.error());
  auto sp_transport = super_peer_transport(opts.mtu);
  if (!sp_transport) return std::unexpected(sp_transport.error());
  // The server and the per-peer clients share this one object; it is const, so neither side can
  // change it under the other.
  auto shared_node_transport =
      std::make_shared<const quorel_proto::TransportConfig>(std::move(*node_transport));

  qc::TlsSettings server;
  server.alpn = {std::string(kNodePeerAlpn)};
  server.identity = identity;
  server.peer_kind = qc::TlsIdentity::Kind::RawPublicKey;
  server.key_exchange_groups = {kKeyExchangeGroup};
  server.verify_x509_with_system_trust = false;
  // The client's key is how the server learns which node dialled, so a handshake without one must
  // not succeed.
  server.require_client_auth = true;
  server.enable_0rtt = opts.node_peer_early_data;
  server.ed25519_signatures_only = true;
  // Any well-formed node key may connect; who may stay is decided after the handshake.
  auto client_verifier = std::make_shared<const RpkClientCertVerifier>();
  server.verify_peer_key = [client_verifier](std::span<const std::uint8_t> spki) {
    return client_verifier->verify_end_entity(spki).has_value();
  };
  auto quic_server = qc::QuicServerConfig::try_from(std::move(server));
  if (!quic_server) {
    return std::unexpected(TlsConfigError{TlsConfigError::Kind::NoInitialCipherSuite});
  }

  // Super peers prove themselves with web PKI certificates; we present our raw key.
  qc::TlsSettings h3;
  h3.alpn = {"h3"};
  h3.identity = identity;
  // This describes the super peer's side only; the identity above is still our raw key. Signatures
  // are not limited to Ed25519 here, because web certificates commonly use RSA or ECDSA.
  h3.peer_kind = qc::TlsIdentity::Kind::X509;
  h3.key_exchange_groups = {kKeyExchangeGroup};
  h3.verify_x509_with_system_trust = true;
  h3.extra_ca_pem = extra_ca_pem;
  h3.enable_0rtt = opts.super_peer_early_data;
  auto quic_h3 = qc::QuicClientConfig::try_from(std::move(h3));
  if (!quic_h3) return std::unexpected(TlsConfigError{TlsConfigError::Kind::NoInitialCipherSuite});
  // The HTTP/2 route gets the same identity, extra authorities and early-data choice as HTTP/3, so
  // a super peer is judged alike on both.
  auto h2 = build_super_peer_verifier(identity, "h2", opts.super_peer_early_data, extra_ca_pem);
  if (!h2) return std::unexpected(h2.error());

  NodeTlsConfigs out;
  // The transport is null only for the moment; it is filled in below, before the result is
  // returned.
  out.super_peer_h3 = ClientConfig{std::move(*quic_h3), nullptr};
  out.super_peer_h2 = std::move(*h2);
  out.node_peer_client_configs = std::make_shared<const NodePeerClientConfigs>(
      identity, shared_node_transport, opts.node_peer_early_data);
  out.node_peer_server = ServerConfig{std::move(*quic_server), shared_node_transport};
  // Super-peer connections get their own transport, as their overhead and path limits differ from
  // those between nodes.
  out.super_peer_h3.transport =
      std::make_shared<const quorel_proto::TransportConfig>(std::move(*sp_transport));
  out.super_peer_early_data = opts.super_peer_early_data;
  out.node_peer_early_data = opts.node_peer_early_data;
  out.super_peer_compressed_contexts = opts.super_peer_compressed_contexts;
  out.node_ecn_dscp = opts.node_ecn_dscp;
  out.node_quic_forwarding = opts.node_quic_forwarding;
  return out;
}

}  // namespace tavrine_p2p::tls::node
