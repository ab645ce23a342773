// The super peer in a namespace of its own between nodes that cannot reach each other: two of
// our QUIC endpoints, each behind a bound tunnel, move 10 MB through its relay with 2% random
// loss; and 200 clients at once exchange offers while its memory stays bounded. Needs root.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "quorel/testing_netns.hpp"
#include "quorel/testing_transfer.hpp"
#include "tools/test-super-peer/testing_client.hpp"
#include "tools/test-super-peer/testing_tunnel_socket.hpp"

namespace test_super_peer::testing {
namespace {

using quorel::testing::InNetns;
using quorel::testing::kIp;
using quorel::testing::TestNetns;

// Namespaces s (the super peer), a and b; a reaches s over 10.91.1.0/24, b over 10.91.2.0/24, and
// s forwards nothing, so a and b reach only s. `loss_percent` of what s receives is dropped.
struct Topology {
  std::string tag = quorel::testing::process_tag();
  std::string s = "tsp" + tag + "s", a = "tsp" + tag + "a", b = "tsp" + tag + "b";
  std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("tsp-netns-" + tag + ".log");
  TestNetns netns{log};
  std::string error;

  explicit Topology(int loss_percent) {
    for (const auto& n : {s, a, b}) {
      if (error.empty()) error = netns.add(n, true);
    }
    if (error.empty())
      error = netns.veth({s, "sa" + tag, "10.91.1.1/24"}, {a, "as" + tag, "10.91.1.2/24"});
    if (error.empty())
      error = netns.veth({s, "sb" + tag, "10.91.2.1/24"}, {b, "bs" + tag, "10.91.2.2/24"});
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "-n", a, "route", "add", "default", "via", "10.91.1.1"},
        {kIp, "-n", b, "route", "add", "default", "via", "10.91.2.1"},
        TestNetns::exec(s, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=0"}),
    };
    for (const auto& st : steps) {
      if (error.empty()) error = netns.step(st);
    }
    if (loss_percent > 0 && error.empty()) {
      error = add_table("tsploss", "iifname != \"lo\" numgen random mod 100 < " +
                                       std::to_string(loss_percent) + " drop");
    }
  }
  // An input table on s with the one `rule`.
  std::string add_table(const std::string& name, const std::string& rule) {
    const std::string rules = "table inet " + name +
                              " {\n"
                              "  chain in {\n"
                              "    type filter hook input priority 0; policy accept;\n"
                              "    " +
                              rule +
                              "\n"
                              "  }\n"
                              "}\n";
    const auto file = std::filesystem::temp_directory_path() / ("tsp-" + name + "-" + tag + ".nft");
    std::ofstream(file) << rules;
    auto e = netns.step(TestNetns::exec(s, {"/usr/sbin/nft", "-f", file.string()}));
    std::filesystem::remove(file);
    return e;
  }
  std::string delete_table(const std::string& name) {
    return netns.step(TestNetns::exec(s, {"/usr/sbin/nft", "delete", "table", "inet", name}));
  }
  ~Topology() { std::filesystem::remove(log); }
};

using Beside = std::function<runtime::Task<void>(std::shared_ptr<quorel::testing::StreamTransfer>)>;

class SuperPeerNetnsTest : public ::testing::Test {
 protected:
  runtime::Runtime rt = runtime::Runtime::current_thread();
  template <typename T>
  T run(runtime::Task<T> t) {
    return rt.block_on(std::move(t));
  }
  // Node a's endpoint sends `total` bytes to node b's through bound tunnels over `t`, with
  // `during` (if any) running beside the transfer, and checks that every byte arrived.
  void relay_transfer(Topology& topo, SuperPeerProcess& sp, Transport t, std::uint64_t total,
                      const Beside& during);
};

// An inner QUIC endpoint whose socket is `tunnel`, with the relay address `local`.
quorel::Endpoint endpoint_over(std::shared_ptr<masque::TunnelStream> tunnel, base::SocketAddr local,
                               std::shared_ptr<const quorel_proto::ServerConfig> server_config) {
  auto pipe = std::make_shared<TunnelPipe>();
  pipe->local = local;
  runtime::spawn(pump_tunnel(tunnel, pipe));
  auto binding = std::make_shared<quorel::DefaultRuntime>(runtime::Handle::current());
  return *quorel::Endpoint::create(std::make_shared<quorel_proto::EndpointConfig>(
                                       quorel_proto::EndpointConfig::with_random_reset_key()),
                                   std::move(server_config), std::make_unique<TunnelSocket>(pipe),
                                   binding);
}

void SuperPeerNetnsTest::relay_transfer(Topology& topo, SuperPeerProcess& sp, Transport t,
                                        std::uint64_t total, const Beside& during) {
  NodeLink a(t), b(t);
  {
    InNetns in(topo.a);
    ASSERT_TRUE(in.entered());
    ASSERT_TRUE(run(a.connect(sp))) << a.error();
  }
  {
    InNetns in(topo.b);
    ASSERT_TRUE(in.entered());
    ASSERT_TRUE(run(b.connect(sp))) << b.error();
  }
  BoundTunnel ta, tb;
  run(ta.open(a));
  run(tb.open(b));
  ASSERT_TRUE(ta.response && tb.response);
  auto ra = mp::parse_connect_udp_response_headers(*ta.response);
  auto rb = mp::parse_connect_udp_response_headers(*tb.response);
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(run(ta.handshake())) << ta.handshake_error->message();
  ASSERT_TRUE(run(tb.handshake())) << tb.handshake_error->message();

  auto server_key = quorel::testing::make_ed25519();
  auto client_key = quorel::testing::make_ed25519();
  auto server_config = quorel::testing::server_config(server_key);
  auto client_config =
      quorel_proto::ClientConfig::create(quorel::testing::client_crypto(client_key));

  auto tunnel_a = std::make_shared<masque::TunnelStream>(std::move(*ta.tunnel));
  auto tunnel_b = std::make_shared<masque::TunnelStream>(std::move(*tb.tunnel));
  auto received = std::make_shared<quorel::testing::StreamTransfer>();
  run([&]() -> runtime::Task<void> {
    auto server = endpoint_over(tunnel_b, rb->front(), server_config);
    auto client = endpoint_over(tunnel_a, ra->front(), nullptr);
    runtime::spawn(quorel::testing::receive_stream_transfer(server, received));
    if (during) runtime::spawn(during(received));
    co_await quorel::testing::send_stream_transfer(client, client_config, rb->front(), total,
                                                   received);
  }());
  EXPECT_TRUE(received->acked) << received->error;
  EXPECT_FALSE(tunnel_a->error) << tunnel_a->error->message();
  EXPECT_FALSE(tunnel_b->error) << tunnel_b->error->message();
  EXPECT_TRUE(received->ended);
  EXPECT_EQ(received->received, total);
  EXPECT_EQ(received->wrong, 0u);
}

TEST_F(SuperPeerNetnsTest, TwoQuicEndpointsThatCannotMeetMoveTenMegabytesThroughTheRelay) {
  Topology topo(2);
  ASSERT_TRUE(topo.error.empty()) << topo.error;
  SuperPeerProcess sp({}, "10.91.1.1", topo.s);
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  for (Transport t : {Transport::H3, Transport::H2}) {
    SCOPED_TRACE(name(t));
    relay_transfer(topo, sp, t, 10 * 1000 * 1000, nullptr);
  }
}

// Heavy loss of a's full-size packets for a second, the way random loss bunches up on a busy
// machine, makes the QUIC connection to the super peer suspect a black hole and fall back to its
// floor. That floor must still carry the relayed packets in HTTP datagrams, or the connection
// inside the tunnel hears nothing more and idles out.
TEST_F(SuperPeerNetnsTest, ARelayedConnectionOutlivesABlackHoleOnTheWayToTheSuperPeer) {
  Topology topo(0);
  ASSERT_TRUE(topo.error.empty()) << topo.error;
  SuperPeerProcess sp({}, "10.91.1.1", topo.s);
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  std::string rule_error;
  relay_transfer(
      topo, sp, Transport::H3, 6 * 1000 * 1000,
      [&](std::shared_ptr<quorel::testing::StreamTransfer> r) -> runtime::Task<void> {
        for (int i = 0; i < 3000 && r->received < 2 * 1000 * 1000 && r->error.empty(); ++i) {
          co_await runtime::sleep(10ms);
        }
        // Packets that carry a relayed 1,200-byte packet; acknowledgements pass.
        rule_error =
            topo.add_table("tspburst", "iifname \"sa" + topo.tag +
                                           "\" ip length > 1240 numgen random mod 100 < 60 drop");
        co_await runtime::sleep(1s);
        if (rule_error.empty()) rule_error = topo.delete_table("tspburst");
      });
  EXPECT_TRUE(rule_error.empty()) << rule_error;
}

long long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST_F(SuperPeerNetnsTest, TwoHundredClientsExchangeOffersAndMemoryStaysBounded) {
  Topology topo(0);
  ASSERT_TRUE(topo.error.empty()) << topo.error;
  SuperPeerProcess sp({}, "10.91.1.1", topo.s);
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  // The super peer's real process is the child of `ip netns exec`, which execs it in place.
  const pid_t pid = sp.child->pid();
  const long long before = rss_kib(pid);
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<NodeLink>> links;
  {
    InNetns in(topo.a);
    ASSERT_TRUE(in.entered());
    for (int i = 0; i < kClients; ++i) {
      links.push_back(std::make_unique<NodeLink>(i % 2 ? Transport::H2 : Transport::H3));
      ASSERT_TRUE(run(links.back()->connect(sp))) << i << ": " << links.back()->error();
      ASSERT_TRUE(run(links.back()->open_signal())) << i;
    }
  }
  for (auto& l : links) ASSERT_TRUE(run(l->read_signal(1))) << "observed address";
  // Each client offers itself to the next; each must receive exactly the one from the previous.
  for (int i = 0; i < kClients; ++i) {
    auto& from = *links[i];
    auto& to = *links[(i + 1) % kClients];
    ASSERT_TRUE(run(from.send_signal(offer_capsule(from.node.key(), to.node.key(), i))));
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(run(links[i]->read_signal(2))) << i;
    const auto& offer = std::get<sp::OfferCapsule>(links[i]->signal.capsules.at(1).v).payload;
    EXPECT_EQ(offer.src_pk, links[(i + kClients - 1) % kClients]->node.key());
  }
  const long long during = rss_kib(pid);
  ASSERT_GT(before, 0);
  ASSERT_GT(during, 0);
  const double per_client = static_cast<double>(during - before) / kClients;
  RecordProperty("rss_kib_before", std::to_string(before));
  RecordProperty("rss_kib_with_200_clients", std::to_string(during));
  std::printf("super peer RSS: %lld KiB idle, %lld KiB with %d clients, %.1f KiB per client\n",
              before, during, kClients, per_client);
  // Bounded: far below what unbounded queues or per-client buffers at their limits would take.
  EXPECT_LT(per_client, 2048.0);
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      if (sp.counter("offers_forwarded") >= kClients) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }());
}

}  // namespace
}  // namespace test_super_peer::testing
