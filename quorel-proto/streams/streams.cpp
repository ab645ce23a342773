/*
 * Keeps the streams of one connection together with stream-level and connection-level flow
 * control. Written bytes enter a stream's send buffer and queue the stream; write_stream_frames()
 * drains that queue, and the metadata it records comes back through received_ack_of() or
 * on_stream_frame_lost(). Received frames open streams, pass the limit checks and reach an
 * assembler, from which RecvChunks reads and then returns credit. Control frames owed to the peer
 * gather in `pending` until write_control_frames() sends them. The last_send_ and last_recv_
 * shortcuts are raw pointers, so code that takes a record out of its map must clear them.
 */
#include "quorel-proto/streams/streams.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "quorel-proto/internal.hpp"
#include "quorel-proto/saturating.hpp"

namespace quorel_proto {
namespace {
constexpr std::string_view kLog = "quorel_proto::connection::streams";
}  // namespace
namespace {

// A QUIC stream id has 62 bits, two of which hold initiator and direction. That leaves 60 bits for
// the index.
constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

TransportError err(TransportErrorCode c, std::string reason = {}) {
  return TransportError(c, std::move(reason));
}

}  // namespace

// ---- PendingStreams ----

void PendingStreams::push(StreamId id, std::int32_t priority) {
  // Counts down, so a stream that is pushed again carries a smaller recency than the entries
  // already waiting.
  --recency_;
  heap_.push_back({priority, recency_, id.value});
  std::push_heap(heap_.begin(), heap_.end());
}

std::optional<StreamId> PendingStreams::pop() {
  // The held stream goes out before the heap is looked at, whatever its priority.
  if (held_) {
    auto id = *held_;
    held_.reset();
    return id;
  }
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end());
  StreamId id{heap_.back().id};
  heap_.pop_back();
  return id;
}

void PendingStreams::hold(StreamId id) {
  // There is a single slot. write_stream_frames() pops before it holds, which empties it.
  if (held_) fatal("assertion failed: self.next.is_none()");
  held_ = id;
}

bool PendingStreams::contains(StreamId id) const {
  if (held_ && *held_ == id) return true;
  // Walks the whole heap, which the retry path can afford; the per-packet code relies on
  // is_pending() to avoid double entries instead.
  return std::any_of(heap_.begin(), heap_.end(), [&](const Entry& e) { return e.id == id.value; });
}

void PendingStreams::clear() {
  heap_.clear();
  held_.reset();
}

// ---- StreamsState ----

StreamsState::StreamsState(Side side, const StreamsConfig& config) : side_(side) {
  // Limits and their announced copies start equal, so no update is owed at first. The allocated
  // count starts full, so stream_freed() grants a new stream just when one has gone.
  max_concurrent_remote_count_ = {config.max_bidi_streams, config.max_uni_streams};
  max_remote_ = max_concurrent_remote_count_;
  sent_max_remote_ = max_concurrent_remote_count_;
  allocated_remote_count_ = max_concurrent_remote_count_;
  receive_window_ = config.receive_window;
  local_max_data_ = config.receive_window;
  sent_max_data_ = config.receive_window;
  send_window_ = config.send_window;
  stream_receive_window_ = config.stream_receive_window;
}

std::uint64_t StreamsState::write_limit() const {
  // The first term is credit granted by the peer, the second the local cap on unacknowledged
  // bytes. With 1000 granted and 900 sent, a window of 500 and 450 unacknowledged, the result is
  // min(100, 50) = 50.
  return std::min(sat_sub(max_data_, data_sent_), sat_sub(send_window_, unacked_data_));
}

// The peer's parameters are named from its own side: a stream opened here is "remote" to the peer,
// and one it opened is "local".
std::uint64_t StreamsState::initial_send_window(StreamId id) const {
  if (stream_dir(id) == Dir::Uni) return initial_max_stream_data_uni_;
  if (stream_initiator(id) == side_) return initial_max_stream_data_bidi_remote_;
  return initial_max_stream_data_bidi_local_;
}

std::unique_ptr<RecvStream> StreamsState::new_recv() {
  std::unique_ptr<RecvStream> r;
  if (!free_recv_.empty()) {
    r = std::move(free_recv_.back());
    free_recv_.pop_back();
  } else {
    r = std::make_unique<RecvStream>();
  }
  // Recycled records were reset in stream_recv_freed(), so new and reused ones leave here in the
  // same state.
  r->sent_max_stream_data = stream_receive_window_;
  return r;
}

// Builds the record on first use. A null map value means the stream exists but has no send record
// yet; a null result means it is not in the map, because it was not opened or has been removed.
SendStream* StreamsState::send_record_mut(StreamId id) {
  if (SendStream* built = built_send_record(id)) return built;
  auto it = send_.find(id.value);
  if (it == send_.end()) return nullptr;
  it->second = std::make_unique<SendStream>();
  it->second->max_data = initial_send_window(id);
  return it->second.get();
}

SendStream* StreamsState::built_send_record(StreamId id) {
  // Consecutive frames often concern one stream, and this spares them the map lookup. It holds
  // good because remove_send() and zero_rtt_rejected() clear the pointer.
  if (last_send_ && last_send_id_ == id.value) return last_send_;
  auto it = send_.find(id.value);
  if (it == send_.end() || !it->second) return nullptr;
  last_send_id_ = id.value;
  last_send_ = it->second.get();
  return last_send_;
}

