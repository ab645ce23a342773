#include "quorel/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quorel/path.hpp"
#include "quorel/testing.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using quorel_proto::SocketAddr;
using testing::establish;
using testing::SimPair;

constexpr std::uint64_t kSendBuffer = 1048576;  // the default datagram send buffer

// A payload whose first four bytes number it.
Bytes numbered(std::uint32_t n, std::size_t size) {
  std::vector<std::uint8_t> v(size, 0x5a);
  for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return Bytes(std::move(v));
}

std::uint32_t number_of(const Bytes& b) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | b.data()[i];
  return n;
}

// Reads datagrams until none arrives for a while; returns their numbers in arrival order.
runtime::Task<std::vector<std::uint32_t>> drain_datagrams(Connection c) {
  std::vector<std::uint32_t> got;
  std::vector<Bytes> slots(64);
  for (;;) {
    auto n = co_await runtime::timeout(500ms, c.read_datagrams(slots));
    if (!n || !*n) co_return got;
    for (std::size_t i = 0; i < **n; ++i) got.push_back(number_of(slots[i]));
  }
}

// A burst leaves the driver's send buffers room for a whole offload batch. Once the connection
// is back to small sends they give that room back, and between its polls it holds no send
// buffers at all; the next burst takes the room again. Small sends include a probe timeout's
// two probes, which leave in one batch: a peer slow to acknowledge draws them on every
// keep-alive, and they alone must not keep a burst's room.
TEST(ConnectionDatagrams, SendBuffersGiveBackABurstsRoomOnceSendsAreSmall) {
  SimPair p(7, {}, nullptr, "10.0.0.1", "10.0.0.2", SimSocketOptions{.max_transmit_segments = 16});
  auto [client, server] = establish(p);
  auto burst = [&] {
    std::vector<Bytes> many;
    for (std::uint32_t i = 0; i < 200; ++i) many.push_back(numbered(i, 1000));
    ASSERT_TRUE(client.send_datagrams(many));
    EXPECT_FALSE(p.rt.run_until(drain_datagrams(server)).empty());
  };
  auto lone = [&](std::uint32_t i) {
    ASSERT_TRUE(client.send_datagrams(std::vector<Bytes>{numbered(i, 100)}));
    EXPECT_EQ(p.rt.run_until(drain_datagrams(server)).size(), 1u);
  };
  auto unanswered = [&](std::uint32_t i) {
    p.server_faults->hold_recv = true;
    ASSERT_TRUE(client.send_datagrams(std::vector<Bytes>{numbered(i, 100)}));
    p.rt.run_until(runtime::sleep(1s));
    p.server_faults->release_recv();
    EXPECT_EQ(p.rt.run_until(drain_datagrams(server)).size(), 1u);
  };
  const struct {
    const char* name;
    bool probed;
  } cases[] = {{"lone datagrams", false}, {"each followed by a probe timeout", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    burst();
    EXPECT_GT(client.send_buffer_room(), 16384u) << "a burst goes out in offload batches";
    for (std::uint32_t i = 0; i < 12; ++i) c.probed ? unanswered(i) : lone(i);
    EXPECT_EQ(client.send_buffer_room(), 0u) << "an idle connection keeps its send buffers";
  }
  burst();
  EXPECT_GT(client.send_buffer_room(), 16384u);
}

// A burst of received datagrams grows the queue of events the server's driver takes; a second of
// lone datagrams later it is back to room for two, and the next burst grows it again.
TEST(ConnectionDriver, EventQueueGivesBackABurstsRoomOnceQuiet) {
  SimPair p(7, {}, nullptr, "10.0.0.1", "10.0.0.2", {});
  auto [client, server] = establish(p);
  auto burst = [&] {
    std::vector<Bytes> many;
    for (std::uint32_t i = 0; i < 2000; ++i) many.push_back(numbered(i, 1000));
    ASSERT_TRUE(client.send_datagrams(many));
    EXPECT_FALSE(p.rt.run_until(drain_datagrams(server)).empty());
  };
  burst();
  ASSERT_GT(server.event_queue_room(), ConnectionDriver::kQuietEvents);
  for (std::uint32_t i = 0; i < 15; ++i) {
    ASSERT_TRUE(client.send_datagrams(std::vector<Bytes>{numbered(i, 100)}));
    EXPECT_EQ(p.rt.run_until(drain_datagrams(server)).size(), 1u);
    p.rt.advance(100ms);
  }
  EXPECT_LE(server.event_queue_room(), ConnectionDriver::kQuietEvents);
  burst();
  EXPECT_GT(server.event_queue_room(), ConnectionDriver::kQuietEvents);
}

// Sent datagrams pass an outbox on their way to the driver, received ones wait in an inbox for
// their reader. A second after the last datagram, once both are empty, they give back their room;
// the next datagram takes some again, and while datagrams keep coming the room stays.
TEST(ConnectionDriver, DatagramQueuesGiveBackTheirRoomOnceQuiet) {
  SimPair p(7, {}, nullptr, "10.0.0.1", "10.0.0.2", {});
  auto [client, server] = establish(p);
  auto one = [&](std::uint32_t i) {
    ASSERT_TRUE(client.send_datagrams(std::vector<Bytes>{numbered(i, 100)}));
    EXPECT_EQ(p.rt.run_until(drain_datagrams(server)).size(), 1u);
  };
  one(0);
  ASSERT_GT(client.datagram_outbox_room(), 0u);
  ASSERT_GT(server.datagram_inbox_room(), 0u);
  for (std::uint32_t i = 1; i < 6; ++i) {
    one(i);
    p.rt.advance(400ms);
    EXPECT_GT(client.datagram_outbox_room(), 0u) << "datagrams still go";
    EXPECT_GT(server.datagram_inbox_room(), 0u) << "datagrams still come";
  }
  // Each driver looks at its next poll, here for a byte on a stream.
  p.rt.advance(1500ms);
  auto poke = [](Connection c) -> runtime::Task<bool> {
    auto s = co_await c.open_uni();
    if (!s) co_return false;
    std::vector<std::uint8_t> byte(1, 0x01);
    co_return co_await testing::write_all(*s, std::move(byte));
  };
  ASSERT_TRUE(p.rt.run_until(poke(client)));
  p.rt.run_until(runtime::sleep(50ms));
  EXPECT_EQ(client.datagram_outbox_room(), 0u);
  EXPECT_EQ(server.datagram_inbox_room(), 0u);
  one(6);
  EXPECT_GT(client.datagram_outbox_room(), 0u);
  EXPECT_GT(server.datagram_inbox_room(), 0u);
}

TEST(ConnectionDatagrams, BatchSendQueuesUnderOneLockWithTheDropFlag) {
  SimPair p;
  auto [client, server] = establish(p);
  const auto max = client.max_datagram_size();
  ASSERT_TRUE(max);
  ASSERT_EQ(client.datagram_send_buffer_space(), kSendBuffer);

  EXPECT_EQ(client.send_datagrams({}), 0u);

  // One payload above the limit refuses the whole batch before any is queued.
  const std::vector<Bytes> mixed = {numbered(0, 100), numbered(1, *max + 1), numbered(2, 100)};
  auto refused = client.send_datagrams(mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SendDatagramError::Kind::TooLarge);
  EXPECT_EQ(client.datagram_send_buffer_space(), kSendBuffer);

  // More than the queue holds, in one call: all are taken, the oldest make room for the newest,
  // and the queued bytes never pass the buffer.
  constexpr std::uint32_t kSent = 1200;
  std::vector<Bytes> many;
  for (std::uint32_t i = 0; i < kSent; ++i) many.push_back(numbered(i, 1000));
  auto queued = client.send_datagrams(many);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, kSent);
  EXPECT_LT(client.datagram_send_buffer_space(), 1000u);
  const std::uint32_t kept = static_cast<std::uint32_t>(kSendBuffer / 1000);

  auto got = p.rt.run_until(drain_datagrams(server));
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.size(), kept);
  EXPECT_GE(*std::min_element(got.begin(), got.end()), kSent - kept);
  EXPECT_EQ(got.back(), kSent - 1);

  client.close(VarInt::from_u32(0), {});
  auto lost = client.send_datagrams(mixed);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, SendDatagramError::Kind::ConnectionLost);
  ASSERT_TRUE(lost.error().error);
  EXPECT_EQ(lost.error().error->kind(), ConnectionError::Kind::LocallyClosed);
}

