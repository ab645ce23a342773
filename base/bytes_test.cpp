#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

std::vector<std::uint8_t> seq(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(Bytes, SlicesShareStorageAndOutliveTheOriginal) {
  Bytes a = Bytes::copy_from(seq(16));
  Bytes mid = a.slice(4, 10);
  Bytes copy = a;
  EXPECT_TRUE(mid.shares_storage_with(a));
  EXPECT_TRUE(copy.shares_storage_with(a));
  EXPECT_EQ(mid.data(), a.data() + 4);
  EXPECT_EQ(copy.data(), a.data());
  a.clear();
  copy = Bytes();
  // The slice alone keeps the storage alive.
  ASSERT_EQ(mid.size(), 6u);
  for (std::size_t i = 0; i < mid.size(); ++i) EXPECT_EQ(mid[i], 4 + i);
}

TEST(Bytes, SplitAndAdvanceMoveTheViewWithoutCopying) {
  Bytes b = Bytes::copy_from(seq(10));
  const std::uint8_t* base = b.data();

  Bytes head = b.split_to(3);
  EXPECT_EQ(head, std::span<const std::uint8_t>(seq(3)));
  EXPECT_EQ(head.data(), base);
  EXPECT_EQ(b.data(), base + 3);
  EXPECT_EQ(b.size(), 7u);

  Bytes tail = b.split_off(4);  // b holds 3..6, tail 7..9
  EXPECT_EQ(tail.data(), base + 7);
  EXPECT_EQ(tail.size(), 3u);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0], 3);

  b.advance(1);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(b.shares_storage_with(tail));

  b.truncate(10);  // longer than the view: no change
  EXPECT_EQ(b.size(), 3u);
  b.truncate(1);
  EXPECT_EQ(b.size(), 1u);
}

TEST(Bytes, BoundaryPositionsGiveEmptyViews) {
  Bytes b = Bytes::copy_from(seq(4));
  EXPECT_TRUE(b.slice(4, 4).empty());
  EXPECT_TRUE(b.slice(0, 0).empty());
  Bytes all = b.split_to(4);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_TRUE(b.empty());
  Bytes none = all.split_off(4);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all.size(), 4u);
  all.advance(4);
  EXPECT_TRUE(all.empty());
}

TEST(Bytes, AdoptKeepsTheContainersBuffer) {
  std::vector<std::uint8_t> v = seq(100);
  const std::uint8_t* p = v.data();
  Bytes b = Bytes::adopt(std::move(v));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 100u);

  std::string s(64, 'x');
  const char* sp = s.data();
  Bytes t = Bytes::adopt(std::move(s));
  EXPECT_EQ(reinterpret_cast<const char*>(t.data()), sp);
  EXPECT_EQ(t.as_string_view(), std::string(64, 'x'));
}

TEST(Bytes, EqualityAndOrderFollowContentNotStorage) {
  Bytes a = Bytes::copy_from(std::string_view("abc"));
  Bytes b = Bytes::from_static(std::string_view("xabcx")).slice(1, 4);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.shares_storage_with(b));
  EXPECT_NE(a, Bytes::copy_from(std::string_view("abd")));
  EXPECT_LT(a, Bytes::copy_from(std::string_view("abd")));
  EXPECT_LT(a.slice(0, 2), a);  // a prefix sorts first
  EXPECT_EQ(Bytes(), Bytes::copy_from(std::string_view("")));
}

TEST(Bytes, MovedFromIsEmpty) {
  Bytes a = Bytes::copy_from(seq(8));
  Bytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 8u);
  b = b;  // self-assignment keeps the view
  EXPECT_EQ(b.size(), 8u);
}

TEST(BytesDeathTest, OutOfRangePositionsAreFatal) {
  Bytes b = Bytes::copy_from(seq(4));
  EXPECT_DEATH((void)b.slice(2, 5), "byte range 2..5 out of bounds for a buffer of 4 bytes");
  EXPECT_DEATH((void)b.slice(3, 2), "out of bounds");
  EXPECT_DEATH((void)b.split_to(5), "out of bounds");
  EXPECT_DEATH((void)b.split_off(5), "out of bounds");
  EXPECT_DEATH(b.advance(5), "out of bounds");
}

TEST(BytesMut, WritesBigEndianIntegers) {
  BytesMut w;
  ASSERT_TRUE(w.put_u8(0x01));
  ASSERT_TRUE(w.put_u16(0x0203));
  ASSERT_TRUE(w.put_u24(0xff040506));  // only the low 24 bits
  ASSERT_TRUE(w.put_u32(0x0708090a));
  ASSERT_TRUE(w.put_u64(0x0b0c0d0e0f101112ull));
  ASSERT_TRUE(w.put(std::string_view("\x13\x14")));
  ASSERT_TRUE(w.put_fill(2, 0x15));
  std::vector<std::uint8_t> want;
  for (int i = 1; i <= 0x14; ++i) want.push_back(static_cast<std::uint8_t>(i));
  want.push_back(0x15);
  want.push_back(0x15);
  EXPECT_EQ(std::vector<std::uint8_t>(w.span().begin(), w.span().end()), want);
}

