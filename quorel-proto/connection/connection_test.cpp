#include "quorel-proto/connection/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/testing/alloc_count.hpp"
#include "quorel-proto/congestion/cubic.hpp"
#include "quorel-proto/connection/testing_pair.hpp"
#include "quorel-proto/crypto/session.hpp"

namespace quorel_proto {
namespace {

using testing::ConnectionPair;
using testing::PairConfig;
using namespace std::chrono_literals;

TEST(ConnectionHandshake, ReachesConnectedAndConfirmed) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  EXPECT_TRUE(ConnectionPair::has_event<Event::Connected>(pair.client()));
  EXPECT_TRUE(ConnectionPair::has_event<Event::HandshakeConfirmed>(pair.server()));
  EXPECT_FALSE(pair.c().key_state().space(SpaceId::Initial));
  EXPECT_FALSE(pair.c().key_state().space(SpaceId::Handshake));
  EXPECT_FALSE(pair.s().key_state().space(SpaceId::Initial));
  EXPECT_FALSE(pair.s().key_state().space(SpaceId::Handshake));
}

TEST(ConnectionHandshake, ThousandDatagramsCrossBothWays) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  std::vector<std::vector<std::uint8_t>> got_c, got_s;
  int sent_c = 0, sent_s = 0;
  auto payload = [](int side, int i) {
    std::vector<std::uint8_t> p(1 + i % 1000);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(side * 31 + i + k);
    return p;
  };
  ASSERT_TRUE(pair.drive([&]() -> bool {
    // Keep a few in flight so that the queues never overflow.
    while (sent_c < 1000 && sent_c - static_cast<int>(got_s.size()) < 20) {
      if (!pair.c().send_datagram(Bytes(payload(0, sent_c)), false)) break;
      ++sent_c;
    }
    while (sent_s < 1000 && sent_s - static_cast<int>(got_c.size()) < 20) {
      if (!pair.s().send_datagram(Bytes(payload(1, sent_s)), false)) break;
      ++sent_s;
    }
    while (auto d = pair.c().recv_datagram())
      got_c.emplace_back(d->span().begin(), d->span().end());
    while (auto d = pair.s().recv_datagram())
      got_s.emplace_back(d->span().begin(), d->span().end());
    return got_c.size() == 1000 && got_s.size() == 1000;
  }));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(got_s[i], payload(0, i)) << i;
    ASSERT_EQ(got_c[i], payload(1, i)) << i;
  }
  EXPECT_EQ(pair.c().stats().frame_tx.get(FrameStats::DATAGRAM), 1000u);
  EXPECT_EQ(pair.s().stats().frame_rx.get(FrameStats::DATAGRAM), 1000u);
}

// Stream state is made with the first stream: a connection that carries datagrams only never
// holds it, and the first stream opened late still gets the limits the peer announced at the
// handshake.
TEST(ConnectionStreams, StateIsMadeAtTheFirstStreamWithThePeersLimits) {
  constexpr std::uint32_t kWindow = 48 * 1024;
  PairConfig cfg;
  cfg.server_transport->stream_receive_window = VarInt::from_u32(kWindow);
  cfg.server_transport->max_uni_streams = VarInt::from_u32(1);
  ConnectionPair pair(cfg);
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.c().send_datagram(Bytes::copy_from("ping"), false));
  ASSERT_TRUE(pair.drive([&] { return pair.s().recv_datagram().has_value(); }));
  EXPECT_FALSE(pair.c().has_stream_state());
  EXPECT_FALSE(pair.s().has_stream_state());
  EXPECT_FALSE(pair.s().accept_stream(Dir::Bi).has_value());
  EXPECT_FALSE(pair.s().has_stream_state());

  const StreamId id = *pair.c().open_stream(Dir::Uni);
  EXPECT_FALSE(pair.c().open_stream(Dir::Uni).has_value()) << "the peer allows one";
  ASSERT_TRUE(pair.c().send_stream(id).write(std::vector<std::uint8_t>(100, 1)));
  ASSERT_NE(pair.c().streams().send_record(id), nullptr);
  EXPECT_EQ(pair.c().streams().send_record(id)->max_data, kWindow);
  std::optional<StreamId> rid;
  ASSERT_TRUE(pair.drive([&] {
    if (!rid) rid = pair.s().accept_stream(Dir::Uni);
    const RecvStream* r = rid ? pair.s().streams().recv_record(*rid) : nullptr;
    return r && r->end == 100;
  }));
  EXPECT_EQ(rid, id);
}

// A reader that lets datagrams queue up to most of the receive window holds that many packet
// stores; once the connection has recycled that many, a burst like it allocates nothing on
// receipt.
TEST(ConnectionDatagrams, QueuedWindowReusesReceiveStores) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  const Bytes payload(std::vector<std::uint8_t>(1100, 7));
  constexpr int kQueued = 900;  // about 1 MB, under the default 1.25 MB window
  pair.server().receive_meter = base::testing::thread_allocations;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    pair.server().receive_metered = 0;
    int sent = 0;
    pair.drive(
        [&] {
          while (sent < kQueued && pair.c().send_datagram(payload, false)) ++sent;
          return false;
        },
        2s);
    ASSERT_EQ(sent, kQueued);
    int got = 0;
    while (pair.s().recv_datagram()) ++got;
    ASSERT_EQ(got, kQueued);
    // The first two rounds grow the stores and the queues to their depth.
    if (round > 1) {
      EXPECT_EQ(pair.server().receive_metered, 0u);
    }
  }
}

// A reader that keeps its first datagram while it takes and drops the rest: the stores let go
// behind the kept one serve again, so receipt soon allocates nothing, and the kept datagram's
// bytes stay its own.
TEST(ConnectionDatagrams, AKeptDatagramKeepsItsBytesWhileLaterStoresServeAgain) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  auto payload = [](int i) {
    return Bytes(std::vector<std::uint8_t>(1100, static_cast<std::uint8_t>(i)));
  };
  ASSERT_TRUE(pair.c().send_datagram(payload(0), false));
  std::optional<Bytes> kept;
  ASSERT_TRUE(pair.drive([&] { return (kept = pair.s().recv_datagram()).has_value(); }));
  pair.server().receive_meter = base::testing::thread_allocations;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    pair.server().receive_metered = 0;
    int sent = 0, got = 0, wrong = 0;
    ASSERT_TRUE(pair.drive([&] {
      while (sent < 300 && sent - got < 20 &&
             pair.c().send_datagram(payload(1 + sent % 250), false))
        ++sent;
      while (auto d = pair.s().recv_datagram()) {
        const auto b = static_cast<std::uint8_t>(1 + got % 250);
        if (d->size() != 1100 || !std::all_of(d->span().begin(), d->span().end(),
                                              [b](std::uint8_t x) { return x == b; }))
          ++wrong;
        ++got;
      }
      return got == 300;
    }));
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(std::all_of(kept->span().begin(), kept->span().end(),
                            [](std::uint8_t x) { return x == 0; }));
    // The first two rounds grow the stores and the queues to their depth.
    if (round > 1) {
      EXPECT_EQ(pair.server().receive_metered, 0u);
    }
  }
}

// The storage of a received packet goes to the endpoint's buffer pool, to be refilled with the
// next datagram, only once nothing reads it: a datagram the reader keeps is never handed out.
TEST(ConnectionDatagrams, AKeptDatagramsStorageNeverReachesThePool) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  constexpr std::size_t kKept = 4096;
  auto pool = std::make_shared<BufferPool>(1, kKept);
  pair.s().set_buffer_pool(pool);
  ASSERT_TRUE(pair.c().send_datagram(Bytes(std::vector<std::uint8_t>(1100, 0xAA)), false));
  std::optional<Bytes> kept;
  ASSERT_TRUE(pair.drive([&] { return (kept = pair.s().recv_datagram()).has_value(); }));
  const auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  const std::uintptr_t storage = at(kept->data());
  int sent = 0, got = 0;
  ASSERT_TRUE(pair.drive([&] {
    while (sent < 300 && sent - got < 20 &&
           pair.c().send_datagram(Bytes(std::vector<std::uint8_t>(1100, 1)), false))
      ++sent;
    while (pair.s().recv_datagram()) ++got;
    return got == 300;
  }));
  std::vector<std::vector<std::uint8_t>> pooled;
  pooled.reserve(kKept);
  pool->take(kKept, pooled);
  EXPECT_FALSE(pooled.empty()) << "the packets let go came back";
  for (const auto& b : pooled) {
    EXPECT_FALSE(storage >= at(b.data()) && storage < at(b.data()) + b.capacity())
        << "the kept datagram's storage is in the pool";
  }
  EXPECT_TRUE(std::all_of(kept->span().begin(), kept->span().end(),
                          [](std::uint8_t x) { return x == 0xAA; }));
}

