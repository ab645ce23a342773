/*
 * Drives the gateway through real applies on a current-thread runtime, with fake workers whose
 * queues and start counters the tests inspect. The fixture builds a one-network plan, applies it
 * and offers hand-made packets to the resulting snapshot, checking the verdicts. The cases cover
 * destination and protocol sorting, the ICMP capability rule, worker reuse and restart, and a
 * failing ICMP start. No worker task runs, so queued records stay in the channels until a test
 * takes them.
 */
#include "tavrine-agent/agent/gateway/userspace/userspace.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/gateway/userspace/packet_testing.hpp"

namespace tavrine_agent::agent::gateway::userspace {
namespace {

using namespace testing;
using components::GatewayVerdict;

// Worker starts whose queues the test reads; counts the starts.
struct FakeWorkers {
  // The receivers are kept so that the queues stay open; the gateway restarts a worker whose queue
  // is closed, which would upset the start counts.
  std::optional<runtime::mpsc::Receiver<TcpCommand>> tcp_rx;
  std::optional<runtime::mpsc::Receiver<UdpCommand>> udp_rx;
  std::optional<runtime::mpsc::Receiver<IcmpRequest>> icmp_rx;
  int tcp_starts = 0, udp_starts = 0, icmp_starts = 0;
  bool icmp_fails = false;
  IcmpCapability capability = IcmpCapability::Raw;

  // The functions capture this, so the object must stay in place for as long as the gateway may
  // start workers. The fixture declares fakes before gw, which makes the gateway's member go
  // first.
  WorkerStarts starts() {
    WorkerStarts s;
    s.tcp = [this](TunEvents, std::uint16_t mtu) {
      ++tcp_starts;
      // Room for four records, and every apply that reaches this worker uses one for its
      // forwarding set. Nothing drains the queue by itself, so a test that offers more would see
      // drops.
      auto [tx, rx] = runtime::mpsc::channel<TcpCommand>(4);
      tcp_rx.emplace(std::move(rx));
      // Having no task, this worker is only cancelled at shutdown, with nothing to join.
      return TcpWorker{std::move(tx), {}, std::nullopt, mtu};
    };
    s.udp = [this](TunEvents, std::uint16_t mtu) {
      ++udp_starts;
      auto [tx, rx] = runtime::mpsc::channel<UdpCommand>(4);
      udp_rx.emplace(std::move(rx));
      return UdpWorker{std::move(tx), {}, std::nullopt, mtu};
    };
    s.icmp = [this](TunEvents) -> std::expected<IcmpWorker, std::string> {
      // Counted before the failure check, so failed attempts show up too.
      ++icmp_starts;
      if (icmp_fails) return std::unexpected(std::string("no ICMP here"));
      auto [tx, rx] = runtime::mpsc::channel<IcmpRequest>(4);
      icmp_rx.emplace(std::move(rx));
      // The null wake pointer takes the path on which a packet is queued without a wake call.
      IcmpWorker w{IcmpRequests{std::move(tx), nullptr}};
      w.capability = capability;
      return w;
    };
    return s;
  }
};

struct GatewayFixture : ::testing::Test {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  FakeWorkers fakes;
  std::shared_ptr<UserspaceGateway> gw;