TEST(BytesMut, GrowthKeepsEarlierBytes) {
  BytesMut w(4);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.put_u8(static_cast<std::uint8_t>(i)));
  ASSERT_EQ(w.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(w.data()[i], static_cast<std::uint8_t>(i));
}

TEST(BytesMut, WritesPastTheLimitFailAndAppendNothing) {
  BytesMut w = BytesMut::with_limit(8);
  const std::uint8_t* storage = w.data();
  ASSERT_TRUE(w.put_u32(1));
  ASSERT_TRUE(w.put_u16(2));

  struct Case {
    const char* name;
    std::expected<void, WriteLimitExceeded> result;
  };
  const std::vector<std::uint8_t> three(3, 0xaa);
  Case cases[] = {
      {"u32", w.put_u32(3)},
      {"u24", w.put_u24(3)},
      {"u64", w.put_u64(3)},
      {"bytes", w.put(three)},
      {"fill", w.put_fill(3, 0)},
      {"uninit",
       [&]() -> std::expected<void, WriteLimitExceeded> {
         auto r = w.put_uninit(3);
         if (!r) return std::unexpected(r.error());
         return {};
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().limit, 8u) << c.name;
    EXPECT_EQ(c.result.error().needed, c.name == std::string("u64")   ? 14u
                                       : c.name == std::string("u32") ? 10u
                                                                      : 9u)
        << c.name;
  }
  EXPECT_EQ(w.size(), 6u);
  EXPECT_EQ(w.remaining(), 2u);
  EXPECT_EQ(cases[0].result.error().message(),
            "write to 10 bytes exceeds the buffer limit of 8 bytes");

  ASSERT_TRUE(w.put_u16(4));  // exactly up to the limit
  EXPECT_FALSE(w.put_u8(5));
  EXPECT_TRUE(w.put(std::span<const std::uint8_t>{}));  // an empty write always fits
  EXPECT_EQ(w.data(), storage);                         // the reserved storage was never replaced
  EXPECT_EQ(w.capacity(), 8u);
}

TEST(BytesMut, LoweringTheLimitBelowTheSizeKeepsTheBytes) {
  BytesMut w;
  ASSERT_TRUE(w.put_u32(0xdeadbeef));
  w.set_limit(2);
  EXPECT_EQ(w.size(), 4u);
  EXPECT_FALSE(w.put_u8(0));
  w.truncate(1);
  EXPECT_TRUE(w.put_u8(0));
}

TEST(BytesMut, UninitRegionAndInPlaceEdits) {
  BytesMut w;
  ASSERT_TRUE(w.put_u16(0));  // a length to patch afterwards
  auto body = w.put_uninit(5);
  ASSERT_TRUE(body);
  std::memcpy(body->data(), "hello", 5);
  w.span()[1] = 5;
  EXPECT_EQ(w.freeze(), Bytes::copy_from(std::string_view("\x00\x05hello", 7)));
}

TEST(BytesMut, FreezeHandsOverTheStorage) {
  BytesMut w(32);
  ASSERT_TRUE(w.put(std::string_view("payload")));
  const std::uint8_t* p = w.data();
  Bytes frozen = w.freeze();
  EXPECT_EQ(frozen.data(), p);
  EXPECT_EQ(frozen.as_string_view(), "payload");
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.capacity(), 0u);
  // The writer starts afresh and does not disturb the frozen bytes.
  ASSERT_TRUE(w.put(std::string_view("other!!")));
  EXPECT_NE(w.data(), p);
  EXPECT_EQ(frozen.as_string_view(), "payload");
  EXPECT_TRUE(BytesMut().freeze().empty());
}

TEST(BytesMut, ClearKeepsCapacityForReuse) {
  BytesMut w(256);
  const std::uint8_t* p = w.data();
  for (int round = 0; round < 10; ++round) {
    w.clear();
    ASSERT_TRUE(w.put_fill(200, static_cast<std::uint8_t>(round)));
  }
  EXPECT_EQ(w.data(), p);
  EXPECT_EQ(w.data()[199], 9);
}

TEST(BytesMut, MoveTransfersContentAndLimit) {
  BytesMut a = BytesMut::with_limit(4, false);
  ASSERT_TRUE(a.put_u16(7));
  BytesMut b = std::move(a);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.limit(), 4u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.limit(), BytesMut::kNoLimit);
  a = std::move(b);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_FALSE(a.put_u32(0));
}

}  // namespace
}  // namespace base
