/*
 * Checks the used-token log, the client's token cache and the full token validation against fixed
 * times and nonces. The log tests present expiries that walk through each period choice, then
 * force the bloom form with a tiny bound. The last test encodes real tokens and runs them through
 * validation in table order, with state carried from one case to the next.
 */
#include "quorel-proto/token_store.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/config.hpp"

namespace quorel_proto {
namespace {

using namespace std::chrono_literals;

// Puts n into the eight bytes the log builds its key from, so distinct numbers give distinct keys.
std::array<std::uint8_t, 16> nonce(std::uint64_t n) {
  std::array<std::uint8_t, 16> a{};
  for (int i = 0; i < 8; ++i) a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return a;
}

// A whole number of seconds, so encoding loses nothing and the test at the exact expiry stays
// exact.
const SystemTime kT0 = SystemTime(std::chrono::seconds(1700000000));

TEST(BloomTokenLog, PeriodsSlideWithTheExpiriesPresented) {
  BloomTokenLog log;
  const auto life = std::chrono::hours(1);
  // The first token anchors the periods at its expiry.
  ASSERT_TRUE(log.check_and_insert(nonce(1), kT0, life));
  // Counting hours from kT0, the period starts at 1. Nonce 2 expires at 2.5, one whole lifetime
  // later, and nonce 3 at 3.5, two whole lifetimes later, which moves the start to 2.
  const SystemTime p1 = kT0 + life;
  EXPECT_EQ(log.period_1_start(), p1);
  EXPECT_FALSE(log.check_and_insert(nonce(1), kT0, life));  // reuse
  // 1.5 lifetimes on: the second filter; still remembered across it.
  ASSERT_TRUE(log.check_and_insert(nonce(2), p1 + life / 2, life));
  EXPECT_FALSE(log.check_and_insert(nonce(2), p1 + life / 2, life));
  EXPECT_EQ(log.period_1_start(), p1);
  // 2.5 lifetimes: rotate once; nonce 2 (now in filter 1) is still refused.
  ASSERT_TRUE(log.check_and_insert(nonce(3), p1 + life + life / 2, life));
  EXPECT_EQ(log.period_1_start(), p1 + life);
  // Its expiry is now half a lifetime past the new start, so the lookup goes to filter 1, where
  // the rotation put the old second filter.
  EXPECT_FALSE(log.check_and_insert(nonce(2), p1 + life / 2, life)) << "replay across the rotation";
  EXPECT_FALSE(log.check_and_insert(nonce(3), p1 + life + life / 2, life));
  // An expiry before the first period is refused even if not expired yet.
  EXPECT_FALSE(log.check_and_insert(nonce(4), p1 - 2 * life, life));
  // 3 lifetimes or more: both cleared, periods restart there.
  const SystemTime far = p1 + 10 * life;
  // Nonce 2 is accepted again because the jump discarded both filters.
  ASSERT_TRUE(log.check_and_insert(nonce(2), far, life));
  EXPECT_EQ(log.period_1_start(), far + life);
}

TEST(BloomTokenLog, ZeroLifetimeFailsWithoutTouchingTheFilters) {
  BloomTokenLog log;
  EXPECT_FALSE(log.check_and_insert(nonce(1), kT0, 0s));
  EXPECT_EQ(log.period_1_start(), SystemTime{});
  // The same nonce passes, which shows the refused call recorded nothing.
  EXPECT_TRUE(log.check_and_insert(nonce(1), kT0, 10s));
}

TEST(BloomTokenLog, ASmallBoundTurnsTheSetIntoABloomFilterThatStillRefusesReuse) {
  // 64 bytes gives 512 bits, with 8 probes per key. False positives are possible at this size, but
  // keys and hashing are fixed, so each run has the same outcome.
  BloomTokenLog log(64, 8);
  for (std::uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(log.check_and_insert(nonce(i * 7919 + 1), kT0, 3600s)) << i;
  EXPECT_TRUE(log.filter_is_bloom(1));
  // A bloom filter never forgets a key it recorded, so these refusals do not depend on chance.
  for (std::uint64_t i = 0; i < 50; ++i) EXPECT_FALSE(log.check_and_insert(nonce(i * 7919 + 1), kT0, 3600s)) << i;
}

TEST(TokenMemoryCache, KeepsNewestTokensAndEvictsLeastRecentlyUsedNames) {
  TokenMemoryCache cache(2, 2);
  auto tok = [](std::uint8_t b) { return std::vector<std::uint8_t>{b}; };
  cache.insert("a", tok(1));
  cache.insert("a", tok(2));
  cache.insert("a", tok(3));
  // The third insert pushed out token 1, leaving 2 and 3 to come back oldest first.
  EXPECT_EQ(cache.take("a"), tok(2));
  EXPECT_EQ(cache.take("a"), tok(3));
  EXPECT_EQ(cache.take("a"), std::nullopt);
  cache.insert("x", tok(1));
  cache.insert("y", tok(2));
  cache.insert("x", tok(3));
  EXPECT_EQ(cache.take("x"), tok(1));  // taking counts as use: y is now the oldest
  cache.insert("z", tok(4));
  // Inserting z exceeded two names and evicted y; x keeps its remaining token 3.
  EXPECT_EQ(cache.take("y"), std::nullopt);
  EXPECT_EQ(cache.take("x"), tok(3));
  EXPECT_EQ(cache.take("z"), tok(4));
  // A limit of zero names turns storing into a no-op.
  TokenMemoryCache none(0, 2);
  none.insert("a", tok(1));
  EXPECT_EQ(none.take("a"), std::nullopt);
}

// The server's whole check of an Initial's token, with this log and a server configuration.
TEST(IncomingTokens, ValidationOutcomes) {
  auto config = ServerConfig::with_crypto(nullptr);
  SystemTime now = kT0;
  // Pins the clock to the same instant the tokens are dated from, so ages in the table are exact.
  config.time_source = [&] { return now; };
  SeededRng rng(3);
  const SocketAddr client{Ipv4Addr{{192, 0, 2, 7}}, 4433};
  const ConnectionId dcid(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  auto validation = [&](IpAddr ip, SystemTime issued) {
    return Token::random(ValidationTokenPayload{ip, issued}, rng).encode(*config.token_key);
  };
  auto retry = [&](SocketAddr a, SystemTime issued) {
    return Token::random(RetryTokenPayload{a, dcid, issued}, rng).encode(*config.token_key);
  };
  const auto good = validation(client.ip, now);
  // Sealed with the key of a separately built configuration, so it must fail to open and leave the
  // client unvalidated, not cause an error.
  const auto other_key = Token::random(ValidationTokenPayload{client.ip, now}, rng)
                             .encode(*ServerConfig::with_crypto(nullptr).token_key);
  // Order matters: "replayed" presents the same bytes as "validation token" and is refused because
  // that earlier case used them up. invalid_retry expects the error result, in which case
  // validated is not looked at.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> token;
    SocketAddr from;
    bool invalid_retry;
    bool validated;
  } cases[] = {
      {"empty", {}, client, false, false},
      {"sixteen bytes", std::vector<std::uint8_t>(16, 1), client, false, false},
      {"foreign key", other_key, client, false, false},
      {"validation token", good, client, false, true},
      {"replayed", good, client, false, false},
      {"other port, same ip", validation(client.ip, now), {client.ip, 9}, false, true},
      {"other ip", validation(Ipv4Addr{{192, 0, 2, 8}}, now), client, false, false},
      {"expired", validation(client.ip, now - std::chrono::hours(24 * 15)), client, false, false},
      {"retry from the same address", retry(client, now), client, false, true},
      {"retry address mismatch", retry(client, now), {client.ip, 9}, true, false},
      {"retry expired", retry(client, now - std::chrono::seconds(16)), client, true, false},
      {"retry at its expiry", retry(client, now - std::chrono::seconds(15)), client, false, true},
  };
  for (const auto& c : cases) {
    // The destination CID is the same throughout; the token and the sender's address are what
    // vary.
    auto r = validate_incoming_token(c.token, dcid, config.token_validation(), c.from);
    if (c.invalid_retry) {
      EXPECT_FALSE(r) << c.name;
      // An error result holds no IncomingToken to inspect.
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->validated, c.validated) << c.name;
  }
}

}  // namespace
}  // namespace quorel_proto
