// Port mapping against a real router daemon: miniupnpd (nftables build) runs in a router
// namespace between the node's namespace and an outside one; the node's client maps its UDP port
// over each protocol alone, and a datagram from outside sent to the external address reaches the
// node's socket through the mapping. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "quorel/testing_netns.hpp"
#include "quorel/testing_process.hpp"
#include "tavrine-p2p/util/portmapper/portmapper.hpp"

namespace tavrine_p2p::util::portmapper {
namespace {

using namespace std::chrono_literals;
using quorel::testing::InNetns;
using quorel::testing::kIp;
using quorel::testing::TestNetns;

constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
constexpr const char* kNft = "/usr/sbin/nft";

int udp_socket_bound(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

class RouterScenario {
 public:
  RouterScenario()
      : tag_(quorel::testing::process_tag() + "_" + std::to_string(next())),
        dir_(std::filesystem::temp_directory_path() / ("tvpm" + tag_)),
        netns_((std::filesystem::create_directories(dir_), dir_ / "ip.log")) {
    node_ = "tvpmn" + tag_;
    router_ = "tvpmr" + tag_;
    outside_ = "tvpmo" + tag_;
    lan_r_ = "pr" + tag_;
    lan_n_ = "pn" + tag_;
    wan_r_ = "pw" + tag_;
    wan_o_ = "po" + tag_;
    error_ = setup();
  }
  ~RouterScenario() {
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& error() const { return error_; }
  const std::string& node() const { return node_; }
  const std::string& outside() const { return outside_; }
  std::string daemon_log() const { return daemon_ ? daemon_->output() : std::string(); }

 private:
  static int next() {
    static std::atomic<int> n{0};
    return n++;
  }

  std::string setup() {
    for (const auto& ns : {node_, router_, outside_}) {
      if (auto e = netns_.add(ns, true); !e.empty()) return e;
    }
    if (auto e = netns_.veth({router_, lan_r_, "10.7.0.1/24"}, {node_, lan_n_, "10.7.0.2/24"});
        !e.empty())
      return e;
    if (auto e =
            netns_.veth({router_, wan_r_, "11.22.33.1/24"}, {outside_, wan_o_, "11.22.33.2/24"});
        !e.empty())
      return e;
    if (auto e = netns_.step({kIp, "-n", node_, "route", "add", "default", "via", "10.7.0.1"});
        !e.empty())
      return e;
    if (auto e = netns_.step(
            TestNetns::exec(router_, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}));
        !e.empty())
      return e;
    const auto rules = dir_ / "rules.nft";
    std::ofstream(rules) << "table inet filter {\n"
                            "  chain forward {\n"
                            "    type filter hook forward priority 0; policy accept;\n"
                            "    jump miniupnpd\n"
                            "  }\n"
                            "  chain miniupnpd {\n  }\n"
                            "  chain prerouting {\n"
                            "    type nat hook prerouting priority -100; policy accept;\n"
                            "    jump prerouting_miniupnpd\n"
                            "  }\n"
                            "  chain postrouting {\n"
                            "    type nat hook postrouting priority 100; policy accept;\n"
                            "    jump postrouting_miniupnpd\n"
                            "  }\n"
                            "  chain prerouting_miniupnpd {\n  }\n"
                            "  chain postrouting_miniupnpd {\n  }\n"
                            "}\n";
    if (auto e = netns_.step(TestNetns::exec(router_, {kNft, "-f", rules.string()})); !e.empty()) {
      return e;
    }
    const auto conf = dir_ / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=" << wan_r_ << "\n"
                        << "listening_ip=" << lan_r_ << "\n"
                        << "http_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\n"
                        << "system_uptime=yes\nnotify_interval=5\n"
                        << "lease_file=" << (dir_ / "leases").string() << "\n"
                        << "uuid=3a0c4b56-6f7e-4c1d-9a2b-1c2d3e4f5a6b\n"
                        << "allow 1024-65535 10.7.0.0/24 1024-65535\n"
                        << "deny 0-65535 0.0.0.0/0 0-65535\n";
    daemon_.emplace(quorel::testing::Child::start(
        TestNetns::exec(router_, {kMiniupnpd, "-d", "-f", conf.string(), "-P",
                                  (dir_ / "miniupnpd.pid").string()}),
        dir_ / "miniupnpd.log", SIGTERM));
    if (!daemon_->wait_for_output("Listening for NAT-PMP/PCP", 10s)) {
      return "miniupnpd did not come up: " + daemon_log();
    }
    return "";
  }

  std::string tag_;
  std::filesystem::path dir_;
  TestNetns netns_;
  std::string node_, router_, outside_, lan_r_, lan_n_, wan_r_, wan_o_;
  std::optional<quorel::testing::Child> daemon_;
  std::string error_;
};

// Waits (bounded) for the client's first external address.
ExternalAddress wait_external(PortMappingClient& client) {
  auto rx = client.external_address();
  for (int i = 0; i < 300; ++i) {
    if (auto v = *rx.borrow(); v) return v;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

class PortMapperRouter : public ::testing::TestWithParam<const char*> {};

TEST_P(PortMapperRouter, OutsideDatagramReachesTheNodeThroughTheMapping) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  RouterScenario s;
  ASSERT_EQ(s.error(), "");
  const std::string proto = GetParam();
  Protocols p{proto == "upnp", proto == "pcp", proto == "natpmp"};

  int node_fd = -1;
  std::unique_ptr<PortMappingClient> client;
  {
    InNetns in(s.node());
    ASSERT_TRUE(in.entered());
    node_fd = udp_socket_bound(0);
    ASSERT_GE(node_fd, 0);
    client = make_port_mapper(p);  // its worker runs in the node's namespace
    client->set_local_port(local_port(node_fd));
  }
  const ExternalAddress ext = wait_external(*client);
  ASSERT_TRUE(ext) << s.daemon_log();
  EXPECT_EQ(ext->ip, base::IpAddr(base::Ipv4Addr{{11, 22, 33, 1}}));

  {
    InNetns in(s.outside());
    ASSERT_TRUE(in.entered());
    const int out_fd = udp_socket_bound(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ext->port);
    std::memcpy(&to.sin_addr, ext->ip.v4().octets.data(), 4);
    const char msg[] = "through the mapping";
    ASSERT_EQ(::sendto(out_fd, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(msg)));
    ::close(out_fd);
  }
  char buf[64] = {};
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const ssize_t n =
      ::recvfrom(node_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof("through the mapping"))) << s.daemon_log();
  EXPECT_STREQ(buf, "through the mapping");
  client.reset();
  ::close(node_fd);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PortMapperRouter, ::testing::Values("upnp", "natpmp", "pcp"));

}  // namespace
}  // namespace tavrine_p2p::util::portmapper
