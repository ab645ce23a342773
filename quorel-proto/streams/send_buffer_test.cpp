/*
 * Drives SendBuffer through writes, range selection, losses and acknowledgements, and compares the
 * bytes read back with a pattern computed from their stream offsets. Segment, staging and spare
 * counts are checked as well, so the numbers here depend on kStagingLimit being 1452. Most cases
 * call next_range() before ack() or retransmit(), as a sender would; for retransmit() this
 * matters, since it ignores bytes that were not handed out.
 */
#include "quorel-proto/streams/send_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "quorel-proto/coding.hpp"

namespace quorel_proto {
namespace {

// Each byte depends on its stream offset alone, so pattern(n, from) equals the tail of a longer
// pattern and a read at any offset can be checked without keeping the written data.
std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 7);
  return v;
}

std::vector<std::uint8_t> get(const SendBuffer& b, std::uint64_t s, std::uint64_t e) {
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  b.get_into(s, e, w);
  return out;
}

TEST(SendBuffer, CoalescesSmallWritesIntoStagingSegments) {
  SendBuffer b;
  for (int i = 0; i < 3; ++i) b.write(pattern(1000, 1000 * i));
  // 3000 bytes make two segments of 1452, which is 2904, and leave 96 staged.
  EXPECT_EQ(b.segment_count(), 2u);
  EXPECT_EQ(b.staged_len(), 96u);
  // A long write freezes the staged tail first, then becomes a segment of its own.
  b.write(pattern(1453, 3000));
  EXPECT_EQ(b.segment_count(), 4u);
  EXPECT_EQ(b.staged_len(), 0u);
  EXPECT_EQ(b.written_offset(), 4453u);
  b.write(pattern(1000, 4453));
  EXPECT_EQ(get(b, 0, 5453), pattern(5453));
  // Crosses the segment ends at 1452 and 2904 and finishes in the frozen 96-byte tail.
  EXPECT_EQ(get(b, 1400, 3000), pattern(1600, 1400));
}

TEST(SendBuffer, ReadsFindTheirSegmentInAnyOrderAndAfterTheFrontIsAcked) {
  // Reads in order follow the last segment read; a read elsewhere, or one after the front
  // segment left and moved every index down, must still find its bytes.
  constexpr std::size_t kSeg = 2000;
  SendBuffer b;
  for (std::size_t i = 0; i < 5; ++i) b.write(pattern(kSeg, kSeg * i));
  ASSERT_EQ(b.segment_count(), 5u);
  struct Read {
    std::uint64_t start, end;
  };
  auto check = [&](std::initializer_list<Read> reads) {
    for (const Read& r : reads)
      EXPECT_EQ(get(b, r.start, r.end), pattern(r.end - r.start, r.start)) << r.start;
  };
  check({{0, 1400}, {1400, 2800}, {2800, 4200}, {4200, 5600}, {5600, 7000}});
  check({{7000, 10000}, {100, 300}, {9999, 10000}, {3999, 4001}, {0, 10000}});
  (void)b.next_range(10000);
  // The last read left the hint at index 4. With two segments gone just indexes 0 to 2 exist, so
  // the next read has to fall back to the search.
  b.ack(0, 2 * kSeg);
  ASSERT_EQ(b.segment_count(), 3u);
  check({{8000, 9000}, {4000, 4100}, {6500, 8500}, {9000, 10000}});
}

TEST(SendBuffer, NextRangeSizesFramesToTheRoom) {
  SendBuffer b;
  b.write(pattern(100));
  // The whole rest fits with a length field.
  auto r = b.next_range(200);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.end, 100u);
  EXPECT_TRUE(r.encode_length);
  b.write(pattern(1000, 100));
  // The data fills the room: no length field; the offset field costs 2 bytes at offset 100.
  r = b.next_range(52);
  EXPECT_EQ(r.start, 100u);
  EXPECT_EQ(r.end, 150u);
  EXPECT_FALSE(r.encode_length);
}

TEST(SendBuffer, LostRangesGoFirstAndAreSplitWhenTooLong) {
  SendBuffer b;
  b.write(pattern(3000));
  auto a = b.next_range(1000);
  // Offset 1000 takes 2 bytes of the room, so this range is [1000, 1998).
  auto c = b.next_range(1000);
  ASSERT_EQ(a.start, 0u);
  b.retransmit(a.start, a.end);
  auto again = b.next_range(500);
  EXPECT_EQ(again.start, 0u);
  EXPECT_EQ(again.end, 500u);
  ASSERT_EQ(b.retransmits().size(), 1u);
  EXPECT_EQ(b.retransmits().first().start, 500u);
  EXPECT_EQ(b.retransmits().first().end, a.end);
  auto rest = b.next_range(2000);
  EXPECT_EQ(rest.start, 500u);
  EXPECT_EQ(rest.end, a.end);
  auto fresh = b.next_range(100);
  EXPECT_EQ(fresh.start, c.end);
}

