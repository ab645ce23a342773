// The underlay in network namespaces: of two uplinks with default-route metrics 30 and 35 the
// first is chosen; deleting its route publishes a new snapshot through the change monitor, which
// other routes' churn does not wake; a socket pinned to the second uplink sends through it
// although the first holds the better route. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ip_helper.hpp"
#include "quorel/testing_netns.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/endpoint/underlay.hpp"
#include "tavrine-p2p/endpoint/windows.hpp"
#include "tavrine-p2p/util/underlay.hpp"

namespace tavrine_p2p::endpoint {
namespace {

using namespace std::chrono_literals;
using quorel::testing::InNetns;
using quorel::testing::kIp;
using quorel::testing::TestNetns;

// A node with two uplinks: veth A to 10.41.0.2 (default route metric 30) and veth B to
// 10.42.0.2 (metric 35). Both upstream namespaces hold 192.0.2.50, so where a datagram to it
// arrives tells which uplink it left through.
struct TwoUplinks {
  std::string tag = quorel::testing::process_tag() + "_" + std::to_string(next());
  std::filesystem::path log = std::filesystem::temp_directory_path() / ("tvul" + tag + ".log");
  TestNetns netns{log};
  std::string node = "tvuln" + tag, up_a = "tvula" + tag, up_b = "tvulb" + tag;
  std::string dev_a = "ua" + tag, dev_b = "ub" + tag;
  std::string error;

  TwoUplinks() {
    for (const auto& ns : {node, up_a, up_b}) {
      if (error.empty()) error = netns.add(ns, true);
    }
    if (error.empty())
      error = netns.veth({node, dev_a, "10.41.0.1/24"}, {up_a, "a" + tag, "10.41.0.2/24"});
    if (error.empty())
      error = netns.veth({node, dev_b, "10.42.0.1/24"}, {up_b, "b" + tag, "10.42.0.2/24"});
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "-n", node, "route", "add", "default", "via", "10.41.0.2", "metric", "30"},
        {kIp, "-n", node, "route", "add", "default", "via", "10.42.0.2", "metric", "35"},
        {kIp, "-n", up_a, "addr", "add", "192.0.2.50/32", "dev", "lo"},
        {kIp, "-n", up_b, "addr", "add", "192.0.2.50/32", "dev", "lo"},
    };
    for (const auto& s : steps) {
      if (error.empty()) error = netns.step(s);
    }
  }
  ~TwoUplinks() {
    std::error_code ec;
    std::filesystem::remove(log, ec);
  }
  static int next() {
    static std::atomic<int> n{0};
    return n++;
  }
};

int udp_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

TEST(UnderlayNetns, LowerMetricWinsAndAPinnedSocketLeavesThroughItsUplink) {
  TwoUplinks t;
  ASSERT_EQ(t.error, "");
  int recv_a = -1, recv_b = -1;
  {
    InNetns in(t.up_a);
    recv_a = udp_socket(9000);
  }
  {
    InNetns in(t.up_b);
    recv_b = udp_socket(9000);
  }
  ASSERT_GE(recv_a, 0);
  ASSERT_GE(recv_b, 0);

  InNetns in(t.node);
  ASSERT_TRUE(in.entered());
  const windows::PrimaryInterfaces primary = windows::udp_binding_from_value(std::nullopt);
  ASSERT_TRUE(primary.ipv4);
  EXPECT_EQ(primary.ipv4->name, t.dev_a);
  EXPECT_EQ(primary.ipv4->index, *platform::ip_helper::name_to_index(t.dev_a));

  // Which uplink a datagram from `fd` leaves through.
  auto leaves_through = [&](int fd) -> std::string {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    ::inet_pton(AF_INET, "192.0.2.50", &to.sin_addr);
    for (int attempt = 0; attempt < 10; ++attempt) {  // the first may wait for neighbour discovery
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      char b[4];
      if (::recv(recv_a, b, sizeof(b), 0) == 1) return "a";
      if (::recv(recv_b, b, sizeof(b), 0) == 1) return "b";
    }
    return "none";
  };
  const int plain = udp_socket(0);
  EXPECT_EQ(leaves_through(plain), "a");

  const int pinned = udp_socket(0);
  const windows::UdpInterfaceBinding b{t.dev_b, *platform::ip_helper::name_to_index(t.dev_b)};
  const auto applied = windows::bind_socket_to_primary_interface(
      pinned, windows::UdpSocketMode::Ipv4Only, windows::PrimaryInterfaces{b, std::nullopt});
  EXPECT_EQ(applied, std::vector<windows::UdpInterfaceBinding>{b});
  EXPECT_EQ(leaves_through(pinned), "b");

  // Cleared again (no pin for the family), it follows the routes.
  EXPECT_TRUE(
      windows::bind_socket_to_primary_interface(pinned, windows::UdpSocketMode::Ipv4Only, {})
          .empty());
  EXPECT_EQ(leaves_through(pinned), "a");
  for (int fd : {plain, pinned, recv_a, recv_b}) ::close(fd);
}

