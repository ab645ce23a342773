// The protocol connection: the sans-I/O state machine of one multipath QUIC connection. The
// endpoint feeds it datagrams (handle_event), the owner asks it for datagrams to send
// (poll_transmit), for its next deadline (poll_timeout) and calls it back when that passes
// (handle_timeout); it reports through two FIFO queues, application events (poll) and endpoint
// events (poll_endpoint_events). It owns no socket, thread or clock: every operation takes
// `now`, and the owner holds the connection's lock around every call.
//
// Loss recovery (recovery.hpp) runs through the RecoveryHost interface this record implements.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quorel-proto/buffer_pool.hpp"
#include "quorel-proto/config.hpp"
#include "quorel-proto/congestion/controller.hpp"
#include "quorel-proto/connection/ack_frequency.hpp"
#include "quorel-proto/connection/errors.hpp"
#include "quorel-proto/connection/events.hpp"
#include "quorel-proto/connection/received.hpp"
#include "quorel-proto/connection/recovery.hpp"
#include "quorel-proto/connection/spaces.hpp"
#include "quorel-proto/connection/state.hpp"
#include "quorel-proto/connection/stats.hpp"
#include "quorel-proto/connection/timers.hpp"
#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/crypto/session.hpp"
#include "quorel-proto/datagrams.hpp"
#include "quorel-proto/endpoint_events.hpp"
#include "quorel-proto/mtud.hpp"
#include "quorel-proto/nat_traversal.hpp"
#include "quorel-proto/pacer.hpp"
#include "quorel-proto/packet.hpp"
#include "quorel-proto/packet_builder.hpp"
#include "quorel-proto/packet_crypto.hpp"
#include "quorel-proto/path_id_map.hpp"
#include "quorel-proto/path_state.hpp"
#include "quorel-proto/random.hpp"
#include "quorel-proto/range_set.hpp"
#include "quorel-proto/streams/streams.hpp"
#include "quorel-proto/token.hpp"
#include "quorel-proto/token_store.hpp"
#include "quorel-proto/transport_parameters.hpp"

namespace quorel_proto {

// The hint a network change comes with: whether a path is still usable on its old network path.
class NetworkChangeHint {
 public:
  virtual ~NetworkChangeHint() = default;
  virtual bool is_path_recoverable(PathId id, const NetworkPath& previous) const = 0;
};

// A path id the connection has no (live) path for.
struct ClosedPath {
  friend bool operator==(ClosedPath, ClosedPath) = default;
};
enum class SetPathStatusError : std::uint8_t { NotEstablished, MultipathNotNegotiated, ClosedPath };

// ---- construction arguments ----

struct ClientSideArgs {
  std::string server_name;
  std::shared_ptr<TokenStore> token_store;  // may be null: no stored tokens
};
struct ServerSideArgs {
  std::shared_ptr<const ServerConfig> server_config;
  std::optional<ConnectionId> pref_addr_cid;
  bool path_validated = false;
};
using SideArgs = std::variant<ClientSideArgs, ServerSideArgs>;

// ---- the per-path record ----

struct PathData {
  // Addresses, validation, anti-amplification counters, the peer's status and address reports.
  PathValidationState validation;
  // In-flight counters, RTT, congestion controller, probe count, ECN and idle flags.
  RecoveryPath recovery;
  PathStatus status = PathStatus::Available;
  std::uint64_t status_seq = 0;  // at most 2^62 - 1
  bool drain_started = false;
  bool abandoned = false;
  // PATH_RESPONSE validation has been announced as Established (path 0 from the start).
  bool announced = false;
  std::optional<std::uint64_t> first_packet;
  MtuDiscovery mtud;
  Pacer pacer;
  std::optional<Duration> keep_alive;
  // An OBSERVED_ADDRESS report is owed on this path.
  bool observed_addr_sent = false;

  // A fresh record: the configured initial MTU and RTT, a new controller.
  static PathData create(const NetworkPath& network_path, Instant now,
                         const TransportConfig& config, bool allow_mtud,
                         std::optional<std::uint16_t> peer_max_udp_payload_size,
                         std::uint64_t generation);
  // A record for a new network path that keeps RTT, controller and MTU of `prev`.
  static PathData from_previous(const NetworkPath& network_path, const PathData& prev, Instant now,
                                std::uint64_t generation);

