/*
 * Keeps the records of sent packets until they are acknowledged, lost or evicted, along with the
 * byte and packet counts charged to each path. SentPackets is a ring indexed by packet number,
 * PacketNumberSpace wraps it with a count of trailing non-ack-eliciting packets, and PacketSpace
 * holds one number space per path. Sending runs from next_tx_number to record_sent, which charges
 * the path and creates the record. Removal goes through PacketNumberSpace's take or erase, which
 * keep the tail count in step with the ring, while remove_in_flight separately undoes the path's
 * charge.
 */
#include "quorel-proto/connection/spaces.hpp"

#include <fmt/format.h>

#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
// Peers need not acknowledge packets that elicit no ACK, so their records could pile up without
// end; record_sent evicts the oldest once this many follow the last ack-eliciting packet.
constexpr std::uint64_t kMaxNonAckElicitingTail = 1001;

// A record of `pn` leaves the space: the count of non-ack-eliciting packets after the last
// ack-eliciting one follows.
void uncount_tail(PacketNumberSpace& pns, std::uint64_t pn, bool ack_eliciting) {
  // The count covers only numbers above the last ack-eliciting one: sending that packet reset it
  // to zero, so older records are no longer part of it.
  if (ack_eliciting || pn <= pns.largest_ack_eliciting_sent) return;
  if (pns.unacked_non_ack_eliciting_tail == 0) fatal("non-ack-eliciting tail count underflow");
  --pns.unacked_non_ack_eliciting_tail;
}
}  // namespace

void InFlight::add(std::uint16_t size, bool eliciting) {
  bytes += size;
  if (eliciting) ++ack_eliciting;
}

void InFlight::remove(std::uint16_t size, bool eliciting) {
  bytes = bytes >= size ? bytes - size : 0;
  if (eliciting && ack_eliciting > 0) --ack_eliciting;
}

// The generation stored in the packet decides which path's totals it was charged to. A packet that
// matches neither changes nothing, and `previous` may be null.
void remove_in_flight(InFlight& current, InFlight* previous, const SentPacket& p) {
  if (current.generation == p.path_generation) {
    current.remove(p.size, p.ack_eliciting);
  } else if (previous && previous->generation == p.path_generation) {
    previous->remove(p.size, p.ack_eliciting);
  }
}

// ---- SentPackets ----

void SentPackets::grow(std::size_t want) {
  // The capacity must stay a power of two, because trim wraps head_ with a mask. With 64 slots and
  // a want of 200, it goes from 128 to 256, provided kQuietSlots is no more than 128.
  std::size_t cap = std::max<std::size_t>(ring_.size() * 2, kQuietSlots);
  while (cap < want) cap *= 2;
  resize(cap);
}

void SentPackets::resize(std::size_t cap) {
  std::vector<std::optional<SentPacket>> next(cap);
  // slot() still reads through the old ring and head_ here, so both are replaced only after the
  // moves. base_ and len_ stay as they are, so `cap` must be at least len_.
  for (std::size_t i = 0; i < len_; ++i) next[i] = std::move(slot(base_ + i));
  ring_ = std::move(next);
  head_ = 0;
}

void SentPackets::insert(std::uint64_t pn, SentPacket&& p) {
  const std::uint16_t size = p.size;
  emplace(pn, size) = std::move(p);
}

// Numbers must rise but may skip: with base_ 10 and len_ 3, number 15 gives a span of 6 and leaves
// 13 and 14 as empty slots. `size` must equal the final record's size, since removal adjusts
// sized_ by the record.
SentPacket& SentPackets::emplace(std::uint64_t pn, std::uint16_t size) {
  if (count_ == 0) {
    // Empty slots may linger at neither end; start afresh at this number.
    len_ = 0;
    head_ = 0;
    base_ = pn;
  }
  if (pn < base_ + len_) fatal(fmt::format("sent packet {} recorded out of order", pn));
  const std::uint64_t span = pn - base_ + 1;
  if (span > SIZE_MAX / 2) fatal("sent packet window too large");
  if (span > ring_.size()) grow(static_cast<std::size_t>(span));
  len_ = static_cast<std::size_t>(span);
  // A window this wide restarts the countdown to shrinking, so a busy sender does not keep
  // reallocating the ring.
  if (len_ > kQuietSlots) quiet_takes_ = 0;
  if (size > 0) ++sized_;
  ++count_;
  SentPacket& p = slot(pn).emplace();
  p.size = size;
  return p;
}

