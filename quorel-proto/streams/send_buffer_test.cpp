#include "quorel-proto/streams/send_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "quorel-proto/coding.hpp"

namespace quorel_proto {
namespace {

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
  EXPECT_EQ(b.segment_count(), 2u);
  EXPECT_EQ(b.staged_len(), 96u);
  // A long write freezes the staged tail first, then becomes a segment of its own.
  b.write(pattern(1453, 3000));
  EXPECT_EQ(b.segment_count(), 4u);
  EXPECT_EQ(b.staged_len(), 0u);
  EXPECT_EQ(b.written_offset(), 4453u);
  b.write(pattern(1000, 4453));
  EXPECT_EQ(get(b, 0, 5453), pattern(5453));
  EXPECT_EQ(get(b, 1400, 3000), pattern(1600, 1400));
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
  b.ack(1000, 2000);
  EXPECT_EQ(b.offset(), 0u);
  EXPECT_EQ(b.unacked(), 2000u);
  EXPECT_EQ(get(b, 0, 3000), pattern(3000));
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

TEST(SendBufferDeathTest, RangeOutsideTheBufferIsFatal) {
  SendBuffer b;
  b.write(pattern(10));
  EXPECT_DEATH(get(b, 5, 11), "Requested range is outside of buffered data");
}

}  // namespace
}  // namespace quorel_proto
