// Frame counters (sent and received) and the record of what one packet's frames require when
// the packet is acknowledged or declared lost.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quorel-proto/frame.hpp"
#include "quorel-proto/ring.hpp"

namespace quorel_proto {

class FrameStats {
 public:
  enum Counter : std::uint8_t {
    ACK,
    ACK_FREQUENCY,
    CONNECTION_CLOSE,
    CRYPTO,
    DATA_BLOCKED,
    DATAGRAM,
    HANDSHAKE_DONE,
    IMMEDIATE_ACK,
    MAX_DATA,
    MAX_PATH_ID,
    MAX_STREAM_DATA,
    MAX_STREAMS_BIDI,
    MAX_STREAMS_UNI,
    NEW_CONNECTION_ID,
    NEW_TOKEN,
    PATHS_BLOCKED,
    PATH_ABANDON,
    PATH_ACK,
    PATH_STATUS_AVAILABLE,
    PATH_STATUS_BACKUP,
    PATH_CHALLENGE,
    PATH_CIDS_BLOCKED,
    PATH_NEW_CONNECTION_ID,
    PATH_RESPONSE,
    PATH_RETIRE_CONNECTION_ID,
    PING,
    RESET_STREAM,
    RETIRE_CONNECTION_ID,
    STREAM_DATA_BLOCKED,
    STREAMS_BLOCKED_BIDI,
    STREAMS_BLOCKED_UNI,
    STOP_SENDING,
    STREAM,
    OBSERVED_ADDRESS,
    ADD_ADDRESS,
    REACH_OUT,
    REMOVE_ADDRESS,
    kCount
  };
  static_assert(kCount == 37);

  FrameStats() = default;
  FrameStats(const FrameStats& o) { *this = o; }
  FrameStats& operator=(const FrameStats& o);
  FrameStats(FrameStats&&) noexcept = default;
  FrameStats& operator=(FrameStats&&) noexcept = default;

  // Counts one frame; PADDING counts nothing. Counters saturate (HANDSHAKE_DONE at 255).
  // Inline for STREAM: every frame received is counted, and nearly all are STREAM frames.
  void record(FrameType ty) {
    if (ty.kind() == FrameKind::Stream) {
      add(STREAM, 1);
    } else {
      record_other(ty.kind());
    }
  }
  std::uint64_t get(Counter c) const { return wide_ ? (*wide_)[c] : narrow_[c]; }
  FrameStats& operator+=(const FrameStats& o);
  // "FrameStats { ACK: 1, ACK_FREQUENCY: 0, ... }" in the counter order.
  std::string to_string() const;

 private:
  void record_other(FrameKind k);
  void add(Counter c, std::uint64_t n) {
    if (!wide_ && n <= UINT32_MAX - narrow_[c]) [[likely]] {
      const std::uint32_t cap = c == HANDSHAKE_DONE ? 255 : UINT32_MAX;
      narrow_[c] = narrow_[c] > cap - n ? cap : narrow_[c] + static_cast<std::uint32_t>(n);
      return;
    }
    add_wide(c, n);
  }
  void add_wide(Counter c, std::uint64_t n);
  // Every path keeps two of these for its life, and hardly a counter ever passes 2^32: the
  // counters are 32 bits wide until one would pass that, and then all move to 64 bits, once.
  std::array<std::uint32_t, kCount> narrow_{};
  std::unique_ptr<std::array<std::uint64_t, kCount>> wide_;
};

struct StreamMeta {
  StreamId id;
  std::uint64_t start = 0, end = 0;
  bool fin = false;
  friend bool operator==(const StreamMeta&, const StreamMeta&) = default;
};

// Control frames of a lost packet that must be sent again.
struct Retransmits {
  struct IssuedCid {
    PathId path_id;  // 0 for the base form
    std::uint64_t sequence = 0;
    ConnectionId id;
    ResetToken reset_token;
  };
  bool max_data = false;
  std::array<bool, 2> max_stream_id{};    // Bi, Uni
  std::array<bool, 2> streams_blocked{};  // Bi, Uni
  std::vector<std::pair<StreamId, std::uint64_t>> reset_stream;
  std::vector<std::pair<StreamId, std::uint64_t>> stop_sending;
  std::set<StreamId> max_stream_data;
  Ring<frame::Crypto> crypto;
  std::vector<IssuedCid> new_cids;
  std::vector<std::pair<PathId, std::uint64_t>> retire_cids;
  bool ack_frequency = false;
  bool handshake_done = false;
  bool max_path_id = false;
  std::optional<PathId> paths_blocked;
  std::map<PathId, TransportErrorCode> path_abandon;
  std::set<PathId> path_status;
  std::map<PathId, std::uint64_t> path_cids_blocked;
  std::uint64_t reach_out_round = 0;
  std::vector<SocketAddr> reach_out;
  std::set<std::tuple<std::uint64_t, IpAddr, std::uint16_t>> add_address;
  std::set<std::uint64_t> remove_address;
  // Remote addresses of paths still owed a NEW_TOKEN (filled by the connection).
  std::vector<SocketAddr> new_tokens;
};

// Whether `r` owes any of the stream control frames (those the streams write). Asked for every
// packet, nearly always of an empty record: the flags are read one by one, as an array
// comparison costs a loop.
inline bool has_stream_control(const Retransmits& r) {
  return !r.reset_stream.empty() || !r.stop_sending.empty() || r.max_data ||
         !r.max_stream_data.empty() || r.max_stream_id[0] || r.max_stream_id[1] ||
         r.streams_blocked[0] || r.streams_blocked[1];
}

// What the packet builder remembers about the frames of the packet it builds.
class SentFrames {
 public:
  void record_frame(const EncodableFrame& f);

  // Largest packet number acknowledged per path by this packet's ACK and PATH_ACK frames.
  std::optional<std::uint64_t> largest_acked(PathId p) const;
  const InlineList<std::pair<PathId, std::uint64_t>, 1>& largest_acked_all() const {
    return largest_acked_;
  }
  const Retransmits* retransmits() const { return retransmits_.get(); }
  std::unique_ptr<Retransmits> take_retransmits() { return std::move(retransmits_); }
  // STREAM frames, in the order written.
  std::vector<StreamMeta> stream_frames() const;
  template <typename F>
  void for_each_stream_frame(F&& f) const {
    if (first_stream_) f(*first_stream_);
    for (const StreamMeta& m : more_streams_) f(m);
  }
  std::size_t stream_frame_count() const { return first_stream_ ? 1 + more_streams_.size() : 0; }
  bool observed_addr = false;

 private:
  Retransmits& rt();
  InlineList<std::pair<PathId, std::uint64_t>, 1> largest_acked_;
  std::unique_ptr<Retransmits> retransmits_;
  std::optional<StreamMeta> first_stream_;  // one STREAM frame stays inline
  std::vector<StreamMeta> more_streams_;
};

}  // namespace quorel_proto