std::optional<SentPacket> SentPackets::take(std::uint64_t pn) {
  SentPacket* p = get(pn);
  if (!p) return std::nullopt;
  std::optional<SentPacket> out = std::move(*p);
  slot(pn).reset();
  --count_;
  if (out->size > 0) --sized_;
  // trim comes last because it may reallocate the ring, which would leave `p` dangling.
  trim();
  return out;
}

bool SentPackets::erase(std::uint64_t pn) {
  SentPacket* p = get(pn);
  if (!p) return false;
  erase_record(pn, *p);
  return true;
}

void SentPackets::erase_record(std::uint64_t pn, const SentPacket& p) {
  // `p` lives in the slot being reset, so its size is read first.
  if (p.size > 0) --sized_;
  slot(pn).reset();
  --count_;
  trim();
}

void SentPackets::trim() {
  if (count_ == 0) {
    len_ = 0;
    head_ = 0;
  }
  // Holding 10, 11 and 14, removing 10 moves base_ to 11; removing 11 then skips the gap and moves
  // it to 14. Both ends of a non-empty window are thus occupied.
  while (len_ && !slot(base_)) {
    head_ = (head_ + 1) & (ring_.size() - 1);
    ++base_;
    --len_;
  }
  while (len_ && !slot(base_ + len_ - 1)) --len_;
  if (ring_.size() > kQuietSlots && len_ <= kQuietSlots &&
      ++quiet_takes_ >= kQuietTakesBeforeShrink) {
    quiet_takes_ = 0;
    resize(kQuietSlots);
  }
}

std::optional<std::uint64_t> SentPackets::first_at_or_after(std::uint64_t pn) const {
  if (count_ == 0) return std::nullopt;
  for (std::uint64_t n = std::max(pn, base_); n < base_ + len_; ++n) {
    if (slot(n)) return n;
  }
  return std::nullopt;
}

// ---- PacketNumberSpace ----

PacketNumberSpace::PacketNumberSpace(Instant now, Rng* rng) : largest_acked_packet_sent(now) {
  if (rng) pn_filter.emplace(*rng);
}

std::optional<SentPacket> PacketNumberSpace::take(std::uint64_t pn) {
  std::optional<SentPacket> p = sent_packets.take(pn);
  if (p) uncount_tail(*this, pn, p->ack_eliciting);
  return p;
}

void PacketNumberSpace::erase(std::uint64_t pn) {
  const SentPacket* p = sent_packets.get(pn);
  if (!p) return;
  uncount_tail(*this, pn, p->ack_eliciting);
  sent_packets.erase_record(pn, *p);
}

std::uint64_t PacketNumberSpace::next_tx_number(Rng& rng) {
  std::uint64_t pn;
  if (pn_filter) {
    pn = pn_filter->allocate(next_packet_number, rng);
  } else {
    pn = next_packet_number++;
  }
  // QUIC packet numbers end at 2^62 - 1.
  if (pn >= (std::uint64_t{1} << 62)) fatal("packet number space exhausted");
  return pn;
}

// ---- Retransmits ----

