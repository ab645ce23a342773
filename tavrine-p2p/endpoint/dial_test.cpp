/*
 * Feeds the per-address dial backoff with chosen instants, so no test sleeps. A failure is
 * recorded at one instant and the table is then asked, at that instant or a later one, how long
 * the address is still held back. Further checks cover forgetting, marking without a failure, key
 * comparison and the largest failure count.
 */
#include "tavrine-p2p/endpoint/dial.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrine_p2p::endpoint::dial {
namespace {

using std::chrono::seconds;

const SocketAddr kAddr{base::Ipv4Addr{{198, 51, 100, 7}}, 4000};
const Instant kT0 = Instant{} + std::chrono::hours(1);

TEST(DialBackoff, DelaysDoubleUpToTheCap) {
  DialBackoff<std::string> b;
  // Doubling gives 2, 4, 8, 16 and 32 s; the sixth step would be 64 s, so the 60 s cap takes over
  // from there.
  const int expected[] = {2, 4, 8, 16, 32, 60, 60, 60};
  Instant now = kT0;
  for (int i = 0; i < 8; ++i) {
    b.record_failure(kAddr, 1, now, "failure " + std::to_string(i));
    auto r = b.retry_at(kAddr, now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->failures, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(r->remaining, seconds(expected[i])) << "failure " << i + 1;
    EXPECT_EQ(*b.entry(kAddr)->failure, "failure " + std::to_string(i));
    // 100 s is longer than the longest delay, so each failure comes after the previous wait has
    // run out. The count still climbs: an expired wait does not reset it.
    now += seconds(100);
  }
}

TEST(DialBackoff, RetryInstantAdmitsAndClearRestarts) {
  DialBackoff<std::string> b;
  b.record_failure(kAddr, 0, kT0, "x");
  EXPECT_EQ(b.retry_at(kAddr, kT0 + seconds(1)), (DialRetry{1, seconds(1)}));
  // The end of the wait is inclusive: exactly 2 s after the failure the address is admitted.
  EXPECT_EQ(b.retry_at(kAddr, kT0 + seconds(2)), std::nullopt);
  b.record_failure(kAddr, 0, kT0 + seconds(3), "x");
  EXPECT_EQ(b.retry_at(kAddr, kT0 + seconds(3))->remaining, seconds(4));
  // A completed dial forgets the address; the next failure starts again at 2 s.
  b.clear(kAddr);
  b.record_failure(kAddr, 0, kT0 + seconds(10), "x");
  EXPECT_EQ(b.retry_at(kAddr, kT0 + seconds(10)), (DialRetry{1, seconds(2)}));
}

TEST(DialBackoff, MarkHoldsNothingBackAndFailureClearsIt) {
  DialBackoff<std::string> b;
  b.mark(kAddr, 1);
  ASSERT_TRUE(b.entry(kAddr));
  EXPECT_TRUE(b.entry(kAddr)->marked);
  EXPECT_EQ(b.entry(kAddr)->failures, 0u);
  EXPECT_EQ(b.retry_at(kAddr, kT0), std::nullopt);
  b.record_failure(kAddr, 0, kT0, "x");
  EXPECT_FALSE(b.entry(kAddr)->marked);
  // The tag follows the latest call: mark() stored 1 and the failure overwrote it with 0.
  EXPECT_EQ(b.entry(kAddr)->tag, 0);
  // Keys compare by every field, IPv6 flow info and scope id included.
  SocketAddr v6{base::Ipv6Addr{}, 4000};
  SocketAddr scoped = v6;
  scoped.scope_id = 3;
  b.record_failure(v6, 0, kT0, "x");
  // The two addresses differ in scope id alone, so the failure of one must not hold back the
  // other.
  EXPECT_EQ(b.retry_at(scoped, kT0), std::nullopt);
}

TEST(DialBackoff, FailureCountSaturates) {
  // The delay must stay at the cap even where doubling per failure would overflow.
  EXPECT_EQ(dial_backoff_delay(std::numeric_limits<std::uint32_t>::max()), seconds(60));
  EXPECT_EQ(dial_backoff_delay(1), seconds(2));
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::dial
