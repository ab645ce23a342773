// Path MTU discovery over real links: two network namespaces joined by a veth pair of MTU 1500
// or 9000, with the two endpoints in this process on sockets opened inside them. The datagram
// limit climbs to what the link carries, the peer's max_udp_payload_size caps it, and a link MTU
// lowered mid-transfer is found as a black hole, after which the search starts again. Needs root;
// the namespaces are made and removed by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorel/endpoint.hpp"
#include "quorel/path.hpp"
#include "quorel/socket.hpp"
#include "quorel/streams.hpp"
#include "quorel/testing.hpp"
#include "quorel/testing_netns.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestNetns;

constexpr std::uint16_t kIpUdpHeaders = 28;

// a 10.79.0.1 -- 10.79.0.2 b
class MtuLink : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    tag = testing::process_tag();
    a = "qma" + tag;
    b = "qmb" + tag;
    dev_a = "ma" + tag;
    dev_b = "mb" + tag;
    dir = fs::temp_directory_path() / ("quorel-mtu-" + tag);
    fs::create_directories(dir);
    net.emplace(dir / "ip.log");
    ASSERT_EQ(net->add(a, true), "");
    ASSERT_EQ(net->add(b, true), "");
    ASSERT_EQ(net->veth({a, dev_a, "10.79.0.1/24"}, {b, dev_b, "10.79.0.2/24"}), "");
  }
  void TearDown() override {
    net.reset();
    fs::remove_all(dir);
  }

  std::string set_mtu(unsigned mtu) {
    for (auto [ns, dev] : {std::pair{a, dev_a}, std::pair{b, dev_b}}) {
      auto r = net->step({testing::kIp, "-n", ns, "link", "set", "dev", dev, "mtu",
                          std::to_string(mtu)});
      if (!r.empty()) return r;
    }
    return "";
  }

  static int bind_in(const std::string& ns, const quorel_udp::SocketAddr& local) {
    testing::InNetns inside(ns);
    if (!inside.entered()) return -1;
    auto fd = bind_udp_socket(local);
    return fd ? *fd : -1;
  }

  std::string tag, a, b, dev_a, dev_b;
  fs::path dir;
  std::optional<TestNetns> net;
};

std::shared_ptr<const quorel_proto::EndpointConfig> endpoint_config(std::uint8_t seed,
                                                                    std::uint64_t max_payload) {
  auto c = std::make_shared<quorel_proto::EndpointConfig>(*testing::endpoint_config(seed));
  c->max_udp_payload_size = max_payload;
  return c;
}

// Two endpoints on the link and one connection between them; the client keeps a stream full so
// that every packet is as large as the path allows.
struct LinkRun {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  std::shared_ptr<Runtime> binding = std::make_shared<DefaultRuntime>(rt.handle());
  std::optional<Endpoint> client, server;
  std::shared_ptr<const quorel_proto::crypto::ClientConfig> client_crypto;
  std::shared_ptr<const quorel_proto::TransportConfig> transport;

  bool open(int cfd, int sfd, std::uint64_t client_max_payload, std::uint64_t server_max_payload) {
    auto guard = rt.handle().enter();
    auto t = std::make_shared<quorel_proto::TransportConfig>(
        quorel_proto::TransportConfig::make_default());
    t->mtu_discovery->upper_bound = 9000 - kIpUdpHeaders;
    t->mtu_discovery->black_hole_cooldown = 1s;
    transport = t;
    auto cs = binding->wrap_udp_socket(cfd);
    auto ss = binding->wrap_udp_socket(sfd);
    if (!cs || !ss) return false;
    auto client_key = testing::make_ed25519();
    auto server_key = testing::make_ed25519();
    auto server_config = testing::server_config(server_key, transport);
    auto c = Endpoint::create(endpoint_config(1, client_max_payload), nullptr, std::move(*cs),
                              binding);
    auto s = Endpoint::create(endpoint_config(2, server_max_payload), server_config,
                              std::move(*ss), binding);
    if (!c || !s) return false;
    client.emplace(std::move(*c));
    server.emplace(std::move(*s));
    client_crypto = testing::client_crypto(client_key);
    return true;
  }

  quorel_proto::ClientConfig client_config() {
    auto c = quorel_proto::ClientConfig::create(client_crypto);
    c.set_transport(transport);
    return c;
  }
};

runtime::Task<void> sink(Endpoint& server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  auto accepting = std::move(*incoming).accept();
  if (!accepting) co_return;
  auto conn = co_await *accepting;
  if (!conn) co_return;
  auto r = co_await conn->accept_uni();
  if (!r) co_return;
  for (;;) {
    auto c = co_await r->read_chunk(1 << 20);
    if (!c || !*c) co_return;
  }
}

runtime::Task<void> fill(Connection conn, bool& stop) {
  auto s = co_await conn.open_uni();
  if (!s) co_return;
  std::vector<std::uint8_t> chunk(64 * 1024, 0x42);
  while (!stop) {
    auto n = co_await s->write(chunk);
    if (!n) co_return;
  }
}

// Waits (bounded) until the client's path 0 MTU satisfies `ok`; the time it took, or none.
runtime::Task<std::optional<Duration>> until_mtu(Connection& conn,
                                                std::function<bool(const PathStats&)> ok,
                                                Duration limit) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i * 20ms < limit; ++i) {
    auto p = conn.path(PathId{0});
    if (p && ok(p->stats())) co_return std::chrono::steady_clock::now() - start;
    auto sleeping = runtime::sleep(20ms);
    co_await sleeping;
  }
  co_return std::nullopt;
}

