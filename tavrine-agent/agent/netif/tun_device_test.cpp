#include "tavrine-agent/agent/netif/tun_device.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using components::test_key;

std::vector<std::uint8_t> ipv4_packet(std::uint32_t src, std::uint32_t dst, std::size_t len,
                                      std::uint8_t proto = 6, bool df = true) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[6] = df ? 0x40 : 0;
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  return p;
}
// An IPv6 packet from fd00::5 to `dst` (16 bytes), UDP, `len` bytes in all.
std::vector<std::uint8_t> ipv6_packet(const std::array<std::uint8_t, 16>& dst, std::size_t len) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>((len - 40) >> 8);
  p[5] = static_cast<std::uint8_t>(len - 40);
  p[6] = 17;
  p[7] = 64;
  p[8] = 0xfd;
  p[23] = 5;
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  return p;
}
constexpr std::array<std::uint8_t, 16> kV6Far = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                 0,    0,    0,    0,    0, 0, 0, 1};
constexpr std::array<std::uint8_t, 16> kV6Multicast = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                                       0,    0,    0, 0, 0, 0, 0, 2};
constexpr std::uint32_t kSelf = 0x64400005;  // 100.64.0.5
constexpr std::uint32_t kPeerA = 0x64400001, kPeerB = 0x64400002, kNowhere = 0x0a010203;
constexpr std::uint32_t kPeerAInB = 0x64400011;  // peer A again, through network "net-b"

// An in-memory TUN device: reads come from `inbound`, writes land in `written`.
class FakeDevice : public TunDevice {
 public:
  tunkit::async_device::AsyncDevice* async_device() override { return nullptr; }
  std::expected<std::string, IoError> name() const override { return "tvfake0"; }
  std::optional<std::uint32_t> if_index() const override { return 7; }
  std::expected<std::vector<base::IpAddr>, IoError> addresses() const override { return {}; }
  std::expected<void, IoError> add_address_v4(base::Ipv4Addr, std::uint8_t) override { return {}; }
  std::expected<void, IoError> remove_address(const base::IpAddr&) override { return {}; }

  runtime::Poll<std::expected<std::size_t, IoError>> poll_recv(
      runtime::Context& cx, std::span<std::uint8_t> buf) override {
    if (fail_next) return std::expected<std::size_t, IoError>(std::unexpected(*fail_next));
    if (inbound.empty()) {
      waker = cx.waker();
      return runtime::pending;
    }
    auto p = std::move(inbound.front());
    inbound.pop_front();
    if (p.size() > buf.size()) {
      // As the asynchronous device reports a packet longer than the buffer: its start.
      std::copy_n(p.begin(), buf.size(), buf.begin());
      return std::expected<std::size_t, IoError>(std::unexpected(
          IoError::with_text(tunkit::ErrorKind::InvalidInput, "receive buffer too small")));
    }
    std::copy(p.begin(), p.end(), buf.begin());
    return std::expected<std::size_t, IoError>(p.size());
  }
  runtime::Poll<std::expected<std::size_t, IoError>> poll_send(
      runtime::Context&, std::span<const std::uint8_t> packet) override {
    written.emplace_back(packet.begin(), packet.end());
    return std::expected<std::size_t, IoError>(packet.size());
  }
  void push(std::vector<std::uint8_t> p) {
    inbound.push_back(std::move(p));
    waker.wake_by_ref();
  }

  std::deque<std::vector<std::uint8_t>> inbound;
  std::vector<std::vector<std::uint8_t>> written;
  std::optional<IoError> fail_next;
  runtime::Waker waker;
};

class FakeConnection : public DatapathConnection {
 public:
  explicit FakeConnection(std::uint64_t id) : id_(id) {}
  std::uint64_t stable_id() const override { return id_; }
  bool is_current() const override { return current; }
  std::optional<std::size_t> max_datagram_size() const override { return max_size; }
  std::expected<void, DatagramFailure> send_datagram(const Bytes& p) override {
    if (single_failure && p.size() > single_failure_above) return std::unexpected(*single_failure);
    batches.push_back({std::vector<std::uint8_t>(p.span().begin(), p.span().end())});
    return {};
  }
  std::expected<std::size_t, DatagramFailure> send_datagram_batch(
      std::span<const Bytes> packets) override {
    if (batch_failure) return std::unexpected(*batch_failure);
    auto& b = batches.emplace_back();
    for (auto& p : packets) b.emplace_back(p.span().begin(), p.span().end());
    return packets.size();
  }
  Received recv_datagram_batch(runtime::Context&, std::vector<Bytes>&, std::size_t) override {
    return {};
  }
  bool poll_send_space(runtime::Context& cx, std::size_t) override {
    if (room) return true;
    space_waker = cx.waker();
    return false;
  }
  bool room = true;
  runtime::Waker space_waker;
  bool current = true;
  std::optional<std::size_t> max_size = 1300;
  std::optional<DatagramFailure> batch_failure, single_failure;
  std::size_t single_failure_above = 1000;
  std::vector<std::vector<std::vector<std::uint8_t>>> batches;

