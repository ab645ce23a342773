// Stream bookkeeping of one protocol connection: which streams exist, how many each side may
// open, connection-level flow control both ways, the send and receive halves of every stream,
// the application's stream events and the stream-related control frames of outgoing packets.
//
// Sans-I/O and single-threaded: the owner (the protocol connection, behind its lock) calls every
// operation. Peer violations come back as TransportError values that close the connection;
// application misuse comes back as the result types below; broken invariants are fatal.
//
// Control frames owed to the peer collect in the stream fields of `pending` (RESET_STREAM,
// STOP_SENDING, MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, STREAMS_BLOCKED). `write_control_frames`
// moves them into a packet and into the packet's retransmission record; when that packet is
// lost the owner hands the record to `requeue_lost`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorel-proto/coding.hpp"
#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/frame_stats.hpp"
#include "quorel-proto/ring.hpp"
#include "quorel-proto/streams/assembler.hpp"
#include "quorel-proto/streams/send_buffer.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

using Side = crypto::Side;

inline std::size_t dir_index(Dir d) { return d == Dir::Bi ? 0 : 1; }
inline Side stream_initiator(StreamId id) { return (id.value & 1) ? Side::Server : Side::Client; }
inline Dir stream_dir(StreamId id) { return (id.value & 2) ? Dir::Uni : Dir::Bi; }
inline std::uint64_t stream_index(StreamId id) { return id.value >> 2; }
inline StreamId make_stream_id(Side initiator, Dir dir, std::uint64_t index) {
  return StreamId{index << 2 | (dir == Dir::Uni ? 2u : 0u) | (initiator == Side::Server ? 1u : 0u)};
}

struct StreamEvent {
  enum class Kind : std::uint8_t { Opened, Readable, Writable, Finished, Stopped, Available };
  Kind kind;
  Dir dir = Dir::Bi;          // Opened, Available
  StreamId id;                // Readable, Writable, Finished, Stopped
  std::uint64_t error_code = 0;  // Stopped
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// A stream that the application named does not exist (any more) or was closed by it.
struct ClosedStream {
  friend bool operator==(ClosedStream, ClosedStream) = default;
};

struct WriteError {
  enum class Kind : std::uint8_t { Blocked, Stopped, ClosedStream };
  Kind kind;
  std::uint64_t error_code = 0;  // Stopped: the peer's code
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

struct FinishError {
  enum class Kind : std::uint8_t { Stopped, ClosedStream };
  Kind kind;
  std::uint64_t error_code = 0;
  friend bool operator==(const FinishError&, const FinishError&) = default;
};

struct ReadableError {
  enum class Kind : std::uint8_t { ClosedStream, IllegalOrderedRead };
  Kind kind;
  friend bool operator==(const ReadableError&, const ReadableError&) = default;
};

struct ReadError {
  enum class Kind : std::uint8_t { Blocked, Reset };
  Kind kind;
  std::uint64_t error_code = 0;  // Reset: the peer's code
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The peer's stream limits from its transport parameters.
struct PeerStreamParams {
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
};

// The local settings of the stream state, from the transport configuration.
struct StreamsConfig {
  std::uint64_t max_bidi_streams = 100;
  std::uint64_t max_uni_streams = 100;
  std::uint64_t receive_window = VarInt::kMaxValue;
  std::uint64_t stream_receive_window = 1250000;
  std::uint64_t send_window = 10000000;
};

enum class SendState : std::uint8_t { Ready, DataSent, ResetSent };

struct SendStream {
  SendBuffer pending;
  std::optional<std::uint64_t> stop_reason;
  std::uint64_t max_data = 0;
  std::int32_t priority = 0;
  bool fin_pending = false;
  bool connection_blocked = false;
  SendState state = SendState::Ready;
  bool fin_acked = false;  // DataSent: the FIN was acknowledged

  bool is_pending() const { return pending.has_unsent_data() || fin_pending; }
  bool is_sending() const { return state == SendState::Ready; }
};

struct RecvStream {
  enum class State : std::uint8_t { Recv, ResetRecvd };
  State state = State::Recv;
  std::optional<std::uint64_t> final_size;  // Recv: known once a FIN arrived; ResetRecvd: always
  std::uint64_t reset_code = 0;
  Assembler assembler;
  std::uint64_t sent_max_stream_data = 0;
  std::uint64_t end = 0;
  bool stopped = false;
};

// Streams with something to send, by priority; equal priorities in the order queued.
class PendingStreams {
 public:
  void push(StreamId id, std::int32_t priority);
  // The held-back stream when there is one, else the highest entry.
  std::optional<StreamId> pop();
  // Keeps a stream to be served next, ahead of every queued one.
  void hold(StreamId id);
  bool contains(StreamId id) const;
  bool empty() const { return heap_.empty() && !held_; }
  void clear();

