#include "tavrine-p2p/endpoint/path_retirement.hpp"

#include <gtest/gtest.h>

#include <map>

#include "quorel/testing.hpp"

namespace tavrine_p2p::endpoint::path_retirement {
namespace {

using quorel_proto::ClosePathError;

const std::string kA = "https://sp-a.test";
const std::string kB = "https://sp-b.test";
const base::SocketAddr kRelayIp{base::Ipv4Addr{{198, 51, 100, 7}}, 443};
const base::SocketAddr kPeer{base::Ipv4Addr{{203, 0, 113, 5}}, 4000};

struct FakeConn final : RetirementTarget {
  std::vector<PathRecord> records;
  std::map<std::uint32_t, std::expected<void, ClosePathError>> closes;  // absent: no such path
  std::vector<std::uint32_t> close_attempts;
  std::optional<std::pair<std::uint64_t, std::string>> closed;
  bool retired_marker = false;

  std::vector<PathRecord> path_records() override { return records; }
  std::optional<std::expected<void, ClosePathError>> close_path(std::uint32_t id) override {
    close_attempts.push_back(id);
    auto it = closes.find(id);
    if (it == closes.end()) return std::nullopt;
    return it->second;
  }
  void close_connection(std::uint64_t code, std::string_view reason) override {
    closed.emplace(code, std::string(reason));
  }
  void mark_transport_retired() override { retired_marker = true; }
  std::uint64_t stable_id() override { return 1; }
  std::string remote_pk() override { return "pk"; }
  std::optional<base::IpAddr> local_ip() override { return std::nullopt; }
  std::optional<base::SocketAddr> remote() override { return kPeer; }
};

PathRecord direct(std::uint32_t id, const base::SocketAddr& remote) {
  return PathRecord{std::nullopt, remote, id, true};
}
PathRecord relayed(std::uint32_t id, const std::string& url, const base::SocketAddr& remote) {
  return PathRecord{url, remote, id, true};
}

TEST(PathRetirement, RelayTargetTest) {
  const auto only_a = MasqueRelayTargets::build({{kA, {kRelayIp}}});
  const auto both = MasqueRelayTargets::build({{kA, {kRelayIp}}, {kB, {kRelayIp}}});
  EXPECT_FALSE(path_is_relay_target(PathRecord{std::nullopt, kRelayIp, 0, false}, only_a));
  EXPECT_FALSE(path_is_relay_target(direct(0, kPeer), only_a));
  EXPECT_TRUE(path_is_relay_target(direct(0, kRelayIp), only_a));
  EXPECT_FALSE(path_is_relay_target(relayed(0, kA, kRelayIp), only_a));
  EXPECT_TRUE(path_is_relay_target(relayed(0, kB, kRelayIp), only_a));
  EXPECT_TRUE(path_is_relay_target(relayed(0, kA, kRelayIp), both));
}

TEST(PathRetirement, Candidates) {
  FakeConn conn;
  conn.records = {direct(0, kRelayIp), relayed(1, kA, kPeer)};
  EXPECT_TRUE(path_retirement_candidates(conn, {}).empty());
  EXPECT_EQ(path_retirement_candidates(conn, {{kA, {kRelayIp}}}),
            (std::vector<PathRetirementAction>{
                RetirePath{kRelayIp, 0, true, ConnectionRetirement::ForeignRelayTarget}}));
  conn.records = {direct(0, kRelayIp)};
  EXPECT_EQ(path_retirement_candidates(conn, {{kA, {kRelayIp}}}),
            (std::vector<PathRetirementAction>{
                CloseConnection{ConnectionRetirement::ForeignRelayTarget}}));
}

TEST(PathRetirement, TransportRetiredSelection) {
  FakeConn conn;
  conn.records = {relayed(0, kA, kPeer), relayed(1, kB, kPeer), relayed(2, kA, kPeer)};
  EXPECT_EQ(path_addresses_match(conn, kA),
            (std::vector<PathRetirementAction>{
                RetirePath{kPeer, 0, true, ConnectionRetirement::MasqueTunnelRetired},
                RetirePath{kPeer, 2, true, ConnectionRetirement::MasqueTunnelRetired}}));
  conn.records = {relayed(0, kA, kPeer)};
  EXPECT_EQ(path_addresses_match(conn, kA),
            (std::vector<PathRetirementAction>{
                RetirePath{kPeer, 0, false, ConnectionRetirement::MasqueTunnelRetired}}));
}

TEST(PathRetirement, ClosingPathsAndWhenTheConnectionGoes) {
  const auto closed_path = std::unexpected(ClosePathError::ClosedPath);
  const auto last_path = std::unexpected(ClosePathError::LastOpenPath);
  struct Case {
    const char* name;
    std::map<std::uint32_t, std::expected<void, ClosePathError>> closes;
    std::vector<PathRetirementAction> actions;
    std::vector<std::uint32_t> attempts;
    std::optional<std::pair<std::uint64_t, std::string>> closed;
    bool marker;
  };
  const auto foreign = ConnectionRetirement::ForeignRelayTarget;
  const auto tunnel = ConnectionRetirement::MasqueTunnelRetired;
  const std::vector<Case> cases = {
      {"closed path tolerated",
       {{1, closed_path}, {2, {}}},
       {RetirePath{kPeer, 1, true, foreign}, RetirePath{kPeer, 2, true, foreign}},
       {1, 2},
       std::nullopt,
       false},
      {"closed path not tolerated",
       {{1, closed_path}, {2, {}}},
       {RetirePath{kPeer, 1, false, foreign}, RetirePath{kPeer, 2, true, foreign}},
       {1},
       std::pair<std::uint64_t, std::string>{0, "masque relay target"},
       false},
      {"last open path",
       {{0, last_path}},
       {RetirePath{kPeer, 0, false, tunnel}},
       {0},
       std::pair<std::uint64_t, std::string>{7, "transport retired"},
       true},
      {"by id never closes the connection",
       {{3, last_path}, {4, {}}},
       {RetirePathById{3}, RetirePathById{4}},
       {3, 4},
       std::nullopt,
       false},
      {"a path that went is skipped",
       {{5, {}}},
       {RetirePath{kPeer, 9, false, foreign}, RetirePath{kPeer, 5, false, foreign}},
       {9, 5},
       std::nullopt,
       false},
      {"nothing after a close",
       {{1, {}}},
       {CloseConnection{foreign}, RetirePath{kPeer, 1, false, foreign}},
       {},
       std::pair<std::uint64_t, std::string>{0, "masque relay target"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    conn.closes = c.closes;
    retire_quic_paths(conn, c.actions);
    EXPECT_EQ(conn.close_attempts, c.attempts);
    EXPECT_EQ(conn.closed, c.closed);
    EXPECT_EQ(conn.retired_marker, c.marker);
  }
}

// On a real connection: the peer sees the cause as an application close.
TEST(PathRetirement, PeerSeesTheCloseCodeAndReason) {
  struct Case {
    std::vector<PathRetirementAction> actions;
    std::uint64_t code;
    std::string reason;
    bool marker;
  };
  const std::vector<Case> cases = {
      {{CloseConnection{ConnectionRetirement::ForeignRelayTarget}},
       0,
       "masque relay target",
       false},
      // Without multipath the only path cannot be closed alone.
      {{RetirePath{kPeer, 0, true, ConnectionRetirement::MasqueTunnelRetired}},
       7,
       "transport retired",
       true},
  };
  for (const auto& c : cases) {
    quorel::testing::SimPair p;
    auto [client, server] = quorel::testing::establish(p);
    auto marker = std::make_shared<std::atomic<bool>>(false);
    QuicRetirementTarget target(
        client, 1, "pk", [] { return std::vector<PathRecord>{}; }, marker);
    retire_quic_paths(target, c.actions);
    auto seen = p.rt.run_until(server.closed());
    ASSERT_EQ(seen.kind(), quorel_proto::ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(seen.application_close().error_code, c.code);
    const auto reason = seen.application_close().reason.span();
    EXPECT_EQ(std::string(reason.begin(), reason.end()), c.reason);
    EXPECT_EQ(marker->load(), c.marker);
  }
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::path_retirement