// A full queue's oldest datagrams make room for later sends wherever they wait: still with the
// senders' share or already in the protocol's queue. What arrives is in order and ends with the
// newest; the later batch, which fits the buffer, arrives whole.
TEST(ConnectionDatagrams, LaterSendsPushOutTheOldestQueued) {
  SimPair p;
  auto [client, server] = establish(p);
  const auto kept = static_cast<std::uint32_t>(kSendBuffer / 1000);
  std::vector<Bytes> first, second;
  for (std::uint32_t i = 0; i < kept; ++i) first.push_back(numbered(i, 1000));
  for (std::uint32_t i = kept; i < 2 * kept; ++i) second.push_back(numbered(i, 1000));
  // Without acknowledgements the congestion window holds most of the first batch back in the
  // protocol's queue.
  p.server_faults->hold_recv = true;
  ASSERT_TRUE(client.send_datagrams(first));
  p.rt.run_until_stalled();
  ASSERT_TRUE(client.send_datagrams(second));
  p.server_faults->release_recv();
  auto got = p.rt.run_until(drain_datagrams(server));
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.back(), 2 * kept - 1);
  const auto later = std::count_if(got.begin(), got.end(), [&](auto n) { return n >= kept; });
  EXPECT_EQ(later, kept);
  EXPECT_LT(got.size() - later, kept / 2) << "the older batch was not pushed out";
}

// Counts how often a future was polled before it completed.
template <typename F>
struct CountPolls {
  F inner;
  int* polls;
  auto poll(runtime::Context& cx) {
    ++*polls;
    return inner.poll(cx);
  }
};
template <typename F>
CountPolls(F, int*) -> CountPolls<F>;

