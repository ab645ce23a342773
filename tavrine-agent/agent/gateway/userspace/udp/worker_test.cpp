#include "tavrine-agent/agent/gateway/userspace/udp/worker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/gateway/userspace/packet_testing.hpp"

namespace tavrine_agent::agent::gateway::userspace::udp {
namespace {

using namespace userspace::testing;
using namespace std::chrono_literals;

// A UDP echo on 127.0.0.1, served by a thread until the fixture goes.
struct Echo {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Echo(std::uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      std::uint8_t buf[2048];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) ::sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

struct UdpFixture : ::testing::Test {
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
  std::optional<runtime::mpsc::Receiver<components::TunDeviceEvent>> events;
  std::optional<UdpWorker> worker;
  Echo echo;

  void start(UdpFlowConfig config = {}) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    events.emplace(std::move(rx));
    auto guard = rt.handle().enter();
    worker.emplace(start_udp_worker(std::move(tx), 1280, config));
  }
  void TearDown() override {
    if (worker) worker->cancel.cancel();
  }
  void push(const PubKey& peer, std::uint16_t sport, std::vector<std::uint8_t> payload,
            std::uint16_t dport = 0) {
    auto packet =
        udp_packet(ip(10, 77, 0, 1), sport, ip(127, 0, 0, 1), dport ? dport : echo.port, payload);
    auto parsed = parse_udp_datagram(packet, 20);
    parsed->key.peer = peer;
    Bytes b(std::move(packet));
    UdpPacket p{{}, b.slice(parsed->payload_offset, parsed->payload_len), parsed->key};
    rt.block_on([&]() -> runtime::Task<void> {
      EXPECT_TRUE(co_await worker->commands.send(UdpCommand(std::move(p))));
    }());
  }
  // The replies returned to peers, by destination port, within `wait` (until quiet).
  std::map<std::uint16_t, std::size_t> replies(base::Duration wait) {
    std::map<std::uint16_t, std::size_t> out;
    rt.block_on([&]() -> runtime::Task<void> {
      for (;;) {
        auto got = co_await runtime::timeout(wait, events->recv());
        if (!got || !*got) break;
        if (auto* s = std::get_if<components::SendToPeer>(&**got))
          out[be16(s->packet.span(), 22)] += 1;
      }
    }());
    return out;
  }
};

TEST_F(UdpFixture, RelaysDatagramsBothWaysAndReturnsEmptyOnes) {
  start();
  push(peer_key(1), 5000, {'h', 'i'});
  push(peer_key(1), 5001, {});
  auto got = replies(1s);
  EXPECT_EQ(got[5000], 1u);
  EXPECT_EQ(got[5001], 1u) << "an empty datagram comes back as an empty reply";
}

TEST_F(UdpFixture, AFlowOutlivesTheTargetsPortUnreachable) {
  // Below the ephemeral range, so that no other socket on the host is handed the port while the
  // target is down.
  std::uint16_t port = 0;
  for (std::uint16_t p = 20000 + ::getpid() % 10000; port == 0 && p < 32768; ++p)
    if (Echo probe(p); probe.port == p) port = p;
  ASSERT_NE(port, 0);
  start();
  push(peer_key(1), 5000, {'a'}, port);  // answered with ICMP port unreachable
  EXPECT_TRUE(replies(300ms).empty());
  Echo late(port);
  ASSERT_EQ(late.port, port);
  push(peer_key(1), 5000, {'b'}, port);
  push(peer_key(1), 5000, {'c'}, port);
  EXPECT_GE(replies(1s)[5000], 1u) << "the same flow hears the target once it is up";
}

TEST_F(UdpFixture, The4097thFlowIsRefusedWhileTheOthersWork) {
  start();
  for (int i = 0; i < 4097; ++i)
    push(peer_key(static_cast<std::uint8_t>(1 + i / 256)), static_cast<std::uint16_t>(10000 + i),
         {'x'});
  auto got = replies(3s);
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_FALSE(got.contains(static_cast<std::uint16_t>(10000 + 4096)));
  // The open flows keep working.
  push(peer_key(1), 10000, {'y'});
  EXPECT_EQ(replies(1s)[10000], 1u);
}

TEST_F(UdpFixture, APeersFlowsAreLimitedTo256) {
  start();
  for (int i = 0; i < 257; ++i) push(peer_key(1), static_cast<std::uint16_t>(20000 + i), {'x'});
  push(peer_key(2), 30000, {'x'});
  auto got = replies(2s);
  EXPECT_EQ(got.size(), 257u);
  EXPECT_FALSE(got.contains(20256));
  EXPECT_TRUE(got.contains(30000)) << "other peers still open flows";
}

TEST_F(UdpFixture, AWithdrawnDestinationRefusesNewFlows) {
  start({.idle_timeout = 200ms, .sweep_interval = 100ms});
  push(peer_key(1), 5000, {'a'});
  EXPECT_EQ(replies(500ms)[5000], 1u);
  rt.block_on([&]() -> runtime::Task<void> {
    co_await worker->commands.send(UdpCommand(ForwardingSet{}));
  }());
  push(peer_key(1), 5000, {'b'});
  EXPECT_TRUE(replies(500ms).empty()) << "an empty set refuses every new flow";
  rt.block_on([&]() -> runtime::Task<void> {
    // Named first: GCC 12 miscompiles a braced temporary built inside the co_await.
    UdpCommand everything(ForwardingSet{Ipv4Net{network::Ipv4Addr{}, 0}});
    co_await worker->commands.send(std::move(everything));
  }());
  push(peer_key(1), 5000, {'c'});
  EXPECT_EQ(replies(500ms)[5000], 1u);
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace::udp
