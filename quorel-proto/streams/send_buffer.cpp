#include "quorel-proto/streams/send_buffer.hpp"

#include <algorithm>

#include "quorel-proto/coding.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

void send_buffer_range_fatal() { fatal("Requested range is outside of buffered data"); }

void SendBuffer::freeze_staging() {
  if (staged_len() == 0) return;
  std::vector<std::uint8_t> v;
  if (staging_skip_ == 0) {
    v = std::move(staging_);
  } else {
    v.assign(staging_.begin() + static_cast<std::ptrdiff_t>(staging_skip_), staging_.end());
  }
  const std::uint64_t start = written_offset() - v.size();
  segments_.push_back({start, Bytes(std::move(v))});
  staging_.clear();
  staging_skip_ = 0;
}

void SendBuffer::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (data.size() <= kStagingLimit) {
    if (staged_len() + data.size() > kStagingLimit) {
      const std::size_t fill = kStagingLimit - staged_len();
      staging_.insert(staging_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(fill));
      unacked_len_ += fill;
      freeze_staging();
      data = data.subspan(fill);
    }
    if (staging_.capacity() < kStagingLimit) staging_.reserve(kStagingLimit);
    staging_.insert(staging_.end(), data.begin(), data.end());
    unacked_len_ += data.size();
    return;
  }
  freeze_staging();
  const std::uint64_t start = written_offset();
  unacked_len_ += data.size();
  segments_.push_back({start, Bytes::copy_from(data)});
}

SendBuffer::NextRange SendBuffer::next_range(std::size_t max_len) {
  auto offset_size = [](std::uint64_t off) -> std::size_t { return off == 0 ? 0 : VarInt::size_of(off); };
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
  if (written_offset() - r.start < max_len) {
    r.encode_length = true;
    max_len -= std::min<std::size_t>(max_len, 8);
  }
  r.end = std::min(written_offset(), r.start + max_len);
  unsent_ = r.end;
  return r;
}

void SendBuffer::advance(std::uint64_t n) {
  while (n > 0 && !segments_.empty()) {
    Segment& s = segments_.front();
    if (s.bytes.size() <= n) {
      n -= s.bytes.size();
      segments_.pop_front();
    } else {
      s.bytes.advance(n);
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
  acks_.insert(start, end);
  while (!acks_.empty() && acks_.first().start == offset_) {
    const auto first = acks_.first();
    acks_.remove(first.start, first.end);
    const std::uint64_t n = std::min(first.end - first.start, unacked_len_);
    offset_ += n;
    unacked_len_ -= n;
    advance(n);
  }
  if (unsent_ < offset_) unsent_ = offset_;
  retransmits_.remove(0, offset_);
}

void SendBuffer::retransmit(std::uint64_t start, std::uint64_t end) {
  start = std::max(start, offset_);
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