 private:
  struct Entry {
    std::int32_t priority;
    std::uint64_t recency;
    std::uint64_t id;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> heap_;
  std::optional<StreamId> held_;
  std::uint64_t recency_ = UINT64_MAX;
};

class StreamsState;

using RecvStreamMap = std::unordered_map<std::uint64_t, std::unique_ptr<RecvStream>>;

// One read operation on a receive stream. The stream's record is held here for the duration;
// `finalize` (also run on destruction) puts it back or frees it and releases flow-control credit.
class RecvChunks {
 public:
  RecvChunks(RecvChunks&& o) noexcept;
  RecvChunks& operator=(RecvChunks&&) = delete;
  ~RecvChunks();

  // A chunk of at most max_length bytes, nothing at the end of the stream, or an error.
  std::expected<std::optional<Chunk>, ReadError> next(std::size_t max_length);
  // Whether control frames were queued (the connection should transmit). A second call does
  // nothing.
  bool finalize();

 private:
  friend class StreamsState;
  enum class State : std::uint8_t { Readable, Reset, Finished, Finalized };
  RecvChunks(StreamsState* streams, StreamId id, bool ordered, RecvStreamMap::node_type node)
      : streams_(streams), id_(id), ordered_(ordered), rec_(std::move(node.mapped())),
        node_(std::move(node)) {}

  StreamsState* streams_;
  StreamId id_;
  bool ordered_;
  std::unique_ptr<RecvStream> rec_;
  // The map's node the record came out of, to put it back in without an allocation per read.
  RecvStreamMap::node_type node_;
  State state_ = State::Readable;
  std::uint64_t reset_code_ = 0;
  std::uint64_t read_ = 0;
};

class StreamsState {
 public:
  StreamsState(Side side, const StreamsConfig& config);

  Side side() const { return side_; }

  // The connection has closed, is draining or drained: no opens, no writes.
  void set_connection_closed() { conn_closed_ = true; }

  // ---- opening and accepting ----
  // A new local stream, or nothing at the peer's limit (then STREAMS_BLOCKED is owed) or after
  // the connection closed.
  std::optional<StreamId> open(Dir dir);
  // The next stream the peer opened that the application has not taken yet.
  std::optional<StreamId> accept(Dir dir);
  // The next stream event for the application.
  std::optional<StreamEvent> poll();

  // ---- peer frames ----
  std::expected<void, TransportError> stream_state_error(StreamId id) const;
  // Opens remote streams up to id; true when new ones were opened.
  bool insert(StreamId id);
  // STREAM: true when MAX_DATA became owed. payload_size is the size of the packet buffer the
  // data slices. The frame's data moves into the stream's buffer.
  std::expected<bool, TransportError> received_stream_frame(frame::Stream&& f,
                                                            std::size_t payload_size);
  std::expected<bool, TransportError> received_reset(const frame::ResetStream& f);
  std::expected<void, TransportError> received_max_streams(Dir dir, std::uint64_t count);
  void received_stop_sending(StreamId id, std::uint64_t error_code);
  std::expected<void, TransportError> received_max_stream_data(StreamId id, std::uint64_t limit);
  void received_max_data(std::uint64_t value) { max_data_ = std::max(max_data_, value); }
  void set_peer_params(const PeerStreamParams& p);

  // ---- send side ----
  std::expected<std::size_t, WriteError> send_stream_write(StreamId id, std::span<const std::uint8_t> data);
  std::expected<void, FinishError> send_stream_finish(StreamId id);
  std::expected<void, ClosedStream> send_stream_reset(StreamId id, std::uint64_t error_code);
  void received_ack_of(const StreamMeta& frame);
  void on_stream_frame_lost(const StreamMeta& frame);
  void remove_finished_send(StreamId id);

  // ---- receive side ----
  std::expected<RecvChunks, ReadableError> recv_chunks(StreamId id, bool ordered);
  std::expected<void, ClosedStream> recv_stream_stop(StreamId id, std::uint64_t error_code);

  // ---- packets ----
  // Writes owed control frames while room lasts; `sent` records them for retransmission and
  // `stats` counts them.
  void write_control_frames(LimitedWriter& buf, Retransmits& sent, FrameStats& stats);
  // Whether write_control_frames has anything to write. Inline: nearly every packet asks.
  bool owes_control_frames() const {
    return has_stream_control(pending) || streams_blocked_[0] || streams_blocked_[1];
  }
  // Queues again the stream control frames of a lost packet, taking them out of `lost`.
  void requeue_lost(Retransmits& lost);
  // Writes STREAM frames while more than 25 bytes of room are left.
  void write_stream_frames(LimitedWriter& buf, bool fair, std::vector<StreamMeta>& sent);
  bool can_send_stream_data() const { return !pending_streams_.empty(); }
  // Owes MAX_STREAMS for each direction whose allowance outgrew the one last announced by more
  // than an eighth of the concurrent-stream limit (after a packet's frames freed streams).
  void queue_stream_credit() { queue_max_stream_id(); }

