/*
 * Exercises the datagram path of a peer connection handle over simulated QUIC connections: lookup,
 * batched receive and the send errors. Fixture establishes connections in a SimPair, wraps our end
 * in a QuicLink, records it in the TestPeer's table and keeps the peer's end for sending or
 * closing. TestPeer answers the handle's questions from that table under its lock, and its
 * Receiver reads straight from the QUIC connections. Tests change the table directly, so waking
 * waiters and closing entries happen only where a test does it by hand.
 */
#include "tavrine-p2p/endpoint/peer_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "quorel/testing.hpp"
#include "tavrine-p2p/endpoint/peer_connections.hpp"

namespace tavrine_p2p::endpoint::peer_connection {
namespace {

using namespace peer_connections;

// A peer connection over a real QUIC connection, with no paths to manage.
class QuicLink final : public PeerLink {
 public:
  explicit QuicLink(quorel::Connection c, std::uint64_t id) : conn_(std::move(c)), id_(id) {}
  // The id comes from Fixture, not from QUIC, and is the key under which insert_connection files
  // the entry.
  std::uint64_t stable_id() const override { return id_; }
  bool is_server_side() const override { return conn_.is_server_side(); }
  bool has_direct_path() const override { return true; }
  bool all_paths_rx_stale(Duration, Instant) const override { return false; }
  void set_candidate_addresses(std::span<const SocketAddr>, Instant) override {}
  void refresh_candidate_addresses(std::span<const SocketAddr>, Instant) override {}
  void select_path(Instant) override {}
  std::vector<std::uint32_t> redundant_relayed_paths(Instant) override { return {}; }
  void retire_quic_paths(std::span<const std::uint32_t>) override {}
  quorel::Connection& quic() override { return conn_; }

 private:
  quorel::Connection conn_;
  std::uint64_t id_;
};

// The peer's record as the datapath sees it: the table behind its lock and a receiver that takes
// the open connections' datagrams in turn.
class TestPeer final : public PeerTables, public std::enable_shared_from_this<TestPeer> {
 public:
  base::PoisonMutex<PeerConnections> table{"peer connections"};

  // The check and the registration of the waker share one guard, so a connection selected in
  // between cannot be missed.
  bool poll_inflight(runtime::Context& cx) override {
    auto g = lock();
    if (g->selected_open_entry()) return true;
    PeerConnections::add_waiter(g->connection_waiters, cx.waker());
    return false;
  }
  std::optional<PeerConnection> peer_connection() override {
    auto g = lock();
    const PeerConnectionEntry* e = g->selected_open_entry();
    if (!e) return std::nullopt;
    // shared_from_this requires the TestPeer to be owned by a shared_ptr, as Fixture does. Passing
    // the entry's inflight object gives handles of the same entry the same shared state.
    return PeerConnection(e->connection, shared_from_this(), e->inflight);
  }
  void register_waker(runtime::Context& cx) override {
    PeerConnections::add_waiter(lock()->connection_waiters, cx.waker());
  }
  bool poll_receive_wait(runtime::Context& cx, std::uint64_t id) override {
    return lock()->poll_receive_wait(cx, id);
  }
  std::unique_ptr<PeerDatagramSource> new_receiver() override {
    return std::make_unique<Receiver>(weak_from_this());
  }

 private:
  struct Reader {
    // Holding the link keeps it alive for the reader even if its entry leaves the table after the
    // snapshot.
    std::shared_ptr<PeerLink> link;
    quorel::Connection conn;
    runtime::Notified wait;
  };
  class Receiver final : public PeerDatagramSource {
   public:
    // The weak pointer keeps a receiver from prolonging the peer's life; once the peer is gone,
    // readers already collected still work.
    explicit Receiver(std::weak_ptr<TestPeer> peer) : peer_(std::move(peer)) {}
    std::optional<Bytes> poll_next(runtime::Context& cx) override {
      // The table is read only while there are no readers, so a connection recorded after the
      // first successful snapshot is not picked up. The guard ends with this block, before any
      // datagram is polled.
      if (auto p = peer_.lock(); p && readers_.empty()) {
        auto g = p->lock();
        for (auto& [id, e] : g->connections) {
          quorel::Connection c = e.connection.link->quic();
          auto wait = c.ref()->shared.datagram_received.notified();
          readers_.push_back(Reader{e.connection.link, c, std::move(wait)});
        }
      }
      for (std::size_t i = 0; i < readers_.size(); ++i) {
        // With no readers the loop body never runs, so the modulo cannot divide by zero.
        Reader& r = readers_[(next_ + i) % readers_.size()];
        Bytes slot;
        auto p = r.conn.poll_read_datagrams(cx, std::span(&slot, 1), r.wait);
        if (p.is_ready() && p.value() && *p.value() == 1) {
          // The next poll starts just after the reader that delivered, so a busy connection cannot
          // starve the other. With two readers and next_ 0, a datagram from reader 0 sets next_ to
          // 1; one from reader 1 sets it back to 0.
          next_ = (next_ + i + 1) % readers_.size();
          return slot;
        }
      }
      return std::nullopt;
    }

