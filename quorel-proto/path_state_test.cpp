/*
 * Drives the path state by hand: the tests fill in challenges, byte totals and loss counts
 * directly, pass in times offset from one fixed instant, and check both the return values and the
 * fields left behind. Most paths come from a helper that varies the last octet and port of an IPv4
 * remote and leaves the local address unset. Tests that depend on local addresses or IPv6 scopes
 * set those themselves. No socket or real clock takes part, and the packet-number test uses a
 * seeded generator, so its run is repeatable.
 */
#include "quorel-proto/path_state.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace path_state_test {

using namespace std::chrono_literals;
const Instant t0 = Instant{} + 1h;

NetworkPath path(std::uint8_t last, std::uint16_t port = 4433) {
  return NetworkPath::from_remote(SocketAddr{Ipv4Addr{{192, 0, 2, last}}, port});
}

// b0:b1::1
Ipv6Addr v6(std::uint8_t b0, std::uint8_t b1) {
  Ipv6Addr a;
  a.octets[0] = b0;
  a.octets[1] = b1;
  a.octets[15] = 1;
  return a;
}

TEST(NetworkPath, Display) {
  EXPECT_EQ(path(7).to_string(), "(local: <unspecified>, remote: 192.0.2.7:4433)");
  auto p = path(7);
  p.local_ip = IpAddr(Ipv4Addr{{10, 0, 0, 1}});
  EXPECT_EQ(p.to_string(), "(local: 10.0.0.1, remote: 192.0.2.7:4433)");
}