RecvStream* StreamsState::recv_record_mut(StreamId id) {
  if (last_recv_ && last_recv_id_ == id.value) return last_recv_;
  auto it = recv_.find(id.value);
  if (it == recv_.end()) return nullptr;
  if (!it->second) it->second = new_recv();
  last_recv_id_ = id.value;
  last_recv_ = it->second.get();
  return last_recv_;
}

const SendStream* StreamsState::send_record(StreamId id) const {
  auto it = send_.find(id.value);
  // Null covers both an absent stream and one whose record has not been built; unlike the mutable
  // lookup, this one builds nothing.
  return it == send_.end() ? nullptr : it->second.get();
}

const RecvStream* StreamsState::recv_record(StreamId id) const {
  auto it = recv_.find(id.value);
  return it == recv_.end() ? nullptr : it->second.get();
}

std::optional<StreamId> StreamsState::open(Dir dir) {
  if (conn_closed_) return std::nullopt;
  const std::size_t d = dir_index(dir);
  if (next_[d] >= max_[d]) {
    // Remembered so that write_control_frames() can tell the peer. A raised limit in
    // received_max_streams() withdraws it.
    streams_blocked_[d] = true;
    return std::nullopt;
  }
  const StreamId id = make_stream_id(side_, dir, next_[d]++);
  insert_local(id);
  ++send_streams_;
  return id;
}

void StreamsState::insert_local(StreamId id) {
  // Just marks the stream as open; send_record_mut() builds the record when it is first needed.
  send_.emplace(id.value, nullptr);
  if (stream_dir(id) == Dir::Bi) recv_.emplace(id.value, new_recv());
}

std::optional<StreamId> StreamsState::accept(Dir dir) {
  const std::size_t d = dir_index(dir);
  // Hands out ids in index order up to the highest one the peer has opened. insert() creates the
  // lower indexes too, so there are no holes in this run.
  if (next_reported_remote_[d] >= next_remote_[d]) return std::nullopt;
  const StreamId id = make_stream_id(side_ == Side::Client ? Side::Server : Side::Client, dir,
                                     next_reported_remote_[d]++);
  // A unidirectional stream from the peer has no sending half to count.
  if (dir == Dir::Bi) ++send_streams_;
  return id;
}

// Returns one event per call: newly opened streams first, then streams released from
// connection-level blocking, then the queue.
std::optional<StreamEvent> StreamsState::poll() {
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    if (opened_[dir_index(dir)]) {
      // This is a flag, not a count. One event can stand for several streams, so the receiver
      // should call accept() until it returns nothing.
      opened_[dir_index(dir)] = false;
      return StreamEvent{StreamEvent::Kind::Opened, dir, {}, 0};
    }
  }
  // Nearly always nothing waits on connection credit: that is looked at before the credit.
  if (!connection_blocked_.empty() && write_limit() > 0) {
    while (!connection_blocked_.empty()) {
      const StreamId id = connection_blocked_.back();
      connection_blocked_.pop_back();
      auto it = send_.find(id.value);
      // Entries are not taken out when a stream is removed, so stale ids are dropped here.
      if (it == send_.end() || !it->second) continue;
      SendStream& s = *it->second;
      // Cleared even when no event follows, so that a later blocked write can put the stream back
      // on the list.
      s.connection_blocked = false;
      if (s.is_sending() && s.pending.written_offset() < s.max_data) {
        return StreamEvent{StreamEvent::Kind::Writable, Dir::Bi, id, 0};
      }
    }
  }
  if (events_.empty()) return std::nullopt;
  auto e = events_.front();
  events_.pop_front();
  return e;
}

namespace {
// Out of line, so that the check every STREAM frame passes stays small.
[[gnu::noinline]] std::expected<void, TransportError> refused(TransportErrorCode c,
                                                              const char* reason) {
  return std::unexpected(err(c, reason));
}
}  // namespace

// Checks whether the peer may send STREAM or RESET_STREAM on this id. For its own streams the
// announced limit decides; for ours the stream must be bidirectional and already opened.
std::expected<void, TransportError> StreamsState::stream_state_error(StreamId id) const {
  const std::size_t d = dir_index(stream_dir(id));
  if (stream_initiator(id) != side_) {
    if (stream_index(id) >= max_remote_[d]) [[unlikely]]
      return refused(TransportErrorCode::STREAM_LIMIT_ERROR, "");
    return {};
  }
  if (stream_dir(id) == Dir::Uni) [[unlikely]] {
    return refused(TransportErrorCode::STREAM_STATE_ERROR, "illegal operation on send-only stream");
  }
  if (stream_index(id) >= next_[d]) [[unlikely]] {
    return refused(TransportErrorCode::STREAM_STATE_ERROR, "operation on unopened stream");
  }
  return {};
}

// Opens the peer's stream `id` if it is new and within the limit, and returns true just in that
// case. False also covers our own streams and ones opened earlier, so callers go on to look up the
// record.
bool StreamsState::insert(StreamId id) {
  if (stream_initiator(id) == side_) return false;
  const Dir dir = stream_dir(id);
  const std::size_t d = dir_index(dir);
  const std::uint64_t index = stream_index(id);
  if (index >= max_remote_[d] || index < next_remote_[d]) return false;
  const Side remote = stream_initiator(id);
  // Using an index opens the lower ones as well: with next_remote_ at 0, a frame for index 2
  // creates streams 0, 1 and 2.
  for (std::uint64_t i = next_remote_[d]; i <= index; ++i) {
    const StreamId sid = make_stream_id(remote, dir, i);
    if (!recv_.emplace(sid.value, new_recv()).second)
      fatal("assertion failed: self.recv.insert(id, recv).is_none()");
    if (dir == Dir::Bi && !send_.emplace(sid.value, nullptr).second) {
      fatal("assertion failed: self.send.insert(id, None).is_none()");
    }
  }
  next_remote_[d] = index + 1;
  opened_[d] = true;
  return true;
}