  const NetworkPath& network_path() const { return validation.network_path; }
  std::uint64_t generation() const { return recovery.in_flight.generation; }
  std::uint16_t current_mtu() const { return mtud.current_mtu(); }
  // Bytes the path may still put in flight under its congestion window.
  std::uint64_t congestion_room() const;
};

struct PathRecord {
  PathData data;
  // After a migration: the previous network path's record and the remote CID used on it.
  std::unique_ptr<PathData> prev;
  std::optional<ConnectionId> prev_remote_cid;
};

// ---- application stream access ----

class Connection;

class SendStreamHandle {
 public:
  std::expected<std::size_t, WriteError> write(std::span<const std::uint8_t> data);
  std::expected<void, FinishError> finish();
  std::expected<void, ClosedStream> reset(VarInt error_code);

 private:
  friend class Connection;
  SendStreamHandle(Connection& c, StreamId id) : conn_(c), id_(id) {}
  Connection& conn_;
  StreamId id_;
};

class RecvStreamHandle {
 public:
  std::expected<RecvChunks, ReadableError> read(bool ordered);
  std::expected<void, ClosedStream> stop(VarInt error_code);

 private:
  friend class Connection;
  RecvStreamHandle(Connection& c, StreamId id) : conn_(c), id_(id) {}
  Connection& conn_;
  StreamId id_;
};

class Connection final : public RecoveryHost {
 public:
  struct ClientSide {
    std::vector<std::uint8_t> token;  // the address-validation token of our Initials
    std::shared_ptr<TokenStore> token_store;
    std::string server_name;
  };
  struct ServerSide {
    std::shared_ptr<const ServerConfig> server_config;
  };
  using ConnectionSide = std::variant<ClientSide, ServerSide>;

  // Connection::new. Cannot fail. A client has queued its ClientHello when this returns.
  static std::unique_ptr<Connection> create(
      std::shared_ptr<const EndpointConfig> endpoint_config,
      std::shared_ptr<const TransportConfig> config, const ConnectionId& init_cid,
      const ConnectionId& loc_cid, const ConnectionId& rem_cid, const NetworkPath& network_path,
      std::unique_ptr<crypto::Session> crypto, const ConnectionIdGenerator& cid_generator,
      Instant now, std::uint32_t version, bool allow_mtud,
      const std::array<std::uint8_t, 32>& rng_seed, SideArgs side_args);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  // Where the storage of received packets goes once nothing refers to it any more: back to the
  // endpoint that fills datagrams, instead of the heap. None: it is freed.
  // The batch of storage on its way back grows with the runs that fill it: a quiet connection's
  // runs bring a packet or two, and the room for a whole batch would stay unused.
  void set_buffer_pool(std::shared_ptr<BufferPool> pool) { buffer_pool_ = std::move(pool); }

  // At the end of a run of received datagrams: the storage on its way back goes to the pool now
  // rather than waiting for a full batch, and once several runs in a row brought no more packets
  // than the few stores a quiet connection keeps, the free stores that a burst added go with
  // their storage; once as many runs brought two packets at most, as an idle connection's
  // keep-alives do (two, with the acknowledgement of ours), one store is all it keeps.
  void release_receive_storage();
  // Stores of received packets kept for reuse (held by readers or free).
  std::size_t receive_stores() const { return rx_stores_.size(); }
  static constexpr std::size_t kWarmReceiveStores = 4;
  static constexpr std::size_t kIdleReceiveStores = 1;

  // ---- driving ----

  // The next datagram (or batch of up to max_datagrams segments) to send, written into `buf`
  // (cleared first); nothing when nothing is to be sent now.
  std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams,
                                        std::vector<std::uint8_t>& buf) {
    auto t = poll_transmit_datagrams(now, max_datagrams, buf);
    // The whole first batch: what of it expires is sent again as lost.
    if (first_datagram_hop_limit_ && t) [[unlikely]]
      t->hop_limit = std::exchange(first_datagram_hop_limit_, std::nullopt);
    return t;
  }
  // The next datagram poll_transmit hands out leaves with this hop limit (once).
  void set_first_datagram_hop_limit(std::uint8_t hops) { first_datagram_hop_limit_ = hops; }
  std::optional<Instant> poll_timeout() const { return timers_.next_timeout(); }
  void handle_timeout(Instant now);
  // The next application event: queued events, then stream events, then the error owed.
  std::optional<Event> poll();
  std::optional<EndpointEvent> poll_endpoint_events();
  // The local network changed: paths the hint (or, without one, the side's default) declares
  // unusable are replaced by new paths to the same remote addresses, the others revalidated.
  void handle_network_change(const NetworkChangeHint* hint, Instant now);

  // ---- operations ----

