// Packet-number spaces and the records of sent packets. A connection keeps three spaces
// (Initial, Handshake, Data); each holds the control frames queued in it and, per path, an
// independent packet-number sequence with its sent packets, receive-side acknowledgement
// state, duplicate window and loss-detection state. Initial and Handshake only ever hold path 0.
// Single-threaded, under the connection's lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorel-proto/ack_urgency.hpp"
#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/frame_stats.hpp"
#include "quorel-proto/packet.hpp"
#include "quorel-proto/path_id_map.hpp"
#include "quorel-proto/path_state.hpp"
#include "quorel-proto/random.hpp"
#include "quorel-proto/ring.hpp"
#include "quorel-proto/streams/assembler.hpp"

namespace quorel_proto {

struct SentPacket {
  Instant time_sent{};
  // Bytes counted in flight: the size when ack-eliciting or padded, else 0.
  std::uint16_t size = 0;
  bool ack_eliciting = false;
  std::uint64_t path_generation = 0;
  // Largest number each ACK / PATH_ACK in this packet acknowledged, per path.
  InlineList<std::pair<PathId, std::uint64_t>, 1> largest_acked;
  std::unique_ptr<Retransmits> retransmits;
  InlineList<StreamMeta, 2> stream_frames;
  bool observed_addr = false;
};

// The in-flight counters of one generation of a path record (a migration starts a new
// generation; the previous one keeps counting until its packets are gone).
struct InFlight {
  std::uint64_t generation = 0;
  std::uint64_t bytes = 0;
  std::uint64_t ack_eliciting = 0;

  void add(std::uint16_t size, bool ack_eliciting);
  // Saturates at zero: the counters are ours, but a peer's ACK must never wrap them.
  void remove(std::uint16_t size, bool ack_eliciting);
};

// Subtracts the packet from the first of `current`, `previous` whose generation matches; when
// neither does, nothing changes.
void remove_in_flight(InFlight& current, InFlight* previous, const SentPacket& p);

// Sent packets addressed by number from the lowest retained one: constant-time insertion at
// the end, lookup and removal. Numbers are recorded in increasing order; gaps (skipped or
// unrecorded numbers, taken records) are empty slots.
class SentPackets {
 public:
  void insert(std::uint64_t pn, SentPacket&& p);
  // As insert, for a record written in its slot: a fresh one with `size` set, for the caller
  // to fill before the container is next changed.
  SentPacket& emplace(std::uint64_t pn, std::uint16_t size);
  // Inline: every packet sent and acknowledged looks its record up.
  SentPacket* get(std::uint64_t pn) {
    if (count_ == 0 || pn < base_ || pn >= base_ + len_) return nullptr;
    auto& s = slot(pn);
    return s ? &*s : nullptr;
  }
  const SentPacket* get(std::uint64_t pn) const { return const_cast<SentPackets*>(this)->get(pn); }
  std::optional<SentPacket> take(std::uint64_t pn);
  // As take, dropping the record where it lies; false when none is recorded.
  bool erase(std::uint64_t pn);
  // As erase, for the record `p` that get(pn) returned: not looked up again.
  void erase_record(std::uint64_t pn, const SentPacket& p);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Whether any record counts bytes in flight (non-zero size).
  bool any_sized() const { return sized_ != 0; }
  // Lowest and highest recorded numbers (the container must not be empty).
  std::uint64_t lowest() const { return base_; }
  std::uint64_t highest() const { return base_ + len_ - 1; }
  // The first recorded number at or above pn.
  std::optional<std::uint64_t> first_at_or_after(std::uint64_t pn) const;
  // Visits the records numbered in [lo, hi) in ascending order: f(pn, const SentPacket&).
  template <typename F>
  void for_each_in(std::uint64_t lo, std::uint64_t hi, F&& f) const {
    if (count_ == 0) return;
    lo = std::max(lo, base_);
    hi = std::min(hi, base_ + len_);
    for (std::uint64_t pn = lo; pn < hi; ++pn) {
      if (const auto& s = slot(pn)) f(pn, *s);
    }
  }
  template <typename F>
  void for_each_mut(F&& f) {
    for (std::uint64_t pn = base_; count_ && pn < base_ + len_; ++pn) {
      if (auto& s = slot(pn)) f(pn, *s);
    }
  }

  // Slots the ring holds (records, gaps and room).
  std::size_t slots() const { return ring_.size(); }
  // A ring that a burst grew goes back to this many slots once this many records in a row were
  // taken while what is in flight fitted in them: an idle path keeps little, and a busy one,
  // whose flights go past it, keeps its ring.
  static constexpr std::size_t kQuietSlots = 4;
  static constexpr std::uint32_t kQuietTakesBeforeShrink = 8;