  void SetUp() override {
    // The event receiver ends with SetUp; the fake workers ignore the sender they are given.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    gw = std::make_shared<UserspaceGateway>(std::move(tx), fakes.starts());
  }
  // One network that forwards `dests`, with this node at 10.77.0.2/24.
  components::ApplyPlan plan(std::set<Ipv4Net> dests, std::uint16_t mtu = 1280) {
    components::ApplyPlan p;
    p.mtu = mtu;
    auto url = *base::Url::parse("file:///net.toml");
    NetworkState st;
    st.desired_state.address.value = OverlayAddress{base::Ipv4Addr::from_u32(ip(10, 77, 0, 2)), 24};
    st.desired_state.forwardings.value = std::move(dests);
    p.network_table.emplace(url, std::move(st));
    return p;
  }
  // Runs the apply to its end. A null result means that the plan was left without a snapshot, as
  // happens when nothing is forwarded.
  std::shared_ptr<const Snapshot> apply(components::ApplyPlan& p) {
    rt.block_on(gw->apply(p));
    return std::dynamic_pointer_cast<const Snapshot>(p.gateway_snapshot);
  }
  // The 20 is the length of an IPv4 header without options.
  GatewayVerdict offer(const Snapshot& s, std::vector<std::uint8_t> packet) {
    return s.handle_packet(PubKey{}, {}, Bytes(std::move(packet)), 20);
  }
};

TEST_F(GatewayFixture, ClassifiesWhatPeersSendToForwardedDestinations) {
  // The default route covers every address, so only the overlay and never-external exclusions can
  // turn a destination away.
  auto p = plan({net(0, 0)});
  auto snap = apply(p);
  ASSERT_TRUE(snap);
  const std::uint32_t peer = ip(10, 77, 0, 1), res = ip(203, 0, 113, 5);
  EXPECT_FALSE(snap->is_forwarded(ip(10, 77, 0, 9))) << "the overlay network stays on the datapath";
  EXPECT_EQ(offer(*snap, icmp_packet(peer, ip(10, 77, 0, 9), 8, 0, 1, 1)),
            GatewayVerdict::NotForwarded);
  for (auto never : {ip(127, 0, 0, 1), ip(0, 1, 2, 3), ip(169, 254, 1, 1), ip(224, 0, 0, 251),
                     ip(255, 255, 255, 255)})
    EXPECT_EQ(offer(*snap, icmp_packet(peer, never, 8, 0, 1, 1)), GatewayVerdict::Dropped);
  // This address and the next lie just outside the refused ranges, pinning down their edges.
  EXPECT_EQ(offer(*snap, icmp_packet(peer, ip(169, 253, 1, 1), 8, 0, 1, 1)),
            GatewayVerdict::Queued);
  EXPECT_EQ(offer(*snap, icmp_packet(peer, ip(223, 255, 255, 255), 8, 0, 1, 1)),
            GatewayVerdict::Queued);
  auto gre = icmp_packet(peer, res, 8, 0, 1, 1);
  // Byte 9 of the IPv4 header is the protocol, so the packet now claims to be GRE, for which there
  // is no worker.
  gre[9] = 47;
  EXPECT_EQ(offer(*snap, gre), GatewayVerdict::Dropped);
  EXPECT_EQ(offer(*snap, tcp_packet({.src = peer, .dst = res})), GatewayVerdict::Queued);
  std::vector<std::uint8_t> payload{1, 2, 3};
  EXPECT_EQ(offer(*snap, udp_packet(peer, 5000, res, 53, payload)), GatewayVerdict::Queued);
  auto cmd = fakes.udp_rx->try_recv();  // the forwarding set went first
  ASSERT_TRUE(cmd && std::holds_alternative<ForwardingSet>(*cmd));
  auto udp = fakes.udp_rx->try_recv();
  ASSERT_TRUE(udp);
  // Only the three payload bytes were queued, without the IP and UDP headers.
  EXPECT_EQ(std::get<UdpPacket>(*udp).payload.size(), 3u);
}

TEST_F(GatewayFixture, IcmpOtherThanEchoNeedsTheRawSocket) {
  // Set before the apply, since the worker record copies the capability when it starts.
  fakes.capability = IcmpCapability::PingFallback;
  auto p = plan({net(ip(203, 0, 113, 0), 24)});
  auto snap = apply(p);
  const std::uint32_t peer = ip(10, 77, 0, 1), res = ip(203, 0, 113, 5);
  EXPECT_EQ(offer(*snap, icmp_packet(peer, res, 8, 0, 1, 1)), GatewayVerdict::Queued);
  EXPECT_EQ(offer(*snap, icmp_packet(peer, res, 3, 1, 0, 0)), GatewayVerdict::Dropped);
  EXPECT_EQ(offer(*snap, icmp_packet(peer, res, 8, 1, 1, 1)), GatewayVerdict::Dropped)
      << "an Echo request with code 1 is another message";
  std::vector<std::uint8_t> eleven(11);
  EXPECT_EQ(offer(*snap, icmp_packet(peer, res, 13, 0, 1, 1, eleven)), GatewayVerdict::Dropped);
}

TEST_F(GatewayFixture, ReusesWorkersRestartsOnMtuChangeAndStopsWhenNothingIsForwarded) {
  auto p1 = plan({net(ip(203, 0, 113, 0), 24)});
  auto s1 = apply(p1);
  // The same destinations and MTU again, so all three workers should be reused while the snapshot
  // is still rebuilt.
  auto p2 = plan({net(ip(203, 0, 113, 0), 24)});
  auto s2 = apply(p2);
  EXPECT_NE(s1, s2) << "a new snapshot each apply";
  EXPECT_EQ(fakes.tcp_starts, 1);
  EXPECT_EQ(fakes.udp_starts, 1);
  EXPECT_EQ(fakes.icmp_starts, 1);
  // Only the MTU differs, 1400 against 1280, which is enough to restart both flow workers.
  auto p3 = plan({net(ip(203, 0, 113, 0), 24)}, 1400);
  apply(p3);
  EXPECT_EQ(fakes.tcp_starts, 2);
  EXPECT_EQ(fakes.udp_starts, 2);
  EXPECT_EQ(fakes.icmp_starts, 1) << "the MTU plays no part for ICMP";
  auto& status = p3.network_table.begin()->second.applied_state.forwardings;
  ASSERT_TRUE(status.value);
  EXPECT_EQ(status.value->size(), 1u);

  auto off = plan({});
  // An empty set and an error together: both must reach the applied state, though the gateway is
  // turned off.
  off.network_table.begin()->second.desired_state.forwardings.error = "why";
  EXPECT_FALSE(apply(off));
  auto& empty = off.network_table.begin()->second.applied_state.forwardings;
  ASSERT_TRUE(empty.value);
  EXPECT_TRUE(empty.value->empty());
  EXPECT_EQ(empty.error, "why");
  gw->stop();  // twice, harmless
}

TEST_F(GatewayFixture, AnUnavailableIcmpWorkerIsTriedAgainNextApply) {
  fakes.icmp_fails = true;
  auto p = plan({net(ip(203, 0, 113, 0), 24)});
  auto snap = apply(p);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->icmp_capability(), IcmpCapability::Unavailable);
  // An Echo request passes the capability test and is dropped because the snapshot has no ICMP
  // sender.
  EXPECT_EQ(offer(*snap, icmp_packet(ip(10, 77, 0, 1), ip(203, 0, 113, 5), 8, 0, 1, 1)),
            GatewayVerdict::Dropped);
  auto again = plan({net(ip(203, 0, 113, 0), 24)});
  apply(again);
  // The failed start left the slot empty, so the second apply made a second attempt.
  EXPECT_EQ(fakes.icmp_starts, 2);
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace
