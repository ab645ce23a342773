#include "tavrine-agent/agent/netif/node_peer_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/netif/node_peer.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using namespace std::chrono_literals;
using State = status::NodePeerConnectionState;
using Cause = ConnectionCloseCause::Kind;

SocketAddr v4(std::uint32_t a, std::uint16_t port) {
  return SocketAddr{IpAddr{status::Ipv4Addr::from_u32(a)}, port};
}

class FixedReader : public PeerStatusReader {
 public:
  PeerStatusSnapshot peer_status_snapshot(const components::PeerHandle&) override {
    return snapshot;
  }
  PeerStatusSnapshot snapshot;
};

class NoConnection : public DatapathEndpoint {
 public:
  SharedConnection lookup_connection(const components::PeerHandle&, runtime::Context&) override {
    return nullptr;
  }
  SharedConnection current_connection(const components::PeerHandle&) override { return nullptr; }
  ActivityHold hold_outgoing(const std::shared_ptr<components::PeerHandle>&) override {
    return nullptr;
  }
  ActivityHold hold_incoming(const std::shared_ptr<components::PeerHandle>&) override {
    return nullptr;
  }
};

// The trace lines of the node peer target while it lives.
class TraceLines {
 public:
  TraceLines() {
    auto cell = std::make_shared<base::log::FilterCell>(
        *base::log::Filter::parse_strict("tavrine_agent::agent::netif::node_peer=trace"));
    previous_ = base::log::swap_dispatcher_for_testing(
        std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{cell, lines_}}));
  }
  ~TraceLines() { base::log::swap_dispatcher_for_testing(previous_); }
  const std::vector<std::string>& lines() const { return lines_->lines; }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  struct Lines final : base::log::Writer {
    std::vector<std::string> lines;
    void write(std::string_view line) noexcept override { lines.emplace_back(line); }
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<base::log::Dispatcher> previous_;
};

class RefreshConnections : public ::testing::Test {
 protected:
  RefreshConnections() {
    s.pk = components::test_key(9);
    s.peer_handle = std::make_shared<components::PeerHandle>(s.pk);
    s.incoming = s.outgoing = true;
    s.last_incoming = now - 2s;
    s.last_outgoing = now - 3s;
    s.networks["file:///n"] = NetworkActivityTimes{now - 5s, now - 4s};
  }
  status::NodePeerStatusSource::Facts refresh() {
    return refresh_connections(s, reader.get(), &endpoint, now);
  }
  PeerStatusSnapshot::ClosedConnection closed(std::uint64_t id, Cause cause, bool reading = true) {
    PeerStatusSnapshot::ClosedConnection c;
    c.stable_id = id;
    c.cause.kind = cause;
    if (reading) c.reading = ConnectionReading{std::nullopt, v4(0x0a000001, 7000), false, 0, {}};
    return c;
  }
  PeerStatusSnapshot::LiveConnection live(std::uint64_t id, bool selected) {
    PeerStatusSnapshot::LiveConnection c;
    c.stable_id = id;
    c.remote = v4(0x0a000002, static_cast<std::uint16_t>(7000 + id));
    c.selected = selected;
    return c;
  }

  base::Instant now = base::Instant(1000s);
  NodePeerShared s;
  std::shared_ptr<FixedReader> reader = std::make_shared<FixedReader>();
  NoConnection endpoint;
};

TEST_F(RefreshConnections, AClosedConnectionIsHandledOnceWhileAnotherStaysLive) {
  reader->snapshot.live = {live(1, true)};
  reader->snapshot.closed = {closed(7, Cause::TimedOut)};
  TraceLines log;
  refresh();
  EXPECT_EQ(log.count("Node peer removed QUIC connection from active set"), 1u);
  EXPECT_EQ(log.count("remaining_connections=1"), 1u) << log.lines()[0];
  EXPECT_TRUE(s.incoming && s.outgoing);
  EXPECT_EQ(s.seen_connection_ids, std::vector<std::uint64_t>{7});
  ASSERT_TRUE(s.last_connection && s.last_connection->error);
  EXPECT_EQ(s.last_connection->error->message, "timed out");
  auto before = log.lines().size();
  refresh();
  EXPECT_EQ(log.lines().size(), before);
  // A record that leaves the endpoint's window is forgotten.
  reader->snapshot.closed.clear();
  refresh();
  EXPECT_TRUE(s.seen_connection_ids.empty());
}