// A burst that the reader held grows the stores of received packets; once the connection is
// quiet again they go back to the warm few, or to one when its runs bring a packet at most (an
// idle connection's keep-alives), a datagram still held keeps its bytes, and the storage on its
// way back reaches the pool at the end of each run, not a batch later.
TEST(ConnectionDatagrams, ReceiveStoresGoBackToAFewOnceQuiet) {
  struct Case {
    int per_run;
    std::size_t stores_after;
  };
  // The idle one keeps a free store beside the one `kept` holds.
  for (const Case& c :
       {Case{3, Connection::kWarmReceiveStores}, Case{1, Connection::kIdleReceiveStores + 1}}) {
    SCOPED_TRACE(c.per_run);
    ConnectionPair pair;
    ASSERT_TRUE(pair.handshake());
    auto pool = std::make_shared<BufferPool>(1, 4096);
    pair.s().set_buffer_pool(pool);
    std::vector<Bytes> held;
    int sent = 0;
    ASSERT_TRUE(pair.drive([&] {
      while (sent < 40 && pair.c().send_datagram(Bytes(std::vector<std::uint8_t>(1000, 5)), false))
        ++sent;
      while (auto d = pair.s().recv_datagram()) held.push_back(std::move(*d));
      return held.size() == 40;
    }));
    const std::size_t grown = pair.s().receive_stores();
    EXPECT_GT(grown, Connection::kWarmReceiveStores);
    const Bytes kept = held.back();
    held.clear();
    for (int run = 0; run < 12; ++run) {
      for (int i = 0; i < c.per_run; ++i) {
        ASSERT_TRUE(pair.c().send_datagram(Bytes(std::vector<std::uint8_t>(1000, 6)), false));
        std::optional<Bytes> d;
        ASSERT_TRUE(pair.drive([&] { return (d = pair.s().recv_datagram()).has_value(); }));
        EXPECT_EQ(d->span()[0], 6);
      }
      const std::size_t pooled = pool->kept();
      pair.s().release_receive_storage();
      if (run == 0) {
        EXPECT_GT(pool->kept(), pooled) << "what the run let go reaches the pool";
      }
    }
    EXPECT_EQ(pair.s().receive_stores(), c.stores_after);
    EXPECT_TRUE(
        std::all_of(kept.span().begin(), kept.span().end(), [](std::uint8_t x) { return x == 5; }));
  }
}

// With every third datagram of the server lost, the client's ACKs carry many ranges. Once the
// server's queues have grown, reading those ACKs and taking the packets they name allocates
// nothing.
TEST(ConnectionAcks, ManyRangeAcksAllocateNothingOnReceipt) {
  bool lossy = false;
  std::uint64_t server_datagrams = 0;
  PairConfig cfg;
  cfg.link.blackhole = [&](bool from_client) {
    return lossy && !from_client && ++server_datagrams % 3 == 0;
  };
  ConnectionPair pair(std::move(cfg));
  ASSERT_TRUE(pair.handshake());
  const Bytes payload(std::vector<std::uint8_t>(1100, 7));  // one to a packet
  pair.server().receive_meter = base::testing::thread_allocations;
  lossy = true;
  auto acks_received = [&] {
    const auto& rx = pair.s().stats().frame_rx;
    return rx.get(FrameStats::ACK) + rx.get(FrameStats::PATH_ACK);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    pair.server().receive_metered = 0;
    const std::uint64_t acks_before = acks_received(), dropped_before = pair.dropped();
    int sent = 0;
    auto read = [&] {
      while (pair.c().recv_datagram()) {
      }
    };
    ASSERT_TRUE(pair.drive(
        [&] {
          // A short queue: a datagram that waits long behind a small window is dropped.
          while (sent < 150 && pair.s().datagrams().outgoing_total() < 4 * payload.size() &&
                 pair.s().send_datagram(payload, false))
            ++sent;
          read();
          return sent == 150;
        },
        10s));
    // The last ACKs come in.
    pair.drive(
        [&] {
          read();
          return false;
        },
        200ms);
    EXPECT_GE(pair.dropped() - dropped_before, 40u);
    EXPECT_GE(acks_received() - acks_before, 10u);
    if (round > 1) {
      EXPECT_EQ(pair.server().receive_metered, 0u);
    }
  }
}

TEST(ConnectionClose, ApplicationCloseReachesPeer) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  pair.c().close(pair.now(), VarInt::from_u32(42), Bytes::copy_from("bye"));
  ASSERT_TRUE(pair.drive([&] { return pair.c().is_drained() && pair.s().is_drained(); }));
  std::optional<ConnectionError> lost;
  for (auto& e : pair.server().events) {
    if (auto* l = std::get_if<Event::ConnectionLost>(&e.v)) lost = l->reason;
  }
  ASSERT_TRUE(lost);
  ASSERT_EQ(lost->kind(), ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(lost->application_close().error_code, 42u);
  EXPECT_EQ(lost->application_close().reason, Bytes::copy_from("bye"));
  // The application's own close is not reported back to it as a loss.
  EXPECT_FALSE(ConnectionPair::has_event<Event::ConnectionLost>(pair.client()));
}

TEST(ConnectionClose, IdleConnectionTimesOut) {
  PairConfig cfg;
  cfg.client_transport->max_idle_timeout = VarInt::from_u32(5000);
  ConnectionPair pair(cfg);
  ASSERT_TRUE(pair.handshake());
  const Instant start = pair.now();
  ASSERT_TRUE(pair.drive([&] { return pair.c().is_drained() && pair.s().is_drained(); }, 60s));
  for (auto* side : {&pair.client(), &pair.server()}) {
    std::optional<ConnectionError> lost;
    for (auto& e : side->events) {
      if (auto* l = std::get_if<Event::ConnectionLost>(&e.v)) lost = l->reason;
    }
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind(), ConnectionError::Kind::TimedOut);
  }
  // The negotiated 5 s (the smaller side) with 3 x PTO as its floor.
  EXPECT_GE(pair.now() - start, 5s);
  EXPECT_LT(pair.now() - start, 8s);
}

// An established connection that owes nothing: a poll sends nothing, empties the buffer and
// leaves the path app-limited, as a full pass over the paths would; whatever is owed next
// (a datagram, stream data, a PING, a stream control frame, an acknowledgement due at once, the
// recovery of lost packets and their ACKs) still leaves.
TEST(ConnectionTransmit, IdlePollSendsNothingAndOwedTrafficStillLeaves) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  // Let the MTU search and the last acknowledgements finish.
  (void)pair.drive([] { return false; }, 3s);
  Connection& c = pair.c();
  Connection& s = pair.s();
  Instant now = pair.now();
  std::vector<std::uint8_t> buf{1, 2, 3};
  auto idle = [&](Connection& conn) {
    conn.path_data_mut(PathId::ZERO).recovery.app_limited = false;
    buf.assign({1, 2, 3});
    const bool nothing = !conn.poll_transmit(now, 10, buf);
    return nothing && buf.empty() && conn.path_data(PathId::ZERO).recovery.app_limited;
  };
  ASSERT_TRUE(idle(c));
  ASSERT_TRUE(idle(s));

  ASSERT_TRUE(c.send_datagram(Bytes(std::vector<std::uint8_t>(100, 7)), false));
  EXPECT_TRUE(c.poll_transmit(now, 10, buf));
  EXPECT_TRUE(idle(c));

  const StreamId id = *c.open_stream(Dir::Uni);
  const std::vector<std::uint8_t> chunk(500, 9);
  ASSERT_TRUE(c.send_stream(id).write(chunk));
  EXPECT_TRUE(c.poll_transmit(now, 10, buf));
  EXPECT_TRUE(idle(c));

  c.ping();
  EXPECT_TRUE(c.poll_transmit(now, 10, buf));
  EXPECT_TRUE(idle(c));

  // A stream control frame: the reset of the stream written above.
  ASSERT_TRUE(c.send_stream(id).reset(VarInt::from_u32(3)));
  EXPECT_TRUE(c.poll_transmit(now, 10, buf));
  EXPECT_TRUE(idle(c));

  // An acknowledgement owed at once: the packets received so far.
  PacketNumberSpace& pns = c.packet_space(SpaceId::Data)->for_path(PathId::ZERO);
  ASSERT_FALSE(pns.pending_acks.ranges.empty());
  pns.pending_acks.immediate_ack_required = true;
  EXPECT_TRUE(c.poll_transmit(now, 10, buf));
  EXPECT_FALSE(pns.pending_acks.immediate_ack_required);
  EXPECT_TRUE(idle(c));

  // What the direct polls above took off the link is lost: recovered, acknowledged, and then
  // nothing is owed on either side again.
  (void)pair.drive([] { return false; }, 3s);
  now = pair.now();
  EXPECT_EQ(c.path_data(PathId::ZERO).recovery.in_flight.bytes, 0u);
  EXPECT_TRUE(idle(c));
  EXPECT_TRUE(idle(s));
}

// An observer on the client's side of the link measures the round trip from the spin bit of
// the client's 1-RTT packets: it turns over once per round trip, never sooner.
TEST(ConnectionSpinBit, TurnsOverOncePerRoundTrip) {
  PairConfig cfg;
  std::vector<std::pair<Instant, bool>> seen;
  ConnectionPair* pair_ptr = nullptr;
  cfg.link.on_datagram = [&](bool from_client, std::span<const std::uint8_t> d) {
    if (from_client && pair_ptr && !d.empty() && (d[0] & 0x80) == 0)
      seen.emplace_back(pair_ptr->now(), (d[0] & 0x20) != 0);
  };
  ConnectionPair pair(std::move(cfg));
  pair_ptr = &pair;
  ASSERT_TRUE(pair.handshake());
  // Whether a connection spins is drawn at random; this case is about the ones that do.
  pair.c().spin_enabled_ = true;
  pair.s().spin_enabled_ = true;
  seen.clear();
  const Instant start = pair.now();
  Instant last = start - 1ms;
  pair.drive(
      [&] {
        if (pair.now() != last) {
          last = pair.now();
          (void)pair.c().send_datagram(Bytes(std::vector<std::uint8_t>(100, 1)), true);
          (void)pair.s().send_datagram(Bytes(std::vector<std::uint8_t>(100, 2)), true);
        }
        return pair.now() >= start + 1s;
      },
      2s);
  ASSERT_GT(seen.size(), 100u);
  std::vector<Instant> flips;
  for (std::size_t i = 1; i < seen.size(); ++i)
    if (seen[i].second != seen[i - 1].second) flips.push_back(seen[i].first);
  // 10 ms each way: a 20 ms round trip, about 50 turns in a second.
  EXPECT_GE(flips.size(), 35u);
  EXPECT_LE(flips.size(), 55u);
  for (std::size_t i = 1; i < flips.size(); ++i) EXPECT_GE(flips[i] - flips[i - 1], 20ms) << i;
}

