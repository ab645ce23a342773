// Loss recovery of one path on plain timestamps: record a sent packet and process its
// acknowledgement (the bulk steady state), and the worst-case ACK that covers every other
// packet of a full window (one range per acknowledged packet), followed by the loss pass it
// triggers. The counter allocs_per_packet counts heap allocations made inside the timed loop (a
// counting operator new); in steady state it must stay 0.
//
// The whole connection, two of them joined in memory after a real handshake: packets per second
// through Connection::poll_transmit on the sender and Connection::handle_event on the receiver,
// for 1200-byte DATAGRAM frames and for a bulk stream, with the receiver's ACKs flowing back.
// tx_allocs_per_packet and rx_allocs_per_packet count allocations inside the two calls.
//
// Run: build/<dir>/bench/quic_conn_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <map>

#include "base/testing/alloc_count.hpp"
#include "quorel-proto/connection/recovery.hpp"
#include "quorel-proto/connection/testing_pair.hpp"

namespace {

using namespace quorel_proto;
using std::chrono::microseconds;

struct FlatController final : CongestionController {
  std::string debug() const override { return "flat"; }
  void on_ack(Instant, Instant, std::uint64_t, std::uint64_t, bool, const RttEstimator&) override {}
  void on_congestion_event(Instant, Instant, bool, bool, std::uint64_t, std::uint64_t) override {}
  void on_mtu_update(std::uint16_t) override {}
  std::uint64_t window() const override { return 1 << 30; }
  ControllerMetrics metrics() const override { return {1 << 30, {}, {}, {}}; }
  std::unique_ptr<CongestionController> clone_box() const override {
    return std::make_unique<FlatController>();
  }
  std::uint64_t initial_window() const override { return 1 << 30; }
};

struct BenchHost final : RecoveryHost {
  SeededRng rng{std::uint64_t{9}};
  RecoveryState st;
  RecoveryPath path;
  std::optional<PacketSpace> data;
  StatsTable stats;
  TimerTable timer_table;

  explicit BenchHost(Instant now) {
    st.is_server = true;
    st.phase = ConnPhase::Established;
    st.handshake_keys_discarded = true;
    st.data_keys_installed = true;
    st.highest_space = SpaceId::Data;
    st.newly_acked.reserve(4096);
    st.lost.reserve(4096);
    path.congestion = std::make_unique<FlatController>();
    path.rtt = RttEstimator::initial(std::chrono::milliseconds(10));
    path.ecn_marking = false;
    data.emplace(now, SpaceId::Data, rng);
    stats.path_stats_entry(PathId::ZERO);
  }
  RecoveryState& recovery_state() override { return st; }
  RecoveryPath* recovery_path(PathId p) override { return p == PathId::ZERO ? &path : nullptr; }
  void for_each_path(FunctionRef<void(PathId, RecoveryPath&)> f) override { f(PathId::ZERO, path); }
  PacketSpace* packet_space(SpaceId s) override { return s == SpaceId::Data ? &*data : nullptr; }
  PathStats& path_stats_entry(PathId p) override { return stats.path_stats_entry(p); }
  TimerTable& timers() override { return timer_table; }
  bool path_validated(PathId) override { return true; }
  bool amplification_limited(PathId) override { return false; }
  void reset_idle_timeout(Instant, SpaceId, PathId) override {}
  void path_ping_answered(Instant, PathId) override {}
  void stream_frame_acked(const StreamMeta&) override {}
  void reset_acked(StreamId) override {}
  void stream_frame_lost(const StreamMeta&) override {}
  bool mtu_probe_acked(PathId, SpaceId, std::uint64_t, std::uint16_t) override { return false; }
  bool mtu_is_probe(PathId, std::uint64_t) override { return false; }
  void mtu_probe_lost(PathId) override {}
  void mtu_non_probe_lost(PathId, std::uint64_t, std::uint16_t) override {}
  bool mtu_black_hole_detected(PathId, Instant) override { return false; }
  std::uint16_t current_mtu(PathId) override { return 1200; }
  void on_mtu_lowered(PathId) override {}