TEST_F(RefreshConnections, TheLastConnectionClosingEndsIncomingCommunication) {
  struct Case {
    const char* name;
    bool outgoing;
    bool times_kept;
  };
  for (const Case& c :
       {Case{"only incoming active", false, false}, Case{"outgoing active too", true, true}}) {
    SCOPED_TRACE(c.name);
    s.incoming = true;
    s.outgoing = c.outgoing;
    s.last_incoming = now - 2s;
    s.last_outgoing = now - 3s;
    s.networks["file:///n"] = NetworkActivityTimes{now - 5s, now - 4s};
    s.seen_connection_ids.clear();
    reader->snapshot.closed = {closed(7, Cause::ClosedByPeer)};
    TraceLines log;
    auto facts = refresh();
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("Node peer removed QUIC connection from active set"),
              std::string::npos);
    EXPECT_NE(log.lines()[1].find("Node peer incoming communication state changed"),
              std::string::npos);
    EXPECT_NE(log.lines()[1].find("Absent"), std::string::npos);
    EXPECT_FALSE(s.incoming);
    EXPECT_EQ(s.outgoing, c.outgoing);
    EXPECT_EQ(s.last_outgoing.has_value(), c.times_kept);
    EXPECT_EQ(s.networks.empty(), !c.times_kept);
    EXPECT_EQ(facts.last_tx_ms.has_value(), c.times_kept);
    // A close by the peer is not an error: no last connection is kept from it.
    EXPECT_FALSE(s.last_connection);
  }
}

TEST_F(RefreshConnections, APeerWithoutHandleGivesAnEmptyEntry) {
  s.peer_handle.reset();
  s.seen_connection_ids = {3, 4};
  reader->snapshot.closed = {closed(5, Cause::TimedOut)};
  auto facts = refresh();
  EXPECT_TRUE(facts.connections.empty());
  EXPECT_FALSE(facts.last_tx_ms || facts.last_rx_ms);
  EXPECT_TRUE(facts.network_activity.empty());
  EXPECT_EQ(s.seen_connection_ids, (std::vector<std::uint64_t>{3, 4}));
}

