/*
 * Checks connection IDs, their hashed generator, reset tokens, the constant-time comparison and
 * the two records that follow sequence numbers: the queue of the peer's IDs and the state of IDs
 * issued locally. The queue and state tests mostly number their IDs and derive ID and token from
 * that number, so an expected value can be read off the sequence. Time is passed in as points
 * counted from a zero time point, so nothing here waits or reads the clock.
 */
#include "quorel-proto/connection_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {
namespace {

// Eight bytes that all equal n: an ID taken from the wrong slot shows up at once as the wrong
// number.
ConnectionId cid(std::uint8_t n) {
  std::uint8_t b[8] = {n, n, n, n, n, n, n, n};
  return ConnectionId(b);
}

ResetToken token(std::uint8_t n) {
  std::array<std::uint8_t, 16> t;
  t.fill(n);
  return ResetToken(t);
}

TEST(ConnectionId, DisplaysHexAndComparesByBytes) {
  const std::uint8_t b[] = {0xde, 0xad, 0x01};
  EXPECT_EQ(ConnectionId(b).to_string(), "dead01");
  EXPECT_EQ(ConnectionId().to_string(), "");
  EXPECT_EQ(ConnectionId(b), ConnectionId(b));
  // A prefix is a different ID, although the two shared bytes agree.
  EXPECT_NE(ConnectionId(std::span(b, 2)), ConnectionId(b));
  EXPECT_EQ(ConnectionId::random(20).size(), 20u);
}

// IDs copy and compare in words: every length up to the longest, a byte changed anywhere, an ID
// written over another.
TEST(ConnectionId, CopiesAndComparesEveryByteAtEveryLength) {
  std::array<std::uint8_t, ConnectionId::kMaxLen> bytes;
  // The values run from 0xa0 to 0xb3, distinct and never zero, so a byte lost or misplaced in a
  // copy cannot pass for the zero padding past the length.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (std::size_t len = 0; len <= bytes.size(); ++len) {
    SCOPED_TRACE(len);
    const ConnectionId id(std::span(bytes.data(), len));
    std::array<std::uint8_t, ConnectionId::kMaxLen> other = bytes;
    EXPECT_EQ(id, ConnectionId(std::span(other.data(), len)));
    EXPECT_TRUE(std::equal(id.span().begin(), id.span().end(), bytes.begin()));
    // Written over a longer ID, as a received packet's is: no byte of the old one may stay.
    ConnectionId reused = ConnectionId::random(ConnectionId::kMaxLen);
    // Equality reads all 20 bytes whatever the length, so a leftover byte of the random ID would
    // make two equal IDs compare unequal.
    reused.assign(std::span(bytes.data(), len));
    EXPECT_EQ(reused, id);
    if (len > 0) {
      EXPECT_NE(id, ConnectionId(std::span(bytes.data(), len - 1)));
    }
    for (std::size_t i = 0; i < len; ++i) {
      // The second flip restores the byte, so each comparison differs from the original in exactly
      // one bit.
      other[i] ^= 0x01;
      EXPECT_NE(id, ConnectionId(std::span(other.data(), len))) << "byte " << i;
      other[i] ^= 0x01;
    }
  }
}

// An ID carries part of a keyed hash of its own nonce, so validation needs no record of what was
// generated. The test breaks one condition at a time: the hash bytes, the length and the key.
TEST(HashedConnectionIdGenerator, ValidatesOnlyItsOwnIds) {
  HashedConnectionIdGenerator gen(0x1234);
  auto id = gen.generate_cid();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_TRUE(gen.validate(id));
  auto bytes = std::vector<std::uint8_t>(id.span().begin(), id.span().end());
  // The last byte belongs to the hash and not to the nonce, so the nonce still hashes to the old
  // value and the two disagree.
  bytes.back() ^= 1;
  EXPECT_FALSE(gen.validate(ConnectionId(bytes)));
  // Lengths on both sides of the fixed 8 are tried, the empty ID included.
  for (std::size_t len : {0, 2, 7, 9}) EXPECT_FALSE(gen.validate(ConnectionId::random(len))) << len;
  EXPECT_FALSE(HashedConnectionIdGenerator(0x1235).validate(id));
}