// Returns connection credit for bytes that were read or discarded. True means a MAX_DATA frame is
// now due.
bool StreamsState::add_read_credits(std::uint64_t credits) {
  // Credit pays off the shrink debt before it raises the limit. With a debt of 300, a credit of
  // 500 raises the limit by 200.
  if (credits > receive_window_shrink_debt_) {
    local_max_data_ = saturating_add(local_max_data_, credits - receive_window_shrink_debt_);
    receive_window_shrink_debt_ = 0;
  } else {
    receive_window_shrink_debt_ -= credits;
  }
  // A limit above the largest variable-length integer cannot be written in a frame, so no update
  // is requested.
  if (local_max_data_ > VarInt::kMaxValue) return false;
  // Waits until an eighth of the window is unannounced, so that small reads do not each cost a
  // frame: with a window of 8000 the update becomes due at 1000 bytes.
  if (local_max_data_ - std::min(local_max_data_, sent_max_data_) >= receive_window_ / 8) {
    pending.max_data = true;
    return true;
  }
  return false;
}

void StreamsState::queue_max_stream_id() {
  for (std::size_t d = 0; d < 2; ++d) {
    // The division rounds down and the test is strict. With 100 concurrent streams the update
    // waits for 13 new ones; with 7 or fewer, a single one is enough.
    if (max_remote_[d] - sent_max_remote_[d] > max_concurrent_remote_count_[d] / 8)
      pending.max_stream_id[d] = true;
  }
}

void StreamsState::stream_freed(StreamId id) {
  if (stream_initiator(id) == side_) return;
  const Dir dir = stream_dir(id);
  // A bidirectional stream gives its slot back when both halves are gone. The callers therefore
  // erase their half before calling this.
  if (dir == Dir::Bi && (send_.count(id.value) || recv_.count(id.value))) return;
  const std::size_t d = dir_index(dir);
  allocated_remote_count_[d] -= std::min<std::uint64_t>(allocated_remote_count_[d], 1);
  // Tops the allocation up to the configured number. At 10 of 10, one freed stream leaves 9, and
  // the limit rises by 1. If the allocation is still above the configured number, the result is
  // zero and nothing is granted.
  const std::uint64_t fresh = sat_sub(max_concurrent_remote_count_[d], allocated_remote_count_[d]);
  allocated_remote_count_[d] += fresh;
  max_remote_[d] += fresh;
}

// Takes the record by pointer because the caller has moved it out of the map entry erased here.
// When RecvChunks calls this, the node is already extracted and the erase finds nothing.
void StreamsState::stream_recv_freed(StreamId id, std::unique_ptr<RecvStream> rec) {
  last_recv_ = nullptr;
  recv_.erase(id.value);
  *rec = RecvStream();
  rec->sent_max_stream_data = stream_receive_window_;
  free_recv_.push_back(std::move(rec));
  stream_freed(id);
}

void StreamsState::remove_send(StreamId id) {
  // The erase below destroys the record this pointer may refer to.
  last_send_ = nullptr;
  send_.erase(id.value);
  send_streams_ -= std::min<std::size_t>(send_streams_, 1);
  stream_freed(id);
}

std::expected<void, TransportError> StreamsState::received_max_streams(Dir dir,
                                                                       std::uint64_t count) {
  if (count > kMaxStreamCount) {
    return std::unexpected(
        err(TransportErrorCode::FRAME_ENCODING_ERROR, "unrepresentable stream limit"));
  }
  const std::size_t d = dir_index(dir);
  // Limits only grow. A smaller or equal count, such as from a reordered frame, changes nothing
  // and raises no event.
  if (count > max_[d]) {
    max_[d] = count;
    streams_blocked_[d] = false;
    pending.streams_blocked[d] = false;
    events_.push_back({StreamEvent::Kind::Available, dir, {}, 0});
  }
  return {};
}

void StreamsState::received_stop_sending(StreamId id, std::uint64_t error_code) {
  // STOP_SENDING may be the first frame on a stream the peer opens, so the stream has to exist
  // before the lookup.
  insert(id);
  SendStream* s = send_record_mut(id);
  // The first reason wins; repeated frames add no second event.
  if (!s || s->stop_reason) return;
  s->stop_reason = error_code;
  events_.push_back({StreamEvent::Kind::Stopped, Dir::Bi, id, error_code});
}

std::expected<void, TransportError> StreamsState::received_max_stream_data(StreamId id,
                                                                           std::uint64_t limit) {
  if (stream_initiator(id) != side_ && stream_dir(id) == Dir::Uni) {
    BASE_LOG_DEBUG(kLog, "got MAX_STREAM_DATA on recv-only {}", id.value);
    return std::unexpected(
        err(TransportErrorCode::STREAM_STATE_ERROR, "MAX_STREAM_DATA on recv-only stream"));
  }
  insert(id);
  const std::uint64_t conn_limit = write_limit();
  if (SendStream* s = send_record_mut(id)) {
    if (limit > s->max_data && s->state != SendState::ResetSent && s->is_sending()) {
      // A stream exactly at its limit had its writes refused, so its writer needs waking. Other
      // streams can still write and need no event.
      const bool was_blocked = s->pending.written_offset() == s->max_data;
      s->max_data = limit;
      if (was_blocked) {
        if (conn_limit > 0) {
          events_.push_back({StreamEvent::Kind::Writable, Dir::Bi, id, 0});
        } else if (!s->connection_blocked) {
          // Without connection credit a wake-up would lead straight to another refusal. poll()
          // reports the stream once credit returns.
          s->connection_blocked = true;
          connection_blocked_.push_back(id);
        }
      }
    }
    return {};
  }
  // One of our own streams with an index below next_ but no record has already finished, and a
  // late frame for it is ignored.
  if (stream_initiator(id) == side_ && stream_index(id) >= next_[dir_index(stream_dir(id))]) {
    BASE_LOG_DEBUG(kLog, "got MAX_STREAM_DATA on unopened {}", id.value);
    return std::unexpected(
        err(TransportErrorCode::STREAM_STATE_ERROR, "MAX_STREAM_DATA on unopened stream"));
  }
  return {};
}