   private:
    std::weak_ptr<TestPeer> peer_;
    std::vector<Reader> readers_;
    std::size_t next_ = 0;
  };

  // Aborts when the mutex yields no guard, so the callers above can use the result unchecked.
  base::PoisonMutex<PeerConnections>::Guard lock() {
    auto g = table.lock();
    if (!g) std::abort();
    return std::move(*g);
  }
};

// Counts its wakes.
struct CountingTarget final : runtime::WakeTarget {
  std::atomic<int> wakes{0};
  void wake() noexcept override { ++wakes; }
};

// Stores n in the first four bytes, lowest byte first, and leaves the rest zero: 258 becomes 2, 1,
// 0, 0. The size must be at least 4, or the loop writes past the vector.
Bytes payload(std::uint32_t n, std::size_t size = 8) {
  std::vector<std::uint8_t> v(size, 0);
  for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Bytes(std::move(v));
}
// Inverse of payload. The top byte is widened to unsigned before the shift, because as a promoted
// int a value of 128 or more would reach the sign bit.
std::uint32_t number(const Bytes& b) {
  auto s = b.span();
  return s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<std::uint32_t>(s[3]) << 24);
}

struct Fixture {
  // Declared first and so destroyed last, after the peer and the remote ends that use its
  // connections.
  quorel::testing::SimPair pair;
  std::shared_ptr<TestPeer> peer = std::make_shared<TestPeer>();
  std::vector<quorel::Connection> remote_ends;  // the peer's side of each connection

  explicit Fixture(std::shared_ptr<const quorel_proto::TransportConfig> transport = nullptr)
      : pair(7, {}, std::move(transport)) {}