TEST(ResetToken, DerivedFromHmacAndComparedWhole) {
  std::uint8_t key[64] = {1};
  HmacKey k(key);
  auto a = ResetToken::make(k, cid(1));
  EXPECT_EQ(a, ResetToken::make(k, cid(1)));
  EXPECT_NE(a, ResetToken::make(k, cid(2)));
  auto b = a;
  // Changes the last of the 16 bytes, which a comparison that covered only part of the token would
  // miss.
  b.bytes[15] ^= 1;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(constant_time_eq(a.bytes, a.bytes));
  EXPECT_FALSE(constant_time_eq(a.bytes, b.bytes));
}

// Words and the tail are compared apart, so a difference in any byte, of a length that is a
// multiple of eight or not, has to be seen.
TEST(ConstantTimeEq, SeesADifferenceInEveryByte) {
  // 1 and 7 use only the byte loop, 8 and 16 only the word loop, and 21 takes two words and then
  // five single bytes.
  for (std::size_t len : {1, 7, 8, 16, 21}) {
    std::vector<std::uint8_t> a(len, 0x5a);
    EXPECT_TRUE(constant_time_eq(a, a)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      // The lowest and the highest bit of the byte, so a difference at either edge must survive in
      // the accumulator.
      for (std::uint8_t bit : {0x01, 0x80}) {
        std::vector<std::uint8_t> b = a;
        b[at] ^= bit;
        EXPECT_FALSE(constant_time_eq(a, b)) << "length " << len << ", byte " << at;
      }
    }
  }
  // Neither loop runs on empty input, so the accumulator stays zero and the inputs count as equal.
  EXPECT_TRUE(constant_time_eq({}, {}));
}

TEST(ConstantTimeEqDeathTest, UnequalLengthsAreAProgrammingError) {
  std::uint8_t a[2] = {}, b[3] = {};
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(constant_time_eq(a, b), "a.len\\(\\) == b.len\\(\\)");
}

TEST(CidQueue, RetirePriorToMovesActiveAndReportsRange) {
  CidQueue q(cid(0));
  auto none = q.insert(1, 0, cid(1), token(1));
  ASSERT_TRUE(none);
  // Success with an empty optional: the ID was stored and the active one did not move.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(q.insert(2, 0, cid(2), token(2)));
  // Sequence 3 arrives with Retire Prior To 2, which drops 0 and 1. The active ID becomes 2,
  // stored earlier, and not the one just delivered.
  auto r = q.insert(3, 2, cid(3), token(3));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->retired, (SeqRange{0, 2}));
  EXPECT_EQ((*r)->reset_token, token(2));
  EXPECT_EQ(q.active(), cid(2));
  EXPECT_EQ(q.active_seq(), 2u);
}

TEST(CidQueue, RetiringEverythingKeepsTheNewId) {
  CidQueue q(cid(0));
  auto r = q.insert(10, 10, cid(10), token(10));
  ASSERT_TRUE(r && *r);
  // The reported range stops at 5, the number of slots, although Retire Prior To is 10: the queue
  // can never have held an ID from 5 to 9.
  EXPECT_EQ((*r)->retired, (SeqRange{0, 5}));
  EXPECT_EQ((*r)->reset_token, token(10));
  EXPECT_EQ(q.active(), cid(10));
  EXPECT_EQ(q.active_seq(), 10u);
}

TEST(CidQueue, RefusesRetiredAndOverLimitSequences) {
  CidQueue q(cid(0));
  ASSERT_TRUE(q.insert(4, 4, cid(4), token(4)));
  EXPECT_EQ(q.active_seq(), 4u);
  EXPECT_EQ(q.insert(3, 0, cid(3), token(3)), std::unexpected(InsertError::Retired));
  // With 4 active the five slots cover 4 to 8, so 9 is one too far while 8, below, still fits.
  EXPECT_EQ(q.insert(9, 4, cid(9), token(9)), std::unexpected(InsertError::ExceedsLimit));
  EXPECT_TRUE(q.insert(8, 4, cid(8), token(8)));
}

TEST(CidQueue, NextSwitchesToFollowingIdOrChangesNothing) {
  CidQueue q(cid(0));
  // With only the initial ID there is nowhere to go, and the active ID must stay usable.
  EXPECT_FALSE(q.next());
  EXPECT_EQ(q.active(), cid(0));
  ASSERT_TRUE(q.insert(2, 0, cid(2), token(2)));
  auto n = q.next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, token(2));
  // Sequence 1 never arrived, so the switch skips it; the range still includes it, because
  // everything below the new active ID is given up.
  EXPECT_EQ(n->second, (SeqRange{0, 2}));
  EXPECT_EQ(q.active(), cid(2));
  EXPECT_EQ(q.active_seq(), 2u);
  q.update_initial_cid(cid(9));
  EXPECT_EQ(q.active(), cid(9));
}

