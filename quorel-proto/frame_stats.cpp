/*
 * Counts frames by type and notes, for a packet being built, what its acknowledgement or loss will
 * call for. A counted frame's kind is mapped to a slot in a 32-bit array; once a sum would no
 * longer fit there, a 64-bit array takes over all the slots. For a packet, record_frame takes the
 * frames in the order written and sorts them into acknowledged numbers, STREAM ranges and a
 * retransmit record that is created only when a frame needs it. Nothing here locks, so an object
 * shared between threads needs synchronisation from outside.
 */
#include "quorel-proto/frame_stats.hpp"

#include <fmt/format.h>

namespace quorel_proto {

namespace {

// Indexed by counter value, so the order must match the Counter enum entry for entry: two swapped
// labels would still compile and print counts under the wrong names. Since kCount fixes the array
// size, a label too few would leave a null pointer in the last slot.
constexpr const char* kLabels[FrameStats::kCount] = {"ACK",
                                                     "ACK_FREQUENCY",
                                                     "CONNECTION_CLOSE",
                                                     "CRYPTO",
                                                     "DATA_BLOCKED",
                                                     "DATAGRAM",
                                                     "HANDSHAKE_DONE",
                                                     "IMMEDIATE_ACK",
                                                     "MAX_DATA",
                                                     "MAX_PATH_ID",
                                                     "MAX_STREAM_DATA",
                                                     "MAX_STREAMS_BIDI",
                                                     "MAX_STREAMS_UNI",
                                                     "NEW_CONNECTION_ID",
                                                     "NEW_TOKEN",
                                                     "PATHS_BLOCKED",
                                                     "PATH_ABANDON",
                                                     "PATH_ACK",
                                                     "PATH_STATUS_AVAILABLE",
                                                     "PATH_STATUS_BACKUP",
                                                     "PATH_CHALLENGE",
                                                     "PATH_CIDS_BLOCKED",
                                                     "PATH_NEW_CONNECTION_ID",
                                                     "PATH_RESPONSE",
                                                     "PATH_RETIRE_CONNECTION_ID",
                                                     "PING",
                                                     "RESET_STREAM",
                                                     "RETIRE_CONNECTION_ID",
                                                     "STREAM_DATA_BLOCKED",
                                                     "STREAMS_BLOCKED_BIDI",
                                                     "STREAMS_BLOCKED_UNI",
                                                     "STOP_SENDING",
                                                     "STREAM",
                                                     "OBSERVED_ADDRESS",
                                                     "ADD_ADDRESS",
                                                     "REACH_OUT",
                                                     "REMOVE_ADDRESS"};

// Folds kinds that differ only in ECN counts, address family or close form into one counter, so an
// Ack followed by an AckEcn gives ACK 2. An empty result means the frame is not counted.
std::optional<FrameStats::Counter> counter_of(FrameKind k) {
  using C = FrameStats;
  // There is no default case, so a compiler with switch warnings on can point out a kind that was
  // added to the enum but not mapped here.
  switch (k) {
    case FrameKind::Padding:
      return std::nullopt;
    case FrameKind::Ping:
      return C::PING;
    case FrameKind::Ack:
    case FrameKind::AckEcn:
      return C::ACK;
    case FrameKind::ResetStream:
      return C::RESET_STREAM;
    case FrameKind::StopSending:
      return C::STOP_SENDING;
    case FrameKind::Crypto:
      return C::CRYPTO;
    case FrameKind::NewToken:
      return C::NEW_TOKEN;
    case FrameKind::Stream:
      return C::STREAM;
    case FrameKind::MaxData:
      return C::MAX_DATA;
    case FrameKind::MaxStreamData:
      return C::MAX_STREAM_DATA;
    case FrameKind::MaxStreamsBidi:
      return C::MAX_STREAMS_BIDI;
    case FrameKind::MaxStreamsUni:
      return C::MAX_STREAMS_UNI;
    case FrameKind::DataBlocked:
      return C::DATA_BLOCKED;
    case FrameKind::StreamDataBlocked:
      return C::STREAM_DATA_BLOCKED;
    case FrameKind::StreamsBlockedBidi:
      return C::STREAMS_BLOCKED_BIDI;
    case FrameKind::StreamsBlockedUni:
      return C::STREAMS_BLOCKED_UNI;
    case FrameKind::NewConnectionId:
      return C::NEW_CONNECTION_ID;
    case FrameKind::RetireConnectionId:
      return C::RETIRE_CONNECTION_ID;
    case FrameKind::PathChallenge:
      return C::PATH_CHALLENGE;
    case FrameKind::PathResponse:
      return C::PATH_RESPONSE;
    case FrameKind::ConnectionClose:
    case FrameKind::ApplicationClose:
      return C::CONNECTION_CLOSE;
    case FrameKind::HandshakeDone:
      return C::HANDSHAKE_DONE;
    case FrameKind::AckFrequency:
      return C::ACK_FREQUENCY;
    case FrameKind::ImmediateAck:
      return C::IMMEDIATE_ACK;
    case FrameKind::Datagram:
      return C::DATAGRAM;
    case FrameKind::ObservedIpv4Addr:
    case FrameKind::ObservedIpv6Addr:
      return C::OBSERVED_ADDRESS;
    case FrameKind::PathAck:
    case FrameKind::PathAckEcn:
      return C::PATH_ACK;
    case FrameKind::PathAbandon:
      return C::PATH_ABANDON;
    case FrameKind::PathStatusBackup:
      return C::PATH_STATUS_BACKUP;
    case FrameKind::PathStatusAvailable:
      return C::PATH_STATUS_AVAILABLE;
    case FrameKind::PathNewConnectionId:
      return C::PATH_NEW_CONNECTION_ID;
    case FrameKind::PathRetireConnectionId:
      return C::PATH_RETIRE_CONNECTION_ID;
    case FrameKind::MaxPathId:
      return C::MAX_PATH_ID;
    case FrameKind::PathsBlocked:
      return C::PATHS_BLOCKED;
    case FrameKind::PathCidsBlocked:
      return C::PATH_CIDS_BLOCKED;
    case FrameKind::AddIpv4Address:
    case FrameKind::AddIpv6Address:
      return C::ADD_ADDRESS;
    case FrameKind::ReachOutAtIpv4:
    case FrameKind::ReachOutAtIpv6:
      return C::REACH_OUT;
    case FrameKind::RemoveAddress:
      return C::REMOVE_ADDRESS;
  }
  // Reached only by a value that matches no case above; such a frame goes uncounted, like PADDING.
  return std::nullopt;
}

}  // namespace

void FrameStats::record_other(FrameKind k) {
  if (auto c = counter_of(k)) add(*c, 1);
}

// Deep copy: the two objects never share a 64-bit array, so counting in one leaves the other
// unchanged. The copy constructor runs through here too, starting from zeroed counters and a null
// wide_.
FrameStats& FrameStats::operator=(const FrameStats& o) {
  if (this == &o) return *this;
  // Copied even when o is wide and these values are out of date, which does no harm because get()
  // ignores narrow_ while wide_ is set.
  narrow_ = o.narrow_;
  if (o.wide_) {
    wide_ = std::make_unique<std::array<std::uint64_t, kCount>>(*o.wide_);
  } else {
    // Without this, a target that was already wide would go on reporting its old 64-bit values, as
    // get() looks at wide_ first.
    wide_.reset();
  }
  return *this;
}

// Slow path of add(), taken when the object is already wide or when this sum would pass
// UINT32_MAX. For example, 2^31 + 2^31 does not fit, so the object widens and the slot becomes
// 2^32.
void FrameStats::add_wide(Counter c, std::uint64_t n) {
  if (!wide_) {
    wide_ = std::make_unique<std::array<std::uint64_t, kCount>>();
    // Every slot has to move, not just c, because from now on get() reads wide_ alone. narrow_ is
    // no longer updated after this.
    for (std::size_t i = 0; i < kCount; ++i) (*wide_)[i] = narrow_[i];
  }
  const std::uint64_t cap = c == HANDSHAKE_DONE ? 255 : UINT64_MAX;
  std::uint64_t& v = (*wide_)[c];
  // Comparing with cap - n avoids an overflow in v + n, but needs n <= cap or the subtraction
  // wraps. The callers keep to that: they add either 1 or another object's counter, and a
  // HANDSHAKE_DONE counter is itself held at 255.
  v = v > cap - n ? cap : v + n;
}

// Adding an object to itself doubles it, since each slot is read before it is written and no other
// slot's value changes. This holds even if one slot makes the object wide midway: the slots
// already summed are carried over and the rest are then read from wide_.
FrameStats& FrameStats::operator+=(const FrameStats& o) {
  for (std::size_t i = 0; i < kCount; ++i)
    add(static_cast<Counter>(i), o.get(static_cast<Counter>(i)));
  return *this;
}

std::string FrameStats::to_string() const {
  std::string s = "FrameStats { ";
  for (std::size_t i = 0; i < kCount; ++i)
    s += fmt::format("{}{}: {}", i ? ", " : "", kLabels[i], get(static_cast<Counter>(i)));
  return s + " }";
}

// Creates the record on first use, so a packet with nothing to send again, such as one of ACK and
// STREAM frames only, costs no allocation and retransmits() stays null. After take_retransmits()
// the next call starts an empty record.
Retransmits& SentFrames::rt() {
  if (!retransmits_) retransmits_ = std::make_unique<Retransmits>();
  return *retransmits_;
}

// A linear search is enough because record_frame keeps at most one entry per path. Empty means
// that the packet carries no acknowledgement for p.
std::optional<std::uint64_t> SentFrames::largest_acked(PathId p) const {
  for (const auto& [path, n] : largest_acked_) {
    if (path == p) return n;
  }
  return std::nullopt;
}

// Joins the inline first frame and the overflow list into a new vector. Use for_each_stream_frame
// to walk the same order without a copy.
std::vector<StreamMeta> SentFrames::stream_frames() const {
  std::vector<StreamMeta> v;
  if (first_stream_) v.push_back(*first_stream_);
  v.insert(v.end(), more_streams_.begin(), more_streams_.end());
  return v;
}

// Call once for each frame, in the order written. Later frames may replace, raise or drop what
// earlier ones left, depending on the type. The range sets behind ACK frames are read during the
// call and not kept.
void SentFrames::record_frame(const EncodableFrame& f) {
  auto set_largest = [&](PathId p, const ArrayRangeSet& r) {
    // max() is the exclusive end of the top range, so the set {[5, 21)} gives 20.
    const std::uint64_t largest = r.max() - 1;
    for (auto& e : largest_acked_) {
      if (e.first == p) {
        // The last frame for a path wins, even if its number is lower than the one stored.
        e.second = largest;
        return;
      }
    }
    largest_acked_.push_back({p, largest});
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, frame::AckOut>) {
          // A plain ACK speaks for path 0 and shares its entry with a PATH_ACK that names path 0.
          set_largest(PathId::ZERO, *x.ranges);
        } else if constexpr (std::is_same_v<T, frame::PathAckOut>) {
          set_largest(x.path_id, *x.ranges);
        } else if constexpr (std::is_same_v<T, frame::ObservedAddr>) {
          observed_addr = true;
        } else if constexpr (std::is_same_v<T, frame::StreamHeader>) {
          StreamMeta m{x.id, x.start, x.end, x.fin};
          // more_streams_ is filled only after first_stream_ is set; stream_frame_count() relies
          // on that when it returns 0 for an empty first_stream_.
          if (!first_stream_) {
            first_stream_ = m;
          } else {
            more_streams_.push_back(m);
          }
        } else if constexpr (std::is_same_v<T, frame::HandshakeDone>) {
          rt().handshake_done = true;
        } else if constexpr (std::is_same_v<T, frame::AckFrequency>) {
          rt().ack_frequency = true;
        } else if constexpr (std::is_same_v<T, frame::MaxData>) {
          // Only the fact that a limit was sent is kept, not its value. The other flags below work
          // the same way.
          rt().max_data = true;
        } else if constexpr (std::is_same_v<T, frame::MaxPathId>) {
          rt().max_path_id = true;
        } else if constexpr (std::is_same_v<T, frame::MaxStreams>) {
          rt().max_stream_id[x.dir == Dir::Bi ? 0 : 1] = true;
        } else if constexpr (std::is_same_v<T, frame::StreamsBlocked>) {
          rt().streams_blocked[x.dir == Dir::Bi ? 0 : 1] = true;
        } else if constexpr (std::is_same_v<T, frame::MaxStreamData>) {
          // A set, so several frames for one stream leave one entry; resets and stop requests go
          // into vectors, which keep repeats.
          rt().max_stream_data.insert(x.id);
        } else if constexpr (std::is_same_v<T, frame::ResetStream>) {
          rt().reset_stream.emplace_back(x.id, x.error_code);
        } else if constexpr (std::is_same_v<T, frame::StopSending>) {
          rt().stop_sending.emplace_back(x.id, x.error_code);
        } else if constexpr (std::is_same_v<T, frame::Crypto>) {
          rt().crypto.push_back(x);
        } else if constexpr (std::is_same_v<T, frame::NewConnectionId>) {
          rt().new_cids.push_back(
              {x.path_id.value_or(PathId::ZERO), x.sequence, x.id, x.reset_token});
        } else if constexpr (std::is_same_v<T, frame::RetireConnectionId>) {
          rt().retire_cids.emplace_back(x.path_id.value_or(PathId::ZERO), x.sequence);
        } else if constexpr (std::is_same_v<T, frame::PathAbandon>) {
          rt().path_abandon[x.path_id] = x.error_code;
        } else if constexpr (std::is_same_v<T, frame::PathStatusAvailable> ||
                             std::is_same_v<T, frame::PathStatusBackup>) {
          // Both status frames land in the same set, so the record tells which path had its status
          // sent but not which status.
          rt().path_status.insert(x.path_id);
        } else if constexpr (std::is_same_v<T, frame::PathsBlocked>) {
          auto& p = rt().paths_blocked;
          // Keeps the highest path: 7 then 3 stays 7.
          p = p ? std::max(*p, x.path_id) : x.path_id;
        } else if constexpr (std::is_same_v<T, frame::PathCidsBlocked>) {
          auto [it, inserted] = rt().path_cids_blocked.emplace(x.path_id, x.next_seq);
          if (!inserted) it->second = std::max(it->second, x.next_seq);
        } else if constexpr (std::is_same_v<T, frame::ReachOut>) {
          auto& r = rt();
          // Only the newest round is kept. Rounds 3, 5, 4, 5 leave the two addresses of round 5:
          // the first 5 clears the address of round 3, and 4 is dropped here. The return leaves
          // only the visitor.
          if (x.round < r.reach_out_round) return;
          if (x.round > r.reach_out_round) {
            r.reach_out_round = x.round;
            r.reach_out.clear();
          }
          r.reach_out.push_back(SocketAddr{x.ip, x.port});
        } else if constexpr (std::is_same_v<T, frame::AddAddress>) {
          // The whole tuple is the key, so only an exact repeat is dropped; the same sequence
          // number with another address makes a second entry.
          rt().add_address.emplace(x.seq_no, x.ip, x.port);
        } else if constexpr (std::is_same_v<T, frame::RemoveAddress>) {
          rt().remove_address.insert(x.seq_no);
        }
        // CONNECTION_CLOSE, APPLICATION_CLOSE and NEW_TOKEN leave nothing to record.
      },
      f);
}

}  // namespace quorel_proto