TEST(ConnectionDatagrams, SenderWaitingForRoomWakesOnceItIsThere) {
  SimPair p;
  auto [client, server] = establish(p);
  std::vector<Bytes> fill;
  for (std::uint32_t i = 0; i < kSendBuffer / 1000; ++i) fill.push_back(numbered(i, 1000));
  ASSERT_TRUE(client.send_datagrams(fill));
  ASSERT_LT(client.datagram_send_buffer_space(), 1000u);

  // The driver sends a few datagrams per poll; the waiter is polled again only once the room it
  // asked for is free, not after every poll that sent some.
  int polls = 0;
  auto room = p.rt.run_until(CountPolls{client.datagram_send_space(300000), &polls});
  ASSERT_TRUE(room);
  EXPECT_GE(*room, 300000u);
  EXPECT_LE(polls, 3);

  // Asking for more than the queue holds waits for an empty queue.
  auto all = p.rt.run_until(client.datagram_send_space(kSendBuffer * 4));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, kSendBuffer);

  // A wait in progress ends with the connection's error.
  ASSERT_TRUE(client.send_datagrams(fill));
  auto ended = p.rt.run_until([](Connection c) -> runtime::Task<std::optional<ConnectionError>> {
    auto wait = c.datagram_send_space(kSendBuffer);
    runtime::Waker noop;
    runtime::Context cx(noop);
    if (wait.poll(cx).is_ready()) co_return std::nullopt;
    c.close(VarInt::from_u32(3), {});
    auto r = co_await wait;
    if (r) co_return std::nullopt;
    co_return r.error();
  }(client));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind(), ConnectionError::Kind::LocallyClosed);
}

// Datagrams of the protocol's consecutive transmits go out in offload batches: equal sizes join,
// a shorter one ends a batch, a longer one waits for the next. The receiver splits every batch
// by its segment size, so a wrongly joined batch, or a held transmit that got lost or
// overwritten, would not arrive in order.
TEST(ConnectionDriver, DatagramsGoOutAsOffloadBatches) {
  struct Case {
    const char* name;
    std::size_t (*size_of)(std::uint32_t i);
    double fewest_segments_per_send;  // on average
  };
  const Case cases[] = {
      {"all equal", [](std::uint32_t) -> std::size_t { return 1000; }, 5.0},
      {"long and short in turn", [](std::uint32_t i) -> std::size_t { return i % 2 ? 500 : 1000; },
       1.8},
      {"growing", [](std::uint32_t i) -> std::size_t { return 100 + i % 1000; }, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimSocketOptions sockets;
    sockets.max_transmit_segments = 64;
    SimPair p(7, {}, nullptr, "10.0.0.1", "10.0.0.2", sockets);
    auto [client, server] = establish(p);
    p.client_faults->sends.clear();

    constexpr std::uint32_t kSent = 400;
    std::vector<Bytes> batch;
    for (std::uint32_t i = 0; i < kSent; ++i) batch.push_back(numbered(i, c.size_of(i)));
    ASSERT_TRUE(client.send_datagrams(batch));
    auto got = p.rt.run_until(drain_datagrams(server));
    ASSERT_EQ(got.size(), kSent);
    for (std::uint32_t i = 0; i < kSent; ++i) ASSERT_EQ(got[i], i);

    std::size_t segments = 0, largest = 0;
    for (auto [bytes, seg] : p.client_faults->sends) {
      const std::size_t n = seg ? (bytes + seg - 1) / seg : 1;
      largest = std::max(largest, n);
      segments += n;
      if (seg) {
        EXPECT_GT(bytes, seg * (n - 1)) << "only the last segment may be short";
      }
    }
    EXPECT_LE(largest, ConnectionDriver::kMaxTransmitSegments);
    EXPECT_GE(static_cast<double>(segments),
              c.fewest_segments_per_send * static_cast<double>(p.client_faults->sends.size()));
  }
}

// Sparse datagrams reach their reader before the driver sends anything for them: the
// acknowledgement that every second one calls for waits until the reader (which would pass
// the datagram on to a TUN device, say) has run, and then still goes out.
TEST(ConnectionDriver, ReaderOfSparseDatagramsRunsBeforeTheirAcknowledgement) {
  SimPair p;
  auto [client, server] = establish(p);
  p.rt.run_until_stalled();
  struct Read {
    std::size_t sends_before = 0;  // the server's sends when the datagram left the client
    std::size_t sends_at_read = 0;
    std::size_t sends_after = 0;  // once everything settled
  };
  std::vector<Read> reads;
  for (std::uint32_t i = 0; i < 10; ++i) {
    Read r;
    r.sends_before = p.server_faults->sends.size();
    ASSERT_TRUE(client.send_datagrams(std::vector<Bytes>{numbered(i, 100)}));
    auto got = p.rt.run_until([](Connection c, const testing::FaultScript* faults,
                                 std::size_t* at_read) -> runtime::Task<bool> {
      auto d = co_await c.read_datagram();
      *at_read = faults->sends.size();
      co_return d.has_value();
    }(server, p.server_faults.get(), &r.sends_at_read));
    ASSERT_TRUE(got);
    p.rt.run_until_stalled();
    r.sends_after = p.server_faults->sends.size();
    reads.push_back(r);
  }
  std::size_t acknowledged = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].sends_at_read, reads[i].sends_before) << "datagram " << i;
    acknowledged += reads[i].sends_after > reads[i].sends_at_read;
  }
  EXPECT_GE(acknowledged, reads.size() / 2) << "the acknowledgements still go out";
}