 private:
  std::uint64_t id_;
};

class FakeEndpoint : public DatapathEndpoint {
 public:
  SharedConnection lookup_connection(const components::PeerHandle& peer,
                                     runtime::Context& cx) override {
    lookups += 1;
    auto it = connections.find(peer.key);
    if (it != connections.end()) return it->second;
    waiters[peer.key] = cx.waker();
    return nullptr;
  }
  SharedConnection current_connection(const components::PeerHandle& peer) override {
    auto it = connections.find(peer.key);
    return it == connections.end() ? nullptr : it->second;
  }
  ActivityHold hold_outgoing(const std::shared_ptr<components::PeerHandle>&) override {
    outgoing_holds += 1;
    return std::shared_ptr<void>(nullptr, [this](void*) { outgoing_holds -= 1; });
  }
  ActivityHold hold_incoming(const std::shared_ptr<components::PeerHandle>&) override {
    return nullptr;
  }
  void connect(const PubKey& peer, std::shared_ptr<FakeConnection> c) {
    connections[peer] = std::move(c);
    if (auto it = waiters.find(peer); it != waiters.end()) it->second.wake_by_ref();
  }
  std::map<PubKey, SharedConnection> connections;
  std::map<PubKey, runtime::Waker> waiters;
  int lookups = 0;
  int outgoing_holds = 0;
};

// Routes 100.64.0.1 to peer A and 100.64.0.2 to peer B, each in network "net-a"/"net-b", and
// 100.64.0.17 to peer A in "net-b".
class RoutingFirewall : public components::NullFirewall {
 public:
  std::optional<firewall::OutboundRoute> evaluate_outbound(const RouteTable&,
                                                           std::span<const std::uint8_t> p,
                                                           std::size_t, runtime::Instant) override {
    std::uint32_t dst = ipv4::destination(p);
    if (dst == kPeerA) return firewall::OutboundRoute{net_a, traffic, std::nullopt, test_key(1)};
    if (dst == kPeerB) return firewall::OutboundRoute{net_b, traffic, std::nullopt, test_key(2)};
    if (dst == kPeerAInB) return firewall::OutboundRoute{net_b, traffic, std::nullopt, test_key(1)};
    if (exit_via_a) return firewall::OutboundRoute{net_a, traffic, std::nullopt, test_key(1)};
    return std::nullopt;
  }
  bool exit_via_a = false;  // an exit node's default route: everything else goes to peer A
  std::shared_ptr<const std::string> net_a = std::make_shared<std::string>("file:///a.toml");
  std::shared_ptr<const std::string> net_b = std::make_shared<std::string>("file:///b.toml");
  std::shared_ptr<firewall::NetworkTrafficCounters> traffic =
      std::make_shared<firewall::NetworkTrafficCounters>();
};

// The driver's state on a virtual clock, driven pass by pass from the test.
struct Fixture {
  runtime::ManualRuntime rt;
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>();
  std::shared_ptr<RoutingFirewall> firewall = std::make_shared<RoutingFirewall>();
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> events;
  std::optional<runtime::mpsc::Receiver<AgentEvent>> agent_rx;
  SharedDriverState state;
  runtime::Waker noop;