  void send(Instant now) {
    PacketNumberSpace& pns = data->for_path(PathId::ZERO);
    const std::uint64_t pn = pns.next_tx_number(rng);
    SentPacket p;
    p.time_sent = now;
    p.size = 1200;
    p.ack_eliciting = true;
    pns.time_of_last_ack_eliciting_packet = now;
    std::optional<std::uint64_t> first;
    PacketSpace::on_packet_sent(path.in_flight, first, pn, std::move(p), pns);
    set_loss_detection_timer(*this, now, PathId::ZERO);
  }
};

// One packet sent and acknowledged per iteration, with a window of packets in flight.
void BM_SendAndAck(benchmark::State& state) {
  Instant now = Instant{} + std::chrono::seconds(1);
  BenchHost h(now);
  PacketNumberSpace& pns = h.data->for_path(PathId::ZERO);
  for (int i = 0; i < 64; ++i) h.send(now);
  ArrayRangeSet ranges;
  std::uint64_t acked = 0;
  // Warm up the ring and the working lists. Each ACK covers the packet sent 64 earlier (the
  // skip filter leaves gaps, which are never acknowledged).
  auto step = [&]() {
    now += microseconds(10);
    h.send(now);
    const std::uint64_t pn = *pns.sent_packets.first_at_or_after(pns.next_packet_number - 64);
    ranges.clear();
    ranges.insert(pn, pn + 1);
    return on_ack_received(h, now, SpaceId::Data, PathId::ZERO,
                           AckInfo{pn, 0, ranges, std::nullopt});
  };
  for (int i = 0; i < 4096; ++i) {
    if (!step()) std::abort();
  }
  const std::uint64_t before = base::testing::allocations();
  for (auto _ : state) {
    if (!step()) state.SkipWithError("ACK refused");
    ++acked;
  }
  const std::uint64_t allocs = base::testing::allocations() - before;
  state.counters["allocs_per_packet"] =
      acked ? static_cast<double>(allocs) / static_cast<double>(acked) : 0.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(acked));
}
BENCHMARK(BM_SendAndAck);

// An ACK with one range per acknowledged packet over a window of `range(0)` packets: every
// other packet acknowledged, the gaps then lost by the packet threshold.
void BM_AckManyRanges(benchmark::State& state) {
  const std::uint64_t window = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Instant now = Instant{} + std::chrono::seconds(1);
    auto h = std::make_unique<BenchHost>(now);
    for (std::uint64_t i = 0; i < window; ++i) h->send(now);
    PacketNumberSpace& pns = h->data->for_path(PathId::ZERO);
    ArrayRangeSet ranges;
    bool take = false;
    pns.sent_packets.for_each_in(0, UINT64_MAX, [&](std::uint64_t pn, const SentPacket&) {
      if (take) ranges.insert(pn, pn + 1);
      take = !take;
    });
    now += microseconds(500);
    state.ResumeTiming();
    auto r = on_ack_received(*h, now, SpaceId::Data, PathId::ZERO,
                             AckInfo{ranges.max() - 1, 0, ranges, std::nullopt});
    if (!r) state.SkipWithError("ACK refused");
    packets += window;
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_AckManyRanges)->Arg(256)->Arg(4096);

// ---- the whole connection ----

struct ConnBench {
  quorel_proto::testing::ConnectionPair pair;
  std::vector<std::uint8_t> buf;
  std::vector<std::vector<std::uint8_t>> spare;  // recycled datagram buffers
  std::uint64_t tx_allocs = 0, rx_allocs = 0, packets = 0;