// Sends `count` numbered datagrams, each as soon as the queue has room for it.
runtime::Task<bool> send_all(Connection c, std::uint32_t first, std::uint32_t count) {
  std::vector<Bytes> batch;
  for (std::uint32_t i = first; i < first + count;) {
    auto room = co_await c.datagram_send_space(64 * 1000);
    if (!room) co_return false;
    batch.clear();
    while (batch.size() < *room / 1000 && i < first + count) batch.push_back(numbered(i++, 1000));
    if (!c.send_datagrams(batch)) co_return false;
  }
  co_return true;
}

// Holds back the polls of the tasks spawned while `tagging` is set, for as long as `held` is.
struct TaskGate {
  bool tagging = false;
  bool held = false;
  std::vector<runtime::Waker> parked;

  void release() {
    held = false;
    for (auto& w : parked) w.wake();
    parked.clear();
  }
};

// Passes everything on to the binding it wraps; a test's layer overrides what it watches.
class ForwardingRuntime : public Runtime {
 public:
  explicit ForwardingRuntime(std::shared_ptr<Runtime> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<RuntimeTimer> new_timer(Instant deadline) override {
    return inner_->new_timer(deadline);
  }
  void spawn(runtime::Task<void> task) override { inner_->spawn(std::move(task)); }
  std::expected<std::unique_ptr<RuntimeUdpSocket>, std::error_code> wrap_udp_socket(
      int fd) override {
    return inner_->wrap_udp_socket(fd);
  }
  Instant now() const override { return inner_->now(); }

 protected:
  std::shared_ptr<Runtime> inner_;
};

class GatedRuntime final : public ForwardingRuntime {
 public:
  GatedRuntime(std::shared_ptr<Runtime> inner, std::shared_ptr<TaskGate> gate)
      : ForwardingRuntime(std::move(inner)), gate_(std::move(gate)) {}
  std::string debug() const override { return "GatedRuntime"; }
  void spawn(runtime::Task<void> task) override {
    if (!gate_->tagging) return inner_->spawn(std::move(task));
    inner_->spawn([](Gated g) -> runtime::Task<void> { co_await std::move(g); }(
        Gated{gate_, std::move(task)}));
  }