  Fixture() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    auto [atx, arx] = runtime::mpsc::unbounded_channel<AgentEvent>();
    events = std::move(tx);
    agent_rx = std::move(arx);
    state = std::make_shared<base::PoisonMutex<TunDeviceDriverState>>("state", rt.handle(),
                                                                      std::move(rx));
    auto g = state->lock();
    auto& s = g->get();
    s.firewall = firewall;
    s.outbound_routes = std::make_shared<RouteTable>();
    s.mtu = 1400;
    s.control_port = 22000;
    s.agent_events = std::make_shared<AgentNotifier>(std::move(atx));
    s.endpoint = endpoint;
    s.handle_count = 1;
    s.device = device;
    s.reader = DeviceReader::create(device, 1400);
  }

  void add_worker(const PubKey& key) {
    auto handle = std::make_shared<components::PeerHandle>(key);
    auto worker = std::make_shared<components::FakeNodePeer>(key, 1, handle);
    (void)events->send(
        components::TunDeviceEvent(std::in_place_index<2>, components::RoutePeer{key, worker}));
  }
  runtime::Poll<std::expected<void, tunkit::IoError>> pass() {
    runtime::Context cx(noop);
    auto _ = rt.handle().enter();
    return TunDeviceDriver::poll(state, cx);
  }
  // Passes until the device has nothing more to read.
  void run(int max = 100) {
    for (int i = 0; i < max && !device->inbound.empty(); ++i) (void)pass();
    (void)pass();
  }
  TunDeviceDriverState& s() { return state->lock()->get(); }
  std::vector<AgentEvent> agent_events() {
    std::vector<AgentEvent> out;
    while (auto e = agent_rx->try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

OutboundPacket outbound(const PubKey& peer, std::size_t len) {
  return OutboundPacket{{}, peer, Bytes(ipv4_packet(kSelf, kPeerA, len))};
}

TEST(TunTransmit, RoutedPacketsGoToTheirPeersConnection) {
  Fixture f;
  f.add_worker(test_key(1));
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);
  f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  f.device->push(ipv4_packet(kSelf, kPeerA, 200));
  f.run();
  // What the device held when the pass read it leaves as one batch.
  ASSERT_EQ(a->batches.size(), 1u);
  ASSERT_EQ(a->batches[0].size(), 2u);
  EXPECT_EQ(a->batches[0][1].size(), 200u);
  EXPECT_EQ(f.firewall->traffic->tx_bytes.load(), 300u);
  EXPECT_EQ(f.endpoint->lookups, 1) << "the connection is cached";
  EXPECT_EQ(f.endpoint->outgoing_holds, 1);
  // A burst beyond the forward bound leaves over passes, 24 at most in each.
  for (int i = 0; i < 30; ++i) f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  (void)f.pass();
  ASSERT_EQ(a->batches.size(), 2u);
  EXPECT_EQ(a->batches[1].size(), 24u);
  f.run();
  ASSERT_EQ(a->batches.size(), 3u);
  EXPECT_EQ(a->batches[2].size(), 6u);
}

// A connection without room in its datagram queue stops the reads until it has some, so that
// the queue need not drop what it holds; but only for a short while: a connection that cannot
// keep up (a slow or dead path) is read past from then on, and holds up no other peer.
TEST(TunTransmit, AConnectionWithoutRoomStopsTheReadsForAWhileOnly) {
  Fixture f;
  f.add_worker(test_key(1));
  f.add_worker(test_key(2));
  auto a = std::make_shared<FakeConnection>(11);
  auto b = std::make_shared<FakeConnection>(12);
  f.endpoint->connect(test_key(1), a);
  f.endpoint->connect(test_key(2), b);
  a->room = false;
  for (int i = 0; i < 30; ++i) f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  f.device->push(ipv4_packet(kSelf, kPeerB, 84));
  (void)f.pass();
  ASSERT_EQ(a->batches.size(), 1u) << "the batch that filled the queue still goes";
  for (int i = 0; i < 3; ++i) (void)f.pass();
  EXPECT_EQ(a->batches.size(), 1u);
  EXPECT_EQ(f.device->inbound.size(), 7u) << "the device keeps what the queue has no room for";
  // Room again: the connection wakes the driver, which reads on.
  a->room = true;
  a->space_waker.wake_by_ref();
  f.run();
  EXPECT_EQ(a->batches.size(), 2u);
  EXPECT_EQ(b->batches.size(), 1u);
  EXPECT_TRUE(f.device->inbound.empty());

  // A path that died: after the bound the reads go on past it, and stay going.
  a->room = false;
  for (int i = 0; i < 30; ++i) f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  f.device->push(ipv4_packet(kSelf, kPeerB, 84));
  (void)f.pass();
  (void)f.pass();
  EXPECT_EQ(f.device->inbound.size(), 7u);
  f.rt.advance(std::chrono::milliseconds(5));
  f.run();
  EXPECT_TRUE(f.device->inbound.empty());
  EXPECT_EQ(b->batches.size(), 2u);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 30; ++i) f.device->push(ipv4_packet(kSelf, kPeerA, 100));
    f.device->push(ipv4_packet(kSelf, kPeerB, 84));
    f.run();
    ASSERT_TRUE(f.device->inbound.empty()) << "round " << round;
  }
  EXPECT_EQ(b->batches.size(), 7u);

  // A connection that is no longer the peer's holds nothing up.
  a->room = true;
  a->space_waker.wake_by_ref();
  f.run();
  a->room = false;
  f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  (void)f.pass();
  a->current = false;
  auto replaced = std::make_shared<FakeConnection>(13);
  f.endpoint->connect(test_key(1), replaced);
  f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  (void)f.pass();
  EXPECT_EQ(replaced->batches.size(), 1u);
}