  // A connection dialled by us, recorded (and selected when `select`); returns its id.
  std::uint64_t connect(bool select) {
    auto [client, server] = quorel::testing::establish(pair);
    remote_ends.push_back(server);
    // Taken after the push, so ids start at 1 and the peer's end of connection id is
    // remote_ends[id - 1].
    const std::uint64_t id = remote_ends.size();
    auto g = peer->table.lock();
    (**g).insert_connection(
        PeerConnectionRecord{pair.server_addr, std::make_shared<QuicLink>(client, id)}, 0,
        pair.rt.now());
    if (select) (**g).selected = id;
    return id;
  }
  // Marks only the table entry; the QUIC connection beneath stays open. An id that is not in the
  // table makes at() throw.
  void close_entry(std::uint64_t id) {
    auto g = peer->table.lock();
    (**g).connections.at(id).retire_reason = RetireReason::LostRace;
  }
};

TEST(PeerConnectionLookup, WaitsForASelectedOpenConnection) {
  Fixture f;
  auto* target = new CountingTarget;
  runtime::Waker w = runtime::Waker::adopt(target);
  runtime::Context cx(w);
  EXPECT_TRUE(p2p_peer_connection_lookup(*f.peer, cx).is_pending());
  EXPECT_TRUE(p2p_peer_connection_lookup(*f.peer, cx).is_pending());
  // Both polls used the same waker, which add_waiter stores once.
  EXPECT_EQ((**f.peer->table.lock()).connection_waiters.size(), 1u);

  const std::uint64_t id = f.connect(true);
  // The convergence pass wakes the waiters once it has a connection to select.
  for (auto& waker : PeerConnections::take_waiters((**f.peer->table.lock()).connection_waiters)) {
    waker.wake();
  }
  EXPECT_EQ(target->wakes, 1);
  auto ready = p2p_peer_connection_lookup(*f.peer, cx);
  ASSERT_TRUE(ready.is_ready());
  EXPECT_EQ(ready.value().stable_id(), id);

  // The table still names this id as selected, but a closing entry no longer counts as open, so
  // the lookup waits again.
  f.close_entry(id);
  EXPECT_TRUE(p2p_peer_connection_lookup(*f.peer, cx).is_pending());
}

// Takes `want` datagrams through the handle, 32 per call, with the runtime's time moving.
struct Drain {
  PeerConnection* handle;
  std::size_t want;
  std::vector<Bytes> got;
  runtime::Poll<bool> poll(runtime::Context& cx) {
    for (;;) {
      // Batches accumulate in got until want is reached; pending is passed on so that the runtime
      // can move time forward and poll again.
      auto r = handle->recv_datagram_batch(cx, got, 32);
      if (!r.ready) return runtime::pending;
      if (r.taken == 0) return false;  // the connection ended
      if (got.size() >= want) return true;
    }
  }
};

TEST(PeerConnectionDatagrams, TwoConnectionsOfOnePeerDeliverEachDatagramOnce) {
  Fixture f;
  // Only the first connection is selected, yet datagrams must arrive from both. Both are recorded
  // before the first receive because Receiver takes its snapshot once.
  f.connect(true);
  f.connect(false);
  runtime::Waker w;
  runtime::Context cx(w);
  auto handle = p2p_peer_connection_lookup(*f.peer, cx);
  ASSERT_TRUE(handle.is_ready());
  PeerConnection conn = std::move(handle).value();

  // Nothing yet, count 0 included: pending while the connection is open.
  std::vector<Bytes> out;
  EXPECT_FALSE(conn.recv_datagram_batch(cx, out, 0).ready);
  EXPECT_FALSE(conn.recv_datagram_batch(cx, out, 32).ready);

  constexpr std::uint32_t kTotal = 10000;
  std::vector<Bytes> batch;
  std::set<std::uint32_t> seen;
  std::size_t duplicates = 0;
  std::set<std::size_t> from_connections;
  for (std::uint32_t next = 0; next < kTotal;) {
    // One round: 16 from each end, all of them taken before the next round.
    // The peer sends on both of its connections in turn.
    for (std::size_t side = 0; side < 2 && next < kTotal; ++side) {
      batch.clear();
      for (int i = 0; i < 16 && next < kTotal; ++i) batch.push_back(payload(next++));
      ASSERT_EQ(*f.remote_ends[side].send_datagrams(batch), batch.size());
    }
    // Everything taken so far is in seen or counted as a duplicate, so the difference is what is
    // still outstanding: 32 in a full round, and 16 in the last, since 10000 is 312 rounds of 32
    // plus 16.
    Drain drain{&conn, next - seen.size() - duplicates, {}};
    ASSERT_TRUE(f.pair.rt.run_until(drain));
    for (const Bytes& b : drain.got) {
      if (!seen.insert(number(b)).second) ++duplicates;
      // Blocks of 16 alternate between the ends, so the block's parity names the sender: 5 / 16 is
      // 0, side 0; 20 / 16 is 1, side 1.
      from_connections.insert(number(b) / 16 % 2);
    }
  }
  EXPECT_EQ(seen.size(), kTotal);
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(from_connections.size(), 2u);

  // A second handle of the same entry shares the receiver; once the entry is closing and
  // nothing is buffered, the datapath sees the end.
  f.close_entry(conn.stable_id());
  EXPECT_TRUE(conn.recv_datagram_batch(cx, out, 32).ready);
  EXPECT_TRUE(out.empty());
}

TEST(PeerConnectionDatagrams, SendErrors) {
  Fixture f;
  const std::uint64_t id = f.connect(true);
  runtime::Waker w;
  runtime::Context cx(w);
  PeerConnection conn = std::move(p2p_peer_connection_lookup(*f.peer, cx)).value();
  const std::uint64_t max = *conn.record().link->quic().max_datagram_size();
  // One byte over the limit is enough to be refused.
  std::vector<Bytes> too_large = {payload(1, max + 1)};
  EXPECT_EQ(conn.send_datagram(too_large).error(), DatagramSendErrorKind::TooLarge);

  // More than the connection's datagram buffer holds: accepted, the oldest give way.
  const std::size_t n =
      quorel_proto::TransportConfig::make_default().datagram_send_buffer_size / max + 8;
  std::vector<Bytes> big;
  // Each payload has the maximum size, so the total passes the buffer by more than seven payloads.
  // With a limit of 1000 and a buffer of 10000, n would be 18, or 18000 bytes.
  for (std::size_t i = 0; i < n; ++i) big.push_back(payload(static_cast<std::uint32_t>(i), max));
  EXPECT_EQ(conn.send_datagram(big), n);

  f.remote_ends[id - 1].close(quorel_proto::VarInt::from_u32(0), {});
  // The close has to travel to our end first; without moving the time, the send could still find
  // the connection open.
  f.pair.rt.advance(std::chrono::seconds(1));
  EXPECT_EQ(conn.send_datagram(std::vector<Bytes>{payload(1)}).error(),
            DatagramSendErrorKind::ConnectionLost);
}

TEST(PeerConnectionDatagrams, PeerWithoutDatagramsIsUnsupported) {
  auto transport = quorel_proto::TransportConfig::make_default();
  // Has to be set before the Fixture is built, since the connections are established with this
  // configuration.
  transport.datagram_receive_buffer_size = std::nullopt;
  Fixture f(std::make_shared<const quorel_proto::TransportConfig>(transport));
  f.connect(true);
  runtime::Waker w;
  runtime::Context cx(w);
  PeerConnection conn = std::move(p2p_peer_connection_lookup(*f.peer, cx)).value();
  EXPECT_EQ(conn.send_datagram(std::vector<Bytes>{payload(1)}).error(),
            DatagramSendErrorKind::Unsupported);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::peer_connection