TEST(UnderlayNetns, DeletingTheChosenRoutePublishesANewSnapshot) {
  TwoUplinks t;
  ASSERT_EQ(t.error, "");
  InNetns in(t.node);
  ASSERT_TRUE(in.entered());
  auto rt = runtime::Runtime::current_thread();
  const auto outcome = rt.block_on([](TwoUplinks& t) -> runtime::Task<std::string> {
    auto [tx, rx] = runtime::watch::channel<underlay::UnderlayWatch>(underlay::UnderlayWatch());
    auto sources = std::make_shared<underlay::UnderlaySources>(underlay::UnderlaySources::system());
    (void)underlay::read_underlay_snapshot(tx, *sources);
    rx.mark_unchanged();
    const auto first = *rx.borrow();
    if (!first || !first->primary.ipv4 || first->primary.ipv4->name != t.dev_a) {
      co_return "the first snapshot does not pin uplink A";
    }
    // A period far beyond the wait: only the change monitor can publish in time.
    auto task = runtime::spawn(underlay::underlay_watch_task(1h, tx, sources));
    co_await runtime::sleep(200ms);  // the monitor subscribes
    const auto started = std::chrono::steady_clock::now();
    if (auto e = t.netns.step({kIp, "-n", t.node, "route", "del", "default", "via", "10.41.0.2"});
        !e.empty()) {
      co_return e;
    }
    for (;;) {
      auto next = co_await runtime::timeout(20s, underlay::next_underlay_change(rx));
      if (!next) co_return "no new snapshot";
      if (!*next || !**next) co_return "the watch closed";
      const auto& snap = ***next;
      if (snap.primary.ipv4 && snap.primary.ipv4->name == t.dev_b) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        std::printf("new snapshot %lld ms after the route went\n", static_cast<long long>(ms));
        task.abort();
        co_return "";
      }
    }
  }(t));
  EXPECT_EQ(outcome, "");
}

TEST(UnderlayNetns, OnlyInterfaceAndDefaultRouteChangesWakeTheMonitor) {
  using Next = util::underlay::NotificationSource::Next;
  TwoUplinks t;
  ASSERT_EQ(t.error, "");
  // The setup's own late events (IPv6 duplicate address detection ending, a carrier coming up)
  // would land in the quiet windows below: the node runs IPv4 alone and both links are up before
  // the watch starts.
  ASSERT_EQ(
      t.netns.step(TestNetns::exec(t.node, {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"})),
      "");
  for (const auto& dev : {t.dev_a, t.dev_b}) {
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = t.netns.run({kIp, "-n", t.node, "-o", "link", "show", "dev", dev})
               .second.find("state UP") != std::string::npos;
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << dev << " never came up";
  }
  InNetns in(t.node);
  ASSERT_TRUE(in.entered());
  auto source = util::underlay::watch_underlay_changes();
  ASSERT_TRUE(source);
  auto quiet_for = [&](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    int heard = 0;
    while (source->try_next() == Next::Notification) ++heard;
    return heard;
  };
  (void)quiet_for(200ms);

  // A routing daemon's churn below the default routes.
  for (int i = 1; i <= 10; ++i) {
    const std::string dest = "198.51.100." + std::to_string(i) + "/32";
    ASSERT_EQ(t.netns.step({kIp, "-n", t.node, "route", "add", dest, "via", "10.41.0.2"}), "");
    ASSERT_EQ(t.netns.step({kIp, "-n", t.node, "route", "del", dest}), "");
  }
  EXPECT_EQ(quiet_for(300ms), 0) << "a more specific route woke the monitor";

  const auto heard_within = [&](std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (source->try_next() == Next::Notification) return true;
    }
    return false;
  };
  ASSERT_EQ(t.netns.step(
                {kIp, "-n", t.node, "route", "add", "default", "via", "10.42.0.2", "metric", "20"}),
            "");
  EXPECT_TRUE(heard_within(5s)) << "a new default route";
  (void)quiet_for(100ms);
  ASSERT_EQ(t.netns.step({kIp, "-n", t.node, "addr", "add", "10.41.0.9/24", "dev", t.dev_a}), "");
  EXPECT_TRUE(heard_within(5s)) << "a new address";
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
