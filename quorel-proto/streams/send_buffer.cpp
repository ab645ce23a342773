/*
 * Keeps one stream's unacknowledged bytes as frozen segments followed by a staging tail, addressed
 * by stream offset. write() extends the tail, next_range() picks what goes out and moves the
 * unsent mark, and ack() trims the front and hands emptied vectors to storage() for later writes.
 * Between calls offset_ <= unsent_ <= written_offset(), and the segment sizes plus staged_len()
 * add up to unacked_len_.
 */
#include "quorel-proto/streams/send_buffer.hpp"

#include <algorithm>

#include "quorel-proto/coding.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

void send_buffer_range_fatal() {
  fatal("Requested range is outside of buffered data");
}

std::vector<std::uint8_t> SendBuffer::storage(std::size_t n) {
  // The smallest spare that fits, so that staging does not take a bulk write's storage.
  auto best = spares_.end();
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    if (it->capacity() >= n && (best == spares_.end() || it->capacity() < best->capacity()))
      best = it;
  }
  std::vector<std::uint8_t> v;
  if (best != spares_.end()) {
    v = std::move(*best);
    spares_.erase(best);
  } else {
    v.reserve(n);
  }
  return v;
}

void SendBuffer::recycle(std::vector<std::uint8_t>&& v) {
  if (spares_.size() >= kSpareSegments || v.capacity() > kSpareCapacity) return;
  v.clear();
  spares_.push_back(std::move(v));
}

void SendBuffer::freeze_staging() {
  if (staged_len() == 0) return;
  // Worked out before the move below, because staged_len() reads the buffer that is about to be
  // emptied.
  const std::uint64_t start = written_offset() - staged_len();
  segments_.push_back({start, std::move(staging_), staging_skip_});
  staging_ = storage(kStagingLimit);
  staging_skip_ = 0;
}

void SendBuffer::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (data.size() <= kStagingLimit) {
    // With 1000 bytes staged and 1000 arriving, 452 complete a segment of 1452 and the other 548
    // start the next staging buffer.
    if (staged_len() + data.size() > kStagingLimit) {
      const std::size_t fill = kStagingLimit - staged_len();
      staging_.insert(staging_.end(), data.begin(),
                      data.begin() + static_cast<std::ptrdiff_t>(fill));
      // Must come before freeze_staging(), which derives the segment's start from
      // written_offset().
      unacked_len_ += fill;
      freeze_staging();
      data = data.subspan(fill);
    }
    if (staging_.capacity() < kStagingLimit) staging_ = storage(kStagingLimit);
    staging_.insert(staging_.end(), data.begin(), data.end());
    unacked_len_ += data.size();
    return;
  }
  freeze_staging();
  const std::uint64_t start = written_offset();
  unacked_len_ += data.size();
  std::vector<std::uint8_t> v = storage(data.size());
  v.assign(data.begin(), data.end());
  segments_.push_back({start, std::move(v), 0});
}

SendBuffer::NextRange SendBuffer::next_range(std::size_t max_len) {
  auto offset_size = [](std::uint64_t off) -> std::size_t {
    return off == 0 ? 0 : VarInt::size_of(off);
  };
  NextRange r;
  if (!retransmits_.empty()) {
    const auto lost = retransmits_.first();
    max_len -= std::min(max_len, offset_size(lost.start));
    if (lost.end - lost.start < max_len) {
      r.encode_length = true;
      max_len -= std::min<std::size_t>(max_len, 8);
    }
    r.start = lost.start;
    r.end = std::min(lost.end, lost.start + max_len);
    retransmits_.remove(r.start, r.end);
    return r;
  }
  r.start = unsent_;
  max_len -= std::min(max_len, offset_size(r.start));
  // With 195 bytes left and 200 of room, the length field is chosen and leaves 192, so 3 bytes
  // wait for the next call.
  if (written_offset() - r.start < max_len) {
    r.encode_length = true;
    max_len -= std::min<std::size_t>(max_len, 8);
  }
  r.end = std::min(written_offset(), r.start + max_len);
  unsent_ = r.end;
  return r;
}

// Releases n bytes from the front, segments first and then staging. The caller has already moved
// offset_ and unacked_len_ by the same n.
void SendBuffer::advance(std::uint64_t n) {
  while (n > 0 && !segments_.empty()) {
    Segment& s = segments_.front();
    if (s.size() <= n) {
      n -= s.size();
      std::vector<std::uint8_t> v = std::move(s.bytes);
      segments_.pop_front();
      recycle(std::move(v));
    } else {
      s.skip += n;
      s.start += n;
      n = 0;
    }
  }
  if (n > 0) {
    if (n > staged_len()) fatal("cannot advance past `remaining`");
    staging_skip_ += n;
    if (staging_skip_ == staging_.size()) {
      staging_.clear();
      staging_skip_ = 0;
    }
  }
}

void SendBuffer::ack(std::uint64_t start, std::uint64_t end) {
  start = std::max(start, offset_);
  end = std::min(end, written_offset());
  if (start >= end) return;
  // A range that reaches a waiting one goes through the set. Taken directly, it could carry
  // offset_ past first().start, and the equality test in the loop below would no longer match.
  if (start == offset_ && (acks_.empty() || acks_.first().start > end)) {
    // In order, the common case: the front goes at once, without a stop in the ack set.
    const std::uint64_t n = std::min(end - start, unacked_len_);
    offset_ += n;
    unacked_len_ -= n;
    advance(n);
  } else {
    acks_.insert(start, end);
  }
  while (!acks_.empty() && acks_.first().start == offset_) {
    const auto first = acks_.first();
    acks_.remove(first.start, first.end);
    const std::uint64_t n = std::min(first.end - first.start, unacked_len_);
    offset_ += n;
    unacked_len_ -= n;
    advance(n);
  }
  // After retransmit_all_for_retry() a late acknowledgement can overtake the unsent mark;
  // next_range() would then start at released bytes.
  if (unsent_ < offset_) unsent_ = offset_;
  if (!retransmits_.empty()) retransmits_.remove(0, offset_);
  // An idle stream holds no storage beyond its staging buffer.
  if (unacked_len_ == 0) spares_.clear();
}

void SendBuffer::retransmit(std::uint64_t start, std::uint64_t end) {
  start = std::max(start, offset_);
  // Bytes from unsent_ on go out as new data anyway, so marking them lost would send them twice.
  end = std::min(end, unsent_);
  if (start < end) retransmits_.insert(start, end);
}

void SendBuffer::retransmit_all_for_retry() {
  retransmits_.clear();
  unsent_ = offset_;
}

std::uint64_t SendBuffer::unacked() const {
  std::uint64_t acked = 0;
  for (const auto& r : acks_) acked += r.end - r.start;
  return unacked_len_ - std::min(acked, unacked_len_);
}

}  // namespace quorel_proto
