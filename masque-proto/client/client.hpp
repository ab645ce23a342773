// The MASQUE client: the protocol state of one CONNECT-UDP tunnel to a super peer, without I/O.
//
// The owner (the handshake driver, then the tunnel stream pump and the super-peer client) feeds
// it received capsules, HTTP datagrams and forwarded packets with the current time, hands it
// outgoing datagrams, and asks it for the bytes to write. It reads no clock, touches no socket and
// takes no lock: every operation takes the client mutably and its owner serialises all calls.
//
// One client holds at most one tunnel, named by the stream id of its CONNECT-UDP request. A
// bound tunnel (the node's general relay) carries datagrams to any peer address through
// compression and marking contexts once the proxy acknowledged the uncompressed context 2; a
// fixed-target tunnel carries raw UDP payloads to one target in context 0, is usable from its
// creation on, and may be armed for QUIC-aware forwarding.
//
// Operations naming a stream id the client does not hold log at TRACE and either return
// `UnknownTunnel` or do nothing. A proxy's protocol violation ends the tunnel (`end_tunnel`); the
// owner learns it from `tunnel_failure` and retires the stream.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "masque-proto/capsule.hpp"
#include "masque-proto/client/compression.hpp"
#include "masque-proto/client/forwarding.hpp"
#include "masque-proto/client/marking.hpp"
#include "masque-proto/client/wire.hpp"
#include "masque-proto/recv_buffer.hpp"
#include "masque-proto/request.hpp"
#include "quorel-proto/ring.hpp"

namespace masque_proto::client {

using base::Duration;
using base::Instant;

enum class TunnelState { Connecting, Connected, Active };
// "Connecting", "Connected", "Active".
std::string_view to_string(TunnelState state);

// Display texts:
//   InvalidConnectUdpResponse "invalid connect-udp response"
//   UnknownTunnel             "unknown tunnel stream id {id}"
//   TunnelLimitReached        "MASQUE tunnel limit reached: {max}"
//   NotFixedTarget            "tunnel {id} is a bound one, not fixed-target"
struct MasqueClientError {
  enum class Kind { InvalidConnectUdpResponse, UnknownTunnel, TunnelLimitReached, NotFixedTarget };
  Kind kind = Kind::UnknownTunnel;
  std::uint64_t value = 0;  // the stream id, or the limit
  std::string message() const;
  friend bool operator==(const MasqueClientError&, const MasqueClientError&) = default;
};

// Refusal of `push_datagram`. Display texts: NoTunnel "there is no tunnel carrying traffic for
// this stream"; QueueFull "the tunnel's queue is full" (the datagram comes back).
struct QueueDatagramError {
  enum class Kind { NoTunnel, QueueFull };
  Kind kind = Kind::NoTunnel;
  std::optional<TunnelDatagram> datagram;  // QueueFull
  std::string message() const;
};

// How `read_relayed_datagram` stopped without an error.
enum class ReadStop {
  Drained,           // every whole capsule was consumed
  ReceiveQueueFull,  // a datagram is parked; the rest waits for `pop_received`
  AnswersWaiting,    // the answer queue is at its bound; the proxy's next capsule waits for a flush
};

enum class RegisterContextOutcome {
  ContextRegistered,
  AlreadyKnown,
  ClosedByProxy,
  NoRoom,
  NotEligible
};

// What a received datagram's context id stands for.
struct ContextUse {
  enum class Kind { None, Uncompressed, Address, Marking };
  Kind kind = Kind::None;
  base::SocketAddr address;  // Address
  std::uint8_t ecn = 0;      // Marking
};

struct FixedTarget {
  ProxyTarget requested;
  std::optional<base::SocketAddr> resolved;
};

// A raw packet of forwarded mode waiting for the forwarding path.
struct ForwardPacket {
  base::Bytes packet;
  std::uint8_t ecn = 0;
};

inline constexpr std::size_t kQueueMaxDatagrams = 256;
inline constexpr std::size_t kQueueMaxBytes = 524288;
inline constexpr std::size_t kAnswerQueueBound = 8;
inline constexpr std::size_t kMaxMarkingMappings = 256;

class MasqueTunnel {
 public:
  TunnelState state = TunnelState::Connecting;
  std::optional<FixedTarget> fixed_target;
  std::optional<Instant> ack_deadline;
  bool uncompressed_live = false;
  bool uncompressed_closed = false;
  bool marking_negotiated = false;
  ProxyContexts proxy_contexts;
  OwnRegistrations own_registrations;  // also holds the tunnel's `next_context_id`
  std::optional<MarkingRegistry> marking;
  std::optional<ForwardedMode> forwarded;

