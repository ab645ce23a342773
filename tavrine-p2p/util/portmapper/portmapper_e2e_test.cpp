// Port mapping against a real router daemon: miniupnpd (nftables build) runs in a router
// namespace between the node's namespace and an outside one; the node's client maps its UDP port
// over each protocol alone, and a datagram from outside sent to the external address reaches the
// node's socket through the mapping. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/descriptors.hpp"
#include "quorel/testing_netns.hpp"
#include "quorel/testing_process.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p/util/portmapper/pcp.hpp"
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

// A node behind one or two routers (namespaces "node", "routerN", "outside"): router N's LAN is
// 10.7.N-1.0/24 with the node at .2, its WAN 11.22.3(2+N).1/24 towards the outside at .2, and a
// miniupnpd on it mapping for its LAN. The node's default route goes through router 1.
class RouterScenario {
 public:
  explicit RouterScenario(int routers = 1, bool system_uptime = true)
      : tag_(quorel::testing::process_tag() + "_" + std::to_string(next())),
        dir_(std::filesystem::temp_directory_path() / ("tvpm" + tag_)),
        netns_((std::filesystem::create_directories(dir_), dir_ / "ip.log")),
        system_uptime_(system_uptime) {
    node_ = "tvpmn" + tag_;
    outside_ = "tvpmo" + tag_;
    for (int i = 0; i < routers; ++i)
      routers_.push_back(Router{"tvpmr" + std::to_string(i) + tag_, i});
    error_ = setup();
  }
  ~RouterScenario() {
    for (auto& r : routers_) r.daemon.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& error() const { return error_; }
  const std::string& node() const { return node_; }
  const std::string& outside() const { return outside_; }
  std::string daemon_log(int router = 0) const {
    const auto& d = routers_.at(static_cast<std::size_t>(router)).daemon;
    return d ? d->output() : std::string();
  }
  static base::Ipv4Addr wan(int router) {
    return base::Ipv4Addr{{11, 22, static_cast<std::uint8_t>(33 + router), 1}};
  }

  // Runs one command of this scenario; empty on success.
  std::string step(const std::vector<std::string>& argv) { return netns_.step(argv); }
  // The node's default route moves to router N (it roams).
  std::string route_via(int router) {
    return netns_.step({kIp, "-n", node_, "route", "replace", "default", "via",
                        "10.7." + std::to_string(router) + ".1"});
  }
  // Router N's daemon starts again with nothing of its mappings kept (a reboot).
  std::string restart_daemon(int router) {
    auto& r = routers_.at(static_cast<std::size_t>(router));
    r.daemon.reset();
    std::error_code ec;
    std::filesystem::remove(dir_ / ("leases" + std::to_string(router)), ec);
    if (auto e = netns_.step(TestNetns::exec(r.ns, {kNft, "-f", (dir_ / "rules.nft").string()}));
        !e.empty())
      return e;
    return start_daemon(r);
  }

 private:
  struct Router {
    std::string ns;
    int n;
    std::optional<quorel::testing::Child> daemon;
    std::string lan() const { return "pr" + std::to_string(n); }
    std::string wan_if() const { return "pw" + std::to_string(n); }
  };

  static int next() {
    static std::atomic<int> n{0};
    return n++;
  }

  std::string start_daemon(Router& r) {
    const std::string n = std::to_string(r.n);
    const auto conf = dir_ / ("miniupnpd" + n + ".conf");
    std::ofstream(conf) << "ext_ifname=" << r.wan_if() << tag_ << "\n"
                        << "listening_ip=" << r.lan() << tag_ << "\n"
                        << "http_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\n"
                        << "system_uptime=" << (system_uptime_ ? "yes" : "no") << "\n"
                        << "notify_interval=5\n"
                        << "lease_file=" << (dir_ / ("leases" + n)).string() << "\n"
                        << "uuid=3a0c4b56-6f7e-4c1d-9a2b-1c2d3e4f5a6" << n << "\n"
                        << "allow 1024-65535 10.7." << n << ".0/24 1024-65535\n"
                        << "deny 0-65535 0.0.0.0/0 0-65535\n";
    r.daemon.emplace(quorel::testing::Child::start(
        TestNetns::exec(r.ns, {kMiniupnpd, "-d", "-f", conf.string(), "-P",
                               (dir_ / ("miniupnpd" + n + ".pid")).string()}),
        dir_ / ("miniupnpd" + n + ".log"), SIGTERM));
    if (!r.daemon->wait_for_output("Listening for NAT-PMP/PCP", 10s)) {
      return "miniupnpd did not come up: " + r.daemon->output();
    }
    return "";
  }

  std::string setup() {
    for (const auto& ns : {node_, outside_}) {
      if (auto e = netns_.add(ns, true); !e.empty()) return e;
    }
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
    for (auto& r : routers_) {
      const std::string n = std::to_string(r.n);
      const std::string wan_net = "11.22." + std::to_string(33 + r.n) + ".";
      if (auto e = netns_.add(r.ns, true); !e.empty()) return e;
      if (auto e = netns_.veth({r.ns, r.lan() + tag_, "10.7." + n + ".1/24"},
                               {node_, "pn" + n + tag_, "10.7." + n + ".2/24"});
          !e.empty())
        return e;
      if (auto e = netns_.veth({r.ns, r.wan_if() + tag_, wan_net + "1/24"},
                               {outside_, "po" + n + tag_, wan_net + "2/24"});
          !e.empty())
        return e;
      if (auto e = netns_.step(
              TestNetns::exec(r.ns, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}));
          !e.empty())
        return e;
      if (auto e = netns_.step(TestNetns::exec(r.ns, {kNft, "-f", rules.string()})); !e.empty())
        return e;
      if (auto e = start_daemon(r); !e.empty()) return e;
    }
    return route_via(0);
  }

