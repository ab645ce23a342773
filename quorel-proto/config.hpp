// The transport and server configuration records of the protocol core. Both are built once by
// the node's set-up, then shared by reference counting and only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorel-proto/coding.hpp"
#include "quorel-proto/congestion/controller.hpp"
#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/mtud.hpp"
#include "quorel-proto/net.hpp"
#include "quorel-proto/token.hpp"

namespace quorel_proto {

namespace crypto {
class ServerConfig;
}

struct AckFrequencyConfig {
  VarInt ack_eliciting_threshold = VarInt::from_u32(1);
  VarInt reordering_threshold = VarInt::from_u32(2);
  std::optional<Duration> max_ack_delay;
};

// Which side reports observed addresses to the other.
struct AddressDiscoveryRole {
  bool send = false;
  bool receive = false;
};

struct NetworkPath;
struct PathId;

// The peer transport's connection-ID hook: it may hold back the announcement of a local CID
// until the forwarding layer knows it, and it learns every CID the peer announces. Shared by
// every connection built from the configuration; called synchronously under the connection's lock.
class CidHook {
 public:
  virtual ~CidHook() = default;
  virtual std::string debug() const = 0;
  // Asked before each NEW_CONNECTION_ID / PATH_NEW_CONNECTION_ID that announces `cid` in a packet
  // on `network_path`. False holds the CID back; it is offered again with a later packet.
  virtual bool gate_announcement(const NetworkPath& network_path, PathId path_id,
                                 std::uint64_t sequence, const ConnectionId& cid) = 0;
  // Told of every CID the peer announced once the connection accepted it.
  virtual void record_event(const NetworkPath& network_path, PathId path_id, std::uint64_t sequence,
                            std::uint64_t retire_prior_to, const ConnectionId& cid,
                            const ResetToken& reset_token) = 0;
};

struct TransportConfig {
  static constexpr std::uint16_t kMinMtu = 1200;

  std::optional<VarInt> max_idle_timeout = VarInt::from_u32(30000);
  VarInt max_bidi_streams = VarInt::from_u32(100);
  VarInt max_uni_streams = VarInt::from_u32(100);
  VarInt stream_receive_window = VarInt::from_u32(1250000);
  VarInt receive_window = VarInt::MAX;
  std::uint64_t send_window = 10000000;
  bool send_fairness = true;
  std::uint32_t packet_threshold = 3;
  float time_threshold = 1.125f;
  std::uint32_t persistent_congestion_threshold = 3;
  Duration initial_rtt = std::chrono::milliseconds(333);
  std::uint16_t initial_mtu_value = 1200;
  std::uint16_t min_mtu_value = 1200;
  std::optional<MtuDiscoveryConfig> mtu_discovery = MtuDiscoveryConfig{};
  bool pad_to_mtu = false;
  std::optional<AckFrequencyConfig> ack_frequency;
  std::optional<Duration> keep_alive_interval;
  std::uint64_t crypto_buffer_size = 16384;
  bool allow_spin = true;
  std::optional<std::uint64_t> datagram_receive_buffer_size = 1250000;
  std::uint64_t datagram_send_buffer_size = 1048576;
  // When set, the outgoing datagram queue holds at most this many congestion windows (of the
  // paths together), and never less than kDatagramSendFloor, within datagram_send_buffer_size:
  // a connection that carries other connections' packets (a relay tunnel) would otherwise hold
  // seconds of them behind a small window, ahead of its own streams too.
  std::optional<std::uint64_t> datagram_send_buffer_windows;
  static constexpr std::uint64_t kDatagramSendFloor = 65536;
  std::shared_ptr<const CongestionControllerFactory> congestion_controller_factory;
  bool enable_segmentation_offload = true;
  AddressDiscoveryRole address_discovery_role;
  std::optional<std::uint32_t> max_concurrent_multipath_paths;  // non-zero when present
  std::optional<Duration> default_path_max_idle_timeout;
  std::optional<Duration> default_path_keep_alive_interval;
  // When set, keep-alives fall due only on the instants `keep_alive_grid_phase` + k x grid of the
  // steady clock: an idle endpoint's connections then ping in the same few wake-ups, where each
  // would otherwise wake it at an instant of its own.
  std::optional<Duration> keep_alive_grid;
  Duration keep_alive_grid_phase{};
  // When set, a keep-alive to a peer that takes ACK frequency frames asks for an immediate
  // acknowledgement (IMMEDIATE_ACK in place of PING): the peer answers in the wake-up the
  // keep-alive gave it, where it would otherwise wake again when its ACK delay ran out.
  bool keep_alive_immediate_ack = false;
  std::optional<std::uint8_t> max_remote_nat_traversal_addresses;  // non-zero when present
  std::optional<std::uint64_t> pacing_rate_limit;
  bool allow_server_migration = false;
  std::shared_ptr<CidHook> cid_hook;

  // The defaults, with a Cubic factory of a 12000-byte initial window.
  static TransportConfig make_default();

  // Values below 1200 are raised to 1200.
  TransportConfig& initial_mtu(std::uint16_t value);
  TransportConfig& min_mtu(std::uint16_t value);
  TransportConfig& set_shared_component(std::shared_ptr<CidHook> hook);

  // The MTU a new path starts with.
  std::uint16_t path_initial_mtu() const { return std::max(initial_mtu_value, min_mtu_value); }
  // The advertised max_datagram_frame_size: min(receive buffer, 65535), absent when disabled.
  std::optional<std::uint64_t> advertised_max_datagram_frame_size() const;
  // The advertised initial_max_path_id: N - 1 for N concurrent paths.
  std::optional<std::uint32_t> advertised_initial_max_path_id() const;
};

// The duration could not be advertised as an idle timeout.
struct InvalidIdleTimeout {
  friend bool operator==(InvalidIdleTimeout, InvalidIdleTimeout) = default;
};
// Whole milliseconds of a duration, below 2^62.
std::expected<VarInt, InvalidIdleTimeout> idle_timeout_from_duration(Duration d);

// A bound on token reuse: remembers used NEW_TOKEN tokens (Part of the server configuration).
struct ValidationTokenConfig {
  Duration lifetime = std::chrono::seconds(1209600);
  std::shared_ptr<TokenLog> log;
  std::uint32_t sent = 2;
};

struct ServerConfig {
  std::shared_ptr<const TransportConfig> transport;
  std::shared_ptr<const crypto::ServerConfig> crypto;
  std::shared_ptr<const HandshakeTokenKey> token_key;
  ValidationTokenConfig validation_token;
  Duration retry_token_lifetime = std::chrono::seconds(15);
  bool migration = true;
  std::optional<SocketAddr> preferred_address_v4;
  std::optional<SocketAddr> preferred_address_v6;
  std::uint64_t max_pending_incoming = 65536;
  std::uint64_t incoming_buffer_bytes = 10485760;
  std::uint64_t incoming_buffer_bytes_total = 104857600;
  // Wall-clock now, for token issue and expiry.
  std::function<SystemTime()> time_source;

  // Defaults, a new BloomTokenLog and the system clock.
  static ServerConfig create(std::shared_ptr<const crypto::ServerConfig> crypto,
                             std::shared_ptr<const HandshakeTokenKey> token_key);
  // With a token key extracted from 64 fresh random bytes: tokens do not survive a restart.
  static ServerConfig with_crypto(std::shared_ptr<const crypto::ServerConfig> crypto);
  ServerConfig& set_transport(std::shared_ptr<const TransportConfig> t);

  // The token-check context at this moment.
  TokenValidation token_validation() const;
};

}  // namespace quorel_proto