 private:
  struct Gated {
    std::shared_ptr<TaskGate> gate;
    runtime::Task<void> task;
    runtime::Poll<void> poll(runtime::Context& cx) {
      if (!gate->held) return task.poll(cx);
      gate->parked.push_back(cx.waker());
      return runtime::pending;
    }
  };
  std::shared_ptr<TaskGate> gate_;
};

// A server whose connection falls behind leaves what it has not handled in its socket: the
// endpoint stops receiving while its connections have a backlog of datagrams to handle, and goes
// on once they have handled it. Here the server's connection driver is held back while the
// client sends twice the backlog's limit, so the endpoint takes only the limit off the socket;
// released, every datagram still reaches the reader.
TEST(EndpointDriver, ReceivingWaitsWhileConnectionsHaveABacklog) {
  auto gate = std::make_shared<TaskGate>();
  SimPair p(7, {}, nullptr, "10.0.0.1", "10.0.0.2", {}, [gate](std::shared_ptr<Runtime> inner) {
    return std::make_shared<GatedRuntime>(std::move(inner), gate);
  });
  auto connecting = p.connect();
  ASSERT_TRUE(connecting);
  gate->tagging = true;  // the server's connection driver starts in here
  auto pair = p.rt.run_until(testing::establish_task(p, std::move(*connecting)));
  gate->tagging = false;
  ASSERT_TRUE(pair.first && pair.second);
  Connection client = std::move(*pair.first);
  Connection server = std::move(*pair.second);
  // Grow the client's congestion window past the burst, which goes out unacknowledged.
  p.rt.spawn(send_all(client, 0, 5000));
  ASSERT_EQ(p.rt.run_until(drain_datagrams(server)).size(), 5000u);

  p.server_faults->drop_received = [](std::size_t) { return false; };
  const std::size_t before = p.server_faults->received;
  gate->held = true;
  constexpr std::uint32_t kBurst = 2 * ReceiveBacklog::kLimit;
  ASSERT_TRUE(p.rt.run_until(send_all(client, 5000, kBurst)));
  p.rt.run_until_stalled();
  const std::size_t taken = p.server_faults->received - before;
  EXPECT_GE(taken, ReceiveBacklog::kLimit);
  EXPECT_LT(taken, ReceiveBacklog::kLimit + 64);

  gate->release();
  auto got = p.rt.run_until(drain_datagrams(server));
  EXPECT_EQ(got.size(), kBurst);
}

// The backlog's count follows the tickets of the events that carry datagrams, also those dropped
// unread, and a driver waiting for it to empty is woken once it is under half the limit.
TEST(ReceiveBacklog, TicketsCountUntilDroppedAndTheWaiterWakesUnderHalf) {
  runtime::testing::CountingWake wake;
  auto backlog = std::make_shared<ReceiveBacklog>();
  std::optional<BacklogTicket> big(std::in_place, backlog, ReceiveBacklog::kLimit - 10);
  EXPECT_FALSE(backlog->full());
  BacklogTicket small(backlog, 10);
  BacklogTicket moved = std::move(small);  // counted once
  EXPECT_EQ(backlog->count(), ReceiveBacklog::kLimit);
  ASSERT_TRUE(backlog->full());
  ASSERT_TRUE(backlog->wait(wake.waker()));

  // An event dropped unread returns its count as one handled does.
  ConnectionEvent dropped{ConnectionEvent::NetworkChange{}, BacklogTicket(backlog, 600)};
  { ConnectionEvent gone = std::move(dropped); }
  EXPECT_EQ(wake.count(), 0);
  big.reset();
  EXPECT_EQ(backlog->count(), 10u);
  EXPECT_EQ(wake.take(), 1);
  { BacklogTicket after(backlog, 5); }
  EXPECT_EQ(wake.count(), 0);

  // Handled below the mark between the full check and the wait: the driver goes on at once.
  std::optional<BacklogTicket> again(std::in_place, backlog, ReceiveBacklog::kLimit);
  ASSERT_TRUE(backlog->full());
  again.reset();
  EXPECT_FALSE(backlog->wait(wake.waker()));
  { BacklogTicket later(backlog, 1); }
  EXPECT_EQ(wake.count(), 0);
}

// A burst larger than the datagram receive window reaches the server's driver at once (its
// receives were held while the client sent a window's worth): the reader takes datagrams between
// the driver's polls, so the receive queue never overflows and drops them.
TEST(ConnectionDriver, BurstLargerThanTheReceiveWindowReachesTheReader) {
  SimPair p;
  auto [client, server] = establish(p);
  // Grow the client's congestion window.
  p.rt.spawn(send_all(client, 0, 5000));
  ASSERT_EQ(p.rt.run_until(drain_datagrams(server)).size(), 5000u);
  const std::uint64_t window =
      *quorel_proto::TransportConfig::make_default().datagram_receive_buffer_size;
  ASSERT_GT(client.path(PathId{0})->stats().cwnd, 2 * window);

  p.server_faults->hold_recv = true;
  constexpr std::uint32_t kBurst = 1800;  // 1.8 MB against the 1.25 MB window
  ASSERT_TRUE(p.rt.run_until(send_all(client, 0, kBurst)));
  p.rt.run_until_stalled();
  p.server_faults->release_recv();
  auto got = p.rt.run_until(drain_datagrams(server));
  EXPECT_EQ(got.size(), kBurst);
}

// Datagrams nobody reads wait within the receive window, however many polls of the driver they
// arrive over: the newest are kept, in order, and the oldest make room for them.
TEST(ConnectionDriver, UnreadDatagramsKeepTheNewestWithinTheReceiveWindow) {
  SimPair p;
  auto [client, server] = establish(p);
  const std::uint64_t window =
      *quorel_proto::TransportConfig::make_default().datagram_receive_buffer_size;
  constexpr std::uint32_t kSent = 3000;  // 3 MB against the 1.25 MB window
  ASSERT_TRUE(p.rt.run_until(send_all(client, 0, kSent)));
  p.rt.run_until_stalled();
  auto got = p.rt.run_until(drain_datagrams(server));
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.size(), window / 1000);
  EXPECT_GE(got.size(), window / 1000 - 64);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.back(), kSent - 1);
}

// Counts the re-arms of runtime timers that moved an armed, unfired deadline later, and those
// that set it to the deadline it already had.
class CountingRuntime final : public ForwardingRuntime {
 public:
  using ForwardingRuntime::ForwardingRuntime;
  std::string debug() const override { return "CountingRuntime"; }
  std::unique_ptr<RuntimeTimer> new_timer(Instant deadline) override {
    struct Timer final : RuntimeTimer {
      std::unique_ptr<RuntimeTimer> inner;
      std::shared_ptr<std::size_t> later, same;
      Instant armed;
      bool fired = false;
      std::string debug() const override { return "CountingTimer"; }
      void reset(Instant d) override {
        if (!fired && d > armed) ++*later;
        if (!fired && d == armed) ++*same;
        armed = d;
        fired = false;
        inner->reset(d);
      }
      runtime::Poll<void> poll(runtime::Context& cx) override {
        auto r = inner->poll(cx);
        if (r.is_ready()) fired = true;
        return r;
      }
    };
    auto t = std::make_unique<Timer>();
    t->inner = inner_->new_timer(deadline);
    t->later = later_resets;
    t->same = same_resets;
    t->armed = deadline;
    return t;
  }

