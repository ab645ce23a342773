// Whole-connection scenarios over the in-memory pair: address validation by Retry, draft
// versions, a handshake accepted late, bulk transfer on a bad link and NAT-traversal paths
// opened end to end.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/congestion/cubic.hpp"
#include "quorel-proto/connection/testing_pair.hpp"
#include "quorel-proto/testing/log_capture.hpp"

namespace quorel_proto {
namespace {

using testing::ConnectionPair;
using testing::PairConfig;
using namespace std::chrono_literals;

// A fixed wall clock for token issue and expiry, so that runs do not depend on the host's.
const SystemTime kWallClock = SystemTime{} + std::chrono::hours(24 * 365 * 50);

std::optional<ConnectionError> lost_reason(const ConnectionPair::Side& s) {
  for (const Event& e : s.events)
    if (auto* l = std::get_if<Event::ConnectionLost>(&e.v)) return l->reason;
  return std::nullopt;
}

// ---- Retry ----

TEST(ScenarioRetry, TokenRoundTripValidatesTheClient) {
  struct Case {
    const char* name;
    bool client_moves_after_retry;  // the token then names another address
    bool established;
  };
  for (const Case& c :
       {Case{"same address", false, true}, Case{"moved after Retry", true, false}}) {
    PairConfig cfg;
    cfg.retry = true;
    ConnectionPair pair(cfg);
    pair.server_config()->time_source = [] { return kWallClock; };
    pair.connect();
    const ConnectionId first_dcid = pair.c().original_destination_cid_;

    ASSERT_TRUE(pair.drive([&] { return pair.retries_sent() == 1; }, 5s)) << c.name;
    if (c.client_moves_after_retry)
      pair.client().address = NetworkPath::from_remote(SocketAddr{Ipv4Addr{{10, 0, 0, 9}}, 4433});

    const bool ok = pair.handshake(10s);
    EXPECT_EQ(ok, c.established) << c.name;
    EXPECT_EQ(pair.retries_sent(), 1u) << c.name;  // the second Initial carried the token
    const auto& client = std::get<Connection::ClientSide>(pair.c().side_);
    EXPECT_FALSE(client.token.empty()) << c.name;
    ASSERT_TRUE(pair.c().retry_source_cid_) << c.name;
    if (!c.established) {
      ASSERT_TRUE(pair.drive([&] { return lost_reason(pair.client()).has_value(); }, 5s)) << c.name;
      const auto reason = *lost_reason(pair.client());
      ASSERT_EQ(reason.kind(), ConnectionError::Kind::ConnectionClosed) << c.name;
      continue;
    }
    // Both CIDs the Retry changed came back authenticated in the server's parameters.
    const TransportParameters& peer = pair.c().peer_params();
    ASSERT_TRUE(peer.retry_src_cid) << c.name;
    EXPECT_EQ(*peer.retry_src_cid, *pair.c().retry_source_cid_) << c.name;
    ASSERT_TRUE(peer.original_dst_cid) << c.name;
    EXPECT_EQ(*peer.original_dst_cid, first_dcid) << c.name;
    EXPECT_NE(*pair.c().retry_source_cid_, first_dcid) << c.name;
    // The token proved the address: the server's first path needed no validation round.
    EXPECT_TRUE(pair.s().path_data(PathId::ZERO).validation.validated) << c.name;
  }
}

// ---- versions ----

TEST(ScenarioVersion, DraftVersionsCompleteTheHandshake) {
  for (const std::uint32_t version : kSupportedVersions) {
    PairConfig cfg;
    cfg.version = version;
    ConnectionPair pair(cfg);
    ASSERT_TRUE(pair.handshake()) << std::hex << version;
    EXPECT_EQ(pair.c().version(), version);
    EXPECT_EQ(pair.s().version(), version);
    ASSERT_TRUE(pair.drive(
        [&] {
          pair.c().send_datagram(Bytes::copy_from("after the handshake"), false);
          return pair.s().recv_datagram().has_value();
        },
        5s))
        << std::hex << version;
  }
}

// ---- a handshake accepted late ----

// Plays an endpoint whose application takes the client's attempt only after `wait`: the client
// runs alone, retransmitting its Initial on every probe timeout, and when the wait is over the
// server gets every datagram at once, each with the time it arrived, as a queued attempt does.
void accept_after(ConnectionPair& pair, Duration wait) {
  const Instant until = pair.now() + wait;
  const Duration delay = pair.link().one_way_delay;
  std::uint64_t order = 0;
  for (;;) {
    for (auto& d : pair.poll_datagrams(pair.client()))
      pair.server().inbox.push_back(
          {pair.now() + delay, order++, pair.client().address, std::move(d)});
    const std::optional<Instant> t = pair.c().poll_timeout();
    if (!t || *t > until) break;
    pair.set_now(std::max(pair.now(), *t));
    pair.c().handle_timeout(pair.now());
  }
  pair.set_now(until);
}

// The server's late acknowledgement makes the client's first round-trip sample as long as the
// wait, and the client backed off once per unanswered Initial. When the client's Finished is
// then lost, only the client's probe can complete the server's handshake; it must come one
// probe timeout after the Finished, without the backoff earned by the Initials.
TEST(ScenarioHandshake, LostFinishedAfterALateAcceptIsProbedWithoutTheInitialBackoff) {
  for (const Duration wait : {Duration(1500ms), Duration(4s), Duration(8s)}) {
    const std::string name = std::to_string(wait / 1ms) + " ms";
    PairConfig cfg;
    cfg.enable_0rtt = false;
    cfg.link.one_way_delay = 1ms;
    ConnectionPair* self = nullptr;
    bool finished_lost = false;
    cfg.link.blackhole = [&](bool by_client) {
      if (!by_client || finished_lost || !self->c().state().is_established()) return false;
      finished_lost = true;
      return true;
    };
    ConnectionPair pair(cfg);
    self = &pair;
    pair.connect();
    accept_after(pair, wait);
    ASSERT_GT(pair.c().path_data(PathId::ZERO).recovery.pto_count, 0u) << name;

    std::optional<Instant> client_connected, server_connected;
    Duration client_pto{};
    ASSERT_TRUE(pair.drive(
        [&] {
          if (!client_connected && ConnectionPair::has_event<Event::Connected>(pair.client())) {
            client_connected = pair.now();
            client_pto = pair.c().path_data(PathId::ZERO).recovery.rtt.pto_base();
          }
          if (pair.server().conn && ConnectionPair::has_event<Event::Connected>(pair.server()))
            server_connected = pair.now();
          return client_connected && server_connected;
        },
        60s))
        << name;
    EXPECT_TRUE(finished_lost) << name;
    const Duration gap = *server_connected - *client_connected;
    EXPECT_LE(gap, client_pto + 2 * cfg.link.one_way_delay)
        << name << ": the server waited " << gap / 1ms << " ms, the client's probe timeout is "
        << client_pto / 1ms << " ms";
  }
}

// ---- bulk transfer on a bad link ----

// The receiver's flow-control bookkeeping, checked between rounds. Credit only grows when the
// application reads, which happens between rounds, so a frame that overran the credit in force
// when it arrived is still seen overrunning it here.
struct CreditCheck {
  std::string failure;