TEST(TunTransmit, ConsecutivePacketsOfOnePeerLeaveAsOneBatch) {
  Fixture f;
  for (auto k : {1, 2}) f.add_worker(test_key(k));
  (void)f.pass();
  auto a = std::make_shared<FakeConnection>(11), b = std::make_shared<FakeConnection>(12);
  f.endpoint->connect(test_key(1), a);
  f.endpoint->connect(test_key(2), b);
  std::deque<OutboundPacket> routed;
  for (auto k : {1, 1, 2, 1}) routed.push_back(outbound(test_key(k), 100));
  std::uint32_t io_ops = 0, forwarded = 0;
  runtime::Context cx(f.noop);
  EXPECT_TRUE(send_routed_batches(f.s(), cx, routed, io_ops, forwarded));
  EXPECT_EQ(io_ops, 3u);
  EXPECT_EQ(forwarded, 4u);
  ASSERT_EQ(a->batches.size(), 2u);
  EXPECT_EQ(a->batches[0].size(), 2u);
  EXPECT_EQ(a->batches[1].size(), 1u);
  EXPECT_EQ(b->batches.size(), 1u);

  // At the I/O bound the first batch still goes; the rest waits in the send queue, in order.
  for (auto k : {1, 2, 2}) routed.push_back(outbound(test_key(k), 100));
  io_ops = 159;
  EXPECT_FALSE(send_routed_batches(f.s(), cx, routed, io_ops, forwarded));
  EXPECT_EQ(a->batches.size(), 3u);
  EXPECT_EQ(f.s().buffered_datagrams.size(), 2u);
}

TEST(TunTransmit, PacketsWaitForAConnectionAndLeaveWhenItComes) {
  Fixture f;
  f.add_worker(test_key(1));
  for (int i = 0; i < 5; ++i) f.device->push(ipv4_packet(kSelf, kPeerA, 100 + i));
  f.run();
  ASSERT_EQ(f.s().outbound_buffers.at(test_key(1)).queue.size(), 5u);
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);
  (void)f.pass();
  std::vector<std::size_t> sizes;
  for (auto& b : a->batches)
    for (auto& p : b) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 101, 102, 103, 104})) << "in order";
  EXPECT_TRUE(f.s().outbound_buffers.empty());
}

TEST(TunTransmit, WhatNobodyTakesIsDroppedOrAnswered) {
  Fixture f;
  auto control = ipv4_packet(kSelf, kPeerA, 40, 17);
  control[20] = 22000 >> 8;
  control[21] = 22000 & 0xff;
  auto to_control_port = ipv4_packet(kSelf, kPeerA, 40, 17);
  to_control_port[22] = 22000 >> 8;
  to_control_port[23] = 22000 & 0xff;
  auto multicast = ipv4_packet(kSelf, 0xe0000001, 60);
  f.add_worker(test_key(1));
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);
  f.device->push({0x45, 0, 0});                       // undecodable
  f.device->push(ipv6_packet(kV6Multicast, 40));      // IPv6 to a group: never answered
  f.device->push(control);                            // our own traffic: never tunnelled
  f.device->push(to_control_port);                    // to the port is routed normally
  f.device->push(ipv4_packet(kSelf, kSelf, 50));      // loopback: written straight back
  f.device->push(ipv4_packet(kSelf, kNowhere, 100));  // no route: host unreachable
  f.device->push(multicast);                          // no route, but never answered
  f.run();
  ASSERT_EQ(a->batches.size(), 1u);
  ASSERT_EQ(f.device->written.size(), 2u);
  EXPECT_EQ(f.device->written[0], ipv4_packet(kSelf, kSelf, 50));
  auto& icmp = f.device->written[1];
  EXPECT_EQ(ipv4::source(icmp), kNowhere);
  EXPECT_EQ(ipv4::destination(icmp), kSelf);
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 1);
  EXPECT_EQ(icmp.size(), 28u + 28u);
}

// Answers for destinations: kDnsQueued is taken, kDnsFull refused with a reply, the rest declined.
constexpr std::uint32_t kDnsQueued = 0x644000fe, kDnsFull = 0x644000fd;
struct FakeDnsIntake final : components::DnsIntake {
  std::vector<std::uint32_t> seen;
  components::DnsIntakeAnswer intake_packet(const std::set<components::Ipv4Addr>&,
                                            std::span<const std::uint8_t> packet, std::size_t,
                                            const std::shared_ptr<TunDevice>&) override {
    using Kind = components::DnsIntakeAnswer::Kind;
    seen.push_back(ipv4::destination(packet));
    if (seen.back() == kDnsQueued) return {Kind::Submitted, {}};
    if (seen.back() == kDnsFull) return {Kind::Refused, {1, 2, 3}};
    return {};
  }
};