  // Application close: APPLICATION_CLOSE with the code and reason.
  void close(Instant now, VarInt error_code, Bytes reason);
  std::vector<PathId> path_ids() const;
  // A new path, which sends its own PATH_CHALLENGE; Established follows its answer.
  std::expected<PathId, PathError> open_path(const NetworkPath& network_path, PathStatus status,
                                             Instant now);
  std::expected<std::pair<PathId, bool>, PathError> open_or_reuse_path(
      const NetworkPath& network_path, PathStatus status, Instant now);
  std::expected<void, ClosePathError> close_path(Instant now, PathId path_id, VarInt error_code);
  std::expected<PathStatus, ClosedPath> path_status(PathId path_id) const;
  std::expected<PathStatus, SetPathStatusError> set_path_status(PathId path_id, PathStatus status);
  std::optional<PathStats> path_stats(PathId path_id) const;
  std::optional<PathBrief> path_brief(PathId path_id) const;
  PathsActivity paths_activity() const;
  std::expected<std::optional<SocketAddr>, ClosedPath> path_observed_address(PathId path_id) const;
  std::optional<NetworkPath> path_addresses(PathId path_id) const;
  ConnectionStats stats() const;
  std::uint64_t udp_rx_datagrams() const { return stats_.udp_rx_datagrams(); }
  std::uint16_t current_mtu() const;
  // Starts a 1-RTT key update now (tests and key-update drills).
  void force_key_update();
  void ping();

  // Streams.
  std::optional<StreamId> open_stream(Dir dir) { return streams_mut().open(dir); }
  std::optional<StreamId> accept_stream(Dir dir) {
    return streams_ ? streams_->accept(dir) : std::nullopt;
  }
  SendStreamHandle send_stream(StreamId id) { return SendStreamHandle(*this, id); }
  RecvStreamHandle recv_stream(StreamId id) { return RecvStreamHandle(*this, id); }

  // Datagrams.
  std::expected<void, SendDatagramError> send_datagram(Bytes payload, bool drop);
  std::expected<std::size_t, SendDatagramError> send_datagrams(std::span<const Bytes> payloads,
                                                               bool drop);
  std::optional<Bytes> recv_datagram();
  std::optional<std::uint64_t> max_datagram_size() const;
  // The most bytes of outgoing datagrams queued: `datagram_send_buffer_size`, or less where the
  // transport bounds the queue by the paths' congestion windows. Asked on every send.
  std::uint64_t datagram_send_bound() const {
    if (!config_->datagram_send_buffer_windows) return config_->datagram_send_buffer_size;
    return windowed_send_bound();
  }

  // NAT traversal.
  // The socket under this connection sends IPv4 only; an IPv6 path it may have runs on another
  // road (a tunnel), so NAT candidates keep their IPv4 form whatever the paths' families.
  void set_ipv4_socket() { ipv4_socket_ = true; }
  bool ipv4_socket() const { return ipv4_socket_; }
  std::expected<std::optional<frame::AddAddress>, NatExtensionError> add_nat_traversal_address(
      const SocketAddr& a);
  std::expected<std::optional<std::uint64_t>, NatExtensionError> remove_nat_traversal_address(
      const SocketAddr& a);
  // The addresses the round probes.
  std::expected<std::vector<SocketAddr>, NatExtensionError> initiate_nat_traversal_round(
      Instant now);
  std::expected<std::vector<SocketAddr>, NatExtensionError> get_local_nat_traversal_addresses()
      const {
    return nat_traversal_.local_addresses();
  }
  std::expected<std::vector<SocketAddr>, NatExtensionError> get_remote_nat_traversal_addresses()
      const {
    return nat_traversal_.remote_addresses();
  }
  std::expected<std::vector<SocketAddr>, NatExtensionError> get_nat_traversal_round_addresses()
      const {
    return nat_traversal_.round_addresses();
  }

  // ---- read access (the async layer reads these under its lock) ----