 private:
  // The ring's size is a power of two (grow doubles, from kQuietSlots): a mask instead of a
  // division, which every record, lookup and acknowledgement pays.
  std::optional<SentPacket>& slot(std::uint64_t pn) {
    return ring_[(head_ + (pn - base_)) & (ring_.size() - 1)];
  }
  const std::optional<SentPacket>& slot(std::uint64_t pn) const {
    return ring_[(head_ + (pn - base_)) & (ring_.size() - 1)];
  }
  void grow(std::size_t want);
  void resize(std::size_t cap);
  void trim();

  std::vector<std::optional<SentPacket>> ring_;
  std::uint32_t quiet_takes_ = 0;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  std::size_t count_ = 0;
  std::size_t sized_ = 0;
  std::uint64_t base_ = 0;
};

// Packets declared lost recently: number -> send time, sorted by number in one vector whose
// storage is kept, so that a loss costs no allocation once it has grown (a node-based map
// allocated for every lost packet, which under loss meant one for every few datagrams).
class LostPackets {
 public:
  using Entry = std::pair<std::uint64_t, Instant>;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::size_t count(std::uint64_t pn) const {
    auto it = lower(pn);
    return it != entries_.end() && it->first == pn ? 1 : 0;
  }
  // Records `pn` (again: its time is replaced). Losses come in rising order, so this appends.
  void insert(std::uint64_t pn, Instant sent) {
    if (entries_.empty() || entries_.back().first < pn) {
      entries_.emplace_back(pn, sent);
      return;
    }
    auto it = std::lower_bound(entries_.begin(), entries_.end(), pn,
                               [](const Entry& e, std::uint64_t n) { return e.first < n; });
    if (it != entries_.end() && it->first == pn) {
      it->second = sent;
    } else {
      entries_.insert(it, Entry{pn, sent});
    }
  }
  // Forgets the numbers in [start, end).
  void erase_range(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    entries_.erase(lower(start), lower(end));
  }
  template <typename Pred>
  void erase_if(Pred pred) {
    std::erase_if(entries_, pred);
  }

 private:
  std::vector<Entry>::const_iterator lower(std::uint64_t pn) const {
    return std::lower_bound(entries_.begin(), entries_.end(), pn,
                            [](const Entry& e, std::uint64_t n) { return e.first < n; });
  }
  std::vector<Entry> entries_;
};

struct PacketNumberSpace {
  // ---- sending ----
  std::uint64_t next_packet_number = 0;
  std::optional<PacketNumberFilter> pn_filter;  // Data space only
  SentPackets sent_packets;
  std::uint64_t largest_ack_eliciting_sent = 0;
  std::uint64_t unacked_non_ack_eliciting_tail = 0;
  std::optional<std::uint64_t> largest_acked_packet;
  Instant largest_acked_packet_sent{};
  std::optional<Instant> time_of_last_ack_eliciting_packet;
  std::optional<Instant> loss_time;
  std::uint32_t loss_probes = 0;
  LostPackets lost_packets;
  EcnCounts ecn_feedback;
  bool ping_pending = false;
  bool immediate_ack_pending = false;

  // ---- receiving ----
  DedupWindow dedup;
  std::optional<std::uint64_t> rx_packet_number;
  EcnCounts ecn_counters;
  PendingAcks pending_acks;
  // Largest packet to acknowledge, with its arrival time (for the ACK delay).
  std::optional<std::pair<std::uint64_t, Instant>> largest_packet;
  PathResponses path_responses;

  // `now` is the creation time (the send time of the largest acknowledged until the first
  // ACK); `rng` is given for the Data space, whose records skip packet numbers.
  PacketNumberSpace(Instant now, Rng* rng);

  std::optional<std::uint64_t> prev_skipped_packet_number() const {
    return pn_filter ? pn_filter->prev_skipped() : std::nullopt;
  }
  // Removes the record; keeps the non-ack-eliciting tail count right. In-flight counters are
  // the caller's (remove_in_flight).
  std::optional<SentPacket> take(std::uint64_t pn);
  // As take, for a caller that has read the record where it lies.
  void erase(std::uint64_t pn);
  // The next packet number to send, skipping one now and then in the Data space.
  std::uint64_t next_tx_number(Rng& rng);
  std::uint64_t peek_tx_number() const {
    return pn_filter ? pn_filter->peek(next_packet_number) : next_packet_number;
  }
  // Whether a recorded packet counts bytes in flight.
  bool has_in_flight() const { return sent_packets.any_sized(); }
};

// Whether a Retransmits record holds anything that would produce a frame now.
// `accepts_credit(StreamId)`: the receive stream exists and still accepts flow-control credit.
template <typename AcceptsCredit>
bool retransmits_is_empty(const Retransmits& r, AcceptsCredit&& accepts_credit) {
  if (r.max_data || r.max_stream_id[0] || r.max_stream_id[1] || r.streams_blocked[0] ||
      r.streams_blocked[1] || r.ack_frequency || r.handshake_done || r.max_path_id)
    return false;
  if (!r.reset_stream.empty() || !r.stop_sending.empty() || !r.crypto.empty() ||
      !r.new_cids.empty() || !r.retire_cids.empty() || !r.new_tokens.empty() ||
      !r.reach_out.empty() || !r.path_abandon.empty() || !r.path_status.empty() ||
      !r.path_cids_blocked.empty() || !r.add_address.empty() || !r.remove_address.empty() ||
      r.paths_blocked.has_value())
    return false;
  for (StreamId id : r.max_stream_data) {
    if (accepts_credit(id)) return false;
  }
  return true;
}

// Merges `from` into `into`: flags OR-ed, lists appended, maps and sets take `from`'s entries,
// the larger PATHS_BLOCKED kept, REACH_OUT by round.
void merge_retransmits(Retransmits& into, Retransmits&& from);

class PacketSpace {
 public:
  // Creates the space with a record for path 0.
  PacketSpace(Instant now, SpaceId id, Rng& rng);

