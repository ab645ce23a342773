// NAT traversal over real NATs: a client and a server each behind its own masquerading NAT,
// first connected through a plain UDP relay that both reach. The NAT-traversal extension opens a
// direct path through both NATs and the traffic moves to it; with the direct flow dropped by one
// NAT, the round's probes are retried on their schedule and stop, and the relayed path keeps
// carrying the traffic. Five network namespaces, the endpoints in this process on sockets opened
// inside the outer two, the relay a small Python forwarder. Needs root; the namespaces are made
// and removed by the test.
//
//   client 10.80.1.2 -- 10.80.1.1 nat1 10.80.10.1 -- 10.80.10.2 relay 10.80.20.2 --
//     -- 10.80.20.1 nat2 10.80.2.1 -- 10.80.2.2 server
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorel/endpoint.hpp"
#include "quorel/path.hpp"
#include "quorel/socket.hpp"
#include "quorel/testing.hpp"
#include "quorel/testing_netns.hpp"
#include "quorel/testing_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace quorel {
namespace nat_relay_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel_proto::SocketAddr;
using testing::TestNetns;

const std::string kNft = "/usr/sbin/nft";
const std::string kSysctl = "/usr/sbin/sysctl";

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr{quorel_udp::Ipv4Addr{{a, b, c, d}}, port};
}

const SocketAddr kClientLocal = v4(10, 80, 1, 2, 4000);
const SocketAddr kClientPublic = v4(10, 80, 10, 1, 4000);  // masquerading keeps the port
const SocketAddr kServerLocal = v4(10, 80, 2, 2, 4433);
const SocketAddr kServerPublic = v4(10, 80, 20, 1, 4433);
const SocketAddr kRelayFront = v4(10, 80, 10, 2, 7000);  // the client's side
const SocketAddr kRelayBack = v4(10, 80, 20, 2, 7001);   // the server's side

// What reaches the front goes out of the back to the last sender seen there, and the other way.
constexpr const char* kRelayScript = R"(import select, socket, sys
front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.bind((sys.argv[1], int(sys.argv[2])))
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
back.bind((sys.argv[3], int(sys.argv[4])))
peer = {front: None, back: None}
print("relaying", flush=True)
while True:
    ready, _, _ = select.select([front, back], [], [])
    for s in ready:
        data, addr = s.recvfrom(65536)
        peer[s] = addr
        other = back if s is front else front
        if peer[other] is not None:
            other.sendto(data, peer[other])
)";