  const State& state() const { return state_; }
  crypto::Side side() const {
    return side_index() == 0 ? crypto::Side::Client : crypto::Side::Server;
  }
  bool is_client() const { return side_index() == 0; }
  bool is_handshaking() const { return state_.is_handshake(); }
  bool is_closed() const { return state_.is_closed(); }
  bool is_drained() const { return state_.is_drained(); }
  bool zero_rtt_enabled() const { return zero_rtt_enabled_; }
  bool accepted_0rtt() const { return accepted_0rtt_; }
  SpaceId highest_space() const { return highest_space_; }
  std::optional<Duration> idle_timeout() const { return idle_timeout_; }
  const TransportParameters& peer_params() const { return peer_params_; }
  const crypto::Session& crypto_session() const { return *crypto_; }
  const KeyState& key_state() const { return keys_; }
  const TimerTable& timer_table() const { return timers_; }
  std::uint32_t version() const { return version_; }
  bool multipath_negotiated() const;
  bool has_path(PathId id) const { return paths_.count(id) != 0; }
  // Inline: a sent packet looks its path up several times. An unknown id is fatal.
  const PathData& path_data(PathId id) const {
    auto it = paths_.find(id);
    if (it == paths_.end()) [[unlikely]]
      unknown_path(id);
    return it->second.data;
  }
  PathData& path_data_mut(PathId id) {
    return const_cast<PathData&>(static_cast<const Connection*>(this)->path_data(id));
  }
  const PacketSpace* space(SpaceId s) const {
    return spaces_[idx(s)] ? &*spaces_[idx(s)] : nullptr;
  }
  // Made here when no stream was used yet.
  const StreamsState& streams() const { return streams_mut(); }
  bool has_stream_state() const { return streams_ != nullptr; }
  const Datagrams& datagrams() const { return datagrams_; }
  const TransportConfig& transport_config() const { return *config_; }
  std::uint32_t local_max_path_id() const { return local_max_path_id_; }
  std::uint32_t remote_max_path_id() const { return remote_max_path_id_; }
  const PathIdSet& abandoned_paths() const { return rs_.abandoned; }

  // ---- RecoveryHost ----
  // Loss recovery reads the state and the highest space through this view; it is brought up
  // to date on every access so that no transition can leave it stale.
  RecoveryState& recovery_state() override {
    rs_.phase = state_.phase();
    rs_.highest_space = highest_space_;
    return rs_;
  }
  RecoveryPath* recovery_path(PathId p) override;
  void for_each_path(FunctionRef<void(PathId, RecoveryPath&)> f) override;
  PacketSpace* packet_space(SpaceId s) override {
    return spaces_[idx(s)] ? &*spaces_[idx(s)] : nullptr;
  }
  PathStats& path_stats_entry(PathId p) override { return stats_.path_stats_entry(p); }
  TimerTable& timers() override { return timers_; }
  bool path_validated(PathId p) override;
  bool amplification_limited(PathId p) override;
  void reset_idle_timeout(Instant now, SpaceId space, PathId p) override;
  void path_ping_answered(Instant now, PathId p) override { reset_path_keep_alive(now, p, true); }
  void stream_frame_acked(const StreamMeta& f) override { streams_mut().received_ack_of(f); }
  void reset_acked(StreamId id) override { streams_mut().remove_finished_send(id); }
  void stream_frame_lost(const StreamMeta& f) override { streams_mut().on_stream_frame_lost(f); }
  bool mtu_probe_acked(PathId p, SpaceId space, std::uint64_t pn, std::uint16_t size) override;
  bool mtu_is_probe(PathId p, std::uint64_t pn) override;
  void mtu_probe_lost(PathId p) override;
  void mtu_non_probe_lost(PathId p, std::uint64_t pn, std::uint16_t size) override;
  bool mtu_black_hole_detected(PathId p, Instant now) override;
  std::uint16_t current_mtu(PathId p) override;
  void on_mtu_lowered(PathId p) override;

  // ---- receive side ----
  // Implemented in receive.cpp, frames.cpp and migration.cpp.

