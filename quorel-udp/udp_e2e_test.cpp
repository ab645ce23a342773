// The socket layer between two hosts joined by two veth links, each host in a network namespace
// of the test's own: which address and interface a datagram came in by, a reply steered out by
// its source address, ECN and segmentation over a real device. Needs root.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quorel-udp/test_support.hpp"
#include "quorel-udp/udp.hpp"

namespace quorel_udp {
namespace {

using test_support::bind_udp;
using test_support::Fd;
using test_support::ip;
using test_support::local_addr;
using test_support::recv_all;
using test_support::recv_one;

const char* ip_program() {
  return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
}

// Runs `ip` with `args`; true when it exits 0.
bool ip_cmd(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = ip_program();
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Host A (sender) and host B (receiver); link i (1, 2) joins qa<i> in A with qb<i> in B, with
// 10.77.<i>.1/24 and fd77:<i>::1/64 on A's side, .2 and ::2 on B's.
class TwoLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const int n = counter++;
    a_ = fmt::format("tvqu{}a{}", ::getpid(), n);
    b_ = fmt::format("tvqu{}b{}", ::getpid(), n);
    const std::vector<std::vector<std::string>> steps = [&] {
      std::vector<std::vector<std::string>> s = {
          {"netns", "add", a_},
          {"netns", "add", b_},
          {"-n", a_, "link", "set", "lo", "up"},
          {"-n", b_, "link", "set", "lo", "up"},
      };
      // Fixed link addresses and permanent neighbour entries: no address resolution (IPv6's
      // first solicitation on a fresh link is lost and retried only after a second).
      for (int i = 1; i <= 2; ++i) {
        const auto qa = fmt::format("qa{}", i), qb = fmt::format("qb{}", i);
        const auto mac_a = fmt::format("02:77:00:00:0{}:01", i);
        const auto mac_b = fmt::format("02:77:00:00:0{}:02", i);
        s.push_back({"-n", a_, "link", "add", qa, "address", mac_a, "type", "veth", "peer", "name",
                     qb, "address", mac_b, "netns", b_});
        for (const auto& [ns, dev, self, peer, peer_mac] :
             {std::tuple{a_, qa, 1, 2, mac_b}, std::tuple{b_, qb, 2, 1, mac_a}}) {
          s.push_back(
              {"-n", ns, "addr", "add", fmt::format("10.77.{}.{}/24", i, self), "dev", dev});
          s.push_back({"-n", ns, "addr", "add", fmt::format("fd77:{}::{}/64", i, self), "dev", dev,
                       "nodad"});
          s.push_back({"-n", ns, "link", "set", dev, "up"});
          s.push_back({"-n", ns, "neigh", "replace", fmt::format("10.77.{}.{}", i, peer), "lladdr",
                       peer_mac, "dev", dev, "nud", "permanent"});
          s.push_back({"-n", ns, "neigh", "replace", fmt::format("fd77:{}::{}", i, peer), "lladdr",
                       peer_mac, "dev", dev, "nud", "permanent"});
        }
      }
      return s;
    }();
    for (const auto& step : steps) {
      ASSERT_TRUE(ip_cmd(step)) << fmt::format("ip {}", fmt::join(step, " "));
    }
    inside(b_, [&] {
      qb_index_[0] = ::if_nametoindex("qb1");
      qb_index_[1] = ::if_nametoindex("qb2");
    });
    ASSERT_NE(qb_index_[0], 0u);
    ASSERT_NE(qb_index_[1], 0u);
    ASSERT_NE(qb_index_[0], qb_index_[1]);
  }
  void TearDown() override {
    ip_cmd({"netns", "delete", a_});
    ip_cmd({"netns", "delete", b_});
  }

  // Runs `fn` on a thread that has entered namespace `ns`; sockets made there stay in it.
  static void inside(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }
  Fd bind_in(const std::string& ns, const char* addr, bool v6only) {
    Fd fd;
    inside(ns, [&] { fd = bind_udp(addr, v6only); });
    return fd;
  }

