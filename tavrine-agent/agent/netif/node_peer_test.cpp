/*
 * Drives one node-peer worker against in-memory fakes and checks what it does with packets a peer
 * sends. A packet put into the fake connection's queue is read by the worker, checked by the exit
 * DNS fake and the firewall fake, and ends in the fake device's `written` list, or back in the
 * connection's `sent` list when it is answered. Most tests go through `Fixture`, whose manual
 * runtime runs no task until `run_until_stalled` is called, so a test queues its input first,
 * runs, and then looks at the fakes. The fakes keep the waker of a call they left pending, and the
 * test has to wake it before the worker looks again.
 */
#include "tavrine-agent/agent/netif/node_peer.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"

namespace tavrine_agent::agent::netif {
namespace node_peer_test {

using components::PubKey;
using components::test_key;
using firewall::RouteTable;

constexpr std::uint32_t kPeerAddr = 0x64400001, kSelf = 0x64400005, kSpoofed = 0x64400009;

// Fills in only the header fields these tests depend on; total length and checksum stay zero.
// `len` counts the header too and must be at least 20, since bytes up to index 19 are written
// without a check. The default protocol 6 is TCP, and the tests pass 17 for UDP.
Bytes packet(std::uint32_t src, std::uint32_t dst, std::size_t len, bool df = true,
             std::uint8_t proto = 6) {
  std::vector<std::uint8_t> p(len, 0);
  // Version 4 with a header of five 32-bit words, so the payload starts at byte 20.
  p[0] = 0x45;
  // 0x40 is the don't-fragment bit in the high byte of the flags and fragment offset field.
  p[6] = df ? 0x40 : 0;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) {
    // Addresses go out high byte first: for 0x64400001 the shifts 24, 16, 8 and 0 give 100, 64, 0
    // and 1 at bytes 12 to 15.
    p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  return Bytes(std::move(p));
}

// A device that is ready on every call and keeps a copy of each packet, so tests can compare
// sizes, bytes and order afterwards. There is no real device behind it, hence the null
// `async_device`.
class Tun : public TunDevice {
 public:
  tunkit::async_device::AsyncDevice* async_device() override { return nullptr; }
  std::expected<std::string, IoError> name() const override { return "tvfake0"; }
  std::optional<std::uint32_t> if_index() const override { return 7; }
  std::expected<std::vector<base::IpAddr>, IoError> addresses() const override { return {}; }
  std::expected<void, IoError> add_address_v4(base::Ipv4Addr, std::uint8_t) override { return {}; }
  std::expected<void, IoError> remove_address(const base::IpAddr&) override { return {}; }
  runtime::Poll<std::expected<std::size_t, IoError>> poll_send(
      runtime::Context&, std::span<const std::uint8_t> p) override {
    written.emplace_back(p.begin(), p.end());
    return std::expected<std::size_t, IoError>(p.size());
  }
  std::vector<std::vector<std::uint8_t>> written;
};

// A device that takes batches: at most two packets a call, an error for packets of one length,
// and not ready once when asked to.
class BatchTun : public Tun {
 public:
  runtime::Poll<std::expected<std::size_t, IoError>> poll_send_batch(
      runtime::Context& cx, std::span<const std::span<const std::uint8_t>> packets) override {
    // Calls that end pending or refused count as well, so the bound the batch test puts on `calls`
    // covers them.
    calls += 1;
    if (pending_once) {
      pending_once = false;
      // The waker has to be kept before pending is returned; the worker has nothing else to tell
      // it that the device is ready again, and the test wakes it by hand.
      waker = cx.waker();
      return runtime::pending;
    }
    // Only the first packet of a call can be refused. One further back ends the loop below early
    // and comes first in the next call, so the error always concerns exactly one packet. The
    // default length 0 matches none of the packets built here.
    if (packets.front().size() == refused_len)
      return std::expected<std::size_t, IoError>(
          std::unexpected(IoError::with_text(tunkit::ErrorKind::Other, "refused")));
    // With lengths 100 to 500 and 300 refused, the first call takes 100 and 200, the second fails
    // on 300, and the third takes 400 and 500 once the worker has dropped the refused one.
    std::size_t n = 0;
    while (n < 2 && n < packets.size() && packets[n].size() != refused_len) {
      written.emplace_back(packets[n].begin(), packets[n].end());
      ++n;
    }
    return std::expected<std::size_t, IoError>(n);
  }
  bool pending_once = false;
  std::size_t refused_len = 0;
  int calls = 0;
  runtime::Waker waker;
};

// A connection that is current all the time and allows datagrams of 1400 bytes. Single datagrams
// are recorded in `sent`; batches are reported as taken whole without being recorded.
class Conn : public DatapathConnection {
 public:
  std::uint64_t stable_id() const override { return 1; }
  bool is_current() const override { return true; }
  std::optional<std::size_t> max_datagram_size() const override { return 1400; }
  std::expected<void, DatagramFailure> send_datagram(const Bytes& p) override {
    sent.emplace_back(p.span().begin(), p.span().end());
    return {};
  }
  std::expected<std::size_t, DatagramFailure> send_datagram_batch(
      std::span<const Bytes> p) override {
    return p.size();
  }
  Received recv_datagram_batch(runtime::Context& cx, std::vector<Bytes>& out,
                               std::size_t max) override {
    // An empty queue parks the caller's waker and reports not ready. Whoever adds to `inbound`
    // later must wake it, as `Fixture::deliver` does, or the packet stays unread.
    if (inbound.empty()) {
      waker = cx.waker();
      return {false, 0};
    }
    std::size_t n = 0;
    // Takes at most `max` packets from the front; the rest stay queued in order for the next read.
    while (n < max && !inbound.empty()) {
      out.push_back(std::move(inbound.front()));
      inbound.pop_front();
      ++n;
    }
    return {true, n};
  }
  std::deque<Bytes> inbound;
  std::vector<std::vector<std::uint8_t>> sent;
  runtime::Waker waker;
};

// Hands out the same connection for whichever peer is asked about, and counts the incoming holds
// that are alive.
class Endpoint : public DatapathEndpoint {
 public:
  SharedConnection lookup_connection(const components::PeerHandle&, runtime::Context&) override {
    return conn;
  }
  SharedConnection current_connection(const components::PeerHandle&) override { return conn; }
  ActivityHold hold_outgoing(const std::shared_ptr<components::PeerHandle>&) override {
    return nullptr;
  }
  ActivityHold hold_incoming(const std::shared_ptr<components::PeerHandle>&) override {
    incoming_holds += 1;
    // A shared pointer with a deleter runs it when the last copy goes, even though the pointer
    // itself is null, so the count falls exactly once per hold. The deleter uses `this`, so the
    // endpoint must outlive its holds.
    return std::shared_ptr<void>(nullptr, [this](void*) { incoming_holds -= 1; });
  }
  std::shared_ptr<Conn> conn = std::make_shared<Conn>();
  int incoming_holds = 0;
};

// Admits what comes from the peer's own address, as the source check of the rx table does.
class SourceFirewall : public components::NullFirewall {
 public:
  firewall::InboundVerdict evaluate_inbound(const RouteTable&, std::span<const std::uint8_t> p,
                                            std::size_t, const PubKey&, runtime::Instant) override {
    if (ipv4::source(p) != kPeerAddr) return {firewall::InboundVerdict::Kind::Deny};
    // The verdict carries a pointer into this object, and the bytes of admitted packets are
    // counted on the traffic counters of `route`, where the tests read them.
    return {firewall::InboundVerdict::Kind::Allow, &route};
  }
  firewall::RouteEntry route{.network = std::make_shared<std::string>("file:///a.toml"),
                             .traffic = std::make_shared<firewall::NetworkTrafficCounters>()};
};

// One worker with both ends of its channels and all its fakes within reach. The runtime is
// declared first so that it is destroyed last, after the worker and the senders.
struct Fixture {
  runtime::ManualRuntime rt;
  std::shared_ptr<Endpoint> endpoint = std::make_shared<Endpoint>();
  std::shared_ptr<SourceFirewall> firewall = std::make_shared<SourceFirewall>();
  std::shared_ptr<Tun> tun = std::make_shared<Tun>();
  std::optional<runtime::mpsc::UnboundedSender<components::NodePeerCommand>> commands;
  std::optional<runtime::mpsc::UnboundedSender<components::PeerDatapathEvent>> updates;
  std::optional<runtime::mpsc::Receiver<components::TunDeviceEvent>> tun_events;
  std::optional<runtime::mpsc::Receiver<AgentEvent>> agent_events;
  std::shared_ptr<components::NodePeer> worker;