  void check(const Connection& receiver, const std::vector<StreamId>& ids) {
    if (!failure.empty()) return;
    const StreamsState& st = receiver.streams();
    if (st.data_recvd() > st.local_max_data()) {
      failure = "connection data " + std::to_string(st.data_recvd()) + " over credit " +
                std::to_string(st.local_max_data());
      return;
    }
    for (const StreamId id : ids) {
      const RecvStream* r = st.recv_record(id);
      if (r && r->end > r->sent_max_stream_data) {
        failure = "stream " + std::to_string(id.value) + " end " + std::to_string(r->end) +
                  " over credit " + std::to_string(r->sent_max_stream_data);
        return;
      }
    }
  }
};

TEST(ScenarioTransfer, TenMegabytesOverSixteenStreamsOnALossyLink) {
  constexpr std::size_t kStreams = 16;
  constexpr std::size_t kPerStream = 10 * 1024 * 1024 / kStreams;
  auto byte_at = [](std::size_t stream, std::size_t i) {
    return static_cast<std::uint8_t>((i * 13 + i / 509 + stream * 41) & 0xff);
  };

  PairConfig cfg;
  cfg.link.loss = 0.05;
  cfg.link.reorder = 0.05;
  cfg.link.duplicate = 0.05;
  cfg.link.seed = 20261217;
  ConnectionPair pair(cfg);
  ASSERT_TRUE(pair.handshake(60s));

  std::vector<StreamId> send_ids;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto id = pair.c().open_stream(Dir::Uni);
    ASSERT_TRUE(id) << i;
    send_ids.push_back(*id);
  }
  std::array<std::size_t, kStreams> written{}, read{};
  std::array<bool, kStreams> finished{};
  std::vector<StreamId> recv_ids;
  std::map<std::uint64_t, std::size_t> index_of;
  bool mismatch = false;
  CreditCheck credit;
  std::vector<std::uint8_t> chunk(16 * 1024);