TEST_F(MtuLink, DatagramLimitClimbsToTheLinkAndThePeersLimitCapsIt) {
  struct Case {
    unsigned link_mtu;
    std::uint64_t server_max_payload;
    std::uint16_t expected;  // UDP payload the search should end near (within its last step)
  };
  for (const Case& c : {Case{1500, 65527, 1500 - kIpUdpHeaders},
                        Case{9000, 65527, 9000 - kIpUdpHeaders}, Case{9000, 4000, 4000}}) {
    ASSERT_EQ(set_mtu(c.link_mtu), "");
    int cfd = bind_in(a, {quorel_udp::Ipv4Addr{{10, 79, 0, 1}}, 0});
    int sfd = bind_in(b, {quorel_udp::Ipv4Addr{{10, 79, 0, 2}}, 4433});
    ASSERT_GE(cfd, 0);
    ASSERT_GE(sfd, 0);
    LinkRun run;
    ASSERT_TRUE(run.open(cfd, sfd, 65527, c.server_max_payload));
    struct Seen {
      std::optional<Duration> took;
      std::uint16_t mtu = 0;
      std::uint64_t max_datagram = 0;
    };
    Seen seen = run.rt.block_on([](LinkRun& run, const Case& c) -> runtime::Task<Seen> {
      Seen seen;
      runtime::spawn(sink(*run.server));
      auto connecting = run.client->connect_with(run.client_config(),
                                                 {quorel_udp::Ipv4Addr{{10, 79, 0, 2}}, 4433},
                                                 "server.test");
      if (!connecting) co_return seen;
      auto conn = co_await std::move(*connecting);
      if (!conn) co_return seen;
      seen.took = co_await until_mtu(
          *conn,
          [&](const PathStats& s) {
            return s.current_mtu + 20 > c.expected && s.current_mtu <= c.expected;
          },
          20s);
      if (auto p = conn->path(PathId{0})) seen.mtu = p->stats().current_mtu;
      seen.max_datagram = conn->max_datagram_size().value_or(0);
      conn->close(VarInt::from_u32(0), {});
      run.client->close(VarInt::from_u32(0), {});
      run.server->close(VarInt::from_u32(0), {});
      co_return seen;
    }(run, c));
    ASSERT_TRUE(seen.took) << c.link_mtu << "/" << c.server_max_payload << ": mtu " << seen.mtu;
    // The datagram limit follows the path: what is left of the packet after its headers.
    EXPECT_GT(seen.max_datagram, seen.mtu - 64u);
    EXPECT_LT(seen.max_datagram, seen.mtu);
    std::printf("link %u, peer limit %llu: mtu %u after %.3f s\n", c.link_mtu,
                static_cast<unsigned long long>(c.server_max_payload), seen.mtu,
                std::chrono::duration<double>(*seen.took).count());
  }
}

TEST_F(MtuLink, LoweredLinkMtuIsABlackHoleAndTheSearchStartsAgain) {
  ASSERT_EQ(set_mtu(9000), "");
  int cfd = bind_in(a, {quorel_udp::Ipv4Addr{{10, 79, 0, 1}}, 0});
  int sfd = bind_in(b, {quorel_udp::Ipv4Addr{{10, 79, 0, 2}}, 4433});
  ASSERT_GE(cfd, 0);
  ASSERT_GE(sfd, 0);
  LinkRun run;
  ASSERT_TRUE(run.open(cfd, sfd, 65527, 65527));
  struct Seen {
    bool climbed = false, detected = false, climbed_again = false;
    PathStats at_end;
  };
  Seen seen = run.rt.block_on([](LinkRun& run, MtuLink& link) -> runtime::Task<Seen> {
    Seen seen;
    runtime::spawn(sink(*run.server));
    auto connecting = run.client->connect_with(
        run.client_config(), {quorel_udp::Ipv4Addr{{10, 79, 0, 2}}, 4433}, "server.test");
    if (!connecting) co_return seen;
    auto conn = co_await std::move(*connecting);
    if (!conn) co_return seen;
    bool stop = false;
    runtime::spawn(fill(*conn, stop));
    seen.climbed = (co_await until_mtu(
                        *conn, [](const PathStats& s) { return s.current_mtu > 8900; }, 20s))
                       .has_value();
    if (!seen.climbed) co_return seen;
    if (!link.set_mtu(1500).empty()) co_return seen;
    seen.detected =
        (co_await until_mtu(
             *conn,
             [](const PathStats& s) { return s.black_holes_detected > 0 && s.current_mtu <= 1472; },
             30s))
            .has_value();
    // After the cool-down the search runs again, up to what the link now carries.
    seen.climbed_again = (co_await until_mtu(
                              *conn,
                              [](const PathStats& s) {
                                return s.current_mtu > 1452 && s.current_mtu <= 1472;
                              },
                              30s))
                             .has_value();
    if (auto p = conn->path(PathId{0})) seen.at_end = p->stats();
    stop = true;
    conn->close(VarInt::from_u32(0), {});
    run.client->close(VarInt::from_u32(0), {});
    run.server->close(VarInt::from_u32(0), {});
    co_return seen;
  }(run, *this));
  EXPECT_TRUE(seen.climbed);
  EXPECT_TRUE(seen.detected) << seen.at_end.debug();
  EXPECT_TRUE(seen.climbed_again) << seen.at_end.debug();
  EXPECT_LE(seen.at_end.current_mtu, 1472u);
}

}  // namespace
}  // namespace quorel