  std::string tag_;
  std::filesystem::path dir_;
  TestNetns netns_;
  bool system_uptime_;
  std::string node_, outside_;
  std::vector<Router> routers_;
  std::string error_;
};

// Waits (bounded) until the client's external address satisfies `ok`; the last value seen.
template <typename Ok>
ExternalAddress wait_external_for(PortMappingClient& client, Ok ok) {
  auto rx = client.external_address();
  ExternalAddress v;
  for (int i = 0; i < 300; ++i) {
    v = *rx.borrow();
    if (ok(v)) return v;
    std::this_thread::sleep_for(100ms);
  }
  return v;
}

// Waits (bounded) for the client's first external address.
ExternalAddress wait_external(PortMappingClient& client) {
  return wait_external_for(client, [](const ExternalAddress& v) { return v.has_value(); });
}

// True when a datagram sent from the outside to `ext` reaches `node_fd`.
bool reaches_node(RouterScenario& s, const base::SocketAddr& ext, int node_fd) {
  {
    InNetns in(s.outside());
    if (!in.entered()) return false;
    const int out_fd = udp_socket_bound(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ext.port);
    std::memcpy(&to.sin_addr, ext.ip.v4().octets.data(), 4);
    const char msg[] = "through the mapping";
    const auto sent =
        ::sendto(out_fd, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(out_fd);
    if (sent != static_cast<ssize_t>(sizeof(msg))) return false;
  }
  char buf[64] = {};
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const ssize_t n =
      ::recvfrom(node_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  return n == static_cast<ssize_t>(sizeof("through the mapping")) &&
         std::string(buf) == "through the mapping";
}

// The node's socket and a client mapping its port, made in the node's namespace.
struct NodeClient {
  int fd = -1;
  std::unique_ptr<PortMappingClient> client;
  NodeClient(RouterScenario& s, Protocols p) {
    InNetns in(s.node());
    if (!in.entered()) return;
    fd = udp_socket_bound(0);
    client = make_port_mapper(p);  // its worker runs in the node's namespace
    client->set_local_port(local_port(fd));
  }
  ~NodeClient() {
    client.reset();
    if (fd >= 0) ::close(fd);
  }
};

class PortMapperRouter : public ::testing::TestWithParam<const char*> {};

TEST_P(PortMapperRouter, OutsideDatagramReachesTheNodeThroughTheMapping) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  RouterScenario s;
  ASSERT_EQ(s.error(), "");
  const std::string proto = GetParam();
  NodeClient n(s, Protocols{proto == "upnp", proto == "pcp", proto == "natpmp"});
  ASSERT_GE(n.fd, 0);
  const ExternalAddress ext = wait_external(*n.client);
  ASSERT_TRUE(ext) << s.daemon_log();
  EXPECT_EQ(ext->ip, base::IpAddr(RouterScenario::wan(0)));
  EXPECT_TRUE(reaches_node(s, *ext, n.fd)) << s.daemon_log();
}

// A node that moves behind another router stops offering the old router's address and maps its
// port at the new one as soon as it is asked, not at the old mapping's renewal an hour later.
TEST_P(PortMapperRouter, ANodeThatRoamsIsMappedAtItsNewRouter) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  RouterScenario s(2);
  ASSERT_EQ(s.error(), "");
  const std::string proto = GetParam();
  NodeClient n(s, Protocols{proto == "upnp", proto == "pcp", proto == "natpmp"});
  const ExternalAddress first = wait_external(*n.client);
  ASSERT_TRUE(first) << s.daemon_log(0);
  ASSERT_EQ(first->ip, base::IpAddr(RouterScenario::wan(0)));
  ASSERT_EQ(s.route_via(1), "");
  n.client->request_mapping();
  const ExternalAddress second = wait_external_for(*n.client, [](const ExternalAddress& v) {
    return v && v->ip == base::IpAddr(RouterScenario::wan(1));
  });
  ASSERT_TRUE(second) << s.daemon_log(1);
  EXPECT_EQ(second->ip, base::IpAddr(RouterScenario::wan(1))) << s.daemon_log(1);
  EXPECT_TRUE(reaches_node(s, *second, n.fd)) << s.daemon_log(1);
}