void StreamsState::set_peer_params(const PeerStreamParams& p) {
  initial_max_stream_data_uni_ = p.initial_max_stream_data_uni;
  initial_max_stream_data_bidi_local_ = p.initial_max_stream_data_bidi_local;
  initial_max_stream_data_bidi_remote_ = p.initial_max_stream_data_bidi_remote;
  max_[0] = p.initial_max_streams_bidi;
  max_[1] = p.initial_max_streams_uni;
  received_max_data(p.initial_max_data);
  // Unbuilt records pick up the new windows when they are created. Records already built for the
  // peer's bidirectional streams hold the old value and are corrected here.
  for (auto& [raw, rec] : send_) {
    const StreamId id{raw};
    if (rec && stream_initiator(id) != side_ && stream_dir(id) == Dir::Bi) {
      rec->max_data = initial_max_stream_data_bidi_local_;
    }
  }
}

// ---- send side ----

std::expected<std::size_t, WriteError> StreamsState::send_stream_write(
    StreamId id, std::span<const std::uint8_t> data) {
  if (conn_closed_) {
    BASE_LOG_TRACE(kLog, "write blocked; connection draining", base::log::kv("self.id", id.value));
    return std::unexpected(WriteError{WriteError::Kind::Blocked});
  }
  const std::uint64_t limit = write_limit();
  SendStream* s = send_record_mut(id);
  if (!s) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  if (limit == 0) {
    BASE_LOG_TRACE(kLog, "write blocked by connection-level flow control or send window",
                   base::log::kv("stream", id.value), base::log::kv("max_data", max_data_),
                   base::log::kv("data_sent", data_sent_));
    if (!s->connection_blocked) {
      s->connection_blocked = true;
      connection_blocked_.push_back(id);
    }
    return std::unexpected(WriteError{WriteError::Kind::Blocked});
  }
  // Read before the write, which itself makes the stream pending. Taken afterwards, the test at
  // the end would see true and the stream would not be queued.
  const bool was_pending = s->is_pending();
  if (s->state != SendState::Ready)
    return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  if (s->stop_reason)
    return std::unexpected(WriteError{WriteError::Kind::Stopped, *s->stop_reason});
  const std::uint64_t budget = s->max_data - std::min(s->max_data, s->pending.written_offset());
  if (budget == 0) return std::unexpected(WriteError{WriteError::Kind::Blocked});
  // With 500 bytes offered, 300 of connection credit and 200 of stream credit, 200 are taken. The
  // return value tells the caller how many, and the rest must be offered again.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({data.size(), limit, budget}));
  s->pending.write(data.first(n));
  // The two totals part ways later: acknowledgements lower unacked_data_, while data_sent_ keeps
  // counting against the peer's limit.
  data_sent_ += n;
  unacked_data_ += n;
  BASE_LOG_TRACE(kLog, "wrote {} bytes", n, base::log::kv("stream", id.value));
  if (!was_pending) pending_streams_.push(id, s->priority);
  return n;
}

std::expected<void, FinishError> StreamsState::send_stream_finish(StreamId id) {
  SendStream* s = send_record_mut(id);
  if (!s) return std::unexpected(FinishError{FinishError::Kind::ClosedStream});
  if (s->stop_reason)
    return std::unexpected(FinishError{FinishError::Kind::Stopped, *s->stop_reason});
  if (s->state != SendState::Ready)
    return std::unexpected(FinishError{FinishError::Kind::ClosedStream});
  const bool was_pending = s->is_pending();
  s->state = SendState::DataSent;
  s->fin_acked = false;
  s->fin_pending = true;
  // A stream whose data has all gone out is queued again here, so that the end marker can travel
  // in a frame without data.
  if (!was_pending) pending_streams_.push(id, s->priority);
  return {};
}

std::expected<void, ClosedStream> StreamsState::send_stream_reset(StreamId id,
                                                                  std::uint64_t error_code) {
  SendStream* s = send_record_mut(id);
  if (!s || s->state == SendState::ResetSent) return std::unexpected(ClosedStream{});
  // Gives the send window back at once. Ranges acknowledged out of order are left out by
  // unacked(), as they were already subtracted.
  unacked_data_ -= std::min(unacked_data_, s->pending.unacked());
  s->state = SendState::ResetSent;
  pending.reset_stream.emplace_back(id, error_code);
  return {};
}

void StreamsState::received_ack_of(const StreamMeta& f) {
  SendStream* found = built_send_record(f.id);
  if (!found) return;
  SendStream& s = *found;
  // The reset has already released this stream's bytes; subtracting them again would free window
  // that other streams are using.
  if (s.state == SendState::ResetSent) return;
  unacked_data_ -= std::min(unacked_data_, f.end - f.start);
  s.pending.ack(f.start, f.end);
  if (s.state == SendState::DataSent) {
    s.fin_acked = s.fin_acked || f.fin;
    // The end marker and the last data can be acknowledged in either order, so both conditions are
    // tested on each acknowledgement.
    if (s.fin_acked && s.pending.is_fully_acked()) {
      // This destroys the record behind `s`, which must not be used afterwards.
      remove_send(f.id);
      events_.push_back({StreamEvent::Kind::Finished, Dir::Bi, f.id, 0});
    }
  }
}

