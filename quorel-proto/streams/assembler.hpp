// Reassembly of one receive stream: received STREAM data, possibly out of order and overlapping,
// turned into ordered or unordered reads.
//
// Chunks are slices of the received packet buffers, never copied on the way in. Each chunk keeps
// its whole packet buffer alive, so the assembler estimates the memory it pins (`allocated`) and
// copies the data into one compact buffer when that estimate runs far above the useful bytes.
// Once read unordered, the assembler stays unordered and tracks the ranges it has taken in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quorel-proto/bytes.hpp"
#include "quorel-proto/range_set.hpp"

namespace quorel_proto {

// An ordered read was asked of a stream that has been read unordered.
struct IllegalOrderedRead {
  friend bool operator==(IllegalOrderedRead, IllegalOrderedRead) = default;
};

struct Chunk {
  std::uint64_t offset = 0;
  Bytes bytes;
};

class Assembler {
 public:
  Assembler() = default;

  // Switches to unordered reads on the first unordered call; an ordered call afterwards fails.
  std::expected<void, IllegalOrderedRead> ensure_ordering(bool ordered);
  // The next chunk of at most max_length bytes: ordered, the bytes at the read offset; unordered,
  // the buffered chunk with the smallest offset. Nothing when no bytes are readable.
  std::optional<Chunk> read(std::size_t max_length, bool ordered);
  // Takes in bytes at a stream offset; `allocation` is the size of the buffer they keep alive.
  void insert(std::uint64_t offset, Bytes bytes, std::size_t allocation);
  // Drops every buffered byte (counters of what was read stay).
  void clear();
  // Back to a fresh, ordered, empty assembler.
  void reinit() { *this = Assembler(); }

  std::uint64_t bytes_read() const { return bytes_read_; }
  std::size_t buffered() const { return buffered_; }
  std::size_t allocated() const { return allocated_; }
  bool is_ordered() const { return !unordered_; }

 private:
  struct Buffered {
    std::uint64_t offset;
    Bytes bytes;
    std::size_t allocation;
    bool defragmented;
    std::uint64_t end() const { return offset + bytes.size(); }
  };
  void push(Buffered b);
  // The buffered chunk with the smallest offset, or null.
  Buffered* front();
  void pop_run_front();
  // As pop_run_front, for a front whose bytes were taken.
  void skip_run_front();
  // Copies the buffered data together when it pins far more memory than it holds.
  void maybe_defragment();
  void defragment();
  template <typename F>
  void for_each_buffered(F&& f) const {
    for (std::size_t i = run_head_; i < run_.size(); ++i) f(run_[i]);
    for (const auto& c : data_) f(c);
  }

  bool unordered_ = false;
  ArrayRangeSet recvd_;  // unordered mode: every range taken in
  // Buffered data, served smallest offset first, in two parts. `run_` holds, from `run_head_`
  // on, chunks that were no lower than the run's last one when they arrived, so in-order data
  // is appended and taken without heap work; the rest is in the min-heap `data_`. Only the
  // run's front changes in place, and only up to the read offset, so the run stays sorted from
  // the first offset still to be read.
  std::vector<Buffered> run_;
  std::size_t run_head_ = 0;
  std::vector<Buffered> data_;
  std::size_t buffered_ = 0;
  std::size_t allocated_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace quorel_proto