  std::string a_, b_;
  unsigned qb_index_[2] = {0, 0};
};

std::shared_ptr<UdpSocketState> state_of(const Fd& fd) {
  auto s = UdpSocketState::create(UdpSockRef(fd.get()));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// B's wildcard socket tells the two addresses and the two links apart, and its reply sent from
// the address a datagram came to reaches A from that address, whichever link carries it.
TEST_F(TwoLinks, DestinationAddressAndInterfaceOfEachLink) {
  struct Case {
    const char* name;
    const char* b_bind;
    bool b_v6only;
    const char* a_bind;
    const char* dst[2];
    const char* want_dst[2];
  } cases[] = {
      {"ipv4", "0.0.0.0", false, "0.0.0.0", {"10.77.1.2", "10.77.2.2"}, {"10.77.1.2", "10.77.2.2"}},
      {"ipv6", "::", true, "::", {"fd77:1::2", "fd77:2::2"}, {"fd77:1::2", "fd77:2::2"}},
      {"ipv4 on dual-stack",
       "::",
       false,
       "::",
       {"::ffff:10.77.1.2", "::ffff:10.77.2.2"},
       {"10.77.1.2", "10.77.2.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd rx = bind_in(b_, c.b_bind, c.b_v6only);
    Fd tx = bind_in(a_, c.a_bind, false);
    auto rs = state_of(rx), ts = state_of(tx);
    ASSERT_TRUE(rs && ts);
    const auto port = local_addr(rx).port;
    const EcnCodepoint ecn[2] = {EcnCodepoint::Ce, EcnCodepoint::Ect1};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(c.dst[i]);
      const std::uint8_t payload[] = {static_cast<std::uint8_t>(i), 7, 7};
      ASSERT_TRUE(ts->send(UdpSockRef(tx.get()),
                           Transmit{{ip(c.dst[i]), port}, std::nullopt, ecn[i], payload}));
      auto got = recv_one(*rs, rx);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, std::vector<std::uint8_t>(std::begin(payload), std::end(payload)));
      EXPECT_EQ(got->meta.dst_ip, ip(c.want_dst[i]));
      EXPECT_EQ(got->meta.interface_index, qb_index_[i]);
      EXPECT_EQ(got->meta.ecn, ecn[i]);

      // Reply from the other link's address: it leaves by the route to A, yet carries the source
      // asked for.
      const IpAddr other = ip(c.want_dst[1 - i]);
      const std::uint8_t reply[] = {9};
      ASSERT_TRUE(
          rs->send(UdpSockRef(rx.get()), Transmit{got->meta.addr, other, std::nullopt, reply}));
      auto back = recv_one(*ts, tx);
      ASSERT_TRUE(back);
      const IpAddr seen = back->meta.addr.ip;
      if (other.is_v4() && !seen.is_v4()) {
        EXPECT_EQ(seen, ip(fmt::format("::ffff:{}", to_string(other))));
      } else {
        EXPECT_EQ(seen, other);
      }
    }
  }
}

// A segmented batch crosses a real device as one packet: the kernel hands a plain socket its
// datagrams and a coalescing socket the batch with its stride.
TEST_F(TwoLinks, SegmentedBatchOverAVethLink) {
  const std::size_t seg = 1200;
  std::vector<std::uint8_t> contents(seg * 9 + 300);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 13);
  for (const char* dst : {"10.77.1.2", "fd77:2::2"}) {
    for (bool coalescing : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", dst, coalescing ? "coalescing" : "plain"));
      const bool v4 = ip(dst).is_v4();
      Fd rx = bind_in(b_, v4 ? "0.0.0.0" : "::", true);
      Fd tx = bind_in(a_, v4 ? "0.0.0.0" : "::", true);
      auto rs = state_of(rx), ts = state_of(tx);
      ASSERT_TRUE(rs && ts);
      if (!coalescing) {
        const int off = 0;
        ASSERT_EQ(::setsockopt(rx.get(), SOL_UDP, UDP_GRO, &off, sizeof off), 0);
      }
      ASSERT_GE(ts->max_gso_segments(), 10u);
      ASSERT_TRUE(ts->send(
          UdpSockRef(tx.get()),
          Transmit{
              {ip(dst), local_addr(rx).port}, std::nullopt, EcnCodepoint::Ect0, contents, seg}));
      auto got = recv_all(*rs, rx, coalescing ? 1 : 10);
      std::vector<std::uint8_t> joined;
      for (const auto& g : got) {
        EXPECT_EQ(g.meta.ecn, EcnCodepoint::Ect0);
        joined.insert(joined.end(), g.data.begin(), g.data.end());
      }
      EXPECT_EQ(joined, contents);
      if (coalescing) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].meta.stride, seg);
        EXPECT_EQ(got[0].meta.len, contents.size());
      } else {
        ASSERT_EQ(got.size(), 10u);
        for (const auto& g : got) EXPECT_EQ(g.meta.stride, g.meta.len);
        EXPECT_EQ(got.back().meta.len, 300u);
      }
    }
  }
}

// A batch whose segments are above the link MTU (an MTU probe, or full-size packets after the
// link MTU fell) is refused by the kernel as a whole; the short datagram behind them still has to
// leave, as it would on a link that drops only what does not fit, and offload stays on.
TEST_F(TwoLinks, BatchAboveTheLinkMtuStillDeliversTheDatagramsThatFit) {
  const std::size_t seg = 4000;  // the veth links carry 1500
  std::vector<std::uint8_t> contents(seg * 2 + 200);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::uint8_t> tail(contents.end() - 200, contents.end());
  for (const char* dst : {"10.77.1.2", "fd77:2::2"}) {
    SCOPED_TRACE(dst);
    const bool v4 = ip(dst).is_v4();
    Fd rx = bind_in(b_, v4 ? "0.0.0.0" : "::", true);
    Fd tx = bind_in(a_, v4 ? "0.0.0.0" : "::", true);
    auto rs = state_of(rx), ts = state_of(tx);
    ASSERT_TRUE(rs && ts);
    const std::size_t offload = ts->max_gso_segments();
    ASSERT_GE(offload, 10u);
    EXPECT_TRUE(ts->send(
        UdpSockRef(tx.get()),
        Transmit{{ip(dst), local_addr(rx).port}, std::nullopt, std::nullopt, contents, seg}));
    auto got = recv_all(*rs, rx, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, tail);
    EXPECT_EQ(ts->max_gso_segments(), offload);
  }
}

}  // namespace
}  // namespace quorel_udp