  // From the endpoint: a datagram (admission, counting, every coalesced packet) or newly
  // issued local CIDs.
  void handle_event(ProtoConnectionEvent&& event);
  // The same for one datagram, taken where it lies (in a batch, say): no event is built around
  // it. `datagram` is left moved from.
  void handle_datagram(ConnectionDatagram&& datagram);
  // Server: the decrypted first Initial of a new connection.
  std::expected<void, ConnectionError> handle_first_packet(
      Instant now, const NetworkPath& network_path, std::optional<EcnCodepoint> ecn,
      std::uint64_t packet_number, Packet packet, std::optional<std::vector<std::uint8_t>> rest);
  void handle_coalesced(Instant now, const NetworkPath& network_path, PathId path_id,
                        std::optional<EcnCodepoint> ecn, std::vector<std::uint8_t> data);
  void handle_packet(Instant now, const NetworkPath& network_path, PathId path_id,
                     std::optional<EcnCodepoint> ecn, PartialDecode&& partial);
  // What an authenticated packet means in the connection's state; an error closes it.
  std::expected<void, ConnectionError> process_decrypted_packet(Instant now,
                                                                const NetworkPath& network_path,
                                                                PathId path_id,
                                                                std::optional<std::uint64_t> number,
                                                                Packet&& packet);
  // Frames of Initial and Handshake packets.
  std::expected<void, TransportError> process_early_payload(Instant now, PathId path_id,
                                                            Packet& packet);
  // Frames of 0-RTT and 1-RTT packets.
  std::expected<void, TransportError> process_payload(Instant now, const NetworkPath& network_path,
                                                      PathId path_id, std::uint64_t number,
                                                      Packet& packet);
  // A received packet's bytes as a shared buffer, in a recycled store when one is free.
  Bytes adopt_payload(std::vector<std::uint8_t>&& buf);
  void record_received_packet(Instant now, SpaceId space, PathId path_id,
                              std::optional<EcnCodepoint> ecn, std::optional<std::uint64_t> pn,
                              bool spin, bool is_1rtt, const NetworkPath& network_path);
  std::expected<void, TransportError> read_crypto(SpaceId space, const frame::Crypto& f,
                                                  std::size_t payload_len);
  std::expected<void, TransportError> validate_peer_params(const TransportParameters& params,
                                                           const ConnectionId& dst_cid,
                                                           const ConnectionId& src_cid);
  void handle_path_status(PathId path_id, PathStatus status, std::uint64_t seq);
  // After the frames of a 1-RTT packet: the passive local-address update and, on a server,
  // the move of the path to the packet's new remote address.
  void update_path_address(Instant now, const NetworkPath& network_path, PathId path_id,
                           std::uint64_t number, bool probing,
                           const std::optional<frame::ObservedAddr>& deferred_observation);
  // The peer moved path `path_id` to a new network path. The old record stays as the path's
  // previous one only when it was validated (the record to fall back to when the new address
  // fails validation); an unvalidated old record never displaces a validated previous one.
  void migrate(Instant now, PathId path_id, const NetworkPath& network_path,
               const std::optional<frame::ObservedAddr>& deferred_observation);
  // The path moves to the peer's next connection ID, retiring the ones it gives up; false when
  // the peer has issued no other.
  bool rotate_remote_cid(PathId path_id);
  // Tells the endpoint the path's `remote_reset_token` under the address the path runs to;
  // nothing while the path or its CIDs are not there yet, or there is no token.
  void register_path_reset_token(PathId path_id);
  // The token a stateless reset from the peer carries on the path: the one of its active remote
  // CID (on path 0 also the server's from the transport parameters).
  const std::optional<ResetToken>& remote_reset_token(PathId path_id) const;
  void handle_new_identifiers(const ProtoConnectionEvent::NewIdentifiers& ids);
  // Closes one path; the last usable path is only closed when the peer abandoned it.
  std::expected<void, ClosePathError> close_path_inner(Instant now, PathId path_id,
                                                       PathAbandonReason reason);
  void issue_cids_for_new_paths(Instant now);
  // Grants the peer path ids up to `limit` (MAX_PATH_ID).
  void raise_local_max_path_id(Instant now, std::uint32_t limit);
  // At most this many retirements of the peer's CIDs may wait to be sent.
  static constexpr std::size_t kMaxPendingRetirements = 50;
  // What a frame kind makes of the packet carrying it, and whether 0-RTT may carry it.
  static bool frame_is_ack_eliciting(FrameKind k);
  static bool frame_is_probing(FrameKind k);
  static bool frame_refused_in_0rtt(FrameKind k);
  // How long we may delay our acknowledgements: our max_ack_delay until the peer's
  // ACK_FREQUENCY asks for another delay.
  Duration max_ack_delay_ = std::chrono::milliseconds(25);

 private:
  std::uint64_t windowed_send_bound() const;
  // The limits a datagram send is held to, the queue's bound among them.
  DatagramLimits send_limits() const;
  std::optional<Transmit> poll_transmit_datagrams(Instant now, std::size_t max_datagrams,
                                                  std::vector<std::uint8_t>& buf);
  std::optional<std::uint8_t> first_datagram_hop_limit_;