// Past FD_SETSIZE, FD_SET aborts the process (or, unchecked, writes past its set): a wait with
// select() must not come near the client's sockets.
TEST_P(PortMapperRouter, MapsWhileTheProcessHoldsMoreDescriptorsThanASelectSet) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  RouterScenario s;
  ASSERT_EQ(s.error(), "");
  const std::string proto = GetParam();
  base::testing::DescriptorsPastASelectSet many;
  ASSERT_TRUE(many.held());
  NodeClient n(s, Protocols{proto == "upnp", proto == "pcp", proto == "natpmp"});
  ASSERT_GT(n.fd, FD_SETSIZE);
  const ExternalAddress ext = wait_external(*n.client);
  ASSERT_TRUE(ext) << s.daemon_log();
  EXPECT_EQ(ext->ip, base::IpAddr(RouterScenario::wan(0)));
  EXPECT_TRUE(reaches_node(s, *ext, n.fd)) << s.daemon_log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, PortMapperRouter, ::testing::Values("upnp", "natpmp", "pcp"));

// A PCP renewal names its mapping by the nonce it was made with (RFC 6887 section 11.5: a server
// may refuse the port under another nonce), and keeps the mapping and its address.
TEST(PortMapperPcp, ARenewalKeepsItsNonceAndItsMapping) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  tavrine_p2p_proto::testing::LogCapture log;
  RouterScenario s;
  ASSERT_EQ(s.error(), "");
  NodeClient n(s, Protocols{false, true, false});
  const ExternalAddress ext = wait_external(*n.client);
  ASSERT_TRUE(ext) << s.daemon_log();
  for (int i = 0; i < 3; ++i) {
    n.client->request_mapping();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(log.matching("PCP refused the mapping").empty()) << s.daemon_log();
  // The server names each mapping by its nonce ("PCP MAP <nonce>"): every renewal names the
  // first one's.
  std::vector<std::string> labels;
  std::istringstream lines(s.daemon_log());
  for (std::string l; std::getline(lines, l);) {
    if (l.find("PCP MAP: added mapping") == std::string::npos) continue;
    if (auto at = l.find("'PCP MAP "); at != std::string::npos) labels.push_back(l.substr(at));
  }
  ASSERT_GE(labels.size(), 3u) << s.daemon_log();
  for (const auto& l : labels) EXPECT_EQ(l, labels.front());
  EXPECT_EQ(*n.client->external_address().borrow(), ext);
  EXPECT_TRUE(reaches_node(s, *ext, n.fd)) << s.daemon_log();
}

// A gateway that restarted lost its mappings; its epoch shows it at the next renewal, which
// maps the port again.
TEST(PortMapperPcp, ARestartedGatewayIsNoticedByItsEpochAndMappedAgain) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  tavrine_p2p_proto::testing::LogCapture log;
  RouterScenario s(1, /*system_uptime=*/false);
  ASSERT_EQ(s.error(), "");
  NodeClient n(s, Protocols{false, true, false});
  const ExternalAddress ext = wait_external(*n.client);
  ASSERT_TRUE(ext) << s.daemon_log();
  // Let the server's epoch run on, so that its restart sends it back.
  std::this_thread::sleep_for(3s);
  n.client->request_mapping();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(s.restart_daemon(0), "");
  // The daemon takes a moment after it listens before it answers: ask until it did.
  for (int i = 0; i < 40 && log.matching("The gateway restarted and lost its mappings").empty();
       ++i) {
    n.client->request_mapping();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(log.matching("The gateway restarted and lost its mappings").size(), 1u)
      << s.daemon_log();
  const ExternalAddress again = wait_external(*n.client);
  ASSERT_TRUE(again);
  EXPECT_TRUE(reaches_node(s, *again, n.fd)) << s.daemon_log();
}

// A discovery that cannot leave ("sendto: Network is unreachable" on a host without a route for
// multicast, which the UPnP library would report on stderr): none of that reaches the process's
// stderr, and the failure is logged once, in our own log.
TEST(PortMapperUpnp, TheLibrarysComplaintsStayOffStderrAndTheFailureIsLoggedOnce) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  tavrine_p2p_proto::testing::LogCapture log;
  RouterScenario s;
  ASSERT_EQ(s.error(), "");
  // The route to the router stays, but multicast has nowhere to go.
  ASSERT_EQ(s.step({kIp, "-n", s.node(), "route", "add", "unreachable", "224.0.0.0/4"}), "");
  const auto err_file = std::filesystem::temp_directory_path() / ("tvpm-stderr-" + s.node());
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  {
    NodeClient n(s, Protocols{true, false, false});
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(2500ms);
      n.client->request_mapping();
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(*n.client->external_address().borrow());
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(err_file);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(err_file);
  EXPECT_EQ(written, "");
  const auto logged = log.matching("UPnP found no gateway that maps the port");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("sendto"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace tavrine_p2p::util::portmapper