class NatRelay : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    tag = testing::process_tag();
    client_ns = "qrc" + tag;
    nat1_ns = "qr1" + tag;
    relay_ns = "qrr" + tag;
    nat2_ns = "qr2" + tag;
    server_ns = "qrs" + tag;
    dir = fs::temp_directory_path() / ("quorel-nat-relay-" + tag);
    fs::create_directories(dir);
    net.emplace(dir / "ip.log");
    for (const auto& n : {client_ns, nat1_ns, relay_ns, nat2_ns, server_ns})
      ASSERT_EQ(net->add(n, false), "");
    ASSERT_EQ(net->veth({client_ns, "c1" + tag, "10.80.1.2/24"}, {nat1_ns, "1c" + tag, "10.80.1.1/24"}), "");
    ASSERT_EQ(net->veth({nat1_ns, "1r" + tag, "10.80.10.1/24"}, {relay_ns, "r1" + tag, "10.80.10.2/24"}), "");
    ASSERT_EQ(net->veth({relay_ns, "r2" + tag, "10.80.20.2/24"}, {nat2_ns, "2r" + tag, "10.80.20.1/24"}), "");
    ASSERT_EQ(net->veth({nat2_ns, "2s" + tag, "10.80.2.1/24"}, {server_ns, "s2" + tag, "10.80.2.2/24"}), "");
    auto route = [&](const std::string& ns, const char* via) {
      return net->step({testing::kIp, "-n", ns, "route", "add", "default", "via", via});
    };
    ASSERT_EQ(route(client_ns, "10.80.1.1"), "");
    ASSERT_EQ(route(nat1_ns, "10.80.10.2"), "");
    ASSERT_EQ(route(nat2_ns, "10.80.20.2"), "");
    ASSERT_EQ(route(server_ns, "10.80.2.1"), "");
    for (const auto& n : {nat1_ns, relay_ns, nat2_ns})
      ASSERT_EQ(net->step(TestNetns::exec(n, {kSysctl, "-q", "-w", "net.ipv4.ip_forward=1"})), "");
    ASSERT_EQ(masquerade(nat1_ns, "1r" + tag, "10.80.1.0/24"), "");
    ASSERT_EQ(masquerade(nat2_ns, "2r" + tag, "10.80.2.0/24"), "");
    {
      std::ofstream script(dir / "relay.py");
      script << kRelayScript;
    }
    relay.emplace(testing::Child::start(
        TestNetns::exec(relay_ns, {TAVRINE_PYTHON3, (dir / "relay.py").string(), "10.80.10.2",
                                   "7000", "10.80.20.2", "7001"}),
        dir / "relay.log", SIGTERM));
    ASSERT_TRUE(relay->wait_for_output("relaying", 30s)) << relay->output();
  }

  void TearDown() override {
    relay.reset();
    net.reset();
    fs::remove_all(dir);
  }

  std::string masquerade(const std::string& ns, const std::string& out, const char* inside) {
    const fs::path rules = dir / (ns + ".nft");
    {
      std::ofstream f(rules);
      f << "table ip qrnat {\n"
           "  chain masq {\n"
           "    type nat hook postrouting priority srcnat; policy accept;\n"
           "    oifname \"" << out << "\" ip saddr " << inside << " masquerade\n"
           "  }\n"
           // As a home router: nothing from outside starts a flow to the router itself. An
           // unanswered probe leaves no state behind that would make the router pick another
           // port for the flow the other side opens.
           "  chain guard {\n"
           "    type filter hook input priority filter; policy accept;\n"
           "    iifname \"" << out << "\" ct state new drop\n"
           "  }\n"
           "  chain direct {\n"
           "    type filter hook forward priority filter; policy accept;\n"
           "  }\n"
           "}\n";
    }
    return net->step(TestNetns::exec(ns, {kNft, "-f", rules.string()}));
  }

  // Drops, and counts, every forwarded packet to or from the server's public address: the
  // direct flow through nat1, never the relayed one.
  std::string drop_direct_flow() {
    for (const char* dir_kw : {"saddr", "daddr"}) {
      auto r = net->step(TestNetns::exec(
          nat1_ns, {kNft, "add", "rule", "ip", "qrnat", "direct", "ip", dir_kw, "10.80.20.1",
                    "counter", "drop"}));
      if (!r.empty()) return r;
    }
    return "";
  }

  std::uint64_t dropped_direct() {
    auto [rc, out] =
        net->run(TestNetns::exec(nat1_ns, {kNft, "list", "chain", "ip", "qrnat", "direct"}));
    if (rc != 0) return 0;
    std::uint64_t total = 0;
    for (std::size_t at = out.find("packets "); at != std::string::npos;
         at = out.find("packets ", at + 1))
      total += std::stoull(out.substr(at + 8));
    return total;
  }

  static int bind_in(const std::string& ns, const SocketAddr& local) {
    testing::InNetns inside(ns);
    if (!inside.entered()) return -1;
    auto fd = bind_udp_socket(local);
    return fd ? *fd : -1;
  }

  std::string tag, client_ns, nat1_ns, relay_ns, nat2_ns, server_ns;
  fs::path dir;
  std::optional<TestNetns> net;
  std::optional<testing::Child> relay;
};

std::shared_ptr<const quorel_proto::TransportConfig> nat_transport() {
  auto t = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  t->max_concurrent_multipath_paths = 4;
  t->max_remote_nat_traversal_addresses = 4;
  return t;
}

// Both endpoints and the relayed connection between them.
struct Relayed {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  std::shared_ptr<Runtime> binding = std::make_shared<DefaultRuntime>(rt.handle());
  std::shared_ptr<const quorel_proto::TransportConfig> transport = nat_transport();
  std::optional<Endpoint> client_ep, server_ep;
  std::optional<Connection> client, server;

