/*
 * Checks the hasher first against fixed expected values, then against itself. The fixed values pin
 * the rounds, the byte order and the tail handling. The later tests compare differently fed
 * hashers with the one-shot functions, so they rely on the fixed values being right. Two small
 * helpers build the messages.
 */
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace base {
namespace {

// Counts up from 0 and would wrap to 0 again after 255.
std::vector<std::uint8_t> seq(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// The view of a literal ends before its terminating NUL, so that byte is not hashed.
std::vector<std::uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

// The shared round and message schedule, checked with the published SipHash-2-4 vectors (key
// 00..0f, message 00..len-1): the paper's 15-byte example and the first reference entries.
TEST(SipHash, RoundStructureMatchesPublishedSipHash24Vectors) {
  // Key byte 00 is the least significant byte of `k0`, as both halves are read little-endian.
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  // Length 0 hashes only the closing word, 1 adds a short tail, and 15 gives one full word plus
  // the longest tail of 7 bytes.
  struct Case {
    std::size_t len;
    std::uint64_t want;
  } cases[] = {{0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {15, 0xa129ca6149be45e5ull}};
  for (const auto& c : cases) {
    detail::SipHasher<2, 4> h(key);
    h.write(seq(c.len));
    EXPECT_EQ(h.finish(), c.want) << c.len;
  }
}

// Keyed SipHash-1-3 values from an independent implementation (Python's bytes hash with a seeded
// secret: PYTHONHASHSEED=1, 42 and 12345 give these keys).
TEST(SipHash, KeyedSipHash13Vectors) {
  // The lengths sit around the word size: 1 and 7 leave only a tail, 8 and 64 leave none, and 15
  // has both a word and a tail.
  struct Case {
    SipKey key;
    std::vector<std::uint8_t> message;
    std::uint64_t want;
  } cases[] = {
      {{0xaed66ce184be2329ull, 0xebe9bbf1f1499052ull}, text("a"), 15433848885072367219ull},
      {{0xaed66ce184be2329ull, 0xebe9bbf1f1499052ull}, text("abcdefg"), 3226643804905820176ull},
      {{0xaed66ce184be2329ull, 0xebe9bbf1f1499052ull}, text("abcdefgh"), 18244101878353225716ull},
      {{0xaed66ce184be2329ull, 0xebe9bbf1f1499052ull}, seq(15), 18052565166098840147ull},
      {{0xaed66ce184be2329ull, 0xebe9bbf1f1499052ull}, seq(64), 9107487285963087304ull},
      {{0xdc504fd368cd90afull, 0xb920bb9ffe99e9c1ull}, text("a"), 18323536319731619102ull},
      {{0xdc504fd368cd90afull, 0xb920bb9ffe99e9c1ull}, seq(15), 10713186435705441528ull},
      {{0x25556dc46dc3dca0ull, 0xfc3ee4dbd06f6c90ull}, text("abcdefgh"), 1658905534166424097ull},
      {{0x25556dc46dc3dca0ull, 0xfc3ee4dbd06f6c90ull}, seq(64), 198014204539689756ull},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(c.key, c.message), c.want) << c.message.size();
}

TEST(SipHash, PiecewiseWritesEqualOneShot) {
  const SipKey key{0x0123456789abcdefull, 0xfedcba9876543210ull};
  const auto msg = seq(40);
  const std::uint64_t whole = siphash13(key, msg);
  // The cuts give the pieces [0,a), [a,b) and [b,40), empty ones included. With a = 3 and b = 6
  // the second piece ends inside a partial word, and the third must top it up with two bytes
  // before whole words can be taken.
  for (std::size_t a = 0; a <= msg.size(); ++a) {
    for (std::size_t b = a; b <= msg.size(); b += 3) {
      SipHasher13 h(key);
      h.write(std::span(msg).subspan(0, a));
      h.write(std::span(msg).subspan(a, b - a));
      h.write(std::span(msg).subspan(b));
      ASSERT_EQ(h.finish(), whole) << a << "," << b;
    }
  }
}

TEST(SipHash, IntegerAndByteWritesAreTheirBytes) {
  // The node-port message: 32 as a little-endian u64, then the key bytes.
  const auto key = seq(32);
  std::vector<std::uint8_t> msg = {0x20, 0, 0, 0, 0, 0, 0, 0};
  msg.insert(msg.end(), key.begin(), key.end());
  // Brings the message to 41 bytes, so the single-byte write ends up in the tail rather than
  // completing a word.
  msg.push_back(0xff);
  // Default construction uses the zero key, which the one-argument `siphash13` uses as well.
  SipHasher13 h;
  h.write_u64_le(32);
  h.write(key);
  h.write_u8(0xff);
  EXPECT_EQ(h.finish(), siphash13(msg));
  EXPECT_EQ(siphash13(msg), siphash13(SipKey{}, msg));
}

TEST(SipHash, FinishDoesNotEndTheHasher) {
  SipHasher13 h;
  h.write(text("abc"));
  const std::uint64_t first = h.finish();
  // Calling it twice must give the same value, since the closing rounds run on a copy.
  EXPECT_EQ(first, h.finish());
  h.write(text("def"));
  EXPECT_EQ(h.finish(), siphash13(text("abcdef")));
}

TEST(SipHash, PythonBytesHash) {
  // hash(b'') is 0 without hashing.
  EXPECT_EQ(python_hash_bytes({}), 0);
  // Shows that the 0 above comes from the early return for empty input, not from the hash itself.
  EXPECT_NE(siphash13({}), 0u);
  const auto m = text("abc");
  // Equal as long as the hash is not -1, which `python_hash_bytes` turns into -2.
  EXPECT_EQ(python_hash_bytes(m), static_cast<std::int64_t>(siphash13(m)));
}

TEST(SipHash, RandomKeysDiffer) {
  const SipKey a = SipKey::random();
  const SipKey b = SipKey::random();
  // Fails only if both halves match, which for two random 128-bit keys has a chance of 1 in 2^128.
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

}  // namespace
}  // namespace base