  std::shared_ptr<std::size_t> later_resets = std::make_shared<std::size_t>(0);
  std::shared_ptr<std::size_t> same_resets = std::make_shared<std::size_t>(0);
};

TEST(ConnectionDriver, TimerFollowsLaterDeadlinesButNotTheSameOne) {
  std::shared_ptr<CountingRuntime> counting;
  // Acknowledgements spread over time, so that polls see the loss and idle deadlines move out.
  runtime::LinkConditions link;
  link.delay = 5ms;
  link.jitter = 2ms;
  SimPair p(7, link, nullptr, "10.0.0.1", "10.0.0.2", {}, [&](std::shared_ptr<Runtime> inner) {
    counting = std::make_shared<CountingRuntime>(std::move(inner));
    return counting;
  });
  auto [client, server] = establish(p);

  std::vector<Bytes> batch;
  for (std::uint32_t i = 0; i < 400; ++i) batch.push_back(numbered(i, 1000));
  ASSERT_TRUE(client.send_datagrams(batch));
  auto got = p.rt.run_until(drain_datagrams(server));
  EXPECT_EQ(got.size(), 400u);
  EXPECT_GT(*counting->later_resets, 0u);
  EXPECT_EQ(*counting->same_resets, 0u);

  // The idle timeout comes on time.
  const Instant quiet = p.rt.now();
  auto why = p.rt.run_until(client.closed());
  EXPECT_EQ(why.kind(), ConnectionError::Kind::TimedOut);
  // The drain above waited 500 ms past the last datagram.
  const auto idle = p.rt.now() - quiet + 500ms;
  EXPECT_GE(idle, 30s);
  EXPECT_LT(idle, 30s + 100ms);
}

// Counts the polls of the connections' drivers: the tasks spawned after the two endpoints'.
class PollCountingRuntime final : public ForwardingRuntime {
 public:
  using ForwardingRuntime::ForwardingRuntime;
  std::string debug() const override { return "PollCountingRuntime"; }
  void spawn(runtime::Task<void> task) override {
    if (spawned_++ < 2) return inner_->spawn(std::move(task));
    inner_->spawn([](Counted c) -> runtime::Task<void> { co_await std::move(c); }(
        Counted{polls, std::move(task)}));
  }
  std::shared_ptr<std::size_t> polls = std::make_shared<std::size_t>(0);

 private:
  struct Counted {
    std::shared_ptr<std::size_t> polls;
    runtime::Task<void> task;
    runtime::Poll<void> poll(runtime::Context& cx) {
      ++*polls;
      return task.poll(cx);
    }
  };
  std::size_t spawned_ = 0;
};

// An idle connection's keep-alives and their acknowledgements go out when a timer wakes the
// driver. The deadline is handled before the transmit, so that one poll sends what it owes: the
// driver used to poll itself once more for that.
TEST(ConnectionDriver, ADeadlineThatWakesTheDriverSendsInThatPoll) {
  auto transport = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  transport->keep_alive_interval = 5s;
  std::shared_ptr<PollCountingRuntime> counting;
  runtime::LinkConditions link;
  link.delay = 1ms;
  SimPair p(7, link, transport, "10.0.0.1", "10.0.0.2", {}, [&](std::shared_ptr<Runtime> inner) {
    counting = std::make_shared<PollCountingRuntime>(std::move(inner));
    return counting;
  });
  std::size_t sent = 0;
  p.client_faults->drop_sent = [&] { return ++sent, false; };
  p.server_faults->drop_sent = [&] { return ++sent, false; };
  auto [client, server] = establish(p);
  p.rt.advance(10s);  // the handshake's last acknowledgements and the first rounds

  const std::size_t polls_before = *counting->polls, sent_before = sent;
  p.rt.advance(60s);
  const std::size_t polls = *counting->polls - polls_before, datagrams = sent - sent_before;
  ASSERT_GE(datagrams, 12u) << "keep-alives and their acknowledgements both ways";
  // Each datagram: a poll of the driver that sends it and one of the driver that receives it.
  // With a second poll for each send of a timer's, that was about two and a half.
  EXPECT_LE(polls, datagrams * 9 / 4) << polls << " polls for " << datagrams << " datagrams";
}

// ---- NAT-traversal addresses --------------------------------------------------------------------

std::shared_ptr<const quorel_proto::TransportConfig> nat_transport() {
  auto t = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  t->max_concurrent_multipath_paths = 4;
  t->max_remote_nat_traversal_addresses = 4;
  return t;
}

using Addresses = std::vector<SocketAddr>;
using NatKind = quorel_proto::NatExtensionError::Kind;