TEST(TunTransmit, PacketsWithoutARouteAreOfferedToTheDnsService) {
  Fixture f;
  auto dns = std::make_shared<FakeDnsIntake>();
  f.s().dns_server = dns;
  f.s().dns_addresses = std::make_shared<const std::set<components::Ipv4Addr>>();
  f.add_worker(test_key(1));
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);
  f.device->push(ipv4_packet(kSelf, kPeerA, 60, 17));      // routed: never offered
  f.device->push(ipv4_packet(kSelf, kDnsQueued, 60, 17));  // taken by the DNS service
  f.device->push(ipv4_packet(kSelf, kDnsFull, 60, 17));    // refused: its reply is written
  f.device->push(ipv4_packet(kSelf, kNowhere, 60, 17));    // declined: host unreachable
  f.run();
  EXPECT_EQ(dns->seen, (std::vector<std::uint32_t>{kDnsQueued, kDnsFull, kNowhere}));
  ASSERT_EQ(a->batches.size(), 1u);
  ASSERT_EQ(f.device->written.size(), 2u);
  EXPECT_EQ(f.device->written[0], (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(ipv4::source(f.device->written[1]), kNowhere);
}

// With an exit node carrying every destination, the node's DNS service address still stays here.
TEST(TunTransmit, TheDnsServiceAddressIsNotRoutedToAnExitNode) {
  Fixture f;
  f.firewall->exit_via_a = true;
  auto dns = std::make_shared<FakeDnsIntake>();
  f.s().dns_server = dns;
  f.s().dns_addresses = std::make_shared<const std::set<components::Ipv4Addr>>(
      std::set{components::Ipv4Addr::from_u32(kDnsQueued)});
  f.add_worker(test_key(1));
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);
  f.device->push(ipv4_packet(kSelf, kDnsQueued, 60, 17));
  f.device->push(ipv4_packet(kSelf, kNowhere, 60, 17));
  f.run();
  EXPECT_EQ(dns->seen, (std::vector<std::uint32_t>{kDnsQueued}));
  ASSERT_EQ(a->batches.size(), 1u);
  ASSERT_EQ(a->batches[0].size(), 1u);
  EXPECT_EQ(ipv4::destination(a->batches[0][0]), kNowhere);
}

// Something raised the interface MTU above the reader's buffer: what the reads cannot take is
// counted and dropped, and a sender that forbade fragmentation learns the MTU.
TEST(TunTransmit, AnOversizedReadIsAnsweredWhenItMayNotBeFragmented) {
  Fixture f;
  f.add_worker(test_key(1));
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);
  f.device->push(ipv4_packet(kSelf, kPeerA, 1500));
  f.device->push(ipv4_packet(kSelf, kPeerA, 1500, 17, false));
  f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  f.run();
  ASSERT_TRUE(f.pass().is_pending()) << "the driver goes on";
  ASSERT_EQ(f.device->written.size(), 1u);
  auto& icmp = f.device->written[0];
  EXPECT_EQ(ipv4::source(icmp), kPeerA);
  EXPECT_EQ(ipv4::destination(icmp), kSelf);
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ((icmp[26] << 8 | icmp[27]), 1400);
  ASSERT_EQ(a->batches.size(), 1u);
  EXPECT_EQ(a->batches[0].size(), 1u);
  EXPECT_EQ(a->batches[0][0].size(), 100u);
}

// IPv6, which the overlay does not carry, is refused at once so that the application tries its
// next address: administratively prohibited, from the packet's destination, its checksum right;
// at most 50 answers a second.
TEST(TunTransmit, Ipv6IsRefusedAtOnceWithinARate) {
  Fixture f;
  auto p = ipv6_packet(kV6Far, 60);
  f.device->push(p);
  f.run();
  ASSERT_EQ(f.device->written.size(), 1u);
  const auto& answer = f.device->written[0];
  ASSERT_EQ(answer.size(), 40u + 8u + 60u);
  EXPECT_EQ(answer[0] >> 4, 6);
  EXPECT_EQ(answer[6], 58);
  EXPECT_TRUE(std::equal(answer.begin() + 8, answer.begin() + 24, p.begin() + 24));
  EXPECT_TRUE(std::equal(answer.begin() + 24, answer.begin() + 40, p.begin() + 8));
  EXPECT_EQ(answer[40], 1);
  EXPECT_EQ(answer[41], 1);
  EXPECT_TRUE(std::equal(answer.begin() + 48, answer.end(), p.begin()));
  std::uint32_t sum = 58 + 68;
  for (std::size_t i = 8; i < answer.size(); i += 2) sum += answer[i] << 8 | answer[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu) << "the ICMPv6 checksum over its pseudo-header";

  // An ICMPv6 error is never answered; a flood is answered within the rate.
  auto error = ipv6_packet(kV6Far, 60);
  error[6] = 58;
  error[40] = 1;
  f.device->push(error);
  for (int i = 0; i < 80; ++i) f.device->push(ipv6_packet(kV6Far, 60));
  f.run();
  EXPECT_EQ(f.device->written.size(), 50u);
  f.rt.advance(std::chrono::seconds(1));
  f.device->push(ipv6_packet(kV6Far, 60));
  f.run();
  EXPECT_EQ(f.device->written.size(), 51u);
}