TEST(ConnectionPaths, NewPathRecordMtu) {
  struct Case {
    bool discovery;
    std::optional<std::uint16_t> peer;
    std::uint16_t want;
  };
  auto config = TransportConfig::make_default();
  config.initial_mtu(1400).min_mtu(1300);
  const Instant now = Instant{} + 1h;
  const NetworkPath np = NetworkPath::from_remote(SocketAddr{Ipv4Addr{{192, 0, 2, 1}}, 443});
  for (const Case& c : {Case{true, 1350, 1350}, Case{true, 1500, 1400},
                        Case{true, std::nullopt, 1400}, Case{false, 1350, 1400}}) {
    const PathData d = PathData::create(np, now, config, c.discovery, c.peer, 0);
    EXPECT_EQ(d.current_mtu(), c.want) << c.discovery << " " << c.peer.value_or(0);
    EXPECT_EQ(d.recovery.rtt.var, 166500us);
    EXPECT_EQ(d.recovery.in_flight.bytes, 0u);
  }
}

TEST(ConnectionConstruction, InitialValues) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    PairConfig cfg;
    cfg.link.seed = seed;
    ConnectionPair pair(cfg);
    pair.connect();
    const Connection& c = pair.c();
    EXPECT_GE(c.key_state().key_phase_budget, 10u);
    EXPECT_LE(c.key_state().key_phase_budget, 999u);
    EXPECT_TRUE(c.is_handshaking());
    // The ClientHello is queued before the first transmit and kept for a Retry.
    ASSERT_TRUE(c.state().as_handshake());
    ASSERT_TRUE(c.state().as_handshake()->client_hello);
    EXPECT_EQ(c.space(SpaceId::Initial)->pending.crypto.size(), 1u);
    EXPECT_EQ(c.state().as_handshake()->client_hello->size(),
              c.space(SpaceId::Initial)->pending.crypto.front().data.size());
    EXPECT_EQ(c.path_ids(), std::vector<PathId>{PathId::ZERO});
    EXPECT_TRUE(c.path_data(PathId::ZERO).validation.validated);
    EXPECT_FALSE(c.zero_rtt_enabled());
  }
  PairConfig no_idle;
  no_idle.client_transport->max_idle_timeout = VarInt::from_u32(0);
  ConnectionPair pair(no_idle);
  pair.connect();
  EXPECT_FALSE(pair.c().idle_timeout());
}

// Both sides allow `paths` concurrent paths.
PairConfig multipath(std::uint32_t paths) {
  PairConfig cfg;
  cfg.client_transport->max_concurrent_multipath_paths = paths;
  cfg.server_transport->max_concurrent_multipath_paths = paths;
  return cfg;
}

// The client opens a path to the server once it has the CIDs for one; nullopt after 10 s.
std::optional<PathId> open_client_path(ConnectionPair& pair, PathStatus status) {
  std::optional<PathId> id;
  (void)pair.drive(
      [&] {
        if (auto r = pair.c().open_path(pair.server().address, status, pair.now())) id = *r;
        return id.has_value();
      },
      10s);
  return id;
}

TEST(ConnectionPaths, OpenPathRefusals) {
  ConnectionPair pair(multipath(2));
  pair.connect();
  const NetworkPath to = pair.server().address;
  // During the handshake multipath is not negotiated yet.
  EXPECT_EQ(pair.c().open_path(to, PathStatus::Available, pair.now()).error(),
            PathError::Kind::MultipathNotNegotiated);
  ASSERT_TRUE(pair.handshake());
  EXPECT_EQ(pair.s().open_path(pair.client().address, PathStatus::Available, pair.now()).error(),
            PathError::Kind::ServerSideNotAllowed);
  const std::optional<PathId> p1 = open_client_path(pair, PathStatus::Backup);
  ASSERT_TRUE(p1);
  EXPECT_EQ(pair.c().path_status(*p1).value(), PathStatus::Backup);
  EXPECT_EQ(pair.c().path_data(*p1).status_seq, 1u);
  // Two concurrent paths: path id 2 is beyond both sides' limit.
  EXPECT_EQ(pair.c().open_path(to, PathStatus::Available, pair.now()).error(),
            PathError::Kind::MaxPathIdReached);
  ASSERT_TRUE(pair.c().space(SpaceId::Data)->pending.paths_blocked);
  EXPECT_EQ(*pair.c().space(SpaceId::Data)->pending.paths_blocked, PathId{1});
  EXPECT_EQ(pair.c().path_status(PathId{9}).error(), ClosedPath{});
  EXPECT_EQ(pair.c().set_path_status(PathId{9}, PathStatus::Backup).error(),
            SetPathStatusError::ClosedPath);
  EXPECT_EQ(pair.c().close_path(pair.now(), PathId{9}, VarInt::from_u32(0)).error(),
            ClosePathError::ClosedPath);
}

// The connection's probe timeout is the largest over its paths, whichever path is the slow one,
// and it agrees with loss recovery's own walk over the paths.
TEST(ConnectionPaths, PtoIsTheLargestOverThePaths) {
  ConnectionPair pair(multipath(2));
  ASSERT_TRUE(pair.handshake());
  const std::optional<PathId> p1 = open_client_path(pair, PathStatus::Available);
  ASSERT_TRUE(p1);
  Connection& c = pair.c();
  for (PathId slow : {PathId::ZERO, *p1}) {
    for (PathId p : {PathId::ZERO, *p1})
      c.path_data_mut(p).recovery.rtt = RttEstimator::initial(10ms);
    c.path_data_mut(slow).recovery.rtt = RttEstimator::initial(400ms);
    for (SpaceId space : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
      const Duration want = path_pto(c.recovery_state(), c.path_data(slow).recovery.rtt, space);
      EXPECT_EQ(c.pto(space), want) << slow.value;
      EXPECT_EQ(c.pto(space), pto(static_cast<RecoveryHost&>(c), space)) << slow.value;
    }
  }
}

// ---- an unreliable link ----

PairConfig lossy(std::uint64_t seed) {
  PairConfig cfg;
  cfg.link.seed = seed;
  cfg.link.loss = 0.05;
  cfg.link.reorder = 0.05;
  cfg.link.duplicate = 0.05;
  return cfg;
}

TEST(ConnectionLossyLink, HandshakeSucceedsForEverySeed) {
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    ConnectionPair pair(lossy(seed));
    ASSERT_TRUE(pair.handshake(60s)) << "seed " << seed;
  }
}

// Streams `total` bytes from client to server and checks them byte for byte.
void transfer(ConnectionPair& pair, std::size_t total,
              std::function<void(std::size_t)> on_progress = {}) {
  auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff); };
  const StreamId id = *pair.c().open_stream(Dir::Uni);
  std::size_t written = 0, read = 0;
  bool finished = false, mismatch = false;
  std::optional<StreamId> rid;
  std::vector<std::uint8_t> chunk(64 * 1024);
  ASSERT_TRUE(pair.drive(
      [&]() -> bool {
        while (written < total) {
          const std::size_t n = std::min(chunk.size(), total - written);
          for (std::size_t k = 0; k < n; ++k) chunk[k] = byte_at(written + k);
          auto w = pair.c().send_stream(id).write(std::span(chunk).first(n));
          if (!w || *w == 0) break;
          written += *w;
        }
        if (written == total && !finished) finished = pair.c().send_stream(id).finish().has_value();
        if (!rid) rid = pair.s().accept_stream(Dir::Uni);
        if (rid) {
          auto chunks = pair.s().recv_stream(*rid).read(true);
          if (chunks) {
            for (;;) {
              auto c = chunks->next(1 << 20);
              if (!c || !*c) break;
              const auto& b = (*c)->bytes;
              for (std::size_t k = 0; k < b.size(); ++k) mismatch |= b[k] != byte_at(read + k);
              read += b.size();
            }
            chunks->finalize();
          }
        }
        if (on_progress) on_progress(read);
        return read == total || mismatch;
      },
      600s))
      << "written " << written << " read " << read << " client state "
      << State::name(pair.c().state().kind()) << " server state "
      << State::name(pair.s().state().kind()) << " in flight "
      << pair.c().path_data(PathId::ZERO).recovery.in_flight.bytes << " cwnd "
      << pair.c().path_data(PathId::ZERO).recovery.congestion->window() << " lost: " << [&] {
           std::string r;
           for (auto* side : {&pair.client(), &pair.server()})
             for (auto& e : side->events)
               if (auto* l = std::get_if<Event::ConnectionLost>(&e.v))
                 r += l->reason.debug() + "; ";
           return r;
         }();
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(read, total);
}