void StreamsState::on_stream_frame_lost(const StreamMeta& f) {
  SendStream* found = built_send_record(f.id);
  if (!found) return;
  SendStream& s = *found;
  // Tested before the fields below change. A stream that is already pending has its queue entry,
  // and a second push would duplicate it.
  if (!s.is_pending()) pending_streams_.push(f.id, s.priority);
  s.fin_pending = s.fin_pending || f.fin;
  s.pending.retransmit(f.start, f.end);
}

// A reset stream keeps its record until this call, because write_control_frames() takes the final
// size from its written offset. Streams in other states are left alone.
void StreamsState::remove_finished_send(StreamId id) {
  auto it = send_.find(id.value);
  if (it == send_.end() || !it->second || it->second->state != SendState::ResetSent) return;
  remove_send(id);
}

// ---- receive side ----

namespace {
// Out of line, so that the check every STREAM frame passes stays small.
[[gnu::noinline]] TransportError flow_control_error(const RecvStream& r, std::uint64_t end,
                                                    std::uint64_t fresh, std::uint64_t data_recvd,
                                                    std::uint64_t local_max_data) {
  BASE_LOG_DEBUG(kLog, "flow control error", base::log::kv("received", data_recvd),
                 base::log::kv("new_bytes", fresh), base::log::kv("max_data", local_max_data),
                 base::log::kv("offset", end),
                 base::log::kv("stream_max_data", r.sent_max_stream_data));
  return err(TransportErrorCode::FLOW_CONTROL_ERROR);
}

std::expected<std::uint64_t, TransportError> recv_stream_ingest(const RecvStream& r,
                                                                std::uint64_t end,
                                                                std::uint64_t data_recvd,
                                                                std::uint64_t local_max_data) {
  // Just bytes beyond the highest offset seen use up connection credit. With r.end at 100, a frame
  // ending at 150 counts 50 and a repeat ending at 80 counts 0.
  const std::uint64_t fresh = end > r.end ? end - r.end : 0;
  // The first comparison keeps the subtraction in the second from wrapping, and comparing against
  // the remainder avoids an overflowing sum.
  if (data_recvd > local_max_data || fresh > local_max_data - data_recvd ||
      end > r.sent_max_stream_data) [[unlikely]] {
    return std::unexpected(flow_control_error(r, end, fresh, data_recvd, local_max_data));
  }
  return fresh;
}
}  // namespace

// Processes received stream data. A true result means connection credit was returned and MAX_DATA
// is due; an error is meant for the whole connection.
std::expected<bool, TransportError> StreamsState::received_stream_frame(frame::Stream&& f,
                                                                        std::size_t payload_size) {
  if (auto e = stream_state_error(f.id); !e) {
    BASE_LOG_DEBUG(kLog, "received illegal STREAM frame");
    return std::unexpected(e.error());
  }
  // Creates the record on a stream's first frame, so a null lookup after this means there is no
  // receive record left to take the data.
  const bool opened = insert(f.id);
  RecvStream* r = recv_record_mut(f.id);
  if (!r) {
    BASE_LOG_TRACE(kLog, "dropping frame for closed stream");
    return false;
  }
  if (r->state == RecvStream::State::ResetRecvd) {
    BASE_LOG_TRACE(kLog, "dropping frame for finished stream");
    return false;
  }
  const std::uint64_t end = f.offset + f.data.size();
  // The offset is tested on its own too, because a huge one could wrap `end` round to a small
  // value.
  if (f.offset > VarInt::kMaxValue || end > VarInt::kMaxValue) {
    return std::unexpected(
        err(TransportErrorCode::FLOW_CONTROL_ERROR, "maximum stream offset too large"));
  }
  if (r->final_size) {
    // Once known, the final size is fixed. At 100, a repeat ending at 80 is accepted without the
    // end marker and refused with it.
    if (end > *r->final_size || (f.fin && end != *r->final_size)) {
      BASE_LOG_DEBUG(kLog, "final size error", base::log::kv("end", end),
                     base::log::kv("final_offset", *r->final_size));
      return std::unexpected(err(TransportErrorCode::FINAL_SIZE_ERROR));
    }
  } else if (f.fin && end < r->end) {
    // A final size below bytes already received can never be met.
    BASE_LOG_DEBUG(kLog, "final size error", base::log::kv("end", end),
                   base::log::kv("final_offset", end));
    return std::unexpected(err(TransportErrorCode::FINAL_SIZE_ERROR));
  }
  // Must run before r->end is raised, since the count of new bytes is measured from the old value.
  auto fresh = recv_stream_ingest(*r, end, data_recvd_, local_max_data_);
  if (!fresh) return std::unexpected(fresh.error());
  if (f.fin && !r->stopped) r->final_size = end;
  r->end = std::max(r->end, end);
  if (!r->stopped) r->assembler.insert(f.offset, std::move(f.data), payload_size);
  data_recvd_ = saturating_add(data_recvd_, *fresh);
  // Nobody will read this data, so its credit goes back at once; otherwise a stopped stream would
  // slowly use up the connection's window.
  if (r->stopped) {
    if (f.fin) {
      auto rec = std::move(recv_.find(f.id.value)->second);
      stream_recv_freed(f.id, std::move(rec));
    }
    return add_read_credits(*fresh);
  }
  // A newly opened stream is announced through the Opened flag, so a Readable event is added just
  // for streams known before.
  if (!opened) events_.push_back({StreamEvent::Kind::Readable, Dir::Bi, f.id, 0});
  return false;
}