TEST(TunTransmit, FailedSendsFollowTheirFailureClass) {
  Fixture f;
  f.add_worker(test_key(1));
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);

  // Too large as a batch: sent one by one; the one that does not fit is answered with what the
  // connection carries (1300, below the interface's 1400) so that the sender's path MTU drops to
  // a size that passes.
  a->batch_failure = DatagramFailure::TooLarge;
  a->single_failure = DatagramFailure::TooLarge;
  f.device->push(ipv4_packet(kSelf, kPeerA, 1300));
  f.device->push(ipv4_packet(kSelf, kPeerA, 500));
  f.run();
  ASSERT_EQ(f.device->written.size(), 1u);
  auto& icmp = f.device->written[0];
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ((icmp[26] << 8 | icmp[27]), 1300);
  ASSERT_EQ(a->batches.size(), 1u);
  EXPECT_EQ(a->batches[0][0].size(), 500u);

  // Connection lost while the worker lives: the packet waits for the next connection.
  a->batch_failure = DatagramFailure::ConnectionLost;
  a->single_failure = DatagramFailure::ConnectionLost;
  a->single_failure_above = 0;
  f.device->push(ipv4_packet(kSelf, kPeerA, 600));
  f.run();
  EXPECT_EQ(f.s().outbound_buffers.at(test_key(1)).queue.size(), 1u);

  // Without a worker the same loss drops the packet.
  f.add_worker(test_key(2));
  (void)f.events->send(components::TunDeviceEvent(std::in_place_index<2>,
                                                  components::RoutePeer{test_key(1), nullptr}));
  (void)f.pass();
  EXPECT_FALSE(f.s().outbound_buffers.contains(test_key(1)));
  f.device->push(ipv4_packet(kSelf, kPeerA, 700));
  f.run();
  EXPECT_FALSE(f.s().outbound_buffers.contains(test_key(1)));
}

TEST(TunBuffering, EvictsOldestWithinCapacity) {
  Fixture f;
  auto& s = f.s();
  PubKey k = test_key(1);
  for (int i = 0; i < 6; ++i) buffer_outbound_while_connecting(s, outbound(k, 10000));
  EXPECT_EQ(s.outbound_buffers.at(k).queued_bytes, 60000u);
  buffer_outbound_while_connecting(s, outbound(k, 10000));
  EXPECT_EQ(s.outbound_buffers.at(k).queued_bytes, 60000u) << "one evicted, at most 55536 left";
  buffer_outbound_while_connecting(s, outbound(k, 65537));
  EXPECT_EQ(s.outbound_buffers.at(k).queue.size(), 6u) << "too large: dropped, nothing evicted";
  buffer_outbound_while_connecting(s, outbound(k, 65536));
  EXPECT_EQ(s.outbound_buffers.at(k).queue.size(), 1u) << "exactly the capacity evicts all";

  PubKey other = test_key(2);
  buffer_outbound_while_connecting(s, outbound(other, 70000));
  ASSERT_TRUE(s.outbound_buffers.contains(other)) << "an empty buffer stays";
  requeue_buffered_front(s, other, outbound(other, 40));
  queue_buffered_for_send(s, other);
  ASSERT_EQ(s.buffered_datagrams.size(), 1u);
  EXPECT_EQ(s.buffered_datagrams.front().packet.size(), 40u);
  drop_buffered_outbound(s, other, "node peer removed");  // none left: nothing happens
}

TEST(TunDriver, OutgoingCommunicationIsReportedOncePerPassAndExpires) {
  Fixture f;
  f.add_worker(test_key(1));
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);
  f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  f.run();
  auto first = f.agent_events();
  int active = 0, networks = 0;
  for (auto& e : first) {
    auto& np = std::get<event::NodePeer>(e);
    if (auto* o = std::get_if<components::OutgoingCommunication>(&np.event)) active += o->present;
    if (std::holds_alternative<components::OutgoingNetworkCommunication>(np.event)) networks++;
  }
  EXPECT_EQ(active, 1);
  EXPECT_EQ(networks, 1);
  EXPECT_EQ(f.endpoint->outgoing_holds, 1);

  // The communication time-out later the peer goes inactive. The time-out is the process's own,
  // fixed by whichever code reads it first, so the test takes it as the driver does.
  const auto timeout = env::communication_timeout();
  ASSERT_GE(timeout, std::chrono::seconds(2));
  f.rt.advance(timeout - std::chrono::seconds(1));
  (void)f.pass();
  EXPECT_TRUE(f.agent_events().empty());
  f.rt.advance(std::chrono::seconds(2));
  (void)f.pass();
  (void)f.pass();
  auto later = f.agent_events();
  ASSERT_EQ(later.size(), 1u);
  auto& o = std::get<components::OutgoingCommunication>(std::get<event::NodePeer>(later[0]).event);
  EXPECT_FALSE(o.present);
  EXPECT_EQ(f.endpoint->outgoing_holds, 0);
}