  auto total_read = [&] {
    std::size_t n = 0;
    for (auto r : read) n += r;
    return n;
  };
  const bool done = pair.drive(
      [&]() -> bool {
        credit.check(pair.s(), recv_ids);
        for (std::size_t i = 0; i < kStreams; ++i) {
          while (written[i] < kPerStream) {
            const std::size_t n = std::min(chunk.size(), kPerStream - written[i]);
            for (std::size_t k = 0; k < n; ++k) chunk[k] = byte_at(i, written[i] + k);
            auto w = pair.c().send_stream(send_ids[i]).write(std::span(chunk).first(n));
            if (!w || *w == 0) break;
            written[i] += *w;
          }
          if (written[i] == kPerStream && !finished[i])
            finished[i] = pair.c().send_stream(send_ids[i]).finish().has_value();
        }
        while (auto id = pair.s().accept_stream(Dir::Uni)) {
          index_of[id->value] = recv_ids.size();
          recv_ids.push_back(*id);
        }
        for (const StreamId id : recv_ids) {
          const std::size_t i = index_of[id.value];
          auto chunks = pair.s().recv_stream(id).read(true);
          if (!chunks) continue;
          for (;;) {
            auto c = chunks->next(1 << 20);
            if (!c || !*c) break;
            const auto& b = (*c)->bytes;
            for (std::size_t k = 0; k < b.size(); ++k) mismatch |= b[k] != byte_at(i, read[i] + k);
            read[i] += b.size();
          }
          chunks->finalize();
        }
        return total_read() == kStreams * kPerStream || mismatch || !credit.failure.empty();
      },
      900s);
  ASSERT_TRUE(done) << "read " << total_read() << " dropped " << pair.dropped();
  EXPECT_TRUE(credit.failure.empty()) << credit.failure;
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(recv_ids.size(), kStreams);
  for (std::size_t i = 0; i < kStreams; ++i) EXPECT_EQ(read[i], kPerStream) << i;
  EXPECT_GT(pair.dropped(), 0u);
  EXPECT_TRUE(pair.c().state().is_established());
  EXPECT_FALSE(lost_reason(pair.client()));
  EXPECT_FALSE(lost_reason(pair.server()));
}

// ---- path MTU ----

// The largest datagram payload the client may send right now.
std::uint64_t client_datagram_room(ConnectionPair& pair) {
  return pair.c().max_datagram_size().value_or(0);
}

TEST(ScenarioMtu, ProbesRaiseTheMtuToThePathWithinTwoSeconds) {
  struct Case {
    std::size_t link_mtu;
    std::uint16_t upper_bound;
    std::uint16_t at_least, at_most;
  };
  for (const Case c :
       {Case{1472, 1452, 1452, 1452}, Case{1400, 1452, 1381, 1400}, Case{8972, 8972, 8953, 8972}}) {
    SCOPED_TRACE(c.link_mtu);
    PairConfig cfg;
    cfg.link.mtu = c.link_mtu;
    cfg.client_max_udp_payload_size = cfg.server_max_udp_payload_size = 65527;
    for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()})
      t->mtu_discovery->upper_bound = c.upper_bound;
    ConnectionPair pair(cfg);
    ASSERT_TRUE(pair.handshake(5s));
    auto settled = [&](Connection& conn) {
      const std::uint16_t mtu = conn.path_data(PathId::ZERO).current_mtu();
      return mtu >= c.at_least && mtu <= c.at_most;
    };
    EXPECT_TRUE(pair.drive([&] { return settled(pair.c()) && settled(pair.s()); }, 2s));
    EXPECT_GE(client_datagram_room(pair), 1280u);
    EXPECT_EQ(pair.c().path_stats(PathId::ZERO)->black_holes_detected, 0u);
  }
}