  // Receive-side steps.
  // The packet passed decryption; nothing when it was dropped by the receive rules. `number` by
  // reference: a copy reloaded the flag just stored beside it, a stall on every packet.
  std::optional<std::expected<void, ConnectionError>> receive_authenticated(
      Instant now, const NetworkPath& network_path, PathId path_id, std::optional<EcnCodepoint> ecn,
      const std::optional<std::uint64_t>& number, Packet&& packet);
  // The connection state after a packet failed with `error`.
  void on_packet_error(ConnectionError error);
  std::expected<void, ConnectionError> process_closed_packet(PathId path_id, Packet& packet);
  std::expected<void, ConnectionError> process_handshake_packet(Instant now,
                                                                const NetworkPath& network_path,
                                                                PathId path_id,
                                                                std::optional<std::uint64_t> number,
                                                                Packet& packet);
  std::expected<void, ConnectionError> process_retry(Instant now, PathId path_id, Packet& packet);
  std::expected<void, TransportError> on_new_connection_id(Instant now,
                                                           const NetworkPath& network_path,
                                                           const frame::NewConnectionId& f);
  std::expected<void, TransportError> on_path_response(Instant now, const NetworkPath& network_path,
                                                       PathId path_id, std::uint64_t token);
  std::expected<void, TransportError> on_path_abandon(Instant now, const frame::PathAbandon& f);
  std::expected<void, TransportError> on_max_path_id(Instant now, std::uint32_t value);
  std::expected<void, TransportError> on_nat_frame(Instant now, const Frame& f);

 public:
  // ---- transmit, handshake, paths (shared by both halves) ----

  // Transmit scheduling and packet assembly.
  struct PathSendPermits {
    bool abandoned = false;
    bool data_allowed = false;
    bool close_allowed = false;
    bool last_resort = false;
  };
  struct SendReadiness {
    bool acks = false;
    bool close = false;
    bool path_only = false;
    bool other = false;
    bool any() const { return acks || close || path_only || other; }
  };
  enum class BlockReason : std::uint8_t {
    NothingToSend,
    AntiAmplification,
    CongestionControl,
    Pacing
  };
  struct SpaceOutcome {
    enum class Kind : std::uint8_t { Nothing, Wrote, Filled } kind = Kind::Nothing;
    BlockReason reason = BlockReason::NothingToSend;
    std::uint64_t last_packet_number = 0;
    DatagramPadding padding = DatagramPadding::None;
  };
  SpaceOutcome poll_transmit_on_path(Instant now, TransmitBuf& buf, PathId path_id, SpaceId space,
                                     const PathSendPermits& permits, const ConnectionId& dst_cid,
                                     bool close, DatagramPadding padding);
  SendReadiness space_can_send(SpaceId space, PathId path_id, std::size_t packet_size,
                               bool close) const;
  PathSendPermits send_permits(PathId path_id) const;
  // True when poll_transmit would certainly find nothing to send on any path (and change
  // nothing but the paths' app-limited flags); false when unsure.
  bool nothing_to_send(Instant now) const;
  bool write_datagram_frames(LimitedWriter& w, FrameStats& stats);
  std::size_t predict_1rtt_overhead(PathId path_id) const;
  // Timers.
  void stop_all_timers();
  void reset_keep_alive(PathId path_id, Instant now);
  // `answered`: by an acknowledgement of the path's ping, which postpones it a little more.
  void reset_path_keep_alive(Instant now, PathId path_id, bool answered);
  // Of the keep-alives just queued in `sp`, turns one into a request for an immediate
  // acknowledgement, when the configuration and the peer allow it.
  void ask_for_keep_alive_answer(PacketSpace& sp);
  void on_loss_detection_timeout(Instant now, PathId path_id);
  void set_loss_detection_timer(Instant now, PathId path_id) {
    quorel_proto::set_loss_detection_timer(*this, now, path_id);
  }
  void reset_path_idle_timeout(Instant now, SpaceId space, PathId path_id);
  // quorel_proto::pto, over this connection's own paths.
  Duration pto(SpaceId space);
  Duration path_pto(SpaceId space, PathId path_id) const;
  // Handshake and keys.
  void write_crypto();
  void upgrade_crypto(SpaceId space, crypto::Keys keys);
  void init_0rtt();
  void set_peer_params(const TransportParameters& params);
  void discard_space(Instant now, SpaceId space);
  void issue_first_cids(Instant now);
  // Paths.
  PathData& ensure_remote_path(PathId path_id, const NetworkPath& network_path, Instant now,
                               std::optional<std::uint64_t> pn);
  void on_path_validated(PathId path_id);
  // Local abandonment (PATH_ABANDON queued, path timers, drain period).
  void abandon_path(Instant now, PathId path_id, PathAbandonReason reason);
  void set_key_discard_timer(Instant now, SpaceId space);
  // Retired remote CIDs owed a RETIRE_CONNECTION_ID / PATH_RETIRE_CONNECTION_ID.
  void queue_retire_cid(PathId path_id, std::uint64_t sequence);
  void open_nat_traversal_path(Instant now);
  // Now + three Data-space probe timeouts of a path with this RTT estimate: how long a closed
  // path drains, and the grace periods measured the same way.
  Instant three_ptos_from(Instant now, const RttEstimator& rtt) const;
  // Whether NAT candidates are used in IPv6 form: some path has an IPv6 remote address, and the
  // socket is not IPv4 only.
  bool nat_ipv6_capable() const;
  // Closing.
  void close_inner(Instant now, frame::Close reason);
  // Packet handling closes the connection (not locally).
  void close_common(Instant now);
  void kill(ConnectionError reason);
  void update_keys(std::optional<std::pair<std::uint64_t, Instant>> end, bool remote);