void merge_retransmits(Retransmits& into, Retransmits&& from) {
  into.max_data |= from.max_data;
  for (std::size_t i = 0; i < 2; ++i) {
    into.max_stream_id[i] = into.max_stream_id[i] || from.max_stream_id[i];
    into.streams_blocked[i] = into.streams_blocked[i] || from.streams_blocked[i];
  }
  into.ack_frequency |= from.ack_frequency;
  into.handshake_done |= from.handshake_done;
  into.max_path_id |= from.max_path_id;
  auto append = [](auto& dst, auto& src) {
    for (auto& e : src) dst.push_back(std::move(e));
  };
  append(into.reset_stream, from.reset_stream);
  append(into.stop_sending, from.stop_sending);
  append(into.crypto, from.crypto);
  append(into.new_cids, from.new_cids);
  append(into.retire_cids, from.retire_cids);
  append(into.new_tokens, from.new_tokens);
  into.max_stream_data.insert(from.max_stream_data.begin(), from.max_stream_data.end());
  // Both records come from one connection; on a shared key the newer (merged) entry wins.
  for (auto& [k, v] : from.path_abandon) into.path_abandon[k] = v;
  into.path_status.insert(from.path_status.begin(), from.path_status.end());
  for (auto& [k, v] : from.path_cids_blocked) into.path_cids_blocked[k] = v;
  into.add_address.insert(from.add_address.begin(), from.add_address.end());
  into.remove_address.insert(from.remove_address.begin(), from.remove_address.end());
  // The larger limit wins: 3 merged with 5 gives 5, and an absent value gives way to a present
  // one.
  if (from.paths_blocked && (!into.paths_blocked || *into.paths_blocked < *from.paths_blocked)) {
    into.paths_blocked = from.paths_blocked;
  }
  // Addresses belong to one round: a newer round replaces the list, an equal one extends it, and
  // an older one is dropped.
  if (from.reach_out_round > into.reach_out_round) {
    into.reach_out_round = from.reach_out_round;
    into.reach_out = std::move(from.reach_out);
  } else if (from.reach_out_round == into.reach_out_round) {
    append(into.reach_out, from.reach_out);
  }
}

// ---- PacketSpace ----

PacketSpace::PacketSpace(Instant now, SpaceId id, Rng& rng) : id_(id) {
  add_path(PathId::ZERO, now, rng);
}

void PacketSpace::missing_path(PathId p) {
  fatal(fmt::format("PacketNumberSpace missing for {}", p.value));
}

PacketNumberSpace& PacketSpace::add_path(PathId p, Instant now, Rng& rng) {
  // Only the Data space gets a packet number filter; the others number consecutively. A path that
  // already exists is returned unchanged.
  auto [it, _] = number_spaces.try_emplace(p, now, id_ == SpaceId::Data ? &rng : nullptr);
  return it->second;
}

void PacketSpace::on_packet_sent(InFlight& path, std::optional<std::uint64_t>& first_packet,
                                 std::uint64_t pn, SentPacket&& packet, PacketNumberSpace& pns) {
  record_sent(path, first_packet, pn, packet.size, packet.ack_eliciting, pns) = std::move(packet);
}

// Fills in only the size and the ack-eliciting flag. The caller must write the rest through the
// returned reference, including path_generation, which remove_in_flight later matches.
SentPacket& PacketSpace::record_sent(InFlight& path, std::optional<std::uint64_t>& first_packet,
                                     std::uint64_t pn, std::uint16_t size, bool ack_eliciting,
                                     PacketNumberSpace& pns) {
  path.add(size, ack_eliciting);
  if (!first_packet) first_packet = pn;
  if (ack_eliciting) {
    pns.unacked_non_ack_eliciting_tail = 0;
    pns.largest_ack_eliciting_sent = pn;
  } else if (pns.unacked_non_ack_eliciting_tail < kMaxNonAckElicitingTail) {
    ++pns.unacked_non_ack_eliciting_tail;
  } else {
    // If packet 5 was the last ack-eliciting one and 6 to 1006 are all still held, the tail is at
    // 1001; sending 1007 evicts 6 and the count stays at 1001.
    std::uint64_t from = pns.largest_ack_eliciting_sent + 1;
    if (!pns.sent_packets.empty()) from = std::max(from, pns.sent_packets.lowest());
    std::optional<std::uint64_t> victim = pns.sent_packets.first_at_or_after(from);
    if (!victim) fatal("non-ack-eliciting packet to evict is missing");
    // Taken straight from the container: the tail count stays at its bound.
    const SentPacket& evicted = *pns.sent_packets.get(*victim);
    // `path` was charged for the victim only if the generations match.
    if (evicted.path_generation == path.generation)
      path.remove(evicted.size, evicted.ack_eliciting);
    pns.sent_packets.erase(*victim);
  }
  SentPacket& p = pns.sent_packets.emplace(pn, size);
  p.ack_eliciting = ack_eliciting;
  return p;
}

}  // namespace quorel_proto