// A bare IPv6 remote keeps its scope only where the scope names the link; flow info never stays.
TEST(NetworkPath, FromABareRemoteKeepsOnlyALinkScope) {
  // The last two numbers of each input are flow info 5 and scope id 7. The fe80::/10 rows sit on
  // both sides of the mask: 0xbf & 0xc0 is 0x80 and keeps the scope, while 0xc0 & 0xc0 is 0xc0 and
  // loses it.
  struct Case {
    const char* name;
    SocketAddr in;
    std::uint32_t scope;
  } cases[] = {
      {"link-local", {v6(0xfe, 0x80), 443, 5, 7}, 7},
      {"top of fe80::/10", {v6(0xfe, 0xbf), 443, 5, 7}, 7},
      {"multicast", {v6(0xff, 0x02), 443, 5, 7}, 7},
      {"site-local is not link-local", {v6(0xfe, 0xc0), 443, 5, 7}, 0},
      {"global", {v6(0x20, 0x01), 443, 5, 7}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkPath p = NetworkPath::from_remote(c.in);
    EXPECT_EQ(p.remote.ip, c.in.ip);
    EXPECT_EQ(p.remote.port, 443);
    EXPECT_EQ(p.remote.flowinfo, 0u);
    EXPECT_EQ(p.remote.scope_id, c.scope);
    EXPECT_FALSE(p.local_ip);
  }
  const NetworkPath p = NetworkPath::from_remote({v6(0xfe, 0x80), 443, 0, 7});
  EXPECT_EQ(p.to_string(), "(local: <unspecified>, remote: [fe80::1%7]:443)");
}

// The same link-local address on another interface is another path: a response that arrives
// after the path moved to a different scope does not validate it.
TEST(PathValidation, ScopeTakesPartInMatchingTheChallengePath) {
  // The two paths differ in nothing but the scope id, so the mismatch can come only from the
  // comparison of the remotes.
  const NetworkPath on7 = NetworkPath::from_remote({v6(0xfe, 0x80), 443, 0, 7});
  const NetworkPath on8 = NetworkPath::from_remote({v6(0xfe, 0x80), 443, 0, 8});
  EXPECT_FALSE(on7.matches(on8));
  PathValidationState p(on8);
  auto rtt = RttEstimator::initial(333ms);
  // Leaves `expanded` at its default of true, as do the other challenges set up in these tests.
  p.challenges[1] = {on7, t0};
  EXPECT_EQ(p.on_path_response(t0 + 5ms, 1, rtt).outcome, PathResponseOutcome::OffPath);
  EXPECT_FALSE(p.validated);
}

// Receiving 1200 bytes allows 3600. After 3599 sent one byte still fits, at 3600 none does, and a
// single further byte received raises the allowance to 3603.
TEST(PathValidation, AntiAmplificationLimitsAnUnvalidatedServerPath) {
  PathValidationState p(path(1));
  p.grant_anti_amplification_budget(1200);
  p.spend_anti_amplification_budget(3599);
  EXPECT_FALSE(p.anti_amplification_blocked(0));
  p.spend_anti_amplification_budget(1);
  EXPECT_TRUE(p.anti_amplification_blocked(0));
  p.grant_anti_amplification_budget(1);
  EXPECT_FALSE(p.anti_amplification_blocked(0));
  p.validated = true;
  // Pushes the sent total past its range to show that it stops at the maximum instead of wrapping
  // to a small number, and that a validated path is not held back by it.
  p.spend_anti_amplification_budget(UINT64_MAX);
  EXPECT_EQ(p.total_sent, UINT64_MAX);
  EXPECT_FALSE(p.anti_amplification_blocked(1000));
}

TEST(PathValidation, ResponsesValidateOnPathAndDropStaleChallengesOffPath) {
  PathValidationState p(path(1));
  auto rtt = RttEstimator::initial(333ms);
  EXPECT_EQ(p.on_path_response(t0, 42, rtt).outcome, PathResponseOutcome::NoChallenge);
  p.challenges[1] = {path(1), t0};
  // Challenge 1 now belongs to the old path. Its response is reported as off path and consumed,
  // while challenge 2 stays because it was sent on the current path.
  p.network_path = path(2);  // migrated
  p.challenges[2] = {path(2), t0 + 1ms};
  auto off = p.on_path_response(t0 + 5ms, 1, rtt);
  EXPECT_EQ(off.outcome, PathResponseOutcome::OffPath);
  EXPECT_EQ(off.challenge_path, path(1));
  EXPECT_EQ(off.current_path, path(2));
  EXPECT_TRUE(p.send_new_challenge);
  EXPECT_EQ(p.challenges.size(), 1u);
  // A non-zero count makes the reset on validation visible.
  p.challenges_lost = 3;
  EXPECT_EQ(p.on_path_response(t0 + 51ms, 2, rtt).outcome, PathResponseOutcome::Validated);
  EXPECT_TRUE(p.validated);
  EXPECT_EQ(p.challenges_lost, 0u);
  EXPECT_FALSE(p.send_new_challenge);
  // Challenge 2 left at 1 ms and was answered at 51 ms, which gives a 50 ms sample and half of
  // that as the variance.
  EXPECT_EQ(rtt.latest, 50ms);
  EXPECT_EQ(rtt.var, 25ms);
  // With a smoothed estimate, validation leaves the estimator alone.
  rtt.update(0ms, 80ms);
  // The response to this one comes after a full second, so a reseeded estimator would show 1 s
  // instead of 80 ms.
  p.challenges[3] = {path(2), t0};
  ASSERT_EQ(p.on_path_response(t0 + 1s, 3, rtt).outcome, PathResponseOutcome::Validated);
  EXPECT_EQ(rtt.latest, 80ms);
}

TEST(PathValidation, ChallengeTimeoutBacksOffUpToTwoSeconds) {
  PathValidationState p(path(1));
  auto rtt = RttEstimator::initial(100ms);  // var 50 ms
  EXPECT_EQ(p.earliest_challenge_deadline(rtt), std::nullopt);
  p.challenges[1] = {path(1), t0};
  p.challenges[2] = {path(1), t0 + 10ms};
  // Both challenges share one timeout, so the one sent first sets the deadline. The base here is
  // 300 ms, and two losses multiply it by four.
  EXPECT_EQ(p.earliest_challenge_deadline(rtt), t0 + 300ms);
  p.challenges_lost = 2;
  EXPECT_EQ(p.earliest_challenge_deadline(rtt), t0 + 1200ms);
  // Far beyond the shift bound of 16: the result must be the two-second cap and not an overflowed
  // product.
  p.challenges_lost = 40;
  EXPECT_EQ(p.earliest_challenge_deadline(rtt), t0 + 2s);
}

TEST(PathValidation, ObservedAddressAndStatusReportsIgnoreStaleSequences) {
  PathValidationState p(path(1));
  const IpAddr a(Ipv4Addr{{198, 51, 100, 1}}), b(Ipv4Addr{{198, 51, 100, 2}});
  EXPECT_EQ(p.on_observed_address({5, a, 1000}), (SocketAddr{a, 1000}));
  // The same sequence number with another address is ignored, so the first report stands.
  EXPECT_EQ(p.on_observed_address({5, b, 1000}), std::nullopt);
  // A newer number with a known address announces nothing, yet the stored number must move to 6.
  EXPECT_EQ(p.on_observed_address({6, a, 1000}), std::nullopt);
  EXPECT_EQ(p.last_observed_addr_report->seq_no, 6u);
  EXPECT_EQ(p.on_observed_address({7, b, 1000}), (SocketAddr{b, 1000}));
  EXPECT_TRUE(p.on_path_status(PathStatus::Backup, 3));
  EXPECT_FALSE(p.on_path_status(PathStatus::Available, 3));
  EXPECT_EQ(p.remote_status->second, PathStatus::Backup);
  // Backup again is no change for the caller, but sequence 4 is recorded so that later updates are
  // measured against it.
  EXPECT_FALSE(p.on_path_status(PathStatus::Backup, 4));
  EXPECT_EQ(p.remote_status->first, 4u);
}

TEST(PathResponses, OnePerNetworkPathNewestPacketWinsAtMostThirtyTwo) {
  PathResponses r;
  r.push(10, 1, path(1));
  r.push(12, 2, path(1));
  r.push(11, 3, path(1));  // older than the queued one: dropped
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(r.entries()[0].token, 2u);
  // Forty ports make forty distinct paths. One slot is already taken by path(1), so 31 of them fit
  // and nine are refused.
  for (std::uint16_t i = 0; i < 40; ++i) r.push(20, 100 + i, path(2, static_cast<std::uint16_t>(1000 + i)));
  EXPECT_EQ(r.entries().size(), PathResponses::kMax);
  EXPECT_EQ(r.pop_on_path(path(1)), 2u);
  EXPECT_EQ(r.pop_on_path(path(1)), std::nullopt);
  // What remains was queued for path(2), which is off path as seen from path(1).
  EXPECT_TRUE(r.pop_off_path(path(1)).has_value());
}

// A peer probing two of our addresses from one remote is owed one answer from each, and each
// answer leaves from the address its challenge reached.
TEST(PathResponses, ChallengesToTwoLocalAddressesAreBothAnswered) {
  const IpAddr main_ip(Ipv4Addr{{10, 0, 0, 2}});
  const IpAddr alias_ip(Ipv4Addr{{10, 0, 1, 2}});
  auto at = [&](const IpAddr& local) {
    NetworkPath p = path(1);
    p.local_ip = local;
    return p;
  };
  PathResponses r;
  r.push(10, 1, at(main_ip));
  r.push(11, 2, at(alias_ip));
  r.push(9, 3, at(main_ip));  // older than the queued answer on that path: dropped
  ASSERT_EQ(r.entries().size(), 2u);

  struct Case {
    const char* name;
    NetworkPath current;  // the path's network path when the responses go out
    std::uint64_t on_path;
    std::uint64_t off_path;
    std::optional<IpAddr> off_path_from;
  };
  for (const Case& c : {Case{"current path on the main address", at(main_ip), 1, 2, alias_ip},
                        Case{"current path on the alias", at(alias_ip), 2, 1, main_ip}}) {
    // Popping empties the queue, so each case works on its own copy.
    PathResponses q = r;
    EXPECT_EQ(q.pop_on_path(c.current), c.on_path) << c.name;
    // The other response is still queued at this point; it must not be handed out here, since its
    // local address differs from the current one.
    EXPECT_EQ(q.pop_on_path(c.current), std::nullopt) << c.name;
    auto off = q.pop_off_path(c.current);
    ASSERT_TRUE(off) << c.name;
    EXPECT_EQ(off->token, c.off_path) << c.name;
    EXPECT_EQ(off->network_path.local_ip, c.off_path_from) << c.name;
    EXPECT_TRUE(q.empty()) << c.name;
  }

  // A path whose local address is unknown answers every challenge from its remote itself.
  PathResponses q = r;
  // With no local IP on the asking side both entries match, so two pops succeed and nothing is
  // left as off path.
  EXPECT_TRUE(q.pop_on_path(path(1)));
  EXPECT_TRUE(q.pop_on_path(path(1)));
  EXPECT_FALSE(q.pop_off_path(path(1)));
}

TEST(PacketNumberFilter, SkipsGrowGeometricallyAndNeverSendTheSkippedNumber) {
  SeededRng rng(11);
  PacketNumberFilter f(rng);
  std::uint64_t next = 0;
  std::vector<std::uint64_t> skipped;
  std::uint64_t expected = 0;
  for (int i = 0; i < 5000; ++i) {
    // Must be read before the allocation, which moves both the counter and, on a skip, the number
    // to be skipped.
    const std::uint64_t peek = f.peek(next);
    const std::uint64_t pn = f.allocate(next, rng);
    EXPECT_EQ(pn, peek);
    // `expected` is the number that follows the previous packet. A result one higher means that
    // `expected` itself was skipped, and a larger gap fails the test.
    if (pn != expected) {
      ASSERT_EQ(pn, expected + 1);
      skipped.push_back(expected);
      EXPECT_EQ(f.prev_skipped(), expected);
    }
    expected = pn + 1;
  }
  ASSERT_GE(skipped.size(), 5u);
  EXPECT_LT(skipped[0], 64u);
  for (std::size_t i = 1; i < skipped.size(); ++i) {
    // Skip i lies in [2^(5+i), 2^(6+i)): the second skip falls in [64, 128) and the third in [128,
    // 256).
    EXPECT_GE(skipped[i], std::uint64_t{1} << (5 + i));
    EXPECT_LT(skipped[i], std::uint64_t{1} << (6 + i));
  }
}

}  // namespace path_state_test
}  // namespace quorel_proto