  // Queues (for both halves).
  EventQueue& events() { return events_; }
  EndpointEventQueue& endpoint_events() { return endpoint_events_; }

 private:
  friend class SendStreamHandle;
  friend class RecvStreamHandle;
  Connection(std::shared_ptr<const EndpointConfig> endpoint_config,
             std::shared_ptr<const TransportConfig> config, ConnectionSide side,
             std::unique_ptr<crypto::Session> crypto, const std::array<std::uint8_t, 32>& seed,
             Instant now, std::uint32_t version, const NetworkPath& network_path,
             const ConnectionId& rem_cid, bool allow_mtud);

  static std::size_t idx(SpaceId s) { return static_cast<std::size_t>(s); }
  std::size_t side_index() const { return side_.index(); }
  PacketSpace& space_mut(SpaceId s);
  Transmit make_transmit(PathId path_id, const TransmitBuf& buf);
  // Starts a packet after the confidentiality check; nothing when none may be built.
  std::optional<PacketBuilder> start_packet(Instant now, SpaceId space, PathId path_id,
                                            const ConnectionId& dst_cid, TransmitBuf& buf);
  // Seals the packet and records it as sent in its space on the path.
  void finish_and_track(PacketBuilder&& builder, Instant now, SpaceId space, PathId path_id,
                        DatagramPadding padding, bool extra_ack_eliciting,
                        std::vector<StreamMeta>&& streams, Retransmits* extra_retransmits);
  // Traffic that leaves outside a path's normal packet flow.
  std::optional<Transmit> send_prev_path_challenge(Instant now, PathId path_id,
                                                   std::vector<std::uint8_t>& out);
  std::optional<Transmit> send_off_path_response(Instant now, PathId path_id,
                                                 std::vector<std::uint8_t>& out);
  std::optional<Transmit> send_nat_probe(Instant now, PathId path_id,
                                         std::vector<std::uint8_t>& out);
  // The path's MTU probe when one is due.
  std::optional<Transmit> send_mtu_probe(Instant now, PathId path_id,
                                         std::vector<std::uint8_t>& out);
  void write_ack_frames(Instant now, PacketBuilder& b, SpaceId space, PathId path_id,
                        FrameStats& stats);
  void write_close_frame(PacketBuilder& b, SpaceId space, FrameStats& stats, bool& wrote);
  void on_path_drained(Instant now, PathId path_id);

 public:
  // ---- the record (Part of the connection core's shared state; both halves read and write) ----

  // Side and configuration.
  ConnectionSide side_;
  std::uint32_t version_;
  std::shared_ptr<const EndpointConfig> endpoint_config_;
  std::shared_ptr<const TransportConfig> config_;
  SeededRng rng_;

  // State.
  State state_;
  SpaceId highest_space_ = SpaceId::Initial;
  std::optional<Duration> idle_timeout_;
  bool zero_rtt_enabled_ = false;
  bool accepted_0rtt_ = false;
  bool send_close_ = false;
  bool spin_enabled_ = false;
  bool spin_ = false;
  bool receiving_ecn_ = false;
  bool allow_mtud_ = false;
  bool ipv4_socket_ = false;
  bool handshake_confirmed_ = false;
  bool handshake_done_sent_ = false;

  // TLS and keys.
  std::unique_ptr<crypto::Session> crypto_;
  KeyState keys_;
  std::uint64_t total_authed_packets_ = 0;
  // Stream offset of the next outgoing CRYPTO byte, per space.
  std::array<std::uint64_t, 3> crypto_offset_{};
  bool zero_rtt_crypto_pending_ = false;