TEST(ConnectionStreams, TenMegabytesOnACleanLink) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake(60s));
  transfer(pair, 10 * 1000 * 1000);
  // The credit the receiver granted shows in its sent-frame counts, and the sender's received
  // counts agree.
  const FrameStats granted = pair.s().path_stats(PathId::ZERO)->frame_tx;
  EXPECT_GT(granted.get(FrameStats::MAX_STREAM_DATA), 0u);
  const FrameStats seen = pair.c().path_stats(PathId::ZERO)->frame_rx;
  EXPECT_LE(seen.get(FrameStats::MAX_STREAM_DATA), granted.get(FrameStats::MAX_STREAM_DATA));
  EXPECT_GT(seen.get(FrameStats::MAX_STREAM_DATA), 0u);
  // The receiver sent only acknowledgements and flow-control credit: once the last ACK has
  // arrived nothing of it may be left in flight, so ACK-only packets never fill its window.
  ASSERT_TRUE(pair.drive(
      [&] {
        const auto& f = pair.s().path_data(PathId::ZERO).recovery.in_flight;
        return f.bytes == 0 && f.ack_eliciting == 0;
      },
      5s));
}

TEST(ConnectionLossyLink, TenMegabytesCrossByteExact) {
  ConnectionPair pair(lossy(7));
  ASSERT_TRUE(pair.handshake(60s));
  transfer(pair, 10 * 1000 * 1000);
  EXPECT_GT(pair.dropped(), 0u);
}

// A receiver that has read everything owes the sender nothing but the credit it already
// announced. When that MAX_STREAM_DATA is lost, only its retransmission can unblock the sender:
// no later read would announce a higher limit.
TEST(ConnectionLossyLink, LostStreamCreditIsSentAgain) {
  constexpr std::uint32_t kWindow = 64 * 1024;
  PairConfig cfg;
  cfg.server_transport->stream_receive_window = VarInt::from_u32(kWindow);
  ConnectionPair pair(cfg);
  ASSERT_TRUE(pair.handshake());
  const StreamId id = *pair.c().open_stream(Dir::Uni);
  const std::vector<std::uint8_t> chunk(16 * 1024, 7);
  for (int i = 0; i < 8; ++i) (void)pair.c().send_stream(id).write(chunk);
  std::optional<StreamId> rid;
  ASSERT_TRUE(pair.drive([&] {
    if (!rid) rid = pair.s().accept_stream(Dir::Uni);
    const RecvStream* r = rid ? pair.s().streams().recv_record(*rid) : nullptr;
    return r && r->end == kWindow;
  }));
  ASSERT_EQ(pair.c().streams().send_record(id)->max_data, kWindow);

  // The server reads it all while nothing it sends reaches the client: its new credit is lost.
  bool drop = true;
  pair.link().blackhole = [&](bool from_client) { return !from_client && drop; };
  std::size_t read = 0;
  auto chunks = pair.s().recv_stream(*rid).read(true);
  ASSERT_TRUE(chunks);
  while (auto c = chunks->next(1 << 20)) {
    if (!*c) break;
    read += (*c)->bytes.size();
  }
  chunks->finalize();
  ASSERT_EQ(read, kWindow);
  ASSERT_TRUE(pair.drive([&] { return false; }, 200ms) || true);
  drop = false;
  EXPECT_TRUE(
      pair.drive([&] { return pair.c().streams().send_record(id)->max_data > kWindow; }, 10s));
}

// With the peer gone silent, each probe timeout doubles the last one, but grows by at most the
// backoff step (2 s with the default 30 s idle timeout), until the idle timeout ends it.
TEST(ConnectionLossyLink, ProbeTimeoutsBackOff) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.drive([&] { return false; }, 1s) || true);
  std::vector<Instant> sends;
  pair.link().blackhole = [&](bool from_client) {
    if (from_client) sends.push_back(pair.now());
    return true;
  };
  const StreamId id = *pair.c().open_stream(Dir::Uni);
  const std::vector<std::uint8_t> data(100, 1);
  ASSERT_TRUE(pair.c().send_stream(id).write(data));
  pair.drive([&] { return pair.c().is_drained(); }, 60s);
  std::vector<Instant> bursts;
  for (Instant t : sends) {
    if (bursts.empty() || t != bursts.back()) bursts.push_back(t);
  }
  ASSERT_GE(bursts.size(), 8u);
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < bursts.size(); ++i) gaps.push_back(bursts[i] - bursts[i - 1]);
  const Duration step = 2s;
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    const Duration want = std::min(gaps[i - 1] + step, gaps[i - 1] * 2);
    EXPECT_LE(gaps[i] - want, 1ms) << "gap " << i;
    EXPECT_GE(gaps[i] - want, -1ms) << "gap " << i;
  }
  EXPECT_GT(gaps.back(), 2s);
}

TEST(ConnectionLossyLink, ForcedKeyUpdatesMidTransferLoseNothing) {
  ConnectionPair pair(lossy(11));
  ASSERT_TRUE(pair.handshake(60s));
  const std::size_t total = 4 * 1000 * 1000;
  int updates = 0;
  bool phase = pair.c().key_state().key_phase;
  transfer(pair, total, [&](std::size_t read) {
    if (pair.c().key_state().key_phase != phase) {
      phase = pair.c().key_state().key_phase;
      ++updates;
    }
    if (updates < 3 && read > (updates + 1) * total / 4) pair.c().force_key_update();
  });
  EXPECT_EQ(updates, 3);
}

// Every connection drops its Initial and Handshake keys soon after the handshake and then
// lives for as long as its peer does: what those spaces held, the space itself included, goes
// back when their keys go.
TEST(ConnectionSpaces, DiscardingASpaceGivesBackAllItTook) {
  ConnectionPair pair;
  pair.connect();
  SeededRng rng{std::uint64_t{1}};
  const std::int64_t before_new = base::testing::live_heap_bytes();
  auto fresh = std::make_unique<PacketSpace>(pair.now(), SpaceId::Handshake, rng);
  const std::int64_t taken = base::testing::live_heap_bytes() - before_new;
  fresh.reset();

  ASSERT_NE(pair.c().space(SpaceId::Handshake), nullptr);
  const std::int64_t before = base::testing::live_heap_bytes();
  pair.c().discard_space(pair.now(), SpaceId::Handshake);
  EXPECT_EQ(pair.c().space(SpaceId::Handshake), nullptr);
  EXPECT_GE(before - base::testing::live_heap_bytes(), taken);
  EXPECT_GE(taken, static_cast<std::int64_t>(sizeof(PacketSpace)));
}

// The handshake of a connection with eight paths' worth of IDs to hand out brings its events in a
// burst; once it is confirmed and they are taken, neither side's queues keep the room it took.
TEST(ConnectionSpaces, EventQueuesGiveBackTheHandshakesRoom) {
  ConnectionPair pair(multipath(8));
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.c().send_datagram(Bytes::copy_from("ping"), false));
  ASSERT_TRUE(pair.drive([&] { return pair.s().recv_datagram().has_value(); }));
  for (Connection* c : {&pair.c(), &pair.s()}) {
    EXPECT_LE(c->events().capacity(), EventQueue::kFirstSlots);
    EXPECT_LE(c->endpoint_events().capacity(), EndpointEventQueue::kFirstSlots);
  }
}

// Connected, neither side keeps the TLS library's session; what the connection still asks of its
// TLS session (the server's key, the protocol, key updates) goes on without it.
TEST(ConnectionTls, TheLibrarySessionIsFreedOnceBothSidesAreConnected) {
  const std::size_t before = crypto::tls_library_sessions();
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  EXPECT_TRUE(pair.drive([&] { return crypto::tls_library_sessions() == before; }, 1s))
      << crypto::tls_library_sessions() - before << " still held";
  auto peer = pair.c().crypto_session().peer_identity();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->certificates.size(), 1u);
  for (auto* side : {&pair.c(), &pair.s()}) {
    auto data = side->crypto_session().handshake_data();
    ASSERT_TRUE(data && data->protocol);
    EXPECT_EQ(std::string(data->protocol->begin(), data->protocol->end()), "tavrine-test");
  }
  const bool phase = pair.c().key_state().key_phase;
  pair.c().force_key_update();
  transfer(pair, 100 * 1000);
  EXPECT_NE(pair.c().key_state().key_phase, phase);
  EXPECT_TRUE(pair.c().state().is_established());
}