std::optional<NatKind> error_of(const Connection::NatAddresses& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST(ConnectionNat, AddressGettersWithoutTheExtension) {
  SimPair p;
  auto [client, server] = establish(p);
  for (Connection* c : {&client, &server}) {
    EXPECT_EQ(error_of(c->nat_local_addresses()), NatKind::ExtensionNotNegotiated);
    EXPECT_EQ(error_of(c->nat_remote_addresses()), NatKind::ExtensionNotNegotiated);
    EXPECT_EQ(error_of(c->nat_candidate_addresses()), NatKind::ExtensionNotNegotiated);
  }
}

TEST(ConnectionNat, AddressGettersFollowEachSide) {
  SimPair p(7, {}, nat_transport());
  auto [client, server] = establish(p);
  const SocketAddr s1{quorel_proto::Ipv4Addr{{10, 0, 1, 2}}, 7443};
  const SocketAddr s2{quorel_proto::Ipv4Addr{{10, 0, 2, 2}}, 9000};
  const SocketAddr c_high{quorel_proto::Ipv4Addr{{10, 0, 9, 1}}, 5555};
  const SocketAddr c_low{quorel_proto::Ipv4Addr{{10, 0, 3, 1}}, 5555};

  ASSERT_TRUE(server.add_nat_traversal_address(s1));
  ASSERT_TRUE(server.add_nat_traversal_address(s2));
  ASSERT_TRUE(client.add_nat_traversal_address(c_high));
  ASSERT_TRUE(client.add_nat_traversal_address(c_low));
  p.rt.advance(200ms);  // the ADD_ADDRESS frames arrive

  auto sorted = [](Addresses a) {
    std::sort(a.begin(), a.end());
    return a;
  };
  EXPECT_EQ(sorted(*server.nat_local_addresses()), sorted({s1, s2}));
  EXPECT_EQ(sorted(*client.nat_local_addresses()), sorted({c_high, c_low}));
  EXPECT_EQ(sorted(*client.nat_remote_addresses()), sorted({s1, s2}));
  EXPECT_EQ(error_of(server.nat_remote_addresses()), NatKind::WrongConnectionSide);
  EXPECT_EQ(error_of(client.nat_candidate_addresses()), NatKind::WrongConnectionSide);

  // The round's targets reach the server in REACH_OUT frames and come back in ascending order.
  EXPECT_EQ(server.nat_candidate_addresses(), Connection::NatAddresses(Addresses{}));
  ASSERT_TRUE(client.initiate_nat_traversal_round());
  p.rt.advance(200ms);
  EXPECT_EQ(server.nat_candidate_addresses(), Connection::NatAddresses(Addresses{c_low, c_high}));
}

// A plain UDP relay: what the client sends to `front` leaves `back` for the server, and what
// the server sends to `back` leaves `front` for the client. The server thus knows the client
// only by the relay's address until NAT traversal finds the direct route.
struct Relay {
  Relay(runtime::SimUdpSocket f, runtime::SimUdpSocket b)
      : front(std::move(f)), back(std::move(b)) {}
  runtime::SimUdpSocket front, back;
  runtime::SimEndpoint client, server;
  std::uint64_t forwarded = 0;
};

runtime::Task<void> relay_one_way(std::shared_ptr<Relay> r, bool to_server) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    runtime::SimUdpSocket& in = to_server ? r->front : r->back;
    runtime::SimUdpSocket& out = to_server ? r->back : r->front;
    auto got = co_await in.recv(buf);
    if (!got) co_return;
    (void)co_await out.send_to(std::span(buf).first(got->len), to_server ? r->server : r->client);
    ++r->forwarded;
  }
}

struct RelayedNatPair {
  SimPair p{7, {}, nat_transport()};
  std::shared_ptr<Relay> relay;
  std::optional<Connection> client, server;
  const SocketAddr client_addr{quorel_proto::Ipv4Addr{{10, 0, 0, 1}}, 4000};
  const SocketAddr server_direct{quorel_proto::Ipv4Addr{{10, 0, 0, 2}}, 4433};

  RelayedNatPair() {
    auto addr = [](const char* ip, std::uint16_t port) {
      return runtime::SimEndpoint(asio::ip::make_address(ip), port);
    };
    relay = std::make_shared<Relay>(std::move(*p.net.bind(addr("10.0.0.3", 5000))),
                                    std::move(*p.net.bind(addr("10.0.0.3", 5001))));
    relay->client = addr("10.0.0.1", 4000);
    relay->server = addr("10.0.0.2", 4433);
    p.rt.spawn(relay_one_way(relay, true));
    p.rt.spawn(relay_one_way(relay, false));
    auto connecting =
        p.client->connect_with(p.client_config(), from_sim(addr("10.0.0.3", 5000)), "server.test");
    auto r = p.rt.run_until(testing::establish_task(p, std::move(*connecting)));
    client = std::move(r.first);
    server = std::move(r.second);
  }
};