  SpaceId id() const { return id_; }
  Retransmits pending;
  // CRYPTO bytes received in this space, reassembled in order. Here rather than in the
  // connection: the Initial and Handshake spaces' go with the spaces soon after the handshake.
  Assembler crypto_recv;
  // Ascending path id.
  PathIdMap<PacketNumberSpace, PathId> number_spaces;

  // The path's record; a missing one is a broken invariant ("PacketNumberSpace missing for {}").
  // Inline: each packet sent, acknowledged or received looks its path up several times.
  PacketNumberSpace& for_path(PathId p) {
    if (PacketNumberSpace* s = find(p)) [[likely]]
      return *s;
    missing_path(p);
  }
  const PacketNumberSpace& for_path(PathId p) const {
    return const_cast<PacketSpace*>(this)->for_path(p);
  }
  PacketNumberSpace* find(PathId p) {
    auto it = number_spaces.find(p);
    return it == number_spaces.end() ? nullptr : &it->second;
  }
  const PacketNumberSpace* find(PathId p) const { return const_cast<PacketSpace*>(this)->find(p); }
  // A new path's record (Data space: with its own skip filter).
  PacketNumberSpace& add_path(PathId p, Instant now, Rng& rng);

  // Records one finished packet: in-flight accounting on `path`, the non-ack-eliciting tail
  // bound (the 1002nd such packet evicts the oldest without loss or acknowledgement handling).
  // `first_packet` is the path record's first packet number, set on the first call.
  static void on_packet_sent(InFlight& path, std::optional<std::uint64_t>& first_packet,
                             std::uint64_t pn, SentPacket&& packet, PacketNumberSpace& pns);
  // The same bookkeeping for a packet of `size` bytes in flight, whose record is written in
  // its slot: the returned record has size and ack_eliciting set; the caller fills the rest
  // before the space's records are next changed.
  static SentPacket& record_sent(InFlight& path, std::optional<std::uint64_t>& first_packet,
                                 std::uint64_t pn, std::uint16_t size, bool ack_eliciting,
                                 PacketNumberSpace& pns);

  // A probe is owed on the path: an IMMEDIATE_ACK when asked, else the first packet's
  // retransmittable frames when nothing is pending, else a PING.
  template <typename AcceptsCredit>
  void maybe_queue_probe(PathId path, bool request_immediate_ack, AcceptsCredit&& accepts_credit) {
    PacketNumberSpace& own = for_path(path);
    if (request_immediate_ack) own.immediate_ack_pending = true;
    if (!retransmits_is_empty(pending, accepts_credit)) return;
    for (auto& [_, pns] : number_spaces) {
      bool moved = false;
      pns.sent_packets.for_each_mut([&](std::uint64_t, SentPacket& p) {
        if (moved || !p.retransmits || retransmits_is_empty(*p.retransmits, accepts_credit)) return;
        merge_retransmits(pending, std::move(*p.retransmits));
        p.retransmits.reset();
        moved = true;
      });
      if (moved) return;
    }
    if (!own.immediate_ack_pending) own.ping_pending = true;
  }

 private:
  [[noreturn]] static void missing_path(PathId p);
  SpaceId id_;
};

// A connection's packet space, held apart from it. The Initial and Handshake spaces end with
// their keys soon after the handshake; held inline, their size would stay with the connection
// for its whole life.
class PacketSpaceSlot {
 public:
  explicit operator bool() const { return space_ != nullptr; }
  PacketSpace& operator*() { return *space_; }
  const PacketSpace& operator*() const { return *space_; }
  PacketSpace* operator->() { return space_.get(); }
  const PacketSpace* operator->() const { return space_.get(); }
  template <typename... Args>
  PacketSpace& emplace(Args&&... args) {
    space_.reset();
    space_ = std::make_unique<PacketSpace>(std::forward<Args>(args)...);
    return *space_;
  }
  void reset() { space_.reset(); }

 private:
  std::unique_ptr<PacketSpace> space_;
};

}  // namespace quorel_proto
