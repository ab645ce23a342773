#include "tavrine-p2p/endpoint/path_ranking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrine_p2p::endpoint::path_ranking {
namespace {

using std::chrono::milliseconds;

IpAddr v4(std::uint8_t last) { return base::Ipv4Addr{{192, 0, 2, last}}; }
IpAddr v6(std::uint8_t last) {
  base::Ipv6Addr a;
  a.octets = {0x20, 0x01, 0x0d, 0xb8};
  a.octets[15] = last;
  return a;
}
IpAddr mapped(std::uint8_t last) {
  base::Ipv6Addr a;
  a.octets[10] = 0xff;
  a.octets[11] = 0xff;
  a.octets[12] = 192;
  a.octets[14] = 2;
  a.octets[15] = last;
  return a;
}

PathCandidate direct(std::uint32_t id, int rtt_ms, IpAddr ip) {
  return PathCandidate{milliseconds(rtt_ms), id, false, ip, false};
}
PathCandidate relayed(std::uint32_t id, int rtt_ms, bool stale = false) {
  return PathCandidate{milliseconds(rtt_ms), id, true, v6(0x99), stale};
}

struct RankCase {
  std::string name;
  std::vector<PathCandidate> candidates;
  std::optional<std::uint32_t> current;
  std::optional<std::uint32_t> expected;
};

TEST(RankPaths, SwitchRule) {
  const std::vector<RankCase> cases = {
      {"empty keeps any current", {}, 3, std::nullopt},
      {"empty without current", {}, std::nullopt, std::nullopt},
      {"no current picks best", {direct(1, 40, v4(1)), direct(2, 20, v4(2))}, std::nullopt, 2},
      {"only candidate is current", {direct(1, 40, v4(1))}, 1, std::nullopt},
      {"current gone: best even if slower than before",
       {direct(1, 90, v4(1)), direct(2, 80, v4(2))}, 7, 2},
      {"direct beats faster relayed at once", {relayed(1, 20), direct(2, 80, v4(2))}, 1, 2},
      {"direct current stays over faster relayed", {relayed(1, 20), direct(2, 80, v4(2))}, 2,
       std::nullopt},
      {"within margin stays", {direct(1, 29, v4(1)), direct(2, 25, v4(2))}, 1, std::nullopt},
      {"margin is inclusive", {direct(1, 30, v4(1)), direct(2, 25, v4(2))}, 1, 2},
      {"native IPv6 bonus makes it best", {direct(1, 30, v4(1)), direct(2, 32, v6(2))},
       std::nullopt, 2},
      {"IPv4 current stays against bonused IPv6", {direct(1, 30, v4(1)), direct(2, 32, v6(2))},
       1, std::nullopt},
      {"bonus counts on the current side too", {direct(1, 32, v6(1)), direct(2, 25, v4(2))}, 1,
       std::nullopt},
      {"IPv4-mapped has no bonus", {direct(1, 30, v4(1)), direct(2, 32, mapped(2))},
       std::nullopt, 1},
      {"relayed IPv6 has no bonus", {relayed(1, 30), relayed(2, 32)}, std::nullopt, 1},
      {"stale relayed replaced by fresh at once", {relayed(1, 20, true), relayed(2, 200)}, 1, 2},
      {"a relayed path that answers ranks before a stale direct one",
       {PathCandidate{milliseconds(1), 1, false, v4(1), true}, relayed(2, 100)}, std::nullopt, 2},
      {"a stale direct current fails over to the relayed path at once",
       {PathCandidate{milliseconds(1), 1, false, v4(1), true}, relayed(2, 100)}, 1, 2},
      {"a stale direct path ranks before a stale relayed one",
       {relayed(1, 10, true), PathCandidate{milliseconds(100), 2, false, v4(2), true}},
       std::nullopt, 2},
      {"a direct path that answers again wins back at once",
       {direct(1, 100, v4(1)), relayed(2, 10)}, 2, 1},
      {"equal adjusted RTT: native IPv6 first", {direct(1, 30, v4(1)), direct(2, 33, v6(2))},
       std::nullopt, 2},
      {"all equal: lower path id", {direct(5, 30, v4(1)), direct(4, 30, v4(2))}, std::nullopt,
       4},
      {"super-peer paths: IPv6 bonus and margin", {direct(0, 40, v6(1)), direct(1, 34, v4(2))},
       0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rank_paths(c.candidates, c.current), c.expected) << c.name;
  }
}

TEST(RankPaths, AdjustedRttSaturatesAndHugeRttsDoNotOverflow) {
  EXPECT_EQ(path_rank_key(direct(1, 2, v6(1))).adjusted_rtt, Duration::zero());
  EXPECT_EQ(path_rank_key(direct(1, 2, v4(1))).adjusted_rtt, milliseconds(2));
  // The best's RTT plus the margin saturates instead of wrapping, so a current path 1 ms slower
  // stays.
  std::vector<PathCandidate> huge = {
      PathCandidate{Duration::max() - milliseconds(2), 1, false, v4(1), false},
      PathCandidate{Duration::max() - milliseconds(1), 2, false, v4(2), false}};
  EXPECT_EQ(rank_paths(huge, 2), std::nullopt);
}

TEST(MinPathCandidate, EarlierWinsTies) {
  std::vector<PathCandidate> cs = {direct(3, 10, v4(1)), direct(3, 10, v4(1)),
                                   direct(3, 10, v4(1))};
  auto [key, best] = min_path_candidate(std::span(cs).subspan(1), path_rank_key(cs[0]), cs[0]);
  EXPECT_EQ(best, &cs[0]);
  EXPECT_EQ(key, path_rank_key(cs[0]));
}

SocketAddr sa(IpAddr ip, std::uint16_t port) { return SocketAddr{ip, port}; }

TEST(IsRelayAddress, Classification) {
  RelayAddressSet relays;
  relays.relay_addresses_a = {sa(v4(7), 443)};
  relays.relay_addresses_b = {sa(v6(8), 443)};
  const SocketAddr conn_remote = sa(v4(9), 5000);
  struct Case {
    std::string name;
    SocketAddr remote;
    bool made_to_relay;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"first set, other port", sa(v4(7), 1), false, true},
      {"mapped form of a first-set entry", sa(mapped(7), 1), false, true},
      {"second set", sa(v6(8), 9), false, true},
      {"unrelated", sa(v4(1), 443), false, false},
      {"connection remote without made_to_relay", conn_remote, false, false},
      {"connection remote with made_to_relay", conn_remote, true, true},
      {"mapped connection remote", sa(mapped(9), 5000), true, true},
      {"connection remote, other port", sa(v4(9), 5001), true, false},
  };
  for (const auto& c : cases) {
    relays.made_to_relay = c.made_to_relay;
    EXPECT_EQ(is_relay_address(c.remote, conn_remote, relays), c.expected) << c.name;
  }
  // Flow information and scope id take no part; IPv4 never equals native IPv6.
  relays.made_to_relay = true;
  SocketAddr scoped = sa(v6(3), 80);
  scoped.scope_id = 4;
  scoped.flowinfo = 5;
  EXPECT_TRUE(is_relay_address(scoped, sa(v6(3), 80), relays));
  EXPECT_FALSE(is_relay_address(sa(v4(3), 80), sa(v6(3), 80), relays));
}

TEST(CollectPathCandidates, SkipsPathsWithoutRecord) {
  std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5, 6};
  auto records = collect_path_candidates(ids, [](std::uint32_t id) -> std::optional<PathCandidateRecord> {
    if (id % 2 == 0) return std::nullopt;
    PathCandidateRecord r;
    r.candidate.path_id = id;
    r.path_id = id;
    return r;
  });
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].path_id, 1u);
  EXPECT_EQ(records[2].path_id, 5u);
  EXPECT_TRUE(collect_path_candidates(std::vector<std::uint32_t>{},
                                      [](std::uint32_t) { return std::optional<PathCandidateRecord>{}; })
                  .empty());
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::path_ranking