TEST(ConnectionZeroRtt, AcceptedWhenResumedDroppedWhenRejected) {
  struct Case {
    const char* name;
    bool server_forgets;
    bool accepted;
  };
  for (const Case& c : {Case{"resumed", false, true}, Case{"rejected", true, false}}) {
    ConnectionPair pair;
    ASSERT_TRUE(pair.handshake()) << c.name;
    // Let the session ticket arrive, then end the first connection.
    ASSERT_TRUE(pair.drive([&] { return false; }, 1s) || true);
    pair.c().close(pair.now(), VarInt::from_u32(0), {});
    ASSERT_TRUE(pair.drive([&] { return pair.c().is_drained(); })) << c.name;
    if (c.server_forgets) pair.renew_server_tls();
    pair.connect();
    ASSERT_TRUE(pair.c().zero_rtt_enabled()) << c.name;
    const StreamId id = *pair.c().open_stream(Dir::Uni);
    const std::vector<std::uint8_t> early(500, 7);
    ASSERT_TRUE(pair.c().send_stream(id).write(early)) << c.name;
    ASSERT_TRUE(pair.c().send_stream(id).finish()) << c.name;
    ASSERT_TRUE(pair.handshake())
        << c.name << " client " << State::name(pair.c().state().kind()) << " server "
        << (pair.server().conn ? State::name(pair.s().state().kind()) : "none") << " "
        << (pair.first_packet_error() ? pair.first_packet_error()->debug() : "") << [&] {
             std::string r;
             for (auto* side : {&pair.client(), &pair.server()})
               for (auto& e : side->events)
                 if (auto* l = std::get_if<Event::ConnectionLost>(&e.v))
                   r += l->reason.debug() + "; ";
             return r;
           }();
    EXPECT_EQ(pair.c().accepted_0rtt(), c.accepted) << c.name;
    if (c.accepted) {
      // The early data reached the server on the stream it was written to.
      std::size_t got = 0;
      ASSERT_TRUE(pair.drive([&] {
        if (auto rid = pair.s().accept_stream(Dir::Uni)) {
          if (auto r = pair.s().recv_stream(*rid).read(true)) {
            while (auto ch = r->next(4096)) {
              if (!*ch) break;
              got += (*ch)->bytes.size();
            }
            r->finalize();
          }
        }
        return got == early.size();
      })) << c.name;
    } else {
      // Rejected early streams are reset locally: writing to them fails.
      EXPECT_FALSE(pair.c().send_stream(id).write(early)) << c.name;
    }
  }
}

TEST(ConnectionMultipath, SecondPathCarriesTrafficAndPathZeroCanBeAbandoned) {
  ConnectionPair pair(multipath(4));
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.c().multipath_negotiated());
  const std::optional<PathId> p1 = open_client_path(pair, PathStatus::Available);
  ASSERT_TRUE(p1) << "no CIDs for a second path";
  ASSERT_EQ(*p1, PathId{1});
  // The same address as the validated path 0: the new path starts validated.
  ASSERT_TRUE(pair.c().path_data(*p1).validation.validated);
  EXPECT_EQ(pair.c().set_path_status(*p1, PathStatus::Backup).value(), PathStatus::Available);
  EXPECT_EQ(pair.c().set_path_status(*p1, PathStatus::Available).value(), PathStatus::Backup);
  ASSERT_TRUE(pair.drive([&] { return pair.s().has_path(*p1); }, 10s))
      << "the server never saw path 1";
  // Validated from the start, the path still answers its own challenge, and that announces it
  // (once) to an opener waiting for Established.
  auto established = [&] {
    std::size_t n = 0;
    for (const Event& e : pair.client().events) {
      if (const auto* pe = std::get_if<PathEvent>(&e.v)) {
        if (const auto* x = std::get_if<PathEvent::Established>(&pe->v); x && x->id == *p1) ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(pair.drive([&] { return established() > 0; }, 10s));

  auto exchange = [&](int n) {
    int sent = 0, got = 0;
    return pair.drive(
        [&] {
          while (sent < n && sent - got < 10 &&
                 pair.c().send_datagram(Bytes::copy_from("ping over paths"), false))
            ++sent;
          while (pair.s().recv_datagram()) ++got;
          return got == n;
        },
        30s);
  };
  ASSERT_TRUE(exchange(200));
  EXPECT_EQ(established(), 1u);
  // Every path's IDs went out: the queue they waited in keeps no room for them.
  for (Connection* side : {&pair.c(), &pair.s()}) {
    EXPECT_TRUE(side->space(SpaceId::Data)->pending.new_cids.empty());
    EXPECT_EQ(side->space(SpaceId::Data)->pending.new_cids.capacity(), 0u);
  }

  ASSERT_TRUE(pair.c().close_path(pair.now(), PathId::ZERO, VarInt::from_u32(7)));
  ASSERT_TRUE(pair.drive(
      [&] {
        for (auto& e : pair.client().events) {
          if (auto* pe = std::get_if<PathEvent>(&e.v);
              pe && std::holds_alternative<PathEvent::Discarded>(pe->v))
            return true;
        }
        return false;
      },
      30s));
  EXPECT_FALSE(pair.c().has_path(PathId::ZERO));
  EXPECT_TRUE(pair.c().state().is_established());
  EXPECT_TRUE(pair.c().abandoned_paths().contains(0));
  const auto before = pair.c().path_stats(*p1)->udp_tx.datagrams;
  ASSERT_TRUE(exchange(50));
  EXPECT_GT(pair.c().path_stats(*p1)->udp_tx.datagrams, before);
  // The brief read of a path gives the figures of its whole statistics, and nothing for a path
  // that is gone.
  for (Connection* side : {&pair.c(), &pair.s()}) {
    const auto stats = side->path_stats(*p1);
    const auto brief = side->path_brief(*p1);
    ASSERT_TRUE(stats && brief);
    EXPECT_EQ(brief->rtt, stats->rtt);
    EXPECT_EQ(brief->udp_rx_datagrams, stats->udp_rx.datagrams);
    EXPECT_EQ(brief->tx_datagram_frames, stats->frame_tx.get(FrameStats::DATAGRAM));
    EXPECT_EQ(brief->rx_datagram_frames, stats->frame_rx.get(FrameStats::DATAGRAM));
    EXPECT_EQ(brief->unanswered_since, stats->unanswered_since);
    EXPECT_FALSE(side->path_brief(PathId::ZERO));
  }
  EXPECT_GT(pair.c().path_brief(*p1)->tx_datagram_frames, 0u);
  EXPECT_GT(pair.s().path_brief(*p1)->rx_datagram_frames, 0u);
  // The last open path cannot be closed.
  EXPECT_EQ(pair.c().close_path(pair.now(), *p1, VarInt::from_u32(0)).error(),
            ClosePathError::LastOpenPath);
}

// ---- congestion controller hooks ----

struct HookCounts {
  std::uint64_t sent = 0, window_limited = 0, ack_frequency = 0, end_acks = 0, lost = 0;
  std::vector<std::uint64_t> thresholds;
  // When set, the window every controller reports, whatever Cubic says.
  std::optional<std::uint64_t> window;
};

// Cubic, with every hook the connection calls counted.
class CountingController final : public CongestionController {
 public:
  CountingController(std::unique_ptr<CongestionController> inner, std::shared_ptr<HookCounts> n)
      : inner_(std::move(inner)), n_(std::move(n)) {}
  std::string debug() const override { return inner_->debug(); }
  void on_sent(Instant now, std::uint64_t bytes, std::uint64_t pn) override {
    ++n_->sent;
    inner_->on_sent(now, bytes, pn);
  }
  void on_window_limited() override { ++n_->window_limited; }
  void on_ack_frequency(std::uint64_t threshold, Duration, std::uint64_t reordering) override {
    ++n_->ack_frequency;
    n_->thresholds = {threshold, reordering};
  }
  void on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t pn, bool app_limited,
              const RttEstimator& rtt) override {
    inner_->on_ack(now, sent, bytes, pn, app_limited, rtt);
  }
  void on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                   std::optional<std::uint64_t> largest) override {
    ++n_->end_acks;
    inner_->on_end_acks(now, in_flight, app_limited, largest);
  }
  void on_congestion_event(Instant now, Instant sent, bool persistent, bool is_ecn,
                           std::uint64_t lost_bytes, std::uint64_t largest) override {
    inner_->on_congestion_event(now, sent, persistent, is_ecn, lost_bytes, largest);
  }
  void on_packet_lost(std::uint16_t size, std::uint64_t pn, Instant now) override {
    ++n_->lost;
    inner_->on_packet_lost(size, pn, now);
  }
  void on_spurious_congestion_event() override { inner_->on_spurious_congestion_event(); }
  void on_mtu_update(std::uint16_t mtu) override { inner_->on_mtu_update(mtu); }
  std::uint64_t window() const override { return n_->window.value_or(inner_->window()); }
  ControllerMetrics metrics() const override { return inner_->metrics(); }
  std::unique_ptr<CongestionController> clone_box() const override {
    return std::make_unique<CountingController>(inner_->clone_box(), n_);
  }
  std::uint64_t initial_window() const override { return inner_->initial_window(); }

 private:
  std::unique_ptr<CongestionController> inner_;
  std::shared_ptr<HookCounts> n_;
};

struct CountingFactory final : CongestionControllerFactory {
  std::shared_ptr<HookCounts> n = std::make_shared<HookCounts>();
  std::unique_ptr<CongestionController> build(Instant now, std::uint16_t mtu) const override {
    return std::make_unique<CountingController>(CubicConfig::create()->build(now, mtu), n);
  }
};

TEST(ConnectionCongestion, ControllerHooksAreCalledByTransmitAndRecovery) {
  PairConfig cfg = lossy(3);
  auto factory = std::make_shared<CountingFactory>();
  cfg.client_transport->congestion_controller_factory = factory;
  // A delay far enough from the peer's 25 ms that the client asks for it.
  cfg.client_transport->ack_frequency =
      AckFrequencyConfig{VarInt::from_u32(2), VarInt::from_u32(3), Duration(10ms)};
  ConnectionPair pair(cfg);
  ASSERT_TRUE(pair.handshake(60s));
  transfer(pair, 1000 * 1000);
  const HookCounts& n = *factory->n;
  EXPECT_GT(n.sent, 0u);
  EXPECT_GT(n.end_acks, 0u);
  // A bulk transfer outruns the window, and a lossy link loses some of it.
  EXPECT_GT(n.window_limited, 0u);
  EXPECT_GT(n.lost, 0u);
  EXPECT_GE(n.ack_frequency, 1u);
  EXPECT_EQ(n.thresholds, (std::vector<std::uint64_t>{2, 3}));
}

