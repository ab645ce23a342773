/*
 * Pins the exact bytes that the wire coding produces and accepts. Values pass through the write
 * helpers into a vector or a fixed array and are compared as hex or single bytes, while hex inputs
 * are read back through a Cursor. Writes beyond a limit abort the process, so those cases run as
 * death tests.
 */
#include "quorel-proto/coding.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/test_util.hpp"

namespace quorel_proto {
namespace {

using testing::from_hex;
using testing::to_hex;

std::string encode_hex(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  write_var(w, v);
  return to_hex(out);
}

// Neighbouring rows such as 63 and 64 straddle a change of length: 63 still fits in one byte, 64
// takes two and gains the 0x4000 prefix, giving 4040. The thresholds stand separately in encode
// and size_of, so both are checked on the same values.
TEST(VarInt, EncodesShortestFormAtEachBoundary) {
  struct Case {
    std::uint64_t v;
    const char* hex;
    std::size_t size;
  } cases[] = {
      {0, "00", 1},
      {63, "3f", 1},
      {64, "4040", 2},
      {16383, "7fff", 2},
      {16384, "80004000", 4},
      {1073741823, "bfffffff", 4},
      {1073741824, "c000000040000000", 8},
      {VarInt::kMaxValue, "ffffffffffffffff", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_hex(c.v), c.hex) << c.v;
    EXPECT_EQ(VarInt::size_of(c.v), c.size) << c.v;
  }
}

// The top two bits of the first byte give the length: 0x7b starts with 01, so two bytes, and
// 0x7bbd & 0x3fff is 15293. The value 37 appears twice because a form longer than needed must
// decode too.
TEST(VarInt, DecodesRfcExamplesAndLongForms) {
  struct Case {
    const char* hex;
    std::uint64_t v;
  } cases[] = {
      {"25", 37},
      {"4025", 37},
      {"7bbd", 15293},
      {"9d7f3e7d", 494878333},
      {"c2197c5eff14e88c", 151288809941952652ull},
  };
  for (const auto& c : cases) {
    auto bytes = from_hex(c.hex);
    Cursor cur(bytes);
    auto v = VarInt::decode(cur);
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(v->into_inner(), c.v);
    EXPECT_EQ(cur.remaining(), 0u);
    // The cursor's own reader, followed by a byte it must leave alone.
    bytes.push_back(0xff);
    Cursor direct(bytes);
    EXPECT_EQ(direct.get_var(), c.v) << c.hex;
    EXPECT_EQ(direct.remaining(), 1u) << c.hex;
  }
}

// Apart from the empty one, each input is one byte shorter than its first byte announces: 800000
// announces four bytes and holds three.
TEST(VarInt, TruncatedInputIsUnexpectedEnd) {
  for (const char* hex : {"", "40", "800000", "c0000000000000"}) {
    auto bytes = from_hex(hex);
    Cursor cur(bytes);
    EXPECT_EQ(VarInt::decode(cur), std::unexpected(UnexpectedEnd{})) << hex;
    // Both readers leave the cursor at the same place.
    Cursor direct(bytes);
    EXPECT_EQ(direct.get_var(), std::unexpected(UnexpectedEnd{})) << hex;
    EXPECT_EQ(direct.position(), cur.position()) << hex;
  }
}

TEST(VarInt, FallibleConstructionChecksBound) {
  EXPECT_EQ(VarInt::from_u64(VarInt::kMaxValue + 1), std::unexpected(VarIntBoundsExceeded{}));
  ASSERT_TRUE(VarInt::from_u64(VarInt::kMaxValue));
  EXPECT_EQ(VarInt::from_u64(VarInt::kMaxValue)->into_inner(), VarInt::MAX.into_inner());
}

TEST(Coding, FixedWidthValuesAreBigEndian) {
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  write_u16(w, 443);
  const std::uint8_t ip[4] = {192, 0, 2, 1};
  write_bytes(w, ip);
  write_u32(w, 0xff00001d);
  EXPECT_EQ(to_hex(out), "01bbc0000201ff00001d");

  Cursor c(out);
  EXPECT_EQ(*c.get_u16(), 443);
  EXPECT_EQ(*c.get_u32(), 0xc0000201u);
  // Four bytes are left where eight are wanted.
  EXPECT_EQ(c.get_u64(), std::unexpected(UnexpectedEnd{}));
  // A failed fixed-width read takes nothing.
  EXPECT_EQ(c.remaining(), 4u);
}

TEST(Coding, SliceWriterFillsCallerArray) {
  std::array<std::uint8_t, 8> buf{};
  SliceWriter w(buf);
  // 15293 is 0x3bbd, and the two-byte prefix 0x4000 makes it 7bbd.
  write_var(w, 15293);
  EXPECT_EQ(w.written(), 2u);
  EXPECT_EQ(buf[0], 0x7b);
  EXPECT_EQ(buf[1], 0xbd);
}

TEST(CodingDeathTest, LimitedWriterRefusesWritesPastTheRoom) {
  std::vector<std::uint8_t> out;
  LimitedWriter w(out, 1);
  EXPECT_DEATH(write_u16(w, 1), "room");
  // The value is checked before anything reaches the writer, so the message is about the VarInt
  // and not the room.
  EXPECT_DEATH(write_var(w, VarInt::kMaxValue + 1), "malformed VarInt");
}

}  // namespace
}  // namespace quorel_proto