  static quorel_proto::testing::PairConfig config() {
    quorel_proto::testing::PairConfig cfg;
    for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()}) {
      t->datagram_send_buffer_size = 1 << 24;
      t->mtu_discovery.reset();
      t->keep_alive_interval.reset();
    }
    return cfg;
  }
  ConnBench() : pair(config()) {
    if (!pair.handshake()) std::abort();
    buf.reserve(1 << 16);
  }

  // Moves everything `from` wants to send into `to`; returns the datagrams moved.
  std::uint64_t pump(Connection& from, Connection& to, Instant now, bool count) {
    std::uint64_t n = 0;
    for (int i = 0; i < 64; ++i) {
      const std::uint64_t a0 = base::testing::allocations();
      auto t = from.poll_transmit(now, 1, buf);
      const std::uint64_t a1 = base::testing::allocations();
      if (count) tx_allocs += a1 - a0;
      if (!t) break;
      std::vector<std::uint8_t> d;
      if (!spare.empty()) {
        d = std::move(spare.back());
        spare.pop_back();
      }
      d.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(t->size));
      const std::uint64_t b0 = base::testing::allocations();
      auto decoded = PartialDecode::create(std::move(d), 8, kSupportedVersions, true);
      if (!decoded) std::abort();
      auto& [first, rest] = *decoded;
      to.handle_event(ProtoConnectionEvent{ProtoConnectionEvent::Datagram{
          ConnectionDatagram{now, NetworkPath::from_remote(t->destination), PathId::ZERO,
                             std::nullopt, std::move(first), std::move(rest)}}});
      const std::uint64_t b1 = base::testing::allocations();
      if (count) rx_allocs += b1 - b0;
      ++n;
    }
    return n;
  }
  void timers(Instant now) {
    for (Connection* c : {&pair.c(), &pair.s()}) {
      if (auto t = c->poll_timeout(); t && *t <= now) c->handle_timeout(now);
    }
  }
  void report(benchmark::State& state) {
    state.counters["tx_allocs_per_packet"] = packets ? double(tx_allocs) / double(packets) : 0.0;
    state.counters["rx_allocs_per_packet"] = packets ? double(rx_allocs) / double(packets) : 0.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  }
};

void BM_ConnDatagrams(benchmark::State& state) {
  ConnBench b;
  Connection& c = b.pair.c();
  Connection& s = b.pair.s();
  const Bytes payload(std::vector<std::uint8_t>(1100, 0xab));
  Instant now = b.pair.now();
  auto step = [&](bool count) {
    now += microseconds(20);
    if (!c.send_datagram(payload, true)) std::abort();
    b.timers(now);
    const std::uint64_t n = b.pump(c, s, now, count);
    while (auto d = s.recv_datagram()) {
    }
    b.pump(s, c, now, false);
    return n;
  };
  for (int i = 0; i < 20000; ++i) step(false);
  for (auto _ : state) b.packets += step(true);
  b.report(state);
}
BENCHMARK(BM_ConnDatagrams);

void BM_ConnBulkStream(benchmark::State& state) {
  ConnBench b;
  Connection& c = b.pair.c();
  Connection& s = b.pair.s();
  const StreamId id = *c.open_stream(Dir::Uni);
  std::optional<StreamId> rid;
  std::vector<std::uint8_t> chunk(1100, 0x5a);
  Instant now = b.pair.now();
  auto step = [&](bool count) {
    now += microseconds(20);
    (void)c.send_stream(id).write(chunk);
    b.timers(now);
    const std::uint64_t n = b.pump(c, s, now, count);
    if (!rid) rid = s.accept_stream(Dir::Uni);
    if (rid) {
      if (auto r = s.recv_stream(*rid).read(true)) {
        while (auto ch = r->next(1 << 20)) {
          if (!*ch) break;
        }
        r->finalize();
      }
    }
    b.pump(s, c, now, false);
    return n;
  };
  for (int i = 0; i < 20000; ++i) step(false);
  for (auto _ : state) b.packets += step(true);
  b.report(state);
}
BENCHMARK(BM_ConnBulkStream);

}  // namespace

BENCHMARK_MAIN();