// Ends the receiving side early. The final offset must agree with what is known, and bytes that
// will not be read are settled against connection flow control here.
std::expected<bool, TransportError> StreamsState::received_reset(const frame::ResetStream& f) {
  if (auto e = stream_state_error(f.id); !e) {
    BASE_LOG_DEBUG(kLog, "received illegal RESET_STREAM frame");
    return std::unexpected(e.error());
  }
  const bool opened = insert(f.id);
  RecvStream* r = recv_record_mut(f.id);
  if (!r) {
    BASE_LOG_TRACE(kLog, "received RESET_STREAM on closed stream");
    return false;
  }
  if (f.final_offset > VarInt::kMaxValue) {
    return std::unexpected(
        err(TransportErrorCode::FLOW_CONTROL_ERROR, "maximum stream offset too large"));
  }
  if (r->state == RecvStream::State::Recv) {
    if (r->final_size && *r->final_size != f.final_offset) {
      return std::unexpected(err(TransportErrorCode::FINAL_SIZE_ERROR, "inconsistent value"));
    }
    if (!r->final_size && f.final_offset < r->end) {
      return std::unexpected(
          err(TransportErrorCode::FINAL_SIZE_ERROR, "lower than high water mark"));
    }
  } else if (*r->final_size != f.final_offset) {
    return std::unexpected(err(TransportErrorCode::FINAL_SIZE_ERROR, "inconsistent value"));
  }
  auto fresh = recv_stream_ingest(*r, f.final_offset, data_recvd_, local_max_data_);
  if (!fresh) return std::unexpected(fresh.error());
  // A repeated reset with the same final size passes the checks and ends here, so its bytes are
  // not settled twice.
  if (r->state == RecvStream::State::ResetRecvd) return false;
  // Both values are saved before the end is raised and the record possibly recycled, because the
  // accounting below needs the old ones.
  const std::uint64_t prev_end = r->end;
  const std::uint64_t bytes_read = r->assembler.bytes_read();
  r->state = RecvStream::State::ResetRecvd;
  r->final_size = f.final_offset;
  r->reset_code = f.error_code;
  r->end = std::max(r->end, f.final_offset);
  r->assembler.clear();
  if (r->stopped) {
    auto rec = std::move(recv_.find(f.id.value)->second);
    stream_recv_freed(f.id, std::move(rec));
  } else if (!opened) {
    events_.push_back({StreamEvent::Kind::Readable, Dir::Bi, f.id, 0});
  }
  if (f.final_offset == bytes_read) return false;
  // For a stream with 100 bytes read, 300 received and a final size of 500, data_recvd_ grows by
  // the missing 200 and 400 bytes of credit are returned.
  data_recvd_ = saturating_add(data_recvd_, f.final_offset - prev_end);
  return add_read_credits(f.final_offset - bytes_read);
}

std::expected<RecvChunks, ReadableError> StreamsState::recv_chunks(StreamId id, bool ordered) {
  // One lookup serves the checks and the extraction: a read per received chunk is common.
  auto it = recv_.find(id.value);
  if (it == recv_.end()) return std::unexpected(ReadableError{ReadableError::Kind::ClosedStream});
  if (!it->second) it->second = new_recv();
  RecvStream* r = it->second.get();
  if (r->stopped) return std::unexpected(ReadableError{ReadableError::Kind::ClosedStream});
  if (!r->assembler.ensure_ordering(ordered)) {
    // The record stays in the map, readable unordered.
    return std::unexpected(ReadableError{ReadableError::Kind::IllegalOrderedRead});
  }
  // The record leaves the map with its node and belongs to the RecvChunks until finalize() puts it
  // back. The shortcut would otherwise still lead to it.
  last_recv_ = nullptr;
  return RecvChunks(this, id, ordered, recv_.extract(it));
}

std::expected<void, ClosedStream> StreamsState::recv_stream_stop(StreamId id,
                                                                 std::uint64_t error_code) {
  RecvStream* r = recv_record_mut(id);
  if (!r || r->stopped) return std::unexpected(ClosedStream{});
  r->stopped = true;
  r->assembler.clear();
  // Covers what was received but not read, which returns to the connection because the application
  // will not consume it. It is computed before the record can be recycled below.
  const std::uint64_t credits = r->end - std::min(r->end, r->assembler.bytes_read());
  if (r->state == RecvStream::State::Recv) pending.stop_sending.emplace_back(id, error_code);
  // With the final size known, nothing more has to be counted and the record can go. Otherwise it
  // stays, marked stopped, to account for frames until the end marker or a reset arrives.
  if (r->final_size) {
    auto it = recv_.find(id.value);
    if (it == recv_.end() || !it->second) fatal("must have recv when stopping");
    auto rec = std::move(it->second);
    stream_recv_freed(id, std::move(rec));
  }
  add_read_credits(credits);
  return {};
}

RecvChunks::RecvChunks(RecvChunks&& o) noexcept
    : streams_(o.streams_),
      id_(o.id_),
      ordered_(o.ordered_),
      rec_(std::move(o.rec_)),
      node_(std::move(o.node_)),
      state_(o.state_),
      reset_code_(o.reset_code_),
      read_(o.read_) {
  o.state_ = State::Finalized;
  // Keeps the moved-from object's destructor from finalizing a second time.
  o.streams_ = nullptr;
}