  explicit Fixture(bool with_device = true, std::shared_ptr<Tun> device = nullptr,
                   std::shared_ptr<components::ExitDnsAnswers> exit_dns = nullptr) {
    if (device) tun = std::move(device);
    // The worker is given the receivers of the datapath events and the commands together with a
    // sender for each; the fixture keeps senders of its own to feed it from outside.
    auto [dtx, drx] = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>();
    auto [ctx, crx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
    auto [ttx, trx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    auto [atx, arx] = runtime::mpsc::unbounded_channel<AgentEvent>();
    commands = ctx;
    updates = dtx;
    tun_events = std::move(trx);
    agent_events = std::move(arx);
    // The tests check some of these values again: instance 42 in the dropped event, 1400 as the
    // MTU, and 22000 as the agent's own port.
    NodePeerSpec launch{test_key(1),
                        42,
                        std::move(drx),
                        dtx,
                        std::move(crx),
                        ctx,
                        std::make_shared<AgentNotifier>(std::move(atx)),
                        ttx,
                        std::make_shared<components::PeerHandle>(test_key(1)),
                        1400,
                        22000,
                        firewall,
                        std::make_shared<RouteTable>()};
    launch.exit_dns = std::move(exit_dns);
    // Queued before the worker is spawned, so the worker finds its device on its first run.
    if (with_device) (void)ctx.send(components::NodePeerCommand(components::ForwardTunDevice{tun}));
    worker = NodePeerWorkers(rt.handle(), endpoint).spawn(std::move(launch));
  }
  void deliver(Bytes p) {
    // The packet is queued before the wake, so a worker that runs because of it finds something to
    // read. Before the first run no waker is parked yet, and the packet waits for the worker's
    // first read.
    endpoint->conn->inbound.push_back(std::move(p));
    endpoint->conn->waker.wake_by_ref();
  }
};

// The byte count is the sum of the whole packets, 100 + 200 + 300 = 600, headers included.
TEST(NodePeerReceive, AdmittedPacketsReachTheTunInOrder) {
  Fixture f;
  for (std::size_t len : {100, 200, 300}) f.deliver(packet(kPeerAddr, kSelf, len));
  f.rt.run_until_stalled();
  ASSERT_EQ(f.tun->written.size(), 3u);
  EXPECT_EQ(f.tun->written[2].size(), 300u);
  EXPECT_EQ(f.firewall->route.traffic->rx_bytes.load(), 600u);
  EXPECT_EQ(f.endpoint->incoming_holds, 1) << "incoming activity holds the peer";
}

TEST(NodePeerReceive, WhatTheChecksRefuseNeverReachesTheTun) {
  Fixture f;
  auto control_bytes = packet(kPeerAddr, kSelf, 40, true, 17);
  std::vector<std::uint8_t> control(control_bytes.span().begin(), control_bytes.span().end());
  // The UDP destination port is at bytes 2 and 3 after the 20-byte IP header. 22000 is 0x55f0, so
  // byte 22 becomes 0x55 and byte 23 becomes 0xf0.
  control[22] = 22000 >> 8;
  control[23] = 22000 & 0xff;
  // One byte short of the smallest IPv4 header, so it must be dropped before a field is read from
  // it.
  f.deliver(Bytes::copy_from(std::span<const std::uint8_t>(std::vector<std::uint8_t>(19, 0x45))));
  // Long enough, but its first nibble says version 6.
  f.deliver(Bytes::copy_from(std::span<const std::uint8_t>(std::vector<std::uint8_t>(40, 0x60))));
  f.deliver(Bytes(std::move(control)));              // to the agent's own port
  f.deliver(packet(kSpoofed, kSelf, 60));            // a source that is not the peer's
  f.deliver(packet(kPeerAddr, kSelf, 1400));         // exactly the MTU: passes
  f.deliver(packet(kPeerAddr, kSelf, 1401, false));  // larger without DF: passes unchanged
  f.deliver(packet(kPeerAddr, kSelf, 1401));         // larger with DF: answered, not delivered
  f.rt.run_until_stalled();
  ASSERT_EQ(f.tun->written.size(), 2u);
  EXPECT_EQ(f.tun->written[0].size(), 1400u);
  EXPECT_EQ(f.tun->written[1].size(), 1401u);
  ASSERT_EQ(f.endpoint->conn->sent.size(), 1u);
  auto& icmp = f.endpoint->conn->sent[0];
  // The reply has a 20-byte IP header of its own, so ICMP starts at byte 20. Type 3 with code 4
  // means that fragmentation is needed but forbidden.
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  // The MTU to use instead is in bytes 6 and 7 of the ICMP header: 0x05 and 0x78 make 1400.
  EXPECT_EQ((icmp[26] << 8 | icmp[27]), 1400);
  EXPECT_EQ(ipv4::destination(icmp), kPeerAddr);
}

// Takes the packets to UDP port 53210 as answers for its network and drops those to 53211.
struct FakeExitDns final : components::ExitDnsAnswers {
  firewall::RouteContext network{std::make_shared<std::string>("file:///exit.toml"),
                                 std::make_shared<firewall::NetworkTrafficCounters>(),
                                 std::nullopt};
  components::ExitDnsDelivery deliver_answer(const PubKey&, std::span<const std::uint8_t> p,
                                             std::size_t header_len) override {
    using Kind = components::ExitDnsDelivery::Kind;
    const int port = p[header_len + 2] << 8 | p[header_len + 3];
    if (port == 53210) return {Kind::Delivered, network};
    if (port == 53211) return {Kind::Dropped, {}};
    // The default result is neither delivered nor dropped, which leaves the packet to the firewall
    // and the device, as the packet to port 40000 shows.
    return {};
  }
};

// Three packets of 60 bytes take three ways: the answer is counted on the exit network, the
// dropped one on neither counter, and the ordinary one on the firewall's route. Each counter
// therefore ends at 60, and only the ordinary packet is written.
TEST(NodePeerReceive, ExitNodeDnsAnswersAreTakenBeforeTheFirewall) {
  auto exit = std::make_shared<FakeExitDns>();
  Fixture f(true, nullptr, exit);
  auto to_port = [](std::uint16_t port) {
    auto b = packet(kPeerAddr, kSelf, 60, true, 17);
    std::vector<std::uint8_t> p(b.span().begin(), b.span().end());
    p[22] = static_cast<std::uint8_t>(port >> 8);
    p[23] = static_cast<std::uint8_t>(port);
    return Bytes(std::move(p));
  };
  f.deliver(to_port(53210));
  f.deliver(to_port(53211));
  f.deliver(to_port(40000));
  f.rt.run_until_stalled();
  ASSERT_EQ(f.tun->written.size(), 1u);
  EXPECT_EQ((f.tun->written[0][22] << 8 | f.tun->written[0][23]), 40000);
  EXPECT_EQ(exit->network.traffic->rx_bytes.load(), 60u);
  EXPECT_EQ(f.firewall->route.traffic->rx_bytes.load(), 60u);
}

TEST(NodePeerReceive, ABusyPeerYieldsAfterThirtyTwoWrites) {
  // Declared first: the endpoint and the driver keep clones of its waker until they are destroyed.
  struct Flag : runtime::WakeTarget {
    bool woken = false;
    void wake() noexcept override { woken = true; }
    // The flag lives on the test's stack, so there is nothing to free when the last waker clone
    // goes.
    void destroy() noexcept override {}
  } flag;
  runtime::ManualRuntime rt;
  auto endpoint = std::make_shared<Endpoint>();
  auto tun = std::make_shared<Tun>();
  auto [dtx, drx] = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>();
  auto [ctx, crx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
  NodePeerSpec launch{test_key(1),
                      1,
                      std::move(drx),
                      dtx,
                      std::move(crx),
                      ctx,
                      nullptr,
                      std::nullopt,
                      std::make_shared<components::PeerHandle>(test_key(1)),
                      1400,
                      22000,
                      std::make_shared<SourceFirewall>(),
                      std::make_shared<RouteTable>()};
  (void)ctx.send(components::NodePeerCommand(components::ForwardTunDevice{tun}));
  auto state = std::make_shared<base::PoisonMutex<NodePeerShared>>("node peer state lock");
  // The driver is built and polled directly instead of being spawned, because `run_until_stalled`
  // would run all its passes at once and hide where each one stops.
  NodePeerDriver driver(std::move(launch), state, endpoint, rt.handle());
  for (int i = 0; i < 200; ++i) endpoint->conn->inbound.push_back(packet(kPeerAddr, kSelf, 60));
  runtime::Waker waker = runtime::Waker::retain(&flag);
  runtime::Context cx(waker);
  // The guard is a named variable and lasts to the end of the test, which keeps the runtime
  // current during the polls below.
  auto _ = rt.handle().enter();
  std::vector<std::size_t> per_pass;
  // At 32 writes a pass, 200 packets need six full passes (192) and a seventh for the last 8. The
  // limit of ten ends the loop if the driver makes no progress.
  for (int pass = 0; pass < 10 && tun->written.size() < 200; ++pass) {
    // Cleared before each poll, so that a wake from an earlier pass cannot pass for one from this
    // pass.
    flag.woken = false;
    std::size_t before = tun->written.size();
    EXPECT_TRUE(driver.poll(cx).is_pending());
    per_pass.push_back(tun->written.size() - before);
    if (tun->written.size() < 200) {
      EXPECT_TRUE(flag.woken) << "a pass at its bound wakes itself";
    }
  }
  EXPECT_EQ(per_pass.front(), 32u);
  EXPECT_EQ(tun->written.size(), 200u);
}

TEST(NodePeerReceive, APassWritesItsPacketsAsBatchesInOrder) {
  struct Case {
    const char* name;
    bool pending_once;
    std::size_t refused_len;
    std::vector<std::size_t> written;
  };
  const std::vector<Case> cases = {
      {"all taken", false, 0, {100, 200, 300, 400, 500}},
      {"a refused packet is dropped, the rest go on", false, 300, {100, 200, 400, 500}},
      {"a device not ready keeps them in order", true, 0, {100, 200, 300, 400, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tun = std::make_shared<BatchTun>();
    tun->pending_once = c.pending_once;
    tun->refused_len = c.refused_len;
    Fixture f(true, tun);
    // Lets the worker take its device and park on the empty connection first, so the five packets
    // added next are all waiting when it wakes.
    f.rt.run_until_stalled();
    for (std::size_t len : {100, 200, 300, 400, 500}) f.deliver(packet(kPeerAddr, kSelf, len));
    f.rt.run_until_stalled();
    if (c.pending_once) {
      EXPECT_TRUE(f.tun->written.empty());
      // The device took nothing in the pending case, so only its own waker can move the packets
      // on; they must then come out in their old order.
      tun->waker.wake_by_ref();
      f.rt.run_until_stalled();
    } else {
      // At two packets a call, five packets take three calls (2, 2, 1). Writing them one by one
      // would take five and break the bound.
      EXPECT_LE(tun->calls, 4) << "one call takes as many as the device will";
    }
    std::vector<std::size_t> sizes;
    for (const auto& w : f.tun->written) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.written);
  }
}

// The packet has to stay in the connection's queue, not be read and thrown away: the same packet
// is written once a device arrives by command.
TEST(NodePeerReceive, WithoutATunDeviceNothingIsRead) {
  Fixture f(false);
  f.deliver(packet(kPeerAddr, kSelf, 60));
  f.rt.run_until_stalled();
  EXPECT_EQ(f.endpoint->conn->inbound.size(), 1u);
  (void)f.commands->send(components::NodePeerCommand(components::ForwardTunDevice{f.tun}));
  f.rt.run_until_stalled();
  EXPECT_EQ(f.tun->written.size(), 1u);
}

TEST(NodePeerWorker, TheLastHandleEndsTheWorkerAndTellsEveryone) {
  Fixture f;
  f.rt.run_until_stalled();
  std::weak_ptr<components::NodePeer> weak = f.worker;
  EXPECT_TRUE(f.worker->shared_handle());
  // Drops the handle this test owns; the run that follows lets the worker notice that it was the
  // last one and report its end.
  f.worker.reset();
  f.rt.run_until_stalled();
  EXPECT_TRUE(weak.expired());
  auto t = f.tun_events->try_recv();
  ASSERT_TRUE(t);
  auto& route = std::get<components::RoutePeer>(*t);
  EXPECT_EQ(route.peer, test_key(1));
  // A route event with an empty worker tells the TUN side that this peer no longer has one.
  EXPECT_FALSE(route.worker);
  auto a = f.agent_events->try_recv();
  ASSERT_TRUE(a);
  auto& dropped = std::get<node_peer_event::Dropped>(std::get<event::NodePeer>(*a).event);
  EXPECT_EQ(dropped.instance_id, 42u);
  EXPECT_EQ(f.rt.run_until_stalled(), 0u) << "the worker task has ended";
}

TEST(NodePeerWorker, IncomingActivityEndsAfterTheTimeout) {
  Fixture f;
  f.deliver(packet(kPeerAddr, kSelf, 60));
  f.rt.run_until_stalled();
  EXPECT_EQ(f.endpoint->incoming_holds, 1);
  // The process's own time-out, as the worker reads it.
  const auto timeout = env::communication_timeout();
  // Keeps the first step below at one second or more, whatever time-out the process is set to.
  ASSERT_GE(timeout, std::chrono::seconds(2));
  f.rt.advance(timeout - std::chrono::seconds(1));
  f.rt.run_until_stalled();
  EXPECT_EQ(f.endpoint->incoming_holds, 1);
  // The steps add up to one second past the time-out: with 10 seconds, the hold is checked at 9
  // and again at 11.
  f.rt.advance(std::chrono::seconds(2));
  f.rt.run_until_stalled();
  EXPECT_EQ(f.endpoint->incoming_holds, 0);
}

// Without the flag or without a last time there is no deadline. Otherwise it is the sum, 5 s + 1 s
// = 6 s, and a sum that would overflow stops at the largest instant instead of wrapping into the
// past.
TEST(NodePeerWorker, CommunicationDeadlineSaturates) {
  auto t = base::Instant(std::chrono::seconds(5));
  EXPECT_EQ(communication_deadline(t, false, std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(communication_deadline(std::nullopt, true, std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(communication_deadline(t, true, std::chrono::seconds(1)), t + std::chrono::seconds(1));
  EXPECT_EQ(communication_deadline(t, true, base::Duration::max()), base::Instant::max());
}

}  // namespace node_peer_test
}  // namespace tavrine_agent::agent::netif