// The peer's max_udp_payload_size is a hard limit: it lowers an MTU that started above it and
// ends the search there.
TEST(ScenarioMtu, ThePeersMaxUdpPayloadSizeCapsTheMtu) {
  for (const std::uint16_t initial : {std::uint16_t{1200}, std::uint16_t{1400}}) {
    SCOPED_TRACE(initial);
    PairConfig cfg;
    cfg.client_transport->initial_mtu(initial);
    cfg.server_max_udp_payload_size = 1300;
    ConnectionPair pair(cfg);
    ASSERT_TRUE(pair.handshake(5s));
    EXPECT_LE(pair.c().path_data(PathId::ZERO).current_mtu(), 1300);
    pair.drive([] { return false; }, 2s);
    EXPECT_EQ(pair.c().path_data(PathId::ZERO).current_mtu(), 1300);
    EXPECT_LE(pair.client().max_transmit_size, 1300u);
    // The server's own limit for the client is the client's 1472.
    EXPECT_EQ(pair.s().path_data(PathId::ZERO).current_mtu(), 1452);
  }
}

// The path's MTU drops while large datagrams flow: their losses are a black hole, the path falls
// back to the minimum at once, and after the cooldown the search finds the new limit.
TEST(ScenarioMtu, AnMtuDropMidTransferIsABlackHoleAndTheSearchRestarts) {
  PairConfig cfg;
  cfg.link.mtu = 1472;
  cfg.client_transport->mtu_discovery->black_hole_cooldown = 3s;
  ConnectionPair pair(cfg);
  ASSERT_TRUE(pair.handshake(5s));
  ASSERT_TRUE(
      pair.drive([&] { return pair.c().path_data(PathId::ZERO).current_mtu() == 1452; }, 2s));
  std::uint64_t received = 0;
  // Full-size datagrams, a few per round, as an overlay carrying large packets sends them.
  auto flow = [&] {
    const std::uint64_t room = client_datagram_room(pair);
    for (int i = 0; i < 4 && room > 0; ++i)
      (void)pair.c().send_datagram(Bytes(std::vector<std::uint8_t>(room, 0x5a)), true);
    while (pair.s().recv_datagram()) ++received;
  };
  auto black_holes = [&] { return pair.c().path_stats(PathId::ZERO)->black_holes_detected; };
  ASSERT_TRUE(pair.drive(
      [&] {
        flow();
        return received >= 200;
      },
      10s));
  ASSERT_EQ(black_holes(), 0u);
  pair.link().mtu = 1350;
  const Instant dropped_at = pair.now();
  ASSERT_TRUE(pair.drive(
      [&] {
        flow();
        return black_holes() == 1;
      },
      5s));
  EXPECT_EQ(pair.c().path_data(PathId::ZERO).current_mtu(), 1200);
  EXPECT_LT(pair.now() - dropped_at, 3s);
  const std::uint64_t before = received;
  ASSERT_TRUE(pair.drive(
      [&] {
        flow();
        const std::uint16_t mtu = pair.c().path_data(PathId::ZERO).current_mtu();
        return mtu > 1300 && mtu <= 1350;
      },
      10s));
  // The failed sizes end the search below the new limit; nothing more is lost to it.
  pair.drive(
      [&] {
        flow();
        return false;
      },
      3s);
  EXPECT_GT(pair.c().path_data(PathId::ZERO).current_mtu(), 1300);
  EXPECT_LE(pair.c().path_data(PathId::ZERO).current_mtu(), 1350);
  EXPECT_GT(received, before);
  EXPECT_EQ(black_holes(), 1u);
}

// A bulk sender that the window and the pacer never stop (a fast link, a huge window) always has
// a stream packet to send: its probes must still go out, or the path stays at the start MTU
// however long the transfer runs.
TEST(ScenarioMtu, ASenderThatIsNeverIdleStillProbes) {
  PairConfig cfg;
  cfg.link.mtu = 1472;
  cfg.client_transport->congestion_controller_factory =
      CubicConfig::create(std::uint64_t{1} << 33);
  cfg.client_transport->send_window = std::uint64_t{1} << 30;
  cfg.server_transport->stream_receive_window = VarInt::from_u32(1u << 30);
  ConnectionPair pair(cfg);
  ASSERT_TRUE(pair.handshake(5s));
  auto id = pair.c().open_stream(Dir::Uni);
  ASSERT_TRUE(id);
  std::vector<std::uint8_t> chunk(64 * 1024, 0x42);
  std::optional<StreamId> rid;
  bool never_idle = true;
  // Each round queues more than the sender can put out in one, so it never runs dry; the
  // clock moves on by itself, since a busy pair never waits for a deadline.
  for (int round = 0; round < 150; ++round) {
    for (std::size_t queued = 0; queued < 1u << 20;) {
      auto w = pair.c().send_stream(*id).write(chunk);
      ASSERT_TRUE(w && *w > 0) << round;
      queued += *w;
    }
    pair.step();
    never_idle = never_idle && !pair.c().path_data(PathId::ZERO).recovery.app_limited;
    if (!rid) rid = pair.s().accept_stream(Dir::Uni);
    if (rid) {
      if (auto chunks = pair.s().recv_stream(*rid).read(true)) {
        while (auto c = chunks->next(1 << 20)) {
          if (!*c) break;
        }
        chunks->finalize();
      }
    }
    pair.set_now(pair.now() + 2ms);
  }
  EXPECT_TRUE(never_idle);
  EXPECT_EQ(pair.c().path_data(PathId::ZERO).current_mtu(), 1452);
}