// A queue bound by windows holds what the window allows now, within its floor and the send
// buffer; the oldest datagrams make room for the newest.
TEST(ConnectionDatagrams, AQueueBoundByWindowsFollowsTheWindow) {
  struct Case {
    std::optional<std::uint64_t> windows;
    std::uint64_t window, send_buffer, bound;
  };
  const Case cases[] = {
      {std::nullopt, 20000, 1048576, 1048576},  // unbound by windows: the send buffer
      {2, 20000, 1048576, TransportConfig::kDatagramSendFloor},
      {2, 100000, 1048576, 200000},
      {2, 900000, 1048576, 1048576},
      {2, 20000, 40000, 40000},  // a send buffer under the floor still holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    PairConfig cfg;
    auto factory = std::make_shared<CountingFactory>();
    cfg.client_transport->congestion_controller_factory = factory;
    cfg.client_transport->datagram_send_buffer_windows = c.windows;
    cfg.client_transport->datagram_send_buffer_size = c.send_buffer;
    ConnectionPair pair(cfg);
    ASSERT_TRUE(pair.handshake());
    // The window as it is when the datagrams are sent, not when the path was made.
    factory->n->window = c.window;
    EXPECT_EQ(pair.c().datagram_send_bound(), c.bound);
    const std::size_t n = c.bound / 1000 + 20;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> p(1000, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(pair.c().send_datagram(Bytes(std::move(p)), true));
    }
    const std::uint64_t queued = pair.c().datagrams().outgoing_total();
    EXPECT_LE(queued, c.bound);
    EXPECT_GT(queued, c.bound - 1000);
    // Nothing went out in between: what arrives is the newest, oldest first.
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(pair.drive([&] {
      while (auto d = pair.s().recv_datagram()) got.push_back(d->span()[0]);
      return got.size() == queued / 1000;
    }));
    EXPECT_EQ(got.front(), static_cast<std::uint8_t>(n - got.size()));
    EXPECT_EQ(got.back(), static_cast<std::uint8_t>(n - 1));
  }
}

// ---- the CID hook ----

// Holds our CIDs back until released; records the CIDs the peer announced.
struct RecordingCidHook final : CidHook {
  struct Gate {
    NetworkPath network_path;
    PathId path_id;
    std::uint64_t sequence;
    ConnectionId cid;
  };
  struct Record {
    NetworkPath network_path;
    PathId path_id;
    std::uint64_t sequence, retire_prior_to;
    ConnectionId cid;
    ResetToken reset_token;
  };
  bool release = true;
  std::vector<Gate> asked;
  std::vector<Record> recorded;

  std::string debug() const override { return "RecordingCidHook"; }
  bool gate_announcement(const NetworkPath& np, PathId id, std::uint64_t seq,
                         const ConnectionId& cid) override {
    asked.push_back({np, id, seq, cid});
    return release;
  }
  void record_event(const NetworkPath& np, PathId id, std::uint64_t seq, std::uint64_t retire,
                    const ConnectionId& cid, const ResetToken& token) override {
    recorded.push_back({np, id, seq, retire, cid, token});
  }
};

TEST(ConnectionCids, HookHoldsAnnouncementsBackAndLearnsThePeersIds) {
  PairConfig cfg;
  auto gate = std::make_shared<RecordingCidHook>();
  auto learner = std::make_shared<RecordingCidHook>();
  gate->release = false;
  cfg.server_transport->cid_hook = gate;
  cfg.client_transport->cid_hook = learner;
  ConnectionPair pair(cfg);
  ASSERT_TRUE(pair.handshake());
  pair.drive([] { return false; }, 2s);
  // Every CID the server was given was offered and held; the client heard of none, and the
  // held CIDs alone do not keep the server sending.
  ASSERT_FALSE(gate->asked.empty());
  EXPECT_TRUE(learner->recorded.empty());
  EXPECT_FALSE(pair.s().held_cids_.empty());
  EXPECT_EQ(gate->asked.front().network_path.remote, pair.client().address.remote);
  EXPECT_EQ(gate->asked.front().path_id, PathId::ZERO);
  const std::uint64_t idle_sent = pair.server().datagrams_sent;
  pair.drive([] { return false; }, 2s);
  EXPECT_LE(pair.server().datagrams_sent, idle_sent + 2);

  // Released, they go with the next packet the server sends for any reason.
  const std::size_t offers = gate->asked.size();
  gate->release = true;
  pair.s().ping();
  ASSERT_TRUE(pair.drive([&] { return !learner->recorded.empty(); }, 5s));
  EXPECT_GT(gate->asked.size(), offers);
  EXPECT_TRUE(pair.s().held_cids_.empty());
  pair.drive([] { return false; }, 1s);
  std::vector<std::uint64_t> held_seqs, learned_seqs;
  for (const auto& g : gate->asked) held_seqs.push_back(g.sequence);
  for (const auto& r : learner->recorded) {
    learned_seqs.push_back(r.sequence);
    EXPECT_EQ(r.network_path.remote, pair.server().address.remote);
    EXPECT_EQ(r.path_id, PathId::ZERO);
    EXPECT_EQ(r.retire_prior_to, 0u);
  }
  std::sort(held_seqs.begin(), held_seqs.end());
  held_seqs.erase(std::unique(held_seqs.begin(), held_seqs.end()), held_seqs.end());
  EXPECT_EQ(learned_seqs, held_seqs);
  // The token recorded is the one the client keeps for that CID.
  const auto next = pair.c().remote_cids_.at(0).next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, learner->recorded.front().reset_token);
  EXPECT_EQ(pair.c().remote_cids_.at(0).active(), learner->recorded.front().cid);
}

// ---- faults that once slipped through ----

// A server on an unvalidated path never sends more than three times what it received, however
// often its probe timer fires: here the client's first flight is all it ever gets.
TEST(ConnectionAntiAmplification, ServerStaysWithinThreeTimesReceived) {
  for (std::uint16_t mtu : {1200, 1452}) {
    PairConfig cfg;
    cfg.server_transport->initial_mtu(mtu);
    ConnectionPair pair(cfg);
    int client_datagrams = 0;
    pair.link().blackhole = [&](bool from_client) { return from_client && ++client_datagrams > 1; };
    pair.connect();
    pair.drive([&] { return pair.server().conn && pair.s().is_drained(); }, 40s);
    ASSERT_TRUE(pair.server().conn) << mtu;
    EXPECT_GT(pair.server().bytes_sent, 0u) << mtu;
    EXPECT_LE(pair.server().bytes_sent, 3 * pair.server().bytes_received) << mtu;
    const auto& v = pair.s().path_data(PathId::ZERO).validation;
    EXPECT_LE(v.total_sent, 3 * v.total_recvd) << mtu;
  }
}

// The client turns up at a new address (a relay) from which the server has heard one small
// packet. The server's challenge leaves at once in a datagram cut to three times that packet,
// validation completes and the path stays on the new address instead of falling back to the
// old, dead one. A challenge that short proves the address but not the path's MTU: until a
// full-size challenge is answered the MTU does not rise, here while the relay carries no
// full-size datagram for a while; afterwards the search raises it and traffic flows both ways.
TEST(ConnectionMigration, ChallengeToAnAddressHeardLittleFitsTheBudget) {
  for (const bool pad_to_mtu : {false, true}) {
    SCOPED_TRACE(pad_to_mtu ? "1-RTT datagrams padded to the MTU" : "no padding");
    PairConfig cfg;
    cfg.link.route_by_destination = true;
    cfg.server_transport->pad_to_mtu = pad_to_mtu;
    ConnectionPair pair(cfg);
    ASSERT_TRUE(pair.handshake());
    pair.drive([] { return false; }, 500ms);
    Connection& s = pair.s();
    auto path = [&]() -> const PathData& { return s.path_data(PathId::ZERO); };

    const SocketAddr relay{Ipv4Addr{{10, 0, 0, 9}}, 7000};
    pair.client().address = NetworkPath::from_remote(relay);
    int client_datagrams = 0;
    SocketAddr server_dst;
    std::vector<std::size_t> to_relay;  // sizes of the server's datagrams to the relay
    pair.link().on_send = [&](bool from_client, const SocketAddr& dst) {
      if (from_client) ++client_datagrams;
      server_dst = dst;
    };
    pair.link().on_datagram = [&](bool from_client, std::span<const std::uint8_t> bytes) {
      if (!from_client && server_dst == relay) to_relay.push_back(bytes.size());
    };
    // Only the client's first datagram from the relay gets through until the server answers.
    pair.link().blackhole = [&](bool from_client) {
      return from_client && client_datagrams > 1 && to_relay.empty();
    };
    ASSERT_TRUE(pair.c().send_datagram(Bytes::copy_from("x"), false));
    ASSERT_TRUE(pair.drive([&] { return !to_relay.empty(); }, 1s));
    ASSERT_EQ(path().network_path().remote, relay);
    EXPECT_LT(to_relay.front(), 1200u);
    EXPECT_LE(to_relay.front(), 3 * path().validation.total_recvd);
    EXPECT_LE(path().validation.total_sent, 3 * path().validation.total_recvd);

    ASSERT_TRUE(pair.drive([&] { return path().validation.validated; }, 1s));
    const std::uint16_t mtu = path().current_mtu();
    const std::uint64_t probes = s.path_stats(PathId::ZERO)->sent_plpmtud_probes;
    pair.link().mtu = 1199;
    pair.drive([] { return false; }, 3s);
    EXPECT_EQ(path().network_path().remote, relay);
    EXPECT_EQ(path().current_mtu(), mtu);
    EXPECT_EQ(s.path_stats(PathId::ZERO)->sent_plpmtud_probes, probes);
    EXPECT_TRUE(
        std::any_of(to_relay.begin(), to_relay.end(), [](std::size_t n) { return n >= 1200; }));

    pair.link().mtu = 65527;
    EXPECT_TRUE(pair.drive([&] { return path().current_mtu() > mtu; }, 10s));
    ASSERT_TRUE(pair.c().send_datagram(Bytes::copy_from("up"), false));
    ASSERT_TRUE(s.send_datagram(Bytes::copy_from("down"), false));
    std::optional<Bytes> up, down;
    ASSERT_TRUE(pair.drive([&] {
      if (!up) up = s.recv_datagram();
      if (!down) down = pair.c().recv_datagram();
      return up && down;
    }));
    EXPECT_EQ(path().network_path().remote, relay);
  }
}