  quorel_proto::Ring<TunnelDatagram> send_queue;
  std::size_t send_bytes = 0;
  quorel_proto::Ring<TunnelDatagram> recv_queue;
  std::size_t recv_bytes = 0;
  std::optional<TunnelDatagram> parked;
  quorel_proto::Ring<ForwardPacket> forward_queue;

  quorel_proto::Ring<base::Bytes> control_queue;
  std::optional<base::Bytes> remainder;

  std::uint64_t dropped_relayed = 0;
  bool drop_warned = false;
  bool split_warned = false;
  bool ever_active = false;  // once Active, a tunnel that loses its contexts has failed

  // Falls back to Connected when no context of any kind is left.
  void check_contexts_exhausted();
  void retire_uncompressed();
  void clear_send_queue();

  // The client's own marking context for an ECN codepoint.
  std::optional<std::uint64_t> marking_context(std::uint8_t ecn) const;
  // The context that names `destination`: 0 on a fixed-target tunnel, else an acknowledged own
  // registration.
  std::optional<std::uint64_t> payload_context(const base::SocketAddr& destination) const;
  // How a queued datagram leaves: under its marking context, its compressed context, or
  // context 2; nothing when the proxy retired every context it could take (it is dropped).
  std::optional<WrapPlan> plan_send(bool as_http_datagram, const TunnelDatagram& datagram) const;
  // Whether an outgoing datagram to `destination` has a context to travel under now.
  bool may_send_to(const base::SocketAddr& destination) const;
  // Whether the tunnel has any context left to send under.
  bool can_send() const;
  // Swaps the registered target CID of an outgoing short header for its VCID.
  bool swap_outgoing_target_cid(std::span<std::uint8_t> packet) const;

  void note_dropped_datagram();
  void note_split(std::size_t capsule_len, std::size_t room);
  bool recv_has_room(std::size_t payload_len) const;
  void push_received(TunnelDatagram datagram);
  void pop_send();
  void write_piece(const base::Bytes& capsule, std::size_t room, base::BytesMut& out);
  bool is_fixed_target() const { return fixed_target.has_value(); }
};

class MasqueClient {
 public:
  // A client with no tunnel and the limit of one.
  MasqueClient(Duration handshake_timeout, bool http_datagrams);
  MasqueClient(MasqueClient&&) noexcept = default;
  MasqueClient& operator=(MasqueClient&&) noexcept = default;

  // ---- tunnels and their lifecycle ----

  std::expected<void, MasqueClientError> create_tunnel(std::uint64_t stream_id);
  std::expected<void, MasqueClientError> reject_tunnel_over_limit(std::uint64_t stream_id);
  // Connected, with the acknowledgement deadline `now` + handshake timeout.
  std::expected<void, MasqueClientError> set_connected(std::uint64_t stream_id, Instant now);
  // Active; the proxy acknowledged context 2.
  void set_active(std::uint64_t stream_id);
  // A client holding one Active fixed-target tunnel; a target given as an IP address is resolved
  // from the start.
  static MasqueClient new_fixed_target(bool http_datagrams, std::uint64_t stream_id,
                                       ProxyTarget target,
                                       std::optional<base::SocketAddr> resolved);
  std::expected<void, MasqueClientError> resolve_fixed_target(std::uint64_t stream_id,
                                                              const base::SocketAddr& address);
  std::expected<void, MasqueClientError> activate_fixed(std::uint64_t stream_id);
  MasqueTunnel* tunnel(std::uint64_t stream_id);
  const MasqueTunnel* tunnel(std::uint64_t stream_id) const;
  // Ends the tunnels whose acknowledgement deadline is not after `now`.
  void poll_timeouts(Instant now);
  // Removes the tunnel for a protocol violation; nothing is sent to the proxy.
  void end_tunnel(std::uint64_t stream_id, std::string_view why);
  // Why the tunnel can no longer serve its owner: it was ended (the reason given), or the proxy
  // retired every context it could send under. Nothing while it works.
  std::optional<std::string_view> tunnel_failure(std::uint64_t stream_id) const;

  // ---- datagram paths ----