  std::string open(int cfd, int sfd) {
    std::optional<Connecting> connecting;
    {
      auto guard = rt.handle().enter();
      // The server makes its way out through nat2 to the relay first, so that the relay knows
      // where to forward and nat2 lets the answers in.
      const sockaddr_in to{AF_INET, htons(kRelayBack.port), {htonl(0x0a501402)}, {}};
      if (::sendto(sfd, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 5)
        return "registration with the relay failed";
      auto cs = binding->wrap_udp_socket(cfd);
      auto ss = binding->wrap_udp_socket(sfd);
      if (!cs || !ss) return "wrap failed";
      auto client_key = testing::make_ed25519();
      auto server_key = testing::make_ed25519();
      auto server_config = testing::server_config(server_key, transport);
      auto c = Endpoint::create(testing::endpoint_config(1), nullptr, std::move(*cs), binding);
      auto s = Endpoint::create(testing::endpoint_config(2), server_config, std::move(*ss), binding);
      if (!c || !s) return "endpoint failed";
      client_ep.emplace(std::move(*c));
      server_ep.emplace(std::move(*s));
      auto config = quorel_proto::ClientConfig::create(testing::client_crypto(client_key));
      config.set_transport(transport);
      auto started = client_ep->connect_with(config, kRelayFront, "server.test");
      if (!started) return "connect failed";
      connecting.emplace(std::move(*started));
    }
    auto r = rt.block_on([](Endpoint& server, Connecting connecting)
                             -> runtime::Task<std::pair<std::optional<Connection>, std::optional<Connection>>> {
      std::pair<std::optional<Connection>, std::optional<Connection>> out;
      auto accept = runtime::timeout(20s, server.accept());
      auto incoming = co_await accept;
      if (!incoming || !*incoming) co_return out;
      auto accepting = std::move(**incoming).accept();
      if (!accepting) co_return out;
      auto s = co_await *accepting;
      if (s) out.second.emplace(std::move(*s));
      auto c = co_await connecting;
      if (c) out.first.emplace(std::move(*c));
      co_return out;
    }(*server_ep, std::move(*connecting)));
    if (!r.first || !r.second) return "handshake through the relay failed";
    client = std::move(r.first);
    server = std::move(r.second);
    return "";
  }

  void close() {
    if (client) client->close(VarInt::from_u32(0), {});
    if (client_ep) client_ep->close(VarInt::from_u32(0), {});
    if (server_ep) server_ep->close(VarInt::from_u32(0), {});
  }
};

// Sends `n` numbered datagrams of 1,200 bytes from the client, at most `window` ahead of what
// the server has read; how many the server read.
runtime::Task<std::uint64_t> cross(Connection client, Connection server, std::uint64_t n) {
  auto got = std::make_shared<std::uint64_t>(0);
  auto done = std::make_shared<bool>(false);
  runtime::spawn([](Connection server, std::shared_ptr<std::uint64_t> got,
                    std::shared_ptr<bool> done) -> runtime::Task<void> {
    std::vector<Bytes> slots(64);
    while (!*done) {
      auto read = runtime::timeout(500ms, server.read_datagrams(slots));
      auto r = co_await read;
      if (!r) continue;
      if (!*r) co_return;
      *got += **r;
    }
  }(server, got, done));
  const Bytes payload(std::vector<std::uint8_t>(1200, 0x5a));
  constexpr std::uint64_t kWindow = 64;
  std::uint64_t sent = 0;
  for (int idle = 0; *got < n && idle < 400;) {
    if (sent < n && sent - *got < kWindow) {
      if (!client.send_datagram(payload)) break;
      ++sent;
      continue;
    }
    const std::uint64_t before = *got;
    auto nap = runtime::sleep(5ms);
    co_await nap;
    idle = *got == before ? idle + 1 : 0;
  }
  *done = true;
  co_return *got;
}

TEST_F(NatRelay, RoundOpensADirectPathThroughBothNats) {
  int cfd = bind_in(client_ns, kClientLocal);
  int sfd = bind_in(server_ns, kServerLocal);
  ASSERT_GE(cfd, 0);
  ASSERT_GE(sfd, 0);
  Relayed r;
  ASSERT_EQ(r.open(cfd, sfd), "");
  struct Seen {
    std::optional<PathId> direct;
    std::optional<SocketAddr> direct_remote;
    std::uint64_t crossed = 0, direct_rx = 0;
  };
  Seen seen = r.rt.block_on([](Relayed& r) -> runtime::Task<Seen> {
    Seen seen;
    auto paths = r.client->path_events();
    if (!r.server->add_nat_traversal_address(kServerPublic)) co_return seen;
    if (!r.client->add_nat_traversal_address(kClientPublic)) co_return seen;
    for (int i = 0; i < 100 && r.client->nat_remote_addresses().value_or(std::vector<SocketAddr>{}).empty(); ++i) {
      auto nap = runtime::sleep(20ms);
      co_await nap;
    }
    if (!r.client->initiate_nat_traversal_round()) co_return seen;
    for (int i = 0; i < 16 && !seen.direct; ++i) {
      auto next = runtime::timeout(5s, paths.next());
      auto e = co_await next;
      if (!e || !*e || !**e) break;
      if (auto* est = std::get_if<PathEvent::Established>(&(***e).v)) seen.direct = est->id;
    }
    if (!seen.direct) co_return seen;
    auto path = r.client->path(*seen.direct);
    if (!path) co_return seen;
    seen.direct_remote = path->remote_address();
    (void)path->set_status(PathStatus::Available);
    (void)r.client->path(PathId{0})->set_status(PathStatus::Backup);
    auto settle = runtime::sleep(200ms);
    co_await settle;
    seen.crossed = co_await cross(*r.client, *r.server, 10000);
    if (auto sp = r.server->path(*seen.direct)) seen.direct_rx = sp->stats().udp_rx.datagrams;
    r.close();
    co_return seen;
  }(r));
  ASSERT_TRUE(seen.direct);
  EXPECT_EQ(seen.direct_remote, kServerPublic);
  EXPECT_EQ(seen.crossed, 10000u);
  // The datagrams took the direct path, not the relay.
  EXPECT_GE(seen.direct_rx, 10000u);
}

TEST_F(NatRelay, DroppedDirectFlowIsRetriedOnScheduleAndTheRelayKeepsWorking) {
  ASSERT_EQ(drop_direct_flow(), "");
  int cfd = bind_in(client_ns, kClientLocal);
  int sfd = bind_in(server_ns, kServerLocal);
  ASSERT_GE(cfd, 0);
  ASSERT_GE(sfd, 0);
  Relayed r;
  ASSERT_EQ(r.open(cfd, sfd), "");
  struct Seen {
    bool started = false, established = false;
    std::uint64_t after_first = 0, after_schedule = 0, later = 0, crossed = 0;
  };
  Seen seen = r.rt.block_on([](Relayed& r, NatRelay& t) -> runtime::Task<Seen> {
    Seen seen;
    auto paths = r.client->path_events();
    if (!r.server->add_nat_traversal_address(kServerPublic)) co_return seen;
    if (!r.client->add_nat_traversal_address(kClientPublic)) co_return seen;
    for (int i = 0; i < 100 && r.client->nat_remote_addresses().value_or(std::vector<SocketAddr>{}).empty(); ++i) {
      auto nap = runtime::sleep(20ms);
      co_await nap;
    }
    seen.started = r.client->initiate_nat_traversal_round().has_value();
    auto first = runtime::sleep(20ms);
    co_await first;
    seen.after_first = t.dropped_direct();
    // The retries are spread over about 6.1 s with the default initial RTT.
    auto schedule = runtime::sleep(7s);
    co_await schedule;
    seen.after_schedule = t.dropped_direct();
    auto after = runtime::sleep(3s);
    co_await after;
    seen.later = t.dropped_direct();
    for (;;) {
      auto next = runtime::timeout(10ms, paths.next());
      auto e = co_await next;
      if (!e || !*e || !**e) break;
      if (std::holds_alternative<PathEvent::Established>((***e).v)) seen.established = true;
    }
    seen.crossed = co_await cross(*r.client, *r.server, 1000);
    r.close();
    co_return seen;
  }(r, *this));
  ASSERT_TRUE(seen.started);
  EXPECT_FALSE(seen.established);
  // Each candidate is probed once at the round's start (a short-lived opener) and at most nine
  // more times.
  EXPECT_LE(seen.after_first, 2u);
  // The client's probes to the server: the opener and nine full probes (the server's, addressed
  // to nat1 itself, find no flow to follow and are not forwarded).
  EXPECT_EQ(seen.after_schedule, 10u);
  EXPECT_EQ(seen.later, seen.after_schedule);
  EXPECT_EQ(seen.crossed, 1000u);
}

}  // namespace nat_relay_e2e_test
}  // namespace quorel
