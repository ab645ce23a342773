// What the transport options do to a whole connection: pacing holding the sender back,
// keep-alives holding an idle connection open, NEW_TOKEN tokens sparing a later connection the
// Retry, and the AEAD limits.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/connection/testing_pair.hpp"

namespace quorel_proto {
namespace options_test {

using testing::ConnectionPair;
using testing::PairConfig;
using namespace std::chrono_literals;

const SystemTime kWallClock = SystemTime{} + std::chrono::hours(24 * 365 * 50);

std::optional<ConnectionError> lost_reason(const ConnectionPair::Side& s) {
  for (const Event& e : s.events)
    if (auto* l = std::get_if<Event::ConnectionLost>(&e.v)) return l->reason;
  return std::nullopt;
}

// Sends `count` datagrams of `size` bytes from the client, a bounded number ahead of the
// server, and returns how long the server took to read them all (none: they never arrived).
std::optional<Duration> send_datagrams(ConnectionPair& pair, int count, std::size_t size,
                                       int ahead = 200) {
  const Instant start = pair.now();
  int sent = 0, got = 0;
  const Bytes payload(std::vector<std::uint8_t>(size, 0x5a));
  const bool done = pair.drive(
      [&] {
        while (sent < count && sent - got < ahead && pair.c().send_datagram(payload, false)) ++sent;
        while (pair.s().recv_datagram()) ++got;
        return got == count;
      },
      120s);
  if (!done) return std::nullopt;
  return pair.now() - start;
}

TEST(ConnectionPacing, RateLimitHoldsTheSenderBack) {
  // 1 MB at 1 MB/s takes about a second; unpaced, slow start moves it in a few round trips.
  struct Case {
    std::optional<std::uint64_t> rate;
    Duration at_least, below;
  };
  for (const Case& c : {Case{std::nullopt, 0s, 500ms}, Case{1'000'000, 900ms, 1500ms}}) {
    PairConfig cfg;
    cfg.client_transport->pacing_rate_limit = c.rate;
    ConnectionPair pair(cfg);
    ASSERT_TRUE(pair.handshake());
    auto took = send_datagrams(pair, 1000, 1000);
    ASSERT_TRUE(took);
    EXPECT_GE(*took, c.at_least) << c.rate.value_or(0);
    EXPECT_LT(*took, c.below) << c.rate.value_or(0);
  }
}

TEST(ConnectionKeepAlive, IdleConnectionOutlivesTheIdleTimeout) {
  for (const bool keep_alive : {false, true}) {
    PairConfig cfg;
    cfg.client_transport->max_idle_timeout = VarInt::from_u32(3000);
    if (keep_alive) cfg.client_transport->keep_alive_interval = 1s;
    ConnectionPair pair(cfg);
    ASSERT_TRUE(pair.handshake());
    const Instant start = pair.now();
    const auto pings = pair.c().stats().frame_tx.get(FrameStats::PING);
    pair.drive([&] { return pair.c().is_drained() || pair.now() >= start + 20s; }, 25s);
    EXPECT_EQ(pair.c().is_drained(), !keep_alive);
    if (keep_alive) {
      EXPECT_FALSE(lost_reason(pair.client()));
      EXPECT_FALSE(lost_reason(pair.server()));
      // About one PING a second, each answered.
      EXPECT_GE(pair.c().stats().frame_tx.get(FrameStats::PING) - pings, 15u);
    } else {
      ASSERT_TRUE(lost_reason(pair.client()));
      EXPECT_EQ(lost_reason(pair.client())->kind(), ConnectionError::Kind::TimedOut);
    }
  }
}

TEST(ConnectionNewToken, TokenFromOneConnectionValidatesTheNext) {
  PairConfig cfg;
  cfg.retry = true;
  ConnectionPair pair(cfg);
  pair.server_config()->time_source = [] { return kWallClock; };
  auto store = std::make_shared<TokenMemoryCache>();
  pair.connect(store);
  ASSERT_TRUE(pair.handshake(10s));
  ASSERT_EQ(pair.retries_sent(), 1u);
  // The server issues its tokens once the client's address is validated.
  ASSERT_TRUE(pair.drive(
      [&] { return pair.c().stats().frame_rx.get(FrameStats::NEW_TOKEN) >= 1; }, 5s));
  EXPECT_GE(pair.s().stats().frame_tx.get(FrameStats::NEW_TOKEN), 1u);

  // The next connection's Initial carries a token: no Retry, and the server's path is valid
  // from the first packet.
  pair.connect(store);
  ASSERT_TRUE(pair.handshake(10s));
  EXPECT_EQ(pair.retries_sent(), 1u);
  EXPECT_TRUE(pair.s().path_data(PathId::ZERO).validation.validated);
  EXPECT_FALSE(std::get<Connection::ClientSide>(pair.c().side_).token.empty());
}

TEST(ConnectionAeadLimits, KeysAreUpdatedBeforeTheConfidentialityLimit) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(send_datagrams(pair, 10, 100));
  const bool phase = pair.c().key_state().key_phase;
  // One packet short of what the keys may protect.
  auto& keys = pair.c().keys_;
  const auto limit = keys.space(SpaceId::Data)->packet.local->confidentiality_limit();
  keys.packets_sent_with_keys[static_cast<std::size_t>(SpaceId::Data)] = limit - 1;
  ASSERT_TRUE(send_datagrams(pair, 100, 100));
  EXPECT_NE(pair.c().key_state().key_phase, phase);
  EXPECT_NE(pair.s().key_state().key_phase, phase);
  EXPECT_LT(keys.packets_sent_with_keys[static_cast<std::size_t>(SpaceId::Data)], limit - 1);
  EXPECT_FALSE(lost_reason(pair.client()));
  EXPECT_FALSE(lost_reason(pair.server()));
}

TEST(ConnectionAeadLimits, ForgeryPastTheIntegrityLimitClosesTheConnection) {
  PairConfig cfg;
  std::vector<std::uint8_t> last_short;
  cfg.link.on_datagram = [&](bool from_client, std::span<const std::uint8_t> d) {
    if (from_client && !d.empty() && (d[0] & 0x80) == 0) last_short.assign(d.begin(), d.end());
  };
  ConnectionPair pair(std::move(cfg));
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(send_datagrams(pair, 10, 100));
  ASSERT_FALSE(last_short.empty());
  auto forged = [&] {
    std::vector<std::uint8_t> d = last_short;
    d.back() ^= 0x01;  // the tag no longer matches
    return d;
  };
  auto& keys = pair.s().keys_;
  const auto limit = keys.space(SpaceId::Data)->packet.local->integrity_limit();
  // At the limit a forgery is dropped; the first one past it ends the connection.
  keys.authentication_failures = limit - 1;
  pair.inject(pair.server(), pair.client().address, forged());
  ASSERT_TRUE(send_datagrams(pair, 10, 100));
  EXPECT_EQ(keys.authentication_failures, limit);
  EXPECT_FALSE(lost_reason(pair.server()));

  pair.inject(pair.server(), pair.client().address, forged());
  ASSERT_TRUE(pair.drive([&] { return lost_reason(pair.server()).has_value(); }, 5s));
  auto server = lost_reason(pair.server());
  ASSERT_EQ(server->kind(), ConnectionError::Kind::TransportError);
  EXPECT_EQ(server->transport_error().code, TransportErrorCode::AEAD_LIMIT_REACHED);
  // The connection processes nothing more.
  EXPECT_TRUE(pair.s().is_drained());
}

}  // namespace options_test
}  // namespace quorel_proto