// The extension end to end through the async handles: the server advertises its direct
// address, the client learns it, a round's REACH_OUT tells the server where to probe, and the
// probes open a direct path beside the relayed one.
TEST(ConnectionNat, RoundOpensADirectPathBesideTheRelay) {
  RelayedNatPair n;
  ASSERT_TRUE(n.client && n.server);
  auto updates = n.client->nat_traversal_updates();
  auto paths = n.client->path_events();
  ASSERT_TRUE(n.server->add_nat_traversal_address(n.server_direct));
  ASSERT_TRUE(n.client->add_nat_traversal_address(n.client_addr));
  auto update = n.p.rt.run_until(runtime::timeout(1s, updates.next()));
  ASSERT_TRUE(update && *update && **update);
  EXPECT_EQ(***update, (quorel_proto::NatTraversalEvent{
                           quorel_proto::NatTraversalEvent::Kind::AddressAdded, n.server_direct}));
  EXPECT_EQ(n.client->nat_remote_addresses(), Connection::NatAddresses(Addresses{n.server_direct}));
  EXPECT_EQ(n.client->nat_local_addresses(), Connection::NatAddresses(Addresses{n.client_addr}));
  EXPECT_EQ(n.server->nat_local_addresses(), Connection::NatAddresses(Addresses{n.server_direct}));

  auto probed = n.client->initiate_nat_traversal_round();
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, Addresses{n.server_direct});
  std::optional<PathId> direct;
  for (int i = 0; i < 8 && !direct; ++i) {
    auto e = n.p.rt.run_until(runtime::timeout(2s, paths.next()));
    if (!e || !*e || !**e) break;
    if (auto* est = std::get_if<PathEvent::Established>(&(***e).v)) direct = est->id;
  }
  ASSERT_TRUE(direct);
  EXPECT_EQ(n.server->nat_candidate_addresses(),
            Connection::NatAddresses(Addresses{n.client_addr}));
  auto path = n.client->path(*direct);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->remote_address(), n.server_direct);

  // Traffic moves to the direct path: the relay carries nothing more of it.
  ASSERT_TRUE(path->set_status(PathStatus::Available));
  ASSERT_TRUE(n.client->path(PathId{0})->set_status(PathStatus::Backup));
  n.p.rt.advance(200ms);
  const std::uint64_t relayed = n.relay->forwarded;
  std::vector<Bytes> batch;
  for (std::uint32_t i = 0; i < 100; ++i) batch.push_back(numbered(i, 1000));
  ASSERT_TRUE(n.client->send_datagrams(batch));
  auto got = n.p.rt.run_until(drain_datagrams(*n.server));
  EXPECT_EQ(got.size(), 100u);
  EXPECT_LT(n.relay->forwarded - relayed, 20u);
}

// Rounds follow one another as fast as the client starts them: the server takes each new
// round's targets at once, so no round is lost to the one before.
TEST(ConnectionNat, BackToBackRoundsEachReachTheServer) {
  RelayedNatPair n;
  ASSERT_TRUE(n.client && n.server);
  const SocketAddr nobody{quorel_proto::Ipv4Addr{{10, 0, 0, 9}}, 4000};
  ASSERT_TRUE(n.server->add_nat_traversal_address(n.server_direct));
  ASSERT_TRUE(n.client->add_nat_traversal_address(nobody));
  n.p.rt.advance(100ms);
  ASSERT_TRUE(n.client->initiate_nat_traversal_round());
  n.p.rt.advance(50ms);
  EXPECT_EQ(n.server->nat_candidate_addresses(), Connection::NatAddresses(Addresses{nobody}));
  ASSERT_TRUE(n.client->remove_nat_traversal_address(nobody));
  ASSERT_TRUE(n.client->add_nat_traversal_address(n.client_addr));
  ASSERT_TRUE(n.client->initiate_nat_traversal_round());
  n.p.rt.advance(50ms);
  EXPECT_EQ(n.server->nat_candidate_addresses(),
            Connection::NatAddresses(Addresses{n.client_addr}));
}

// A socket that fails every send ends the connection's driver; every operation waiting on the
// connection is then released with the connection's error instead of waiting forever.
TEST(ConnectionDriver, SendErrorReleasesEveryWaiter) {
  SimPair p;
  auto [client, server] = establish(p);
  std::optional<std::expected<Bytes, ConnectionError>> datagram;
  std::optional<bool> accepted;
  p.rt.spawn([](Connection c, auto& out) -> runtime::Task<void> {
    auto r = co_await c.read_datagram();
    out = std::move(r);
  }(client, datagram));
  p.rt.spawn([](Connection c, std::optional<bool>& out) -> runtime::Task<void> {
    auto r = co_await c.accept_uni();
    out = r.has_value();
  }(client, accepted));
  p.rt.run_until_stalled();
  ASSERT_FALSE(datagram);
  ASSERT_FALSE(accepted);

  p.client_faults->send_error = std::make_error_code(std::errc::permission_denied);
  ASSERT_TRUE(client.send_datagram(numbered(1, 100)));
  p.rt.run_until(runtime::sleep(100ms));
  ASSERT_TRUE(datagram);
  ASSERT_FALSE(*datagram);
  EXPECT_EQ(datagram->error().kind(), ConnectionError::Kind::TransportError);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(*accepted);
  // Later calls fail at once too.
  EXPECT_FALSE(client.send_datagram(numbered(2, 100)));
}

}  // namespace
}  // namespace quorel