  // Connection IDs.
  PathIdMap<CidQueue> remote_cids_;
  PathIdMap<CidState> local_cid_state_;
  ConnectionId handshake_cid_;
  ConnectionId remote_handshake_cid_;
  ConnectionId peer_handshake_cid_;
  ConnectionId original_destination_cid_;
  ConnectionId initial_dst_cid_;
  std::optional<ConnectionId> retry_source_cid_;
  std::optional<ConnectionId> pref_addr_cid_;
  std::uint32_t max_path_id_with_cids_ = 0;
  std::size_t cid_len_ = 0;
  std::optional<Duration> cid_lifetime_;

  // Paths.
  PathIdMap<PathRecord, PathId> paths_;
  [[noreturn]] void unknown_path(PathId id) const;
  std::uint32_t local_max_path_id_ = 0;
  std::uint32_t remote_max_path_id_ = 0;
  StatsTable stats_;
  std::uint64_t path_generation_counter_ = 0;
  NatExtensionState nat_traversal_ = NatExtensionState::not_negotiated();
  // Round-robin start for the next transmit across paths.
  std::uint32_t last_transmit_path_ = 0;

  // Spaces and peer.
  std::array<PacketSpaceSlot, 3> spaces_;
  TransportParameters peer_params_;
  bool peer_params_received_ = false;

  // Loss recovery's connection-wide view (ACK-frequency state lives inside).
  RecoveryState rs_;
  std::uint64_t observed_addr_seq_ = 0;

  // Queues.
  EventQueue events_;
  EndpointEventQueue endpoint_events_;
  // The handshake and the connection's first paths bring their events in a burst, which grows
  // the two queues; once the handshake is confirmed, each gives that room back the first time
  // it is found empty. Later bursts keep theirs.
  bool events_released_ = false;
  bool endpoint_events_released_ = false;
  TimerTable timers_;
  Datagrams datagrams_;
  // The stream state, made at the first use of a stream: a peer connection carries datagrams
  // only, and a kilobyte of stream state would sit unused for its life. Until then, what would
  // have been handed to it waits here.
  mutable std::unique_ptr<StreamsState> streams_;
  std::optional<PeerStreamParams> stream_params_;
  bool streams_closed_ = false;
  StreamsState& streams_mut() const {
    if (!streams_) [[unlikely]]
      make_streams();
    return *streams_;
  }
  void make_streams() const;
  // The connection has closed, is draining or drained: no stream opens or writes.
  void close_streams() {
    streams_closed_ = true;
    if (streams_) streams_->set_connection_closed();
  }
  // Server: remote addresses still owed NEW_TOKEN frames.
  std::vector<SocketAddr> new_tokens_owed_;
  // Local CIDs the CID hook held back, offered again with the next packet that goes out.
  std::vector<Retransmits::IssuedCid> held_cids_;
  std::optional<ConnectionError> error_;
  // Scratch records of packet assembly, reused so that steady sending does not allocate.
  // scratch_control_ is empty between packets: finish_and_track empties what went into it.
  std::vector<StreamMeta> scratch_streams_;
  // Made with the first stream control frames sent.
  std::unique_ptr<Retransmits> scratch_control_;
  // While one path's packets fill a batch, their loss-detection timer is set once, after the
  // last of them: every packet of the batch leaves at the same time, so each one's setting
  // would only be overwritten by the next.
  std::optional<PathId> batching_path_;
  bool batch_loss_timer_due_ = false;
  // Stores of received packets. Decoded frames (and the datagrams and stream data taken from
  // them) share a store; once nothing else holds it (`StoreRef::exclusive`), the next packet
  // refills it and its old storage goes to the pool.
  // Filled in ring order: `rx_held_` of them, from `rx_oldest_` on, may still be held, and the
  // others are free. Readers mostly let go in that order.
  std::vector<StoreRef> rx_stores_;
  std::size_t rx_oldest_ = 0;
  std::size_t rx_held_ = 0;
  std::size_t rx_next_store_ = 0;  // where the search for one let go out of order starts
  std::size_t rx_adopted_ = 0;     // packets received in this run
  std::uint32_t rx_quiet_runs_ = 0;
  std::uint32_t rx_still_runs_ = 0;  // in a row, with two packets at most
  std::shared_ptr<BufferPool> buffer_pool_;
  // Storage on its way back to the pool, given back a batch at a time to take its lock less.
  static constexpr std::size_t kReturnedTogether = 16;
  std::vector<std::vector<std::uint8_t>> rx_returns_;
};

}  // namespace quorel_proto