// A server that fails on the client's first Initial (no common application protocol) tells
// the client why: the attempt is refused with an Initial CONNECTION_CLOSE, and the client ends
// with the server's error at once instead of waiting out its idle timeout.
TEST(ConnectionClose, ServerFailingOnFirstInitialSendsItsClose) {
  PairConfig cfg;
  cfg.server_alpn = {"something-else"};
  ConnectionPair pair(cfg);
  pair.connect();
  const Instant start = pair.now();
  ASSERT_TRUE(pair.drive(
      [&] { return ConnectionPair::has_event<Event::ConnectionLost>(pair.client()); }, 60s));
  EXPECT_LT(pair.now() - start, 1s);
  ASSERT_TRUE(pair.drive([&] { return pair.c().is_drained(); }, 60s));
  ASSERT_TRUE(pair.first_packet_error());
  std::optional<ConnectionError> lost;
  for (auto& e : pair.client().events) {
    if (auto* l = std::get_if<Event::ConnectionLost>(&e.v)) lost = l->reason;
  }
  ASSERT_TRUE(lost);
  ASSERT_EQ(lost->kind(), ConnectionError::Kind::ConnectionClosed) << lost->debug();
  EXPECT_EQ(lost->connection_close().error_code, pair.first_packet_error()->transport_error().code);
}

// A close packet with no room left for the close frame (its acknowledgements took it) must not
// clear the pending close: the next packet carries the frame.
TEST(ConnectionClose, CloseThatDoesNotFitGoesInTheNextPacket) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  Connection& c = pair.c();
  c.close(pair.now(), VarInt::from_u32(9), Bytes::copy_from("done"));
  std::vector<std::uint8_t> out;
  TransmitBuf buf(out, 1, 1200);
  buf.start_new_datagram_with_size(48);
  const auto o = c.poll_transmit_on_path(
      pair.now(), buf, PathId::ZERO, SpaceId::Data, c.send_permits(PathId::ZERO),
      c.remote_cids_.at(0).active(), true, DatagramPadding::None);
  EXPECT_EQ(o.kind, Connection::SpaceOutcome::Kind::Wrote);
  EXPECT_TRUE(c.send_close_);
  // That packet is lost to the test; the next one tells the server.
  ASSERT_TRUE(pair.drive(
      [&] { return ConnectionPair::has_event<Event::ConnectionLost>(pair.server()); }, 1s));
  for (auto& e : pair.server().events) {
    if (auto* l = std::get_if<Event::ConnectionLost>(&e.v)) {
      ASSERT_EQ(l->reason.kind(), ConnectionError::Kind::ApplicationClosed) << l->reason.debug();
      EXPECT_EQ(l->reason.application_close().error_code, 9u);
    }
  }
}

// Transport parameters at the edge of what the wire allows: every duration and count derived
// from them saturates or is clamped, and the connection runs on.
TEST(ConnectionPeerValues, ExtremeTransportParametersAreClamped) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  Connection& c = pair.c();
  TransportParameters p = c.peer_params();
  const std::uint64_t max = (std::uint64_t{1} << 62) - 1;
  p.max_idle_timeout = max;
  p.max_ack_delay = (1u << 14) - 1;
  p.max_udp_payload_size = max;
  p.active_connection_id_limit = max;
  c.set_peer_params(p);
  // The local 30 s wins over the peer's 2^62 ms.
  ASSERT_TRUE(c.idle_timeout());
  EXPECT_EQ(*c.idle_timeout(), 30s);
  EXPECT_LE(c.current_mtu(), 1500);
  EXPECT_EQ(c.recovery_state().ack_frequency.peer_max_ack_delay, 16383ms);
  const Duration pto = c.pto(SpaceId::Data);
  EXPECT_GT(pto, 16383ms);
  EXPECT_LT(pto, 60s);
  // The peer goes silent; probes and the idle timeout still end the connection in bounded time.
  pair.link().blackhole = [](bool) { return true; };
  ASSERT_TRUE(c.send_datagram(Bytes::copy_from("x"), false));
  ASSERT_TRUE(pair.drive([&] { return c.is_drained(); }, 120s));
}

// A datagram of `size` bytes that `from` sends on its first path carrying one PATH_CHALLENGE,
// as a peer probing from another of its addresses sends it.
std::vector<std::uint8_t> challenge_datagram(Connection& from, std::size_t size,
                                             std::uint64_t token) {
  std::vector<std::uint8_t> out;
  TransmitBuf buf(out, 1, size);
  buf.start_new_datagram_with_size(size);
  PacketNumberSpace& pns = from.spaces_[2]->for_path(PathId::ZERO);
  PacketBuilder::Params p;
  p.path_id = PathId::ZERO;
  p.number = pns.next_tx_number(from.rng_);
  p.largest_acked = pns.largest_acked_packet.value_or(0);
  p.dst_cid = from.remote_cids_.at(0).active();
  PacketBuilder b(buf, from.keys_, p, from.rng_);
  FrameStats fs;
  b.write_frame(frame::PathChallenge{token}, fs);
  b.pad_to(DatagramPadding::ToSize, static_cast<std::uint16_t>(size));
  (void)std::move(b).finish(from.keys_);
  return out;
}

// Both ends with NAT traversal: a client takes packets from another server address only then.
PairConfig nat_traversal_config() {
  PairConfig cfg;
  for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()}) {
    t->max_concurrent_multipath_paths = 4;
    t->max_remote_nat_traversal_addresses = 4;
  }
  return cfg;
}

// Hands `to` a datagram as its endpoint would, on the first path.
void receive_from(Connection& to, Instant now, const NetworkPath& from,
                  std::vector<std::uint8_t> bytes) {
  const std::size_t cid_len = to.local_cid_state_.at(0).cid_len();
  auto decoded = PartialDecode::create(std::move(bytes), cid_len, kSupportedVersions, true);
  ASSERT_TRUE(decoded);
  auto& [first, rest] = *decoded;
  to.handle_event(ProtoConnectionEvent{ProtoConnectionEvent::Datagram{ConnectionDatagram{
      now, from, PathId::ZERO, std::nullopt, std::move(first), std::move(rest)}}});
}

// A PATH_CHALLENGE from an address the path does not use is answered there, in a datagram of
// its own that counts nothing in flight, on either side, with a challenge of its own for NAT
// traversal. Nothing has validated that address, so the answer weighs at most three times what
// came from it: expanded to 1200 bytes when that fits, cut short otherwise.
TEST(ConnectionOffPath, ResponseToAnotherAddressKeepsToItsBudget) {
  struct Case {
    const char* name;
    bool server;
    std::size_t challenge;  // size of the datagram from the other address
    bool expanded;
  };
  const Case cases[] = {
      {"server, short challenge", true, 60, false},
      {"client, short challenge", false, 60, false},
      {"server, 399 bytes", true, 399, false},
      {"server, 400 bytes", true, 400, true},
      {"client, full-size challenge", false, 1200, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectionPair pair(nat_traversal_config());
    ASSERT_TRUE(pair.handshake());
    pair.drive([] { return false; }, 500ms);
    Connection& c = k.server ? pair.s() : pair.c();
    Connection& peer = k.server ? pair.c() : pair.s();
    const NetworkPath elsewhere = NetworkPath::from_remote(SocketAddr{Ipv4Addr{{192, 0, 2, 7}}, 9});
    receive_from(c, pair.now(), elsewhere, challenge_datagram(peer, k.challenge, 0x1234));
    const FrameStats tx = c.path_stats(PathId::ZERO)->frame_tx;
    const std::uint64_t responses = tx.get(FrameStats::PATH_RESPONSE);
    const std::uint64_t challenges = tx.get(FrameStats::PATH_CHALLENGE);
    const std::uint64_t in_flight = c.path_data(PathId::ZERO).recovery.in_flight.bytes;
    std::vector<std::uint8_t> out;
    auto t = c.poll_transmit(pair.now(), 10, out);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->destination, elsewhere.remote);
    EXPECT_FALSE(t->segment_size);
    EXPECT_LE(t->size, 3 * k.challenge);
    if (k.expanded) {
      EXPECT_GE(t->size, 1200u);
    } else {
      EXPECT_LT(t->size, 1200u);
    }
    EXPECT_EQ(c.path_data(PathId::ZERO).recovery.in_flight.bytes, in_flight);
    const FrameStats after = c.path_stats(PathId::ZERO)->frame_tx;
    EXPECT_EQ(after.get(FrameStats::PATH_RESPONSE), responses + 1);
    EXPECT_EQ(after.get(FrameStats::PATH_CHALLENGE), challenges + 1);
  }
}