TEST_F(RefreshConnections, ConnectionEntriesFollowTheirChoiceAndOrder) {
  auto dial = [&](std::uint32_t addr, bool under_way, std::uint8_t kind, std::uint32_t failures,
                  std::optional<DialOutcome> outcome) {
    return PeerStatusSnapshot::DialEntry{v4(addr, 9000), under_way, kind, failures, outcome};
  };
  DialOutcome refused;
  refused.kind = DialOutcome::Kind::ConnectFailed;
  refused.text = "connection refused";
  DialOutcome slow;
  slow.kind = DialOutcome::Kind::HandshakeTimeout;
  slow.elapsed = 5250ms;

  struct Case {
    const char* name;
    std::vector<PeerStatusSnapshot::LiveConnection> live;
    std::vector<PeerStatusSnapshot::DialEntry> dials;
    bool last_connection;
    std::vector<std::pair<State, SocketAddr>> want;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"the selected live connection first, whatever its id",
       {live(1, false), live(9, true)},
       {},
       false,
       {{State::Connected, v4(0x0a000002, 7009)}, {State::Connected, v4(0x0a000002, 7001)}},
       std::nullopt},
      {"a dial under way beats the last connection",
       {},
       {dial(0x0a000005, true, 1, 0, std::nullopt), dial(0x0a000004, true, 1, 0, std::nullopt),
        dial(0x0a000003, true, 2, 0, std::nullopt)},
       true,
       {{State::Connecting, v4(0x0a000004, 9000)}},
       std::nullopt},
      {"the last connection beats failed dials",
       {},
       {dial(0x0a000003, false, 0, 5, refused)},
       true,
       {{State::Errored, v4(0x0a000001, 7000)}},
       "timed out"},
      {"the dial that failed most often",
       {},
       {dial(0x0a000003, false, 0, 3, slow), dial(0x0a000004, false, 0, 5, refused)},
       false,
       {{State::Errored, v4(0x0a000004, 9000)}},
       "connection refused"},
      {"a handshake that timed out",
       {},
       {dial(0x0a000003, false, 0, 1, slow)},
       false,
       {{State::Errored, v4(0x0a000003, 9000)}},
       "outgoing QUIC handshake timed out after 5250 ms"},
      {"nothing at all", {}, {}, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.last_connection.reset();
    if (c.last_connection)
      s.last_connection = std::make_unique<LastConnection>(
          LastConnection{ConnectionReading{std::nullopt, v4(0x0a000001, 7000), true, 0, {}},
                         ConnectionCloseCause::Error{0, "timed out"}});
    reader->snapshot.live = c.live;
    reader->snapshot.dials = c.dials;
    auto facts = refresh();
    ASSERT_EQ(facts.connections.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(facts.connections[i].state, c.want[i].first) << i;
      EXPECT_EQ(facts.connections[i].remote_addr, c.want[i].second) << i;
    }
    if (!c.want.empty()) {
      const auto& first = facts.connections[0];
      EXPECT_EQ(first.preferred, !c.live.empty());
      EXPECT_EQ(first.stable_id.has_value(), !c.live.empty());
      EXPECT_EQ(first.last_error ? std::optional(first.last_error->message) : std::nullopt,
                c.error);
    }
  }
}

TEST_F(RefreshConnections, RelayCandidatesAreMergedAndTheOfferListsKeptAsSent) {
  auto x = v4(0x0a000001, 1), y = v4(0x0a000002, 2), z = v4(0x0a000003, 3);
  reader->snapshot.sent_offer = PeerStatusSnapshot::OfferView{{y, x, y}, {z, x}, now - 1500ms};
  reader->snapshot.received_offer = PeerStatusSnapshot::OfferView{{z}, {x}, now + 1s};
  reader->snapshot.next_offer = PeerStatusSnapshot::NextOffer{now + 2500ms, 1};
  auto facts = refresh();
  EXPECT_EQ(facts.relay_candidate_addresses, (std::vector<SocketAddr>{x, z}));
  EXPECT_EQ(facts.signal_offer_tx_candidate_addresses, (std::vector<SocketAddr>{y, x, y}));
  EXPECT_EQ(facts.signal_offer_rx_candidate_addresses, (std::vector<SocketAddr>{z}));
  EXPECT_EQ(facts.last_signal_offer_ms, 1500u);
  EXPECT_EQ(facts.last_signal_offer_rx_ms, 0u);  // stored after now
  ASSERT_TRUE(facts.next_signal_offer);
  EXPECT_EQ(facts.next_signal_offer->in_ms, 2500u);
  EXPECT_EQ(facts.last_rx_ms, 2000u);
  EXPECT_EQ(facts.network_activity.at("file:///n").last_tx_ms, 4000u);
}

TEST(ElapsedMs, IsZeroWhenNegativeAndSaturates) {
  base::Instant t(10s);
  EXPECT_EQ(elapsed_ms(t, t + 1999999us), 1999u);
  EXPECT_EQ(elapsed_ms(t + 1s, t), 0u);
  // The widest span there is neither wraps nor traps.
  EXPECT_EQ(elapsed_ms(base::Instant::min(), base::Instant::max()),
            std::numeric_limits<std::uint64_t>::max() / 1'000'000);
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