RecvChunks::~RecvChunks() {
  if (streams_) finalize();
}

// Returns the next chunk, an empty optional at the end of the stream, or an error for Blocked or
// Reset. The end and a reset are remembered in state_, so later calls repeat the answer without
// the record.
std::expected<std::optional<Chunk>, ReadError> RecvChunks::next(std::size_t max_length) {
  switch (state_) {
    case State::Reset:
      return std::unexpected(ReadError{ReadError::Kind::Reset, reset_code_});
    case State::Finished:
      return std::optional<Chunk>();
    case State::Finalized:
      fatal("must not call next() after finalize()");
    case State::Readable:
      break;
  }
  if (auto c = rec_->assembler.read(max_length, ordered_)) {
    read_ += c->bytes.size();
    return std::optional<Chunk>(std::move(*c));
  }
  if (rec_->state == RecvStream::State::Recv) {
    // The end is reached when the final size is known, data has arrived up to it and the reader
    // has consumed that much. A gap keeps bytes_read() lower and gives Blocked.
    if (rec_->final_size && *rec_->final_size == rec_->end &&
        rec_->end == rec_->assembler.bytes_read()) {
      state_ = State::Finished;
      streams_->stream_recv_freed(id_, std::move(rec_));
      return std::optional<Chunk>();
    }
    return std::unexpected(ReadError{ReadError::Kind::Blocked});
  }
  state_ = State::Reset;
  // Copied first, because stream_recv_freed() overwrites the record.
  reset_code_ = rec_->reset_code;
  streams_->stream_recv_freed(id_, std::move(rec_));
  return std::unexpected(ReadError{ReadError::Kind::Reset, reset_code_});
}

// Puts the record back and settles credit for the bytes read. True means a control frame became
// due, so a packet should be sent. A second call does nothing and returns false.
bool RecvChunks::finalize() {
  if (state_ == State::Finalized || !streams_) return false;
  StreamsState& s = *streams_;
  const bool was_readable = state_ == State::Readable;
  state_ = State::Finalized;
  bool queued = false;
  // Noted beforehand, so that a stream limit update which was already waiting is not reported as
  // new.
  const bool before_streams = s.pending.max_stream_id[0] || s.pending.max_stream_id[1];
  s.queue_max_stream_id();
  queued |= !before_streams && (s.pending.max_stream_id[0] || s.pending.max_stream_id[1]);
  if (was_readable && rec_) {
    const std::uint64_t bytes_read = rec_->assembler.bytes_read();
    // A new stream limit is due once it would exceed the announced one by an eighth of the window.
    // With a window of 8000 announced at the start, that is after 1000 bytes read.
    if (!rec_->final_size && !rec_->stopped &&
        bytes_read + s.stream_receive_window_ -
                std::min(bytes_read + s.stream_receive_window_, rec_->sent_max_stream_data) >=
            s.stream_receive_window_ / 8) {
      s.pending.max_stream_data.insert(id_);
      queued = true;
    }
    node_.mapped() = std::move(rec_);
    auto put = s.recv_.insert(std::move(node_));
    // The insert is refused when the map has gained an entry for this id in the meantime. The
    // returned record replaces that one, and the shortcut may point to the one being destroyed.
    if (!put.inserted) {
      s.last_recv_ = nullptr;
      put.position->second = std::move(put.node.mapped());
    }
  }
  queued |= s.add_read_credits(read_);
  streams_ = nullptr;
  return queued;
}

// ---- packets ----

void StreamsState::requeue_lost(Retransmits& lost) {
  if (!has_stream_control(lost)) return;
  pending.reset_stream.insert(pending.reset_stream.end(), lost.reset_stream.begin(),
                              lost.reset_stream.end());
  pending.stop_sending.insert(pending.stop_sending.end(), lost.stop_sending.begin(),
                              lost.stop_sending.end());
  pending.max_stream_data.insert(lost.max_stream_data.begin(), lost.max_stream_data.end());
  pending.max_data = pending.max_data || lost.max_data;
  for (std::size_t i = 0; i < 2; ++i) {
    pending.max_stream_id[i] = pending.max_stream_id[i] || lost.max_stream_id[i];
    pending.streams_blocked[i] = pending.streams_blocked[i] || lost.streams_blocked[i];
  }
  lost.reset_stream.clear();
  lost.stop_sending.clear();
  lost.max_stream_data.clear();
  lost.max_data = false;
  lost.max_stream_id = {};
  lost.streams_blocked = {};
}