TEST(SendBuffer, OutOfOrderAcksKeepBytesUntilTheGapIsAcked) {
  SendBuffer b;
  b.write(pattern(3000));
  (void)b.next_range(5000);
  // The gap below 1000 holds offset() at 0, while unacked() already leaves out these 1000 bytes.
  b.ack(1000, 2000);
  EXPECT_EQ(b.offset(), 0u);
  EXPECT_EQ(b.unacked(), 2000u);
  EXPECT_EQ(get(b, 0, 3000), pattern(3000));
  // This range touches the waiting [1000, 2000), so one call moves the offset by 2000.
  b.ack(0, 1000);
  EXPECT_EQ(b.offset(), 2000u);
  EXPECT_EQ(get(b, 2000, 3000), pattern(1000, 2000));
  b.ack(2000, 3000);
  EXPECT_TRUE(b.is_fully_acked());
  EXPECT_EQ(b.segment_count(), 0u);
}

TEST(SendBuffer, AckDropsStaleRetransmits) {
  SendBuffer b;
  b.write(pattern(500));
  (void)b.next_range(1000);
  b.retransmit(0, 500);
  b.ack(0, 300);
  ASSERT_EQ(b.retransmits().size(), 1u);
  EXPECT_EQ(b.retransmits().first().start, 300u);
  EXPECT_EQ(get(b, 300, 500), pattern(200, 300));
}

// Gives the address of the stored byte, which lets a test tell reused storage from a new
// allocation. The byte at `at` must still be buffered.
const std::uint8_t* first_byte(const SendBuffer& b, std::uint64_t at) {
  const std::uint8_t* p = nullptr;
  b.for_each_slice(at, at + 1, [&](std::span<const std::uint8_t> s) { p = s.data(); });
  return p;
}

TEST(SendBuffer, LaterWritesReuseTheStorageOfAcknowledgedSegments) {
  constexpr std::size_t kBlock = 65536;
  SendBuffer b;
  b.write(pattern(kBlock));
  b.write(pattern(kBlock, kBlock));
  const std::uint8_t* acked_storage = first_byte(b, 0);
  (void)b.next_range(3 * kBlock);
  b.ack(0, kBlock);
  EXPECT_EQ(b.spare_count(), 1u);
  b.write(pattern(kBlock, 2 * kBlock));
  EXPECT_EQ(b.spare_count(), 0u);
  // The freed vector has the capacity the new write needs, so filling it does not reallocate and
  // the address stays the same.
  EXPECT_EQ(first_byte(b, 2 * kBlock), acked_storage);
  EXPECT_EQ(get(b, kBlock, 3 * kBlock), pattern(2 * kBlock, kBlock));
  // Once everything is acknowledged the stream keeps no spare storage.
  (void)b.next_range(3 * kBlock);
  b.ack(kBlock, 2 * kBlock);
  EXPECT_EQ(b.spare_count(), 1u);
  b.ack(2 * kBlock, 3 * kBlock);
  EXPECT_EQ(b.spare_count(), 0u);
}

TEST(SendBuffer, KeepsOnlyBoundedSpareStorage) {
  struct Case {
    const char* name;
    std::vector<std::size_t> acked_writes;
    std::size_t spares;
  } cases[] = {
      {"an oversized segment is freed", {SendBuffer::kSpareCapacity + 1}, 0},
      {"no more than the spare count",
       std::vector<std::size_t>(SendBuffer::kSpareSegments + 2, 2000), SendBuffer::kSpareSegments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendBuffer b;
    for (std::size_t n : c.acked_writes) b.write(pattern(n, b.written_offset()));
    const std::uint64_t acked = b.written_offset();
    // These bytes stay unacknowledged on purpose: a full acknowledgement clears the spares and
    // would hide how many were kept.
    b.write(pattern(2000, acked));
    (void)b.next_range(b.written_offset());
    b.ack(0, acked);
    EXPECT_EQ(b.spare_count(), c.spares);
    EXPECT_EQ(get(b, acked, acked + 2000), pattern(2000, acked));
  }
}

TEST(SendBuffer, StagingFrozenAfterAPartialAckKeepsItsBytes) {
  SendBuffer b;
  b.write(pattern(1000));
  (void)b.next_range(1000);
  b.ack(0, 300);
  EXPECT_EQ(b.staged_len(), 700u);
  // Fills staging past its limit: the partly acknowledged buffer becomes a segment.
  b.write(pattern(1000, 1000));
  // 752 new bytes join the 700 live ones, so the segment covers [300, 1752) behind 300 skipped
  // bytes, and 248 bytes stay staged.
  EXPECT_EQ(b.segment_count(), 1u);
  EXPECT_EQ(get(b, 300, 2000), pattern(1700, 300));
  b.ack(300, 1500);
  EXPECT_EQ(get(b, 1500, 2000), pattern(500, 1500));
}

TEST(SendBufferDeathTest, RangeOutsideTheBufferIsFatal) {
  SendBuffer b;
  b.write(pattern(10));
  EXPECT_DEATH(get(b, 5, 11), "Requested range is outside of buffered data");
}

}  // namespace
}  // namespace quorel_proto
