/*
 * Buffers stream bytes in a sorted run plus a min-heap and hands them out smallest offset first.
 * Inserting trims or splits incoming bytes and appends them to the run where their offset allows,
 * otherwise to the heap; reading compares the two fronts. Both sides keep the buffered and
 * allocated counters in step, because their difference decides when the data is copied together,
 * which also folds the heap back into the run.
 */
#include "quorel-proto/streams/assembler.hpp"

#include <algorithm>

namespace quorel_proto {
namespace {
// The standard heap functions put the greatest element first, so ordering by larger offset brings
// the smallest offset to the front.
struct Later {
  template <typename B>
  bool operator()(const B& a, const B& b) const {
    return a.offset > b.offset;
  }
};
}  // namespace

void Assembler::push(Buffered b) {
  // An empty run accepts any offset, even one above chunks in the heap, which is why front() has
  // to compare both parts.
  if (run_head_ == run_.size() || b.offset >= run_.back().offset) {
    run_.push_back(std::move(b));
    return;
  }
  data_.push_back(std::move(b));
  std::push_heap(data_.begin(), data_.end(), Later{});
}

Assembler::Buffered* Assembler::front() {
  Buffered* run = run_head_ < run_.size() ? &run_[run_head_] : nullptr;
  if (data_.empty()) return run;
  if (!run || data_.front().offset < run->offset) return &data_.front();
  return run;
}

void Assembler::pop_run_front() {
  // The entry can stay in run_ for a while after the head passes it, so its bytes are released now
  // rather than when the vector is trimmed.
  run_[run_head_].bytes = Bytes();
  skip_run_front();
}

void Assembler::skip_run_front() {
  ++run_head_;
  if (run_head_ == run_.size()) {
    run_.clear();
    // Trimming waits until at least half the entries are spent, so it never moves more than it
    // drops: with 100 entries it happens at head 50, not 32.
    run_head_ = 0;
  } else if (run_head_ >= 32 && run_head_ * 2 >= run_.size()) {
    run_.erase(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(run_head_));
    run_head_ = 0;
  }
}

std::expected<void, IllegalOrderedRead> Assembler::ensure_ordering(bool ordered) {
  if (ordered && unordered_) return std::unexpected(IllegalOrderedRead{});
  if (!ordered && !unordered_) {
    // This must run before the mode flips: while still ordered, it removes overlaps and bytes
    // already read, which unordered reads would hand out again. With 10 bytes read and 15..20
    // buffered, recvd_ then becomes 0..10, 15..20.
    if (buffered_ > 0) defragment();
    recvd_.clear();
    recvd_.insert(0, bytes_read_);
    for_each_buffered([this](const Buffered& c) { recvd_.insert(c.offset, c.end()); });
    unordered_ = true;
  }
  return {};
}

std::optional<Chunk> Assembler::read(std::size_t max_length, bool ordered) {
  // In order, the usual case: the run's front is next and goes out whole.
  if (ordered && data_.empty() && run_head_ < run_.size()) {
    Buffered& top = run_[run_head_];
    if (top.offset == bytes_read_ && !top.bytes.empty() && top.bytes.size() <= max_length) {
      // Taken before skip_run_front, which may clear or shift run_ and leave top dangling.
      allocated_ -= top.allocation;
      std::optional<Chunk> out(std::in_place, top.offset, std::move(top.bytes));
      skip_run_front();
      bytes_read_ += out->bytes.size();
      buffered_ -= out->bytes.size();
      return out;
    }
  }
  while (Buffered* top = front()) {
    // The run's front is changed in place; a chunk from the heap is taken out, and what is
    // left of it goes back in.
    const bool in_heap = !data_.empty() && top == &data_.front();
    Buffered taken{};
    if (in_heap) {
      std::pop_heap(data_.begin(), data_.end(), Later{});
      taken = std::move(data_.back());
      data_.pop_back();
      top = &taken;
    }
    // What is left of a heap chunk goes through push, so it may land on the run instead.
    auto keep = [&] {
      if (in_heap) push(std::move(taken));
    };
    auto drop = [&] {
      if (!in_heap) pop_run_front();
    };
    if (ordered) {
      // A gap: the bytes at the read offset have not arrived.
      if (top->offset > bytes_read_) {
        keep();
        return std::nullopt;
      }
      if (top->end() <= bytes_read_) {
        buffered_ -= top->bytes.size();
        allocated_ -= top->allocation;
        drop();
        continue;
      }
      // Part of the chunk was already delivered by an overlapping one: at read offset 10, a chunk
      // 5..15 becomes 10..15. Its allocation stays counted, as the buffer is still held.
      if (top->offset < bytes_read_) {
        const std::size_t cut = static_cast<std::size_t>(bytes_read_ - top->offset);
        buffered_ -= cut;
        top->bytes.advance(cut);
        top->offset = bytes_read_;
      }
    }
    Chunk out;
    // The allocation is given up only with the last piece: 1000 bytes read 400 at a time leave it
    // counted until the third read.
    if (top->bytes.size() > max_length) {
      out = {top->offset, top->bytes.slice(0, max_length)};
      top->bytes.advance(max_length);
      top->offset += max_length;
      keep();
    } else {
      allocated_ -= top->allocation;
      out = {top->offset, std::move(top->bytes)};
      drop();
    }
    // In unordered mode this is a count of bytes handed out, not a position in the stream.
    bytes_read_ += out.bytes.size();
    buffered_ -= out.bytes.size();
    return out;
  }
  return std::nullopt;
}

void Assembler::insert(std::uint64_t offset, Bytes bytes, std::size_t allocation) {
  const std::uint64_t end = offset + bytes.size();
  end_ = std::max(end_, end);
  if (!unordered_ && offset >= bytes_read_ && !bytes.empty() &&
      (run_head_ == run_.size() || offset >= run_.back().offset)) {
    // In order, the usual case: the bytes go whole onto the end of the run.
    buffered_ += bytes.size();
    allocated_ += allocation;
    run_.push_back({offset, std::move(bytes), allocation, false});
    maybe_defragment();
    return;
  }
  auto add = [&](std::uint64_t at, Bytes b) {
    if (b.empty()) return;
    buffered_ += b.size();
    allocated_ += allocation;
    push({at, std::move(b), allocation, false});
  };
  if (!unordered_) {
    // Only bytes already read are cut here. Overlaps between buffered chunks remain until read or
    // defragment resolves them, so buffered_ may count a byte twice.
    if (end <= bytes_read_) return;
    if (offset < bytes_read_) {
      const std::size_t cut = static_cast<std::size_t>(bytes_read_ - offset);
      bytes.advance(cut);
      offset = bytes_read_;
    }
    add(offset, std::move(bytes));
  } else {
    // Adds only the pieces not yet taken in. With recvd_ at 0..10, 20..30, inserting 5..25 adds
    // 10..20 alone, and recvd_ becomes 0..30. The update comes after the walk, or the new bytes
    // would look like duplicates.
    std::uint64_t cur = offset;
    for (const auto& r : recvd_) {
      if (r.end <= cur) continue;
      if (r.start >= end) break;
      if (r.start > cur) add(cur, bytes.slice(cur - offset, r.start - cur));
      cur = std::max(cur, std::min(r.end, end));
    }
    if (cur < end) add(cur, bytes.slice(cur - offset, end - cur));
    recvd_.insert(offset, end);
  }
  maybe_defragment();
}

void Assembler::maybe_defragment() {
  // The span up to the highest offset seen caps the count where overlapping chunks inflate
  // buffered_. With 40000 useful bytes, copying starts once allocated_ exceeds 100000; with 1000,
  // the floor of 32768 applies.
  const std::uint64_t useful = std::min<std::uint64_t>(buffered_, end_ - bytes_read_);
  const std::uint64_t threshold = std::max<std::uint64_t>(32768, useful * 3 / 2);
  if (allocated_ - useful > threshold) defragment();
}

void Assembler::defragment() {
  for (std::size_t i = run_head_; i < run_.size(); ++i) data_.push_back(std::move(run_[i]));
  run_.clear();
  run_head_ = 0;
  std::sort(data_.begin(), data_.end(),
            [](const Buffered& a, const Buffered& b) { return a.offset < b.offset; });
  // Trim overlaps with earlier chunks, then decide which chunks to copy.
  std::vector<Buffered> kept;
  kept.reserve(data_.size());
  // Unordered chunks are already disjoint and may lie below the number of bytes read, so that
  // count must not trim them.
  std::uint64_t covered = unordered_ ? 0 : bytes_read_;
  std::size_t copy_total = 0;
  for (auto& c : data_) {
    if (c.end() <= covered) continue;
    if (c.offset < covered) {
      const std::size_t cut = static_cast<std::size_t>(covered - c.offset);
      c.bytes.advance(cut);
      c.offset = covered;
    }
    covered = std::max(covered, c.end());
    // A chunk filling about five sixths of its allocation is kept as it is: 1000 bytes of 1200
    // stay, 999 are copied.
    c.defragmented = c.bytes.size() * 6 / 5 >= c.allocation;
    if (!c.defragmented) copy_total += c.bytes.size();
    kept.push_back(std::move(c));
  }
  std::vector<std::uint8_t> buf;
  buf.reserve(copy_total);
  struct Run {
    std::uint64_t offset;
    std::size_t pos, len;
  };
  std::vector<Run> runs;
  std::vector<Buffered> out;
  out.reserve(kept.size());
  for (auto& c : kept) {
    if (c.defragmented) {
      c.allocation = c.bytes.size();
      out.push_back(std::move(c));
      continue;
    }
    // Copied chunks adjacent in the stream become one: 0..10, 10..15 and 20..25 give a run of 15
    // bytes at position 0 and one of 5 at position 15.
    if (!runs.empty() && runs.back().offset + runs.back().len == c.offset && runs.back().pos + runs.back().len == buf.size()) {
      runs.back().len += c.bytes.size();
    } else {
      runs.push_back({c.offset, buf.size(), c.bytes.size()});
    }
    buf.insert(buf.end(), c.bytes.data(), c.bytes.data() + c.bytes.size());
  }
  Bytes whole(std::move(buf));
  for (const auto& r : runs) out.push_back({r.offset, whole.slice(r.pos, r.len), r.len, true});
  // Sorted by offset, all of it is one run.
  std::sort(out.begin(), out.end(),
            [](const Buffered& a, const Buffered& b) { return a.offset < b.offset; });
  data_.clear();
  run_ = std::move(out);
  // Recounted from scratch, since trimming dropped bytes without adjusting the counters.
  buffered_ = 0;
  for (const auto& c : run_) buffered_ += c.bytes.size();
  allocated_ = buffered_;
}

// The mode, recvd_ and the read offset survive, so in unordered mode bytes dropped here still
// count as taken in and are not buffered if they arrive again.
void Assembler::clear() {
  run_.clear();
  run_head_ = 0;
  data_.clear();
  buffered_ = 0;
  allocated_ = 0;
}

}  // namespace quorel_proto