// Writes owed control frames while there is room and notes them in `sent`, the form requeue_lost()
// takes back. Room is tested before an entry is removed, so whatever does not fit stays pending.
void StreamsState::write_control_frames(LimitedWriter& buf, Retransmits& sent, FrameStats& stats) {
  if (!owes_control_frames()) return;
  auto put = [&](const EncodableFrame& f) {
    encode(f, buf);
    stats.record(frame_ty(f));
  };
  while (buf.remaining() >= 26 && !pending.reset_stream.empty()) {
    if (send_.empty()) {
      pending.reset_stream.clear();
      break;
    }
    auto [id, code] = pending.reset_stream.back();
    pending.reset_stream.pop_back();
    auto it = send_.find(id.value);
    // The stream has gone since the reset was queued, and without its record there is no final
    // size to report.
    if (it == send_.end() || !it->second) continue;
    const std::uint64_t final_size = it->second->pending.written_offset();
    if (final_size > VarInt::kMaxValue) fatal("impossibly large offset");
    put(frame::ResetStream{id, code, final_size});
    sent.reset_stream.emplace_back(id, code);
  }
  while (buf.remaining() >= 18 && !pending.stop_sending.empty()) {
    auto [id, code] = pending.stop_sending.back();
    pending.stop_sending.pop_back();
    put(frame::StopSending{id, code});
    sent.stop_sending.emplace_back(id, code);
  }
  if (pending.max_data && buf.remaining() >= 10) {
    pending.max_data = false;
    const std::uint64_t v = std::min(local_max_data_, VarInt::kMaxValue);
    // add_read_credits() measures the next update from this value, so it has to follow what was
    // announced.
    sent_max_data_ = std::max(sent_max_data_, v);
    put(frame::MaxData{v});
    sent.max_data = true;
  }
  while (buf.remaining() >= 18 && !pending.max_stream_data.empty()) {
    const StreamId id = *pending.max_stream_data.begin();
    pending.max_stream_data.erase(pending.max_stream_data.begin());
    auto it = recv_.find(id.value);
    if (it == recv_.end() || !it->second) continue;
    RecvStream& r = *it->second;
    // More credit is pointless when the final size is known or the data would be discarded.
    if (r.final_size || r.stopped) continue;
    const std::uint64_t v = r.assembler.bytes_read() + stream_receive_window_;
    r.sent_max_stream_data = std::max(r.sent_max_stream_data, v);
    put(frame::MaxStreamData{id, v});
    sent.max_stream_data.insert(id);
  }
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    const std::size_t d = dir_index(dir);
    if (pending.max_stream_id[d] && buf.remaining() >= 10) {
      pending.max_stream_id[d] = false;
      sent_max_remote_[d] = max_remote_[d];
      put(frame::MaxStreams{dir, max_remote_[d]});
      sent.max_stream_id[d] = true;
    }
  }
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    const std::size_t d = dir_index(dir);
    if (streams_blocked_[d]) {
      streams_blocked_[d] = false;
      // Moved to `pending` even when the frame does not fit now, so it goes out with a later
      // packet unless the limit rises first.
      pending.streams_blocked[d] = true;
    }
    if (pending.streams_blocked[d] && buf.remaining() >= 10) {
      pending.streams_blocked[d] = false;
      put(frame::StreamsBlocked{dir, max_[d]});
      sent.streams_blocked[d] = true;
    }
  }
}

// Fills the packet with stream data in queue order and appends to `sent` what acknowledgement and
// loss handling need later.
void StreamsState::write_stream_frames(LimitedWriter& buf, bool fair,
                                       std::vector<StreamMeta>& sent) {
  while (buf.remaining() > 25) {
    auto next = pending_streams_.pop();
    if (!next) break;
    const StreamId id = *next;
    SendStream* found = built_send_record(id);
    if (!found) continue;
    SendStream& s = *found;
    // Queue entries are not removed when a stream is reset or its data is acknowledged, so
    // outdated ones are skipped here.
    if (s.state == SendState::ResetSent || !s.is_pending()) continue;
    // Takes off the frame type byte and the id. With 1000 bytes remaining and an id below 64, 998
    // are left for next_range().
    const std::size_t room = buf.remaining() - 1 - VarInt::size_of(id.value);
    const auto range = s.pending.next_range(room);
    // Derived from the range rather than from fin_pending, so a retransmission that reaches the
    // end of a finished stream carries the marker again.
    const bool fin = range.end == s.pending.written_offset() && s.state == SendState::DataSent;
    if (fin) s.fin_pending = false;
    if (s.is_pending()) {
      // In fair mode the stream goes back into the heap with a fresh recency. Otherwise it is held
      // and continues first, in this packet or the next.
      if (fair) {
        pending_streams_.push(id, s.priority);
      } else {
        pending_streams_.hold(id);
      }
    }
    if (range.start > VarInt::kMaxValue || range.end > VarInt::kMaxValue)
      fatal("impossibly large offset");
    encode(frame::StreamHeader{id, range.start, range.end, fin, range.encode_length}, buf);
    s.pending.get_into(range.start, range.end, buf);
    sent.push_back({id, range.start, range.end, fin});
  }
}

// ---- rollbacks ----

void StreamsState::zero_rtt_rejected() {
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    const std::size_t d = dir_index(dir);
    for (std::uint64_t i = 0; i < next_[d]; ++i) {
      const StreamId id = make_stream_id(side_, dir, i);
      last_send_ = nullptr;
      last_recv_ = nullptr;
      if (send_.erase(id.value) == 0) fatal("missing stream in 0-RTT rollback");
      if (dir == Dir::Bi && recv_.erase(id.value) == 0) fatal("missing stream in 0-RTT rollback");
    }
    next_[d] = 0;
    // Zero makes queue_max_stream_id() treat the whole limit as not yet announced.
    if (flow_control_adjusted_) sent_max_remote_[d] = 0;
  }
  pending_streams_.clear();
  send_streams_ = 0;
  data_sent_ = 0;
  connection_blocked_.clear();
}

void StreamsState::retransmit_all_for_retry() {
  for (auto& [raw, rec] : send_) {
    if (!rec) continue;
    // Nothing is left to resend for a stream whose bytes are acknowledged and that owes no end
    // marker.
    if (rec->pending.is_fully_acked() && !rec->fin_pending) continue;
    // The stream may still be queued from before the Retry, and a second entry would give it extra
    // turns.
    if (!pending_streams_.contains(StreamId{raw}))
      pending_streams_.push(StreamId{raw}, rec->priority);
    rec->pending.retransmit_all_for_retry();
  }
}

}  // namespace quorel_proto
