#include "quorel-proto/streams/assembler.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorel_proto