  // ---- handshake rollbacks (client) ----
  void zero_rtt_rejected();
  void retransmit_all_for_retry();

  // The connection write limit: what writes may still take.
  std::uint64_t write_limit() const;

  Retransmits pending;

  // Read access for tests and statistics.
  std::uint64_t max_remote(Dir d) const { return max_remote_[dir_index(d)]; }
  // How many streams of the direction this side has opened.
  std::uint64_t opened(Dir d) const { return next_[dir_index(d)]; }
  std::uint64_t local_max_data() const { return local_max_data_; }
  std::uint64_t data_sent() const { return data_sent_; }
  std::uint64_t data_recvd() const { return data_recvd_; }
  std::uint64_t unacked_data() const { return unacked_data_; }
  std::size_t send_streams() const { return send_streams_; }
  const SendStream* send_record(StreamId id) const;
  const RecvStream* recv_record(StreamId id) const;
  bool has_send_entry(StreamId id) const { return send_.count(id.value) != 0; }
  bool has_recv_entry(StreamId id) const { return recv_.count(id.value) != 0; }

 private:
  friend class RecvChunks;

  SendStream* send_record_mut(StreamId id);  // builds an empty entry's record
  RecvStream* recv_record_mut(StreamId id);  // builds an empty entry's record
  SendStream* built_send_record(StreamId id);  // null for a missing or empty entry
  std::unique_ptr<RecvStream> new_recv();
  std::uint64_t initial_send_window(StreamId id) const;
  void insert_local(StreamId id);
  void insert_remote_entries(StreamId id);
  bool add_read_credits(std::uint64_t credits);
  void queue_max_stream_id();
  // Frees a receive record (already out of the map); returns a remote stream's slot when the
  // whole stream is gone.
  void stream_recv_freed(StreamId id, std::unique_ptr<RecvStream> rec);
  void remove_send(StreamId id);
  void stream_freed(StreamId id);
  void ensure_writable_or_blocked(StreamId id, SendStream& s);

  Side side_;
  bool conn_closed_ = false;
  PendingStreams pending_streams_;
  std::vector<std::unique_ptr<RecvStream>> free_recv_;
  Ring<StreamEvent> events_;
  std::vector<StreamId> connection_blocked_;
  std::unordered_map<std::uint64_t, std::unique_ptr<SendStream>> send_;  // null: not built yet
  RecvStreamMap recv_;  // null: not built yet
  // The record the last frame went to: a transfer's packets mostly carry one stream, so most
  // frames need no map search. Cleared whenever a record leaves the map or is replaced.
  std::uint64_t last_recv_id_ = 0;
  RecvStream* last_recv_ = nullptr;
  // The same for the send side: the last record built, sent from, acknowledged or lost.
  std::uint64_t last_send_id_ = 0;
  SendStream* last_send_ = nullptr;
  std::array<std::uint64_t, 2> next_{};
  std::array<std::uint64_t, 2> max_{};
  std::array<std::uint64_t, 2> max_remote_{};
  std::array<std::uint64_t, 2> sent_max_remote_{};
  std::array<std::uint64_t, 2> allocated_remote_count_{};
  std::array<std::uint64_t, 2> max_concurrent_remote_count_{};
  std::array<std::uint64_t, 2> next_remote_{};
  std::array<std::uint64_t, 2> next_reported_remote_{};
  std::size_t send_streams_ = 0;
  std::uint64_t max_data_ = 0;
  std::uint64_t receive_window_ = 0;
  std::uint64_t local_max_data_ = 0;
  std::uint64_t sent_max_data_ = 0;
  std::uint64_t data_sent_ = 0;
  std::uint64_t data_recvd_ = 0;
  std::uint64_t unacked_data_ = 0;
  std::uint64_t send_window_ = 0;
  std::uint64_t stream_receive_window_ = 0;
  std::uint64_t initial_max_stream_data_uni_ = 0;
  std::uint64_t initial_max_stream_data_bidi_local_ = 0;
  std::uint64_t initial_max_stream_data_bidi_remote_ = 0;
  std::uint64_t receive_window_shrink_debt_ = 0;
  std::array<bool, 2> opened_{};
  std::array<bool, 2> streams_blocked_{};
  bool flow_control_adjusted_ = false;
};

}  // namespace quorel_proto