// Two ends that each see the other at an address no validated path uses (each reaches the other
// through a relay, say) answer each other's challenges off the path, and each answer carries a
// challenge of its own for NAT traversal, which the other end answers in turn. The exchange ends
// once each end's riding challenge has been answered, where it used to go on one round trip after
// another for as long as neither end validated a path to that address.
TEST(ConnectionOffPath, RidingChallengesEndTheirExchange) {
  ConnectionPair pair(nat_traversal_config());
  ASSERT_TRUE(pair.handshake());
  pair.drive([] { return false; }, 500ms);
  Connection& c = pair.c();
  Connection& s = pair.s();
  const NetworkPath client_seen_at =
      NetworkPath::from_remote(SocketAddr{Ipv4Addr{{192, 0, 2, 7}}, 9});
  const NetworkPath server_seen_at =
      NetworkPath::from_remote(SocketAddr{Ipv4Addr{{198, 51, 100, 3}}, 7});
  auto sent = [](Connection& x, FrameStats::Counter f) {
    return x.path_stats(PathId::ZERO)->frame_tx.get(f);
  };
  // The off-path answer `from` sends to `to`, if it sends one.
  auto answer = [&](Connection& from,
                    const NetworkPath& to) -> std::optional<std::vector<std::uint8_t>> {
    for (int i = 0; i < 8; ++i) {
      const std::uint64_t before = sent(from, FrameStats::PATH_RESPONSE);
      std::vector<std::uint8_t> out;
      auto t = from.poll_transmit(pair.now(), 1, out);
      if (!t) return std::nullopt;
      if (t->destination == to.remote && sent(from, FrameStats::PATH_RESPONSE) > before) {
        out.resize(t->size);
        return out;
      }
    }
    return std::nullopt;
  };
  const std::uint64_t client_challenges = sent(c, FrameStats::PATH_CHALLENGE);
  const std::uint64_t server_challenges = sent(s, FrameStats::PATH_CHALLENGE);
  receive_from(s, pair.now(), client_seen_at, challenge_datagram(c, 60, 0x1234));
  int answers = 0;
  for (bool server_turn = true; answers < 100; ++answers, server_turn = !server_turn) {
    Connection& from = server_turn ? s : c;
    Connection& to = server_turn ? c : s;
    auto d = answer(from, server_turn ? client_seen_at : server_seen_at);
    if (!d) break;
    receive_from(to, pair.now(), server_turn ? server_seen_at : client_seen_at, std::move(*d));
  }
  EXPECT_LE(answers, 3);
  EXPECT_GE(sent(c, FrameStats::PATH_CHALLENGE), client_challenges + 1);
  EXPECT_GE(sent(s, FrameStats::PATH_CHALLENGE), server_challenges + 1);
}

// A packet that is neither ack-eliciting nor padded on request, but short enough to need padding
// for the header-protection sample, still counts as padded and so in flight.
TEST(ConnectionInFlight, SamplePaddingCountsAPacketInFlight) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.handshake());
  pair.drive([] { return false; }, 500ms);
  Connection& c = pair.c();
  const PacketNumberSpace& pns = c.spaces_[2]->for_path(PathId::ZERO);
  const std::uint64_t next = pns.peek_tx_number();
  // The shortest close: application code 0 and no reason, three bytes after the header.
  c.close(pair.now(), VarInt::from_u32(0), Bytes());
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(c.poll_transmit(pair.now(), 1, out));
  const SentPacket* sent = c.spaces_[2]->for_path(PathId::ZERO).sent_packets.get(next);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->ack_eliciting);
  EXPECT_GT(sent->size, 0u);
}

// ---- offload batches ----

// Datagrams shorter than the MTU leave in one batch when they are equal: the first one's size
// becomes the segment size, and a shorter one can only be the batch's last.
TEST(ConnectionTransmit, EqualShortDatagramsLeaveInOneBatch) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t segments;  // in the first transmit
  };
  const Case cases[] = {
      {"equal", {1000, 1000, 1000, 1000}, 4},
      {"shorter last", {1000, 1000, 1000, 600}, 4},
      {"shorter in the middle", {1000, 1000, 600, 1000}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair pair;
    ASSERT_TRUE(pair.handshake(60s));
    ASSERT_TRUE(pair.drive([] { return false; }, 1s) || true);
    for (std::size_t n : c.sizes)
      ASSERT_TRUE(pair.c().send_datagram(Bytes(std::vector<std::uint8_t>(n, 0x42)), false));
    std::vector<std::uint8_t> buf;
    auto t = pair.c().poll_transmit(pair.now(), 10, buf);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->segment_size);
    const std::size_t seg = *t->segment_size;
    EXPECT_LT(seg, pair.c().path_data(PathId::ZERO).current_mtu());
    EXPECT_EQ((t->size + seg - 1) / seg, c.segments);
    EXPECT_GT(t->size, seg * (c.segments - 1));
  }
}

// However many datagrams the caller allows, one transmit stays within what a single offloaded
// send can carry: the kernel refuses a larger batch whole.
TEST(ConnectionTransmit, BatchFitsOneUdpSend) {
  struct Case {
    std::uint16_t mtu;
    std::size_t segments;  // in the first transmit
  };
  for (const Case& c : {Case{1452, 45}, Case{9000, 7}}) {
    SCOPED_TRACE(c.mtu);
    PairConfig cfg;
    for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()}) {
      t->initial_mtu(c.mtu).min_mtu(c.mtu);
      t->mtu_discovery = std::nullopt;
      t->congestion_controller_factory = CubicConfig::create(std::uint64_t{1} << 30);
    }
    cfg.client_max_udp_payload_size = cfg.server_max_udp_payload_size = 65527;
    ConnectionPair pair(std::move(cfg));
    ASSERT_TRUE(pair.handshake(60s));
    ASSERT_TRUE(pair.drive([] { return false; }, 1s) || true);
    for (int i = 0; i < 64; ++i)
      ASSERT_TRUE(
          pair.c().send_datagram(Bytes(std::vector<std::uint8_t>(c.mtu - 100, 0x42)), false));
    std::vector<std::uint8_t> buf;
    auto t = pair.c().poll_transmit(pair.now(), 64, buf);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->segment_size);
    const std::size_t seg = *t->segment_size;
    EXPECT_LE(seg, c.mtu);
    EXPECT_LE(t->size, 65507u);
    EXPECT_EQ((t->size + seg - 1) / seg, c.segments);
  }
}

// ---- ACK frequency ----

// The client asks the server to acknowledge every tenth ack-eliciting packet. Each request is
// sent once rather than in every packet until the first is acknowledged, whether or not its
// delay differs from the peer's own; and the server then acknowledges a trickle of single
// packets less often than the default of every second one.
TEST(ConnectionAckFrequency, PeerAcknowledgesLessOftenAfterOneRequest) {
  struct Case {
    const char* name;
    std::optional<AckFrequencyConfig> ack_frequency;
  };
  const Case cases[] = {
      {"off", std::nullopt},
      {"peer's delay", AckFrequencyConfig{VarInt::from_u32(9), VarInt::from_u32(2), std::nullopt}},
      {"10 ms", AckFrequencyConfig{VarInt::from_u32(9), VarInt::from_u32(2), Duration(10ms)}},
      {"40 ms", AckFrequencyConfig{VarInt::from_u32(9), VarInt::from_u32(2), Duration(40ms)}},
  };
  std::optional<std::uint64_t> acks_without;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairConfig cfg;
    cfg.client_transport->ack_frequency = c.ack_frequency;
    ConnectionPair pair(cfg);
    ASSERT_TRUE(pair.handshake(60s));
    transfer(pair, 1000 * 1000);
    const std::uint64_t requests =
        pair.c().path_stats(PathId::ZERO)->frame_tx.get(FrameStats::ACK_FREQUENCY);
    if (c.ack_frequency) {
      EXPECT_GE(requests, 1u);
      EXPECT_LE(requests, 3u);
      EXPECT_TRUE(pair.c().recovery_state().ack_frequency.acknowledged);
    } else {
      EXPECT_EQ(requests, 0u);
    }
    // Forty small writes 2 ms apart: each packet reaches the server on its own.
    auto run_for = [&pair](Duration d) {
      const Instant until = pair.now() + d;
      (void)pair.drive([] { return false; }, d);
      pair.set_now(std::max(pair.now(), until));
    };
    run_for(100ms);
    const std::uint64_t acks_before =
        pair.s().path_stats(PathId::ZERO)->frame_tx.get(FrameStats::ACK);
    const StreamId id = *pair.c().open_stream(Dir::Uni);
    const std::vector<std::uint8_t> small(100, 0x5a);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(pair.c().send_stream(id).write(small));
      run_for(2ms);
    }
    run_for(100ms);
    const std::uint64_t acks =
        pair.s().path_stats(PathId::ZERO)->frame_tx.get(FrameStats::ACK) - acks_before;
    if (!c.ack_frequency) {
      EXPECT_GE(acks, 15u);
      acks_without = acks;
    } else {
      ASSERT_TRUE(acks_without);
      EXPECT_LE(acks * 2, *acks_without) << acks << " ACKs against " << *acks_without;
    }
  }
}

}  // namespace
}  // namespace quorel_proto