using Clock = std::chrono::steady_clock;

TEST(CidState, RetirementChecks) {
  // Three IDs count as issued from the start: sequences 0, 1 and 2.
  CidState s(8, std::nullopt, Clock::time_point{}, 3);
  auto ok = s.on_cid_retirement(2, 2);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);  // two left, limit 2
  // A repeated retirement is no error. Two IDs are still active, now fewer than the limit of 3, so
  // the answer turns to true.
  auto again = s.on_cid_retirement(2, 3);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // Sequence 3 is the first one not issued yet, the exact edge of the check.
  auto bad = s.on_cid_retirement(3, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "RETIRE_CONNECTION_ID for unissued sequence number");
  // Sequence 0 was issued here, so the zero ID length is the only reason left to refuse.
  CidState zero(0, std::nullopt, Clock::time_point{}, 1);
  EXPECT_EQ(zero.on_cid_retirement(0, 2).error().reason,
            "RETIRE_CONNECTION_ID when CIDs aren't in use");
}

TEST(CidState, ActiveSequencesSurviveRetirementsInAnyOrder) {
  CidState s(8, std::nullopt, Clock::time_point{}, 2);  // 0 and 1
  std::vector<CidState::IssuedCid> more = {
      {2, cid(2), token(2)}, {3, cid(3), token(3)}, {4, cid(4), token(4)}};
  s.new_cids(more, Clock::time_point{});
  ASSERT_TRUE(s.on_cid_retirement(3, 8));
  ASSERT_TRUE(s.on_cid_retirement(0, 8));
  // A retirement repeated, and one of an ID issued but retired already, change nothing.
  ASSERT_TRUE(s.on_cid_retirement(3, 8));
  // Of 0 to 4, retiring 3 and 0 leaves 1, 2 and 4: one removal from the middle and one from the
  // front.
  EXPECT_EQ(s.active_count(), 3u);
  EXPECT_EQ(s.lowest_active(), 1u);
  EXPECT_EQ(s.highest_active(), 4u);
  ASSERT_TRUE(s.on_cid_retirement(4, 8));
  EXPECT_EQ(s.highest_active(), 2u);
  ASSERT_TRUE(s.on_cid_retirement(1, 8));
  auto last = s.on_cid_retirement(2, 1);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last);  // none left under a limit of one
  EXPECT_EQ(s.lowest_active(), std::nullopt);
  EXPECT_EQ(s.highest_active(), std::nullopt);
}

TEST(CidState, LifetimesShareEntriesAndRaiseRetirePriorTo) {
  using namespace std::chrono_literals;
  const Clock::time_point t0{};
  CidState s(8, 10s, t0, 1);  // seq 0 expires at t0+10s
  std::vector<CidState::IssuedCid> batch1 = {{1, cid(1), token(1)}};
  std::vector<CidState::IssuedCid> batch2 = {{2, cid(2), token(2)}};
  s.new_cids(batch1, t0);
  // The same instant as the first batch and the constructor, so all three sequences expire
  // together.
  s.new_cids(batch2, t0);
  ASSERT_EQ(s.next_timeout(), t0 + 10s);
  // One entry covers 0..2: the peer holds them all, so a new ID must carry Retire Prior To 3.
  EXPECT_TRUE(s.pop_expired());
  EXPECT_EQ(s.retire_prior_to(), 3u);
  // The shared entry was the only one, and popping it leaves no timer to set.
  EXPECT_FALSE(s.next_timeout());
}

TEST(CidState, PopExpiredWaitsForThePeerToRetire) {
  using namespace std::chrono_literals;
  const Clock::time_point t0{};
  CidState s(8, 10s, t0, 1);
  std::vector<CidState::IssuedCid> b1 = {{1, cid(1), token(1)}};
  // Issued one second later, so sequence 1 expires separately and gets an entry of its own, unlike
  // in the test above.
  s.new_cids(b1, t0 + 1s);
  EXPECT_TRUE(s.pop_expired());  // retire_seq 0 -> 1
  EXPECT_EQ(s.retire_prior_to(), 1u);
  // Sequence 0 is still active: the entry is consumed, retire_seq stays.
  EXPECT_FALSE(s.pop_expired());
  EXPECT_EQ(s.retire_prior_to(), 1u);
}

}  // namespace
}  // namespace quorel_proto
