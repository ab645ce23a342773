// The bytes of one send stream from the first unacknowledged byte to the last written one.
//
// Small writes collect in a staging buffer of up to kStagingLimit bytes, which is then frozen
// into a segment; bytes are copied once when written and once into each packet that carries
// them. Acknowledged ranges above the first unacknowledged offset wait in `acks`; ranges
// declared lost wait in `retransmits` and go out before new data.
//
// Acknowledged segments leave their storage for later writes (at most kSpareSegments of at most
// kSpareCapacity bytes, and none once everything is acknowledged): a steady bulk sender then
// allocates nothing, and an idle stream holds nothing extra.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorel-proto/range_set.hpp"
#include "quorel-proto/ring.hpp"

namespace quorel_proto {

class SendBuffer {
 public:
  static constexpr std::size_t kStagingLimit = 1452;
  static constexpr std::size_t kSpareSegments = 2;
  static constexpr std::size_t kSpareCapacity = 256 * 1024;

  struct NextRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool encode_length = false;
  };

  SendBuffer() = default;

  // Appends bytes at the written offset.
  void write(std::span<const std::uint8_t> data);

  // The next range to send in a frame with `max_len` bytes of room (after type and id): the
  // lowest lost range first (its part that does not fit stays lost), else new data. The room
  // shrinks by the offset field and, when the range does not fill it, by 8 for a length field.
  NextRange next_range(std::size_t max_len);

  // Hands the bytes of [start, end) to `sink(span)` in order. The range must lie inside the
  // buffered bytes ("Requested range is outside of buffered data" otherwise).
  template <typename Sink>
  void for_each_slice(std::uint64_t start, std::uint64_t end, Sink&& sink) const;
  // Appends the bytes of [start, end) to a writer with put(pointer, length).
  template <typename W>
  void get_into(std::uint64_t start, std::uint64_t end, W& w) const {
    for_each_slice(start, end, [&](std::span<const std::uint8_t> s) { w.put(s.data(), s.size()); });
  }

  // Marks [start, end) acknowledged and releases the acknowledged prefix.
  void ack(std::uint64_t start, std::uint64_t end);
  // Marks [start, end) lost: it is sent again before new data.
  void retransmit(std::uint64_t start, std::uint64_t end);
  // Makes every buffered byte unsent again (after a Retry).
  void retransmit_all_for_retry();

  // Stream offset of the first unacknowledged byte.
  std::uint64_t offset() const { return offset_; }
  // Stream offset after the last written byte.
  std::uint64_t written_offset() const { return offset_ + unacked_len_; }
  std::uint64_t unsent() const { return unsent_; }
  // Buffered bytes that are not acknowledged (out-of-order acknowledged ranges excluded).
  std::uint64_t unacked() const;
  bool has_unsent_data() const { return unsent_ != written_offset() || !retransmits_.empty(); }
  bool is_fully_acked() const { return unacked_len_ == 0; }
  std::size_t segment_count() const { return segments_.size(); }
  std::size_t staged_len() const { return staging_.size() - staging_skip_; }
  std::size_t spare_count() const { return spares_.size(); }
  const ArrayRangeSet& retransmits() const { return retransmits_; }

 private:
  struct Segment {
    std::uint64_t start;  // stream offset of bytes[skip]
    std::vector<std::uint8_t> bytes;
    std::size_t skip = 0;  // acknowledged bytes at the front
    const std::uint8_t* data() const { return bytes.data() + skip; }
    std::size_t size() const { return bytes.size() - skip; }
  };
  void freeze_staging();
  void advance(std::uint64_t n);
  // Empty storage with room for `n` bytes: a spare when one is large enough.
  std::vector<std::uint8_t> storage(std::size_t n);
  void recycle(std::vector<std::uint8_t>&& v);

  ArrayRangeSet acks_;
  ArrayRangeSet retransmits_;
  // A ring keeps its slots when drained, so steady sending and acknowledging allocate nothing.
  Ring<Segment> segments_;
  std::vector<std::vector<std::uint8_t>> spares_;
  std::vector<std::uint8_t> staging_;
  std::size_t staging_skip_ = 0;  // acknowledged bytes at the front of staging_
  std::uint64_t offset_ = 0;
  std::uint64_t unacked_len_ = 0;
  std::uint64_t unsent_ = 0;
  // Index of the segment the last read ended in; only a guess, checked before use.
  mutable std::size_t slice_hint_ = 0;
};

[[noreturn]] void send_buffer_range_fatal();

template <typename Sink>
void SendBuffer::for_each_slice(std::uint64_t start, std::uint64_t end, Sink&& sink) const {
  if (start > end || start < offset_ || end > written_offset()) send_buffer_range_fatal();
  if (start == end) return;
  // The first segment holding `start`: segments are in offset order. Packets read the buffer
  // in order, so the segment the last read ended in, or the one after, is tried first.
  auto holds = [&](std::size_t i) {
    if (i >= segments_.size()) return false;
    const Segment& s = segments_[i];
    return s.start <= start && start - s.start < s.size();
  };
  std::size_t lo = slice_hint_;
  if (!holds(lo) && !holds(++lo)) {
    lo = 0;
    std::size_t hi = segments_.size();
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      const Segment& s = segments_[mid];
      if (s.start + s.size() <= start) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  std::uint64_t pos = start;
  for (std::size_t i = lo; i < segments_.size() && pos < end; ++i) {
    const Segment& s = segments_[i];
    const std::uint64_t from = pos - s.start;
    const std::uint64_t n = std::min<std::uint64_t>(s.size() - from, end - pos);
    sink(std::span<const std::uint8_t>(s.data() + from, n));
    pos += n;
    slice_hint_ = i;
  }
  if (pos < end) {
    const std::uint64_t staging_start = written_offset() - staged_len();
    const std::uint64_t from = pos - staging_start + staging_skip_;
    sink(std::span<const std::uint8_t>(staging_.data() + from, end - pos));
  }
}

}  // namespace quorel_proto
