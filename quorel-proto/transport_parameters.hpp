// QUIC transport parameters with the extension parameters this node speaks: building the local
// set, writing it (one random reserved parameter, random order), reading and validating the
// peer's set, and the 0-RTT compatibility check.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/net.hpp"
#include "quorel-proto/random.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

enum class TransportParameterId : std::uint8_t {
  MaxIdleTimeout,
  MaxUdpPayloadSize,
  InitialMaxData,
  InitialMaxStreamDataBidiLocal,
  InitialMaxStreamDataBidiRemote,
  InitialMaxStreamDataUni,
  InitialMaxStreamsBidi,
  InitialMaxStreamsUni,
  AckDelayExponent,
  MaxAckDelay,
  ActiveConnectionIdLimit,
  ReservedTransportParameter,
  StatelessResetToken,
  DisableActiveMigration,
  MaxDatagramFrameSize,
  PreferredAddress,
  OriginalDestinationConnectionId,
  InitialSourceConnectionId,
  RetrySourceConnectionId,
  GreaseQuicBit,
  MinAckDelayDraft07,
  ObservedAddr,
  InitialMaxPathId,
  Z9NatTraversal,
};
inline constexpr std::size_t kTransportParameterCount = 24;
// The Debug name of an identifier.
const char* fmt_transport_parameter_id(TransportParameterId id);

enum class ParameterError : std::uint8_t { Malformed, IllegalValue };

// The address-discovery role: whether this side sends OBSERVED_ADDRESS reports and whether it
// wants to receive them.
struct Role {
  bool send = false;
  bool receive = false;
  bool enabled() const { return send || receive; }
  friend bool operator==(const Role&, const Role&) = default;
};

struct PreferredAddress {
  std::optional<SocketAddr> address_v4;
  std::optional<SocketAddr> address_v6;
  ConnectionId connection_id;
  ResetToken stateless_reset_token;
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

struct ReservedTransportParameter {
  std::uint64_t id = 27;
  std::array<std::uint8_t, 16> payload{};
  std::size_t payload_len = 0;
};

// What building the local set reads from the transport, endpoint and server configurations.
struct LocalTransportSettings {
  std::optional<std::uint64_t> max_idle_timeout_ms;
  std::uint64_t max_udp_payload_size = 1472;
  std::uint64_t receive_window = 0;
  std::uint64_t stream_receive_window = 0;
  std::uint64_t max_concurrent_bidi_streams = 0;
  std::uint64_t max_concurrent_uni_streams = 0;
  std::optional<std::size_t> datagram_receive_buffer_size;
  bool grease_quic_bit = true;
  bool send_observed_address_reports = false;
  bool receive_observed_address_reports = false;
  std::uint32_t max_concurrent_multipath_paths = 0;
  std::uint8_t max_remote_nat_traversal_addresses = 0;
  // Present on a server: whether it allows active migration.
  std::optional<bool> server_migration;
};

class TransportParameters {
 public:
  std::uint64_t max_idle_timeout = 0;
  std::uint64_t max_udp_payload_size = 65527;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = 3;
  std::uint64_t max_ack_delay = 25;
  std::uint64_t active_connection_id_limit = 2;
  std::optional<ResetToken> stateless_reset_token;
  bool disable_active_migration = false;
  std::optional<std::uint64_t> max_datagram_frame_size;
  std::optional<PreferredAddress> preferred_address;
  std::optional<ConnectionId> original_dst_cid;
  std::optional<ConnectionId> initial_src_cid;
  std::optional<ConnectionId> retry_src_cid;
  bool grease_quic_bit = false;
  std::optional<std::uint64_t> min_ack_delay;  // microseconds
  Role address_discovery_role;
  std::optional<std::uint32_t> initial_max_path_id;
  std::uint8_t max_remote_nat_traversal_addresses = 0;
  std::optional<ReservedTransportParameter> grease_transport_parameter;
  std::optional<std::array<std::uint8_t, kTransportParameterCount>> write_order;

  // The set this endpoint announces. The endpoint then adds the original destination CID, the
  // Retry source CID and the stateless reset token on the server side.
  static TransportParameters create(const LocalTransportSettings& settings,
                                    const ConnectionIdGenerator& cid_gen,
                                    const ConnectionId& initial_src_cid, Rng& rng);

  void write(std::vector<std::uint8_t>& out) const;
  // Reads the peer's set; `side` is the reading endpoint's.
  static std::expected<TransportParameters, ParameterError> read(crypto::Side side,
                                                                 std::span<const std::uint8_t> in);
};

// The client checks that a server accepting its 0-RTT data has lowered none of its promises.
std::expected<void, TransportError> check_0rtt_params_compatible(
    const TransportParameters& now, const TransportParameters& remembered);

// TRANSPORT_PARAMETER_ERROR "malformed" or "illegal value".
TransportError to_transport_error(ParameterError e);

}  // namespace quorel_proto