// However a pass's packets interleave peers and networks, each peer is reported active once and
// each of its networks once.
TEST(TunDriver, APassReportsEachPeerAndEachOfItsNetworksOnce) {
  Fixture f;
  f.add_worker(test_key(1));
  f.add_worker(test_key(2));
  f.endpoint->connect(test_key(1), std::make_shared<FakeConnection>(11));
  f.endpoint->connect(test_key(2), std::make_shared<FakeConnection>(12));
  for (std::uint32_t dst : {kPeerA, kPeerA, kPeerAInB, kPeerA, kPeerB, kPeerB, kPeerA, kPeerAInB})
    f.device->push(ipv4_packet(kSelf, dst, 100));
  f.run();
  std::map<std::pair<PubKey, std::string>, int> networks;
  std::map<PubKey, int> active;
  for (auto& e : f.agent_events()) {
    auto& np = std::get<event::NodePeer>(e);
    if (auto* o = std::get_if<components::OutgoingCommunication>(&np.event))
      active[np.peer] += o->present;
    if (auto* n = std::get_if<components::OutgoingNetworkCommunication>(&np.event))
      networks[{np.peer, *n->network}] += 1;
  }
  EXPECT_EQ(active, (std::map<PubKey, int>{{test_key(1), 1}, {test_key(2), 1}}));
  EXPECT_EQ(networks, (std::map<std::pair<PubKey, std::string>, int>{
                          {{test_key(1), *f.firewall->net_a}, 1},
                          {{test_key(1), *f.firewall->net_b}, 1},
                          {{test_key(2), *f.firewall->net_b}, 1}}));
}

// Once the peer's worker counts its outgoing communication as active, a pass's time (and a network
// new in the pass) goes straight into the worker's record instead of a report through the agent.
// A worker that has not taken the activation in yet still gets reports, so nothing overtakes it.
TEST(TunDriver, AnActivePeersOutgoingTimesGoStraightToItsWorker) {
  Fixture f;
  auto [dtx, drx] = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>();
  auto [ctx, crx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
  auto handle = std::make_shared<components::PeerHandle>(test_key(1));
  auto worker = NodePeerWorkers(f.rt.handle(), f.endpoint)
                    .spawn(NodePeerSpec{test_key(1), 7, std::move(drx), dtx, std::move(crx), ctx,
                                        nullptr, std::nullopt, handle, 1400, 22000, f.firewall,
                                        std::make_shared<RouteTable>()});
  (void)f.events->send(components::TunDeviceEvent(std::in_place_index<2>,
                                                  components::RoutePeer{test_key(1), worker}));
  f.endpoint->connect(test_key(1), std::make_shared<FakeConnection>(11));
  // What the agent driver does with a report: the worker's update.
  auto forward = [&](std::vector<AgentEvent> events) {
    for (auto& e : events) {
      auto& np = std::get<event::NodePeer>(e).event;
      if (auto* o = std::get_if<components::OutgoingCommunication>(&np))
        (void)dtx.send(components::PeerDatapathEvent(std::in_place_index<1>, *o));
      if (auto* n = std::get_if<components::OutgoingNetworkCommunication>(&np))
        (void)dtx.send(components::PeerDatapathEvent(
            std::in_place_index<2>, components::NetworkActivity{n->network, true, n->a}));
    }
    f.rt.run_until_stalled();
  };
  auto send_one = [&] {
    f.rt.advance(std::chrono::seconds(1));
    f.device->push(ipv4_packet(kSelf, kPeerA, 100));
    f.run();
    return f.agent_events();
  };
  auto record = node_peer_record(*worker);
  ASSERT_TRUE(record);
  auto first = send_one();
  EXPECT_EQ(first.size(), 2u) << "the activation and its network";
  auto before_worker = send_one();
  EXPECT_EQ(before_worker.size(), 2u) << "the worker has not seen the activation";
  forward(std::move(first));
  forward(std::move(before_worker));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(send_one().empty());
    auto g = record->lock();
    EXPECT_EQ((*g)->last_outgoing, f.rt.now());
    EXPECT_EQ((*g)->networks.at(*f.firewall->net_a).last_outgoing, f.rt.now());
  }
  // The end of the activity is still a report, and the worker's record takes no more times.
  f.rt.advance(env::communication_timeout() + std::chrono::seconds(1));
  (void)f.pass();
  (void)f.pass();
  auto ended = f.agent_events();
  ASSERT_EQ(ended.size(), 1u);
  forward(std::move(ended));
  EXPECT_FALSE(record->lock()->get().outgoing);
  EXPECT_EQ(send_one().size(), 2u);
}

