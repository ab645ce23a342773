#include "quorel-proto/streams/assembler.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quorel_proto {
namespace {

Bytes text(std::string_view s) { return Bytes::copy_from(s); }

std::string drain(Assembler& a, bool ordered, std::size_t max = 1000) {
  std::string out;
  while (auto c = a.read(max, ordered)) out.append(reinterpret_cast<const char*>(c->bytes.data()), c->bytes.size());
  return out;
}

TEST(Assembler, OrderedReadsJoinOutOfOrderAndOverlappingData) {
  Assembler a;
  a.insert(6, text("world"), 5);
  EXPECT_FALSE(a.read(100, true));
  a.insert(0, text("hello "), 6);
  a.insert(3, text("lo wo"), 5);  // wholly duplicate by the time it is read
  EXPECT_EQ(drain(a, true), "hello world");
  EXPECT_EQ(a.bytes_read(), 11u);
  EXPECT_EQ(a.buffered(), 0u);
  EXPECT_EQ(a.allocated(), 0u);
  // Data wholly below the read offset is dropped at once; straddling data is cut.
  a.insert(2, text("llo"), 3);
  EXPECT_EQ(a.buffered(), 0u);
  a.insert(9, text("ld!"), 3);
  EXPECT_EQ(drain(a, true), "!");
}

TEST(Assembler, MaxLengthSplitsChunks) {
  Assembler a;
  a.insert(0, text("abcdef"), 6);
  auto c = a.read(4, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset, 0u);
  EXPECT_EQ(c->bytes.size(), 4u);
  c = a.read(4, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset, 4u);
  EXPECT_EQ(c->bytes.size(), 2u);
}

TEST(Assembler, UnorderedStoresOverlapsOnceAndRefusesOrderedAfterwards) {
  Assembler a;
  ASSERT_TRUE(a.ensure_ordering(false));
  a.insert(0, text("abcd"), 4);
  a.insert(2, text("cdef"), 4);
  a.insert(0, text("abcdef"), 6);
  EXPECT_EQ(a.buffered(), 6u);
  std::string got = drain(a, false);
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(a.ensure_ordering(true), std::unexpected(IllegalOrderedRead{}));
}

TEST(Assembler, SwitchingToUnorderedSkipsWhatWasAlreadyRead) {
  Assembler a;
  a.insert(0, text("abc"), 3);
  EXPECT_EQ(drain(a, true), "abc");
  a.insert(5, text("fg"), 2);
  ASSERT_TRUE(a.ensure_ordering(false));
  a.insert(0, text("abcde"), 5);  // only "de" is new
  EXPECT_EQ(drain(a, false), "defg");
}

TEST(Assembler, DefragmentsWhenPinnedBuffersOutgrowTheData) {
  Assembler a;
  for (int i = 0; i < 27; ++i) a.insert(static_cast<std::uint64_t>(i), text("x"), 1200);
  EXPECT_EQ(a.allocated(), 27u * 1200u);
  a.insert(27, text("x"), 1200);
  EXPECT_EQ(a.buffered(), 28u);
  EXPECT_EQ(a.allocated(), a.buffered());
  EXPECT_EQ(drain(a, true), std::string(28, 'x'));
}

TEST(Assembler, DefragmentationDropsDuplicatesAndKeepsContent) {
  Assembler a;
  std::string want;
  for (int i = 0; i < 40; ++i) want += static_cast<char>('a' + i % 26);
  for (int round = 0; round < 2; ++round) {
    for (int i = 39; i >= 1; --i) a.insert(static_cast<std::uint64_t>(i), text(want.substr(i, 1)), 1500);
  }
  a.insert(0, text(want.substr(0, 1)), 1500);
  EXPECT_EQ(drain(a, true), want);
}

// In-order data, reordered and repeated frames and reads of any size, mixed as a lossy link
// mixes them: reads in order hand out every byte once, at contiguous offsets, and nothing stays
// accounted once all is read. Each chunk pins only its own bytes, so no defragmentation tidies
// the buffer up in between.
TEST(Assembler, OrderedReadsOfAMixedArrivalGiveTheStreamOnce) {
  std::string want;
  for (int i = 0; i < 6000; ++i) want += static_cast<char>('a' + i % 23);
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Assembler a;
    auto insert = [&a, &want](std::uint64_t from, std::uint64_t to) {
      a.insert(from, text(want.substr(from, to - from)), to - from);
    };
    std::string got;
    std::uint64_t next = 0, sent = 0;
    while (got.size() < want.size()) {
      const std::size_t len = 1 + rng() % 300;
      const std::uint64_t at = sent;
      sent = std::min<std::uint64_t>(want.size(), sent + len);
      const auto kind = rng() % 8;
      if (kind == 0 && at > 0) {
        // A repeat of something earlier, overlapping what was read.
        const std::uint64_t from = rng() % at;
        insert(from, sent);
      } else if (kind == 1 && sent < want.size()) {
        // A frame from further on arrives first; the one skipped comes later.
        const std::uint64_t ahead = std::min<std::uint64_t>(want.size(), sent + len);
        insert(sent, ahead);
        insert(at, sent);
        sent = ahead;
      } else {
        insert(at, sent);
      }
      const std::size_t max = 1 + rng() % 400;
      for (int reads = rng() % 4; reads >= 0; --reads) {
        auto c = a.read(max, true);
        if (!c) break;
        ASSERT_EQ(c->offset, next);
        ASSERT_LE(c->bytes.size(), max);
        got.append(reinterpret_cast<const char*>(c->bytes.data()), c->bytes.size());
        next += c->bytes.size();
      }
      if (sent == want.size()) {
        got += drain(a, true, max);
        // Everything has arrived, so anything short of the whole stream is stuck.
        ASSERT_EQ(got.size(), want.size());
      }
      next = got.size();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.buffered(), 0u);
    EXPECT_EQ(a.allocated(), 0u);
  }
}

}  // namespace
}  // namespace quorel_proto