// ---- NAT traversal ----

// The client's main address is behind a NAT; it is also reachable directly at a second
// address. The server has a second interface and advertises it, with an address nobody answers
// at. One round opens a path to each address that answered, and the original path can hand its
// traffic to one of them.
TEST(ScenarioNatTraversal, RoundOpensAnsweredPathsAndRetriesTheSilentCandidate) {
  const SocketAddr client_private{Ipv4Addr{{192, 168, 1, 10}}, 4433};
  const SocketAddr client_public{Ipv4Addr{{10, 0, 0, 1}}, 4433};
  const SocketAddr client_alias{Ipv4Addr{{10, 0, 1, 1}}, 5555};
  const SocketAddr server_alias{Ipv4Addr{{10, 0, 1, 2}}, 7443};
  const SocketAddr server_unreachable{Ipv4Addr{{10, 0, 2, 2}}, 9000};

  PairConfig cfg;
  for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()}) {
    t->max_concurrent_multipath_paths = 4;
    t->max_remote_nat_traversal_addresses = 4;
  }
  cfg.link.route_by_destination = true;
  ConnectionPair* self = nullptr;
  std::vector<std::tuple<bool, SocketAddr, Instant>> sends;
  cfg.link.on_send = [&](bool by_client, const SocketAddr& dst) {
    sends.emplace_back(by_client, dst, self->now());
  };
  ConnectionPair pair(cfg);
  self = &pair;
  const SocketAddr server_main = pair.server().address.remote;
  pair.client().address = NetworkPath::from_remote(client_private);
  pair.client().nat = {{client_private, client_public}};
  pair.client().aliases = {client_alias};
  pair.server().aliases = {server_alias};
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.c().multipath_negotiated());
  ASSERT_TRUE(pair.c().nat_traversal_.negotiated());
  ASSERT_EQ(pair.s().path_data(PathId::ZERO).network_path().remote, client_public);

  for (const SocketAddr& a : {server_alias, server_unreachable})
    ASSERT_TRUE(pair.s().add_nat_traversal_address(a));
  ASSERT_TRUE(pair.drive(
      [&] { return ConnectionPair::count_events<NatTraversalEvent>(pair.client()) == 2; }, 5s));
  ASSERT_TRUE(pair.c().add_nat_traversal_address(client_alias));

  testing::LogCapture log("quorel_proto::connection=debug");
  sends.clear();
  const Instant round_start = pair.now();
  auto probed = pair.c().initiate_nat_traversal_round(round_start);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, (std::vector<SocketAddr>{server_alias, server_unreachable}));
  // Long enough for every retry to the silent candidate.
  pair.drive([] { return false; }, 7s);

  // Every probe was answered from the address it reached: the client's from its alias, the
  // server's from its second interface.
  EXPECT_FALSE(log.has("mismatching addr")) << log.all();
  EXPECT_GE(pair.s().stats().frame_rx.get(FrameStats::REACH_OUT), 1u);
  EXPECT_EQ(pair.s().nat_traversal_.round(), 1u);
  EXPECT_EQ(pair.s().nat_traversal_.outstanding_probe_count(), 0u);

  // The client opened a validated path to each address that answered, on its own local view:
  // from behind the NAT to the server's second interface, and from its alias to the server's
  // main address.
  auto client_path_to = [&](const IpAddr& local,
                            const SocketAddr& remote) -> std::optional<PathId> {
    for (const auto& [id, rec] : pair.c().paths_) {
      const NetworkPath& np = rec.data.network_path();
      if (np.remote == remote && np.local_ip == local && rec.data.validation.validated) return id;
    }
    return std::nullopt;
  };
  const auto via_nat = client_path_to(client_private.ip, server_alias);
  const auto via_alias = client_path_to(client_alias.ip, server_main);
  ASSERT_TRUE(via_nat) << log.all();
  ASSERT_TRUE(via_alias) << log.all();
  EXPECT_GE(log.count("Opened NAT traversal path"), 2u);
  EXPECT_EQ(pair.c().paths_.size(), 3u);
  EXPECT_EQ(*pair.c().path_status(*via_nat), PathStatus::Backup);
  auto established = [](const ConnectionPair::Side& side) {
    std::size_t n = 0;
    for (const Event& e : side.events) {
      if (auto* p = std::get_if<PathEvent>(&e.v))
        n += std::holds_alternative<PathEvent::Established>(p->v);
    }
    return n;
  };
  // Both ends validated both new paths: the server challenges an address it has not seen
  // before sending on it.
  EXPECT_EQ(established(pair.client()), 2u);
  EXPECT_EQ(established(pair.server()), 2u);
  // The server knows the NATed path by the client's public address.
  bool server_sees_public = false;
  for (const auto& [id, rec] : pair.s().paths_) {
    const NetworkPath& np = rec.data.network_path();
    server_sees_public |= id == *via_nat && np.remote == client_public &&
                          np.local_ip == server_alias.ip && rec.data.validation.validated;
  }
  EXPECT_TRUE(server_sees_public);

  // The silent candidate: an opener of a short hop limit at the round's start, then a full probe
  // at every retry tick of the backoff (initial RTT / 10, doubling, capped at 2 s), 9 in all.
  auto sent_to = [&](bool by_client, const SocketAddr& a) {
    std::vector<Instant> at;
    for (auto& [c, dst, t] : sends)
      if (c == by_client && dst == a) at.push_back(t);
    return at;
  };
  EXPECT_FALSE(sent_to(false, client_alias).empty());
  ASSERT_EQ(cfg.client_transport->initial_rtt, 333ms);
  using std::chrono::microseconds;
  const std::vector<Duration> expected = {0us,      33300us,   66600us,   133200us,  266400us,
                                          532800us, 1065600us, 2131200us, 4131200us, 6131200us};
  std::vector<Duration> got;
  for (Instant t : sent_to(true, server_unreachable)) got.push_back(t - round_start);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(pair.c().timer_table().get(Timer::connection(ConnTimer::NatTraversalProbeRetry)));
  EXPECT_FALSE(pair.s().timer_table().get(Timer::connection(ConnTimer::NatTraversalProbeRetry)));

  // The NATed path takes over: datagrams now cross it, both ways.
  ASSERT_TRUE(pair.c().set_path_status(*via_nat, PathStatus::Available));
  ASSERT_TRUE(pair.c().set_path_status(PathId::ZERO, PathStatus::Backup));
  ASSERT_TRUE(pair.s().set_path_status(PathId::ZERO, PathStatus::Backup));
  ASSERT_TRUE(pair.s().set_path_status(*via_alias, PathStatus::Backup));
  auto datagrams_on = [](const Connection& c, PathId id) {
    auto st = c.path_stats(id);
    return st ? st->frame_rx.get(FrameStats::DATAGRAM) : 0;
  };
  const auto before_client = datagrams_on(pair.c(), PathId::ZERO);
  const auto before_server = datagrams_on(pair.s(), PathId::ZERO);
  sends.clear();
  pair.drive([] { return false; }, 200ms);  // the status frames go out first
  ASSERT_TRUE(pair.c().send_datagram(Bytes::copy_from("over the opened path"), false));
  ASSERT_TRUE(pair.s().send_datagram(Bytes::copy_from("and back"), false));
  std::optional<Bytes> at_server, at_client;
  ASSERT_TRUE(pair.drive(
      [&] {
        if (!at_server) at_server = pair.s().recv_datagram();
        if (!at_client) at_client = pair.c().recv_datagram();
        return at_server && at_client;
      },
      2s));
  EXPECT_EQ(datagrams_on(pair.s(), *via_nat), 1u);
  EXPECT_EQ(datagrams_on(pair.c(), *via_nat), 1u);
  EXPECT_EQ(datagrams_on(pair.s(), PathId::ZERO), before_server);
  EXPECT_EQ(datagrams_on(pair.c(), PathId::ZERO), before_client);
  EXPECT_TRUE(pair.c().state().is_established());
  EXPECT_TRUE(pair.s().state().is_established());
}

}  // namespace
}  // namespace quorel_proto