// The reader's pool and the event queue keep what a burst took while packets go on coming, and
// give it back once the driver has been quiet for a while; what they keep serves a stream again.
TEST(TunDriver, AQuietDriverGivesBackWhatABurstTook) {
  Fixture f;
  int page_trims = 0;
  auto pages = std::make_shared<MemoryTrim>([&] { ++page_trims; }, std::chrono::seconds(5),
                                            std::chrono::seconds(30));
  (void)f.rt.spawn(MemoryTrim::run(pages));
  f.s().memory_trim = pages;
  for (int k = 1; k <= 40; ++k) f.add_worker(test_key(k));
  // Packets wait for the peer's connection, each in its read buffer, and leave when it comes.
  for (int i = 0; i < 60; ++i) f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  f.run();
  auto a = std::make_shared<FakeConnection>(11);
  f.endpoint->connect(test_key(1), a);
  (void)f.pass();
  EXPECT_EQ(a->batches.size(), 60u);
  a->batches.clear();
  auto pool = f.s().reader->pool;
  const std::size_t burst = pool->stores_allocated();
  EXPECT_EQ(burst, 61u);
  EXPECT_EQ(pool->stores_pooled(), burst);
  // A packet every second is no quiet spell: nothing goes, and nothing new is allocated.
  for (int i = 0; i < 10; ++i) {
    f.rt.advance(std::chrono::seconds(1));
    f.device->push(ipv4_packet(kSelf, kPeerA, 100));
    f.run();
    a->batches.clear();
  }
  EXPECT_EQ(pool->stores_pooled(), burst);
  EXPECT_EQ(pool->stores_allocated(), burst);
  EXPECT_GE(f.s().events.queue_capacity(), 40u);
  f.rt.advance(std::chrono::seconds(3));
  (void)f.pass();
  EXPECT_EQ(pool->stores_pooled(), 9u) << "the reader's own buffer and a few idle ones";
  EXPECT_EQ(f.s().events.queue_capacity(), 2u);
  EXPECT_EQ(f.s().pass_routed.capacity(), 0u);
  // The buffers' pages follow once the allocator's quiet spell has passed.
  EXPECT_EQ(page_trims, 0);
  f.rt.advance(std::chrono::seconds(5));
  EXPECT_EQ(page_trims, 1);
  for (int i = 0; i < 5; ++i) f.device->push(ipv4_packet(kSelf, kPeerA, 100));
  f.run();
  EXPECT_EQ(pool->stores_allocated(), burst) << "a small burst takes what was kept";
}

TEST(TunDriver, EventsAfterShutdownAndTheHandleCount) {
  Fixture f;
  f.add_worker(test_key(1));
  (void)f.events->send(components::TunDeviceEvent(components::ReleaseTunDevice{}));
  (void)f.events->send(components::TunDeviceEvent(
      components::SendToPeer{{}, Bytes::copy_from(std::string_view("x")), test_key(1)}));
  auto r = f.pass();
  ASSERT_TRUE(r.is_ready());
  EXPECT_TRUE(f.s().buffered_datagrams.empty()) << "a packet after shutdown is dropped";
  EXPECT_TRUE(f.s().known_peers.empty());
  EXPECT_FALSE(f.s().device);

  Fixture g;
  TunDeviceHandle first(g.state);
  EXPECT_EQ(tun_device_name(first).value(), "tvfake0");
  TunDeviceHandle counted = first.clone();  // handle_count 1 -> 2
  counted.drop();
  EXPECT_TRUE(g.s().device) << "another counted handle remains";
  TunDeviceHandle last(g.state);
  last.drop();
  EXPECT_FALSE(g.s().device);
  EXPECT_EQ(tun_device_name(first).error().text(), "No TUN device configured");
  TunDeviceHandle extra(g.state);
  extra.drop();  // at 0 it stays 0
  EXPECT_EQ(g.s().handle_count, 0u);
  EXPECT_EQ(get_current_async_device(nullptr), nullptr);
}

TEST(TunDriver, AReceiveErrorRestartsTheDriverAndTellsTheAgent) {
  runtime::ManualRuntime rt;
  auto device = std::make_shared<FakeDevice>();
  device->fail_next =
      IoError::with_text(tunkit::ErrorKind::Other, "The interface has been disabled");
  auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
  auto [atx, arx] = runtime::mpsc::unbounded_channel<AgentEvent>();
  TunDeviceDriverConfig config;
  config.firewall = std::make_shared<RoutingFirewall>();
  config.outbound_routes = std::make_shared<RouteTable>();
  config.events = std::move(rx);
  config.agent_events = std::make_shared<AgentNotifier>(std::move(atx));
  config.device = device;
  TunDeviceHandle handle = TunDeviceDriver::create(rt.handle(), std::move(config));
  rt.run_until_stalled();
  auto e = arx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<event::TunDeviceFailed>(*e).error, "The interface has been disabled");
  EXPECT_EQ(get_current_async_device(&handle.state()), nullptr) << "the device was released";
  // A new device after the agent's apply is read again.
  device->fail_next.reset();
  device->push(ipv4_packet(kSelf, kNowhere, 40));
  (void)tx.send(components::TunDeviceEvent(components::SetTunDevice{device}));
  rt.run_until_stalled();
  EXPECT_EQ(device->written.size(), 1u);
  (void)tx.send(components::TunDeviceEvent(components::ReleaseTunDevice{}));
  rt.run_until_stalled();
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