  std::expected<void, QueueDatagramError> push_datagram(std::uint64_t stream_id,
                                                        TunnelDatagram datagram);
  // One HTTP datagram of at most `room` bytes from the send queue (HTTP/3 clients only).
  std::optional<base::Bytes> queue_datagram(std::uint64_t stream_id, std::size_t room);
  // The same, written into `out` (cleared first) without a new buffer; true when written.
  bool queue_datagram_into(std::uint64_t stream_id, std::size_t room, base::BytesMut& out);
  void handle_datagram(std::uint64_t stream_id, base::Bytes payload);
  // Consumes whole capsules from the front of `buffer`; a capsule that does not decode is
  // returned (the owner fails the stream).
  std::expected<ReadStop, CapsuleDecodeError> read_relayed_datagram(std::uint64_t stream_id,
                                                                    RecvBuffer& buffer);
  void accept_forwarded_packet(std::uint64_t stream_id, base::Bytes packet, std::uint8_t ecn);
  std::optional<TunnelDatagram> pop_received(std::uint64_t stream_id);
  std::expected<TunnelDatagram, RelayedDatagramError> parse_relayed_datagram(
      std::uint64_t stream_id, base::Bytes payload);
  void park_received(std::uint64_t stream_id, TunnelDatagram datagram);
  // Whether the tunnel holds a datagram parked on a full receive queue.
  bool has_parked(std::uint64_t stream_id) const;

  // ---- capsules ----

  // Applies one proxy capsule (not DATAGRAM); the optional answer goes to `queue_answer`.
  std::optional<base::Bytes> handle_capsule(std::uint64_t stream_id, Capsule capsule);
  void handle_reject(std::uint64_t stream_id, Arm arm, std::uint64_t reason,
                     const base::Bytes& cid);

  // ---- contexts ----

  ContextUse context_for(std::uint64_t stream_id, std::uint64_t context_id) const;
  // Offers the client's own marking contexts when the proxy agreed (once per tunnel).
  static void offer_marking_contexts(MasqueTunnel& tunnel, bool agreed);
  RegisterContextOutcome register_compressed_context(std::uint64_t stream_id,
                                                     const base::SocketAddr& address);
  bool retire_compressed_context(std::uint64_t stream_id, const base::SocketAddr& address);

  // ---- transmit ----

  // Writes at most `room` bytes of what the tunnel sends on its stream into `out` (cleared
  // first); true when it wrote something.
  bool poll_transmit(std::uint64_t stream_id, std::size_t room, base::BytesMut& out);
  // Queues one answer capsule, once: the same bytes already waiting are not queued twice.
  void queue_answer(std::uint64_t stream_id, base::Bytes capsule);

  // ---- forwarded mode ----

  std::expected<void, MasqueClientError> enable_quic_forwarding(std::uint64_t stream_id);
  std::expected<void, MasqueClientError> register_forwarded_client_cid(std::uint64_t stream_id,
                                                                       base::Bytes cid);
  std::expected<void, MasqueClientError> register_forwarded_target_cid(std::uint64_t stream_id,
                                                                       base::Bytes cid,
                                                                       base::Bytes token);
  // Reads the CIDs of a packet that came from the target.
  void follow_packet_cids(std::uint64_t stream_id, std::span<const std::uint8_t> packet);

  // ---- the client record ----

  bool http_datagrams() const { return http_datagrams_; }
  Duration handshake_timeout() const { return handshake_timeout_; }
  std::size_t tunnel_count() const { return tunnels_.size(); }
  std::optional<Instant> earliest_deadline() const;

 private:
  MasqueTunnel* find(std::uint64_t stream_id);
  void append_control(MasqueTunnel& t, base::Bytes capsule);
  // Reserved-context check, parse and CID following of one received payload; the datagram,
  // or nothing when it was dropped or ended the tunnel.
  std::optional<TunnelDatagram> receive_payload(std::uint64_t stream_id, base::Bytes payload);

  std::optional<base::Bytes> handle_compression_assign(std::uint64_t stream_id,
                                                       const CompressionAssignCapsule& c);
  void handle_compression_ack(std::uint64_t stream_id, std::uint64_t context_id);
  void handle_compression_close(std::uint64_t stream_id, std::uint64_t context_id);
  void handle_marking_assign(std::uint64_t stream_id, const EcnDscpContextAssignCapsule& c);
  void handle_marking_ack(std::uint64_t stream_id, const EcnDscpContextAckCapsule& c);
  void handle_marking_close(std::uint64_t stream_id, std::uint64_t context_id);
  void handle_ack_client_cid(MasqueTunnel& t, std::uint64_t stream_id,
                             const AckClientCidCapsule& c);
  void handle_ack_target_cid(MasqueTunnel& t, const AckTargetCidCapsule& c);
  void handle_max_connection_ids(MasqueTunnel& t, std::uint64_t stream_id, std::uint64_t maximum);

  Duration handshake_timeout_;
  std::unordered_map<std::uint64_t, MasqueTunnel> tunnels_;
  std::size_t max_tunnels_ = 1;
  bool http_datagrams_ = false;
  // The reason the last tunnel was ended, by stream id (a client holds one tunnel).
  std::optional<std::pair<std::uint64_t, std::string_view>> ended_;
};

}  // namespace masque_proto::client

template <>
struct fmt::formatter<masque_proto::client::MasqueClientError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const masque_proto::client::MasqueClientError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
