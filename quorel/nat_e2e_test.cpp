// Many connections through a masquerading router that drops 5% of forwarded packets in both
// directions: three network namespaces (client, router, server) joined by veth pairs, with the
// two endpoints in this process on sockets opened inside the outer namespaces. Needs root; the
// namespaces are made and removed by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorel/endpoint.hpp"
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

const std::string kNft = "/usr/sbin/nft";
const std::string kSysctl = "/usr/sbin/sysctl";

// client 10.78.1.2 -- 10.78.1.1 router 10.78.2.1 -- 10.78.2.2 server. The router rewrites the
// client's address to its own on the server side, so the server never sees 10.78.1.0/24.
class NatPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    tag = testing::process_tag();
    client_ns = "qnc" + tag;
    nat_ns = "qnn" + tag;
    server_ns = "qns" + tag;
    dir = fs::temp_directory_path() / ("quorel-nat-" + tag);
    fs::create_directories(dir);
    net.emplace(dir / "ip.log");
    const std::string c = "nc" + tag, nc = "cn" + tag, ns = "sn" + tag, s = "ns" + tag;
    for (const auto& n : {client_ns, nat_ns, server_ns}) ASSERT_EQ(net->add(n, false), "");
    ASSERT_EQ(net->veth({client_ns, c, "10.78.1.2/24"}, {nat_ns, nc, "10.78.1.1/24"}), "");
    ASSERT_EQ(net->veth({server_ns, s, "10.78.2.2/24"}, {nat_ns, ns, "10.78.2.1/24"}), "");
    ASSERT_EQ(
        net->step({testing::kIp, "-n", client_ns, "route", "add", "default", "via", "10.78.1.1"}),
        "");
    ASSERT_EQ(net->step(TestNetns::exec(nat_ns, {kSysctl, "-q", "-w", "net.ipv4.ip_forward=1"})),
              "");
    {
      std::ofstream rules(dir / "rules.nft");
      rules << "table ip qnat {\n"
               "  chain masq {\n"
               "    type nat hook postrouting priority srcnat; policy accept;\n"
               "    oifname \"" << ns << "\" ip saddr 10.78.1.0/24 masquerade\n"
               "  }\n"
               "  chain lossy {\n"
               "    type filter hook forward priority filter; policy accept;\n"
               "    counter\n"
               "    numgen random mod 100 < 5 counter drop\n"
               "  }\n"
               "}\n";
    }
    auto [rc, out] = net->run(TestNetns::exec(nat_ns, {kNft, "-f", (dir / "rules.nft").string()}));
    ASSERT_EQ(rc, 0) << out;
  }

  void TearDown() override {
    net.reset();
    fs::remove_all(dir);
  }

  // A UDP socket bound to `local` inside namespace `ns`; the calling thread returns to its own
  // namespace before this returns. The socket stays in the namespace it was made in.
  static int bind_in(const std::string& ns, const quorel_udp::SocketAddr& local) {
    testing::InNetns inside(ns);
    if (!inside.entered()) return -1;
    auto fd = bind_udp_socket(local);
    return fd ? *fd : -1;
  }

  std::string tag, client_ns, nat_ns, server_ns;
  fs::path dir;
  std::optional<TestNetns> net;
};

constexpr std::size_t kConnections = 100;
constexpr std::size_t kBytes = 1'000'000;
constexpr std::size_t kConcurrent = 16;

// The payload of connection `index`: different for every connection, so that crossed streams
// show up as a mismatch.
std::vector<std::uint8_t> payload(std::size_t index) {
  std::vector<std::uint8_t> d(kBytes);
  std::uint32_t x = static_cast<std::uint32_t>(index) * 2654435761u + 1;
  for (auto& b : d) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return d;
}

runtime::Task<void> handshake_and_echo(Connecting accepting) {
  auto conn = co_await accepting;
  if (!conn) co_return;
  co_await testing::echo_first_stream(*conn);
  // Hold the connection until the client, having read everything, closes it.
  (void)co_await conn->closed();
}

// Each handshake runs in its own task: one slow handshake must not hold up the accepts behind
// it, and a client whose Initial waits in the queue takes the wait for its round-trip time.
runtime::Task<void> serve(Endpoint& server) {
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    auto accepting = std::move(*incoming).accept();
    if (accepting) runtime::spawn(handshake_and_echo(std::move(*accepting)));
  }
}

struct Outcome {
  std::size_t exact = 0;
  std::vector<std::string> failures;
};

// One connection: 1 MB written while the echo is read back; true when the echo matches.
runtime::Task<std::optional<std::string>> one(Endpoint& client, quorel_proto::ClientConfig config,
                                              quorel_proto::SocketAddr server, std::size_t index) {
  auto connecting = client.connect_with(std::move(config), server, "server.test");
  if (!connecting) co_return "connect: " + connecting.error().to_string();
  auto conn = co_await std::move(*connecting);
  if (!conn) co_return "handshake: " + conn.error().to_string();
  auto opened = co_await conn->open_bi();
  if (!opened) co_return "open_bi: " + opened.error().to_string();
  auto& [send, recv] = *opened;
  const auto data = payload(index);
  auto writer = runtime::spawn(testing::write_all(send, data));
  auto back = co_await testing::read_all(recv);
  if (!back) co_return "read failed";
  auto wrote = co_await writer;
  if (!wrote || !*wrote) co_return "write failed";
  if (*back != data) co_return "echo differs, " + std::to_string(back->size()) + " bytes back";
  conn->close(VarInt::from_u32(0), {});
  co_return std::nullopt;
}

TEST_F(NatPath, HundredConnectionsThroughLossyMasquerade) {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  auto binding = std::make_shared<DefaultRuntime>(rt.handle());
  // Set-up runs entered into the runtime; block_on must not.
  std::unique_ptr<runtime::detail::CurrentGuard> guard(
      new runtime::detail::CurrentGuard(rt.handle().enter()));
  auto client_key = testing::make_ed25519();
  auto server_key = testing::make_ed25519();
  auto transport = std::make_shared<const quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());

  int cfd = bind_in(client_ns, {quorel_udp::Ipv4Addr{{10, 78, 1, 2}}, 0});
  int sfd = bind_in(server_ns, {quorel_udp::Ipv4Addr{{10, 78, 2, 2}}, 4433});
  ASSERT_GE(cfd, 0);
  ASSERT_GE(sfd, 0);
  auto cs = binding->wrap_udp_socket(cfd);
  auto ss = binding->wrap_udp_socket(sfd);
  ASSERT_TRUE(cs && ss);
  auto server_config = testing::server_config(server_key, transport);
  auto client = Endpoint::create(testing::endpoint_config(1), nullptr, std::move(*cs), binding);
  auto server = Endpoint::create(testing::endpoint_config(2), server_config, std::move(*ss), binding);
  ASSERT_TRUE(client && server);
  auto client_crypto = testing::client_crypto(client_key);
  auto config = [&] {
    auto c = quorel_proto::ClientConfig::create(client_crypto);
    c.set_transport(transport);
    return c;
  };
  const quorel_proto::SocketAddr server_addr =
      quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{{10, 78, 2, 2}}, 4433};

  struct Result {
    Outcome o;
    bool client_idle = false, server_idle = false;
  };
  guard.reset();
  auto started = std::chrono::steady_clock::now();
  Result r = rt.block_on([](Endpoint& client, Endpoint& server, auto& config,
                            quorel_proto::SocketAddr server_addr) -> runtime::Task<Result> {
    Result r;
    runtime::spawn(serve(server));
    std::size_t next = 0;
    // A fixed number of workers, each running connections one after another.
    std::vector<runtime::JoinHandle<void>> workers;
    for (std::size_t w = 0; w < kConcurrent; ++w) {
      workers.push_back(runtime::spawn([](Endpoint& client, auto& config, quorel_proto::SocketAddr at,
                                          std::size_t& next, Outcome& o) -> runtime::Task<void> {
        while (next < kConnections) {
          std::size_t i = next++;
          auto failed = co_await runtime::timeout(40s, one(client, config(), at, i));
          if (!failed)
            o.failures.push_back(std::to_string(i) + ": timed out");
          else if (*failed)
            o.failures.push_back(std::to_string(i) + ": " + **failed);
          else
            ++o.exact;
        }
      }(client, config, server_addr, next, r.o)));
    }
    for (auto& w : workers) (void)co_await w;
    client.close(VarInt::from_u32(0), {});
    auto client_idle = co_await runtime::timeout(10s, client.wait_idle());
    r.client_idle = client_idle.has_value();
    server.close(VarInt::from_u32(0), {});
    auto server_idle = co_await runtime::timeout(10s, server.wait_idle());
    r.server_idle = server_idle.has_value();
    co_return r;
  }(*client, *server, config, server_addr));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string why;
  for (std::size_t i = 0; i < r.o.failures.size() && i < 10; ++i) why += r.o.failures[i] + "\n";
  EXPECT_EQ(r.o.exact, kConnections) << why;
  EXPECT_TRUE(r.client_idle);
  EXPECT_TRUE(r.server_idle);
  // The loss must really have been applied, or the check proves nothing about recovery.
  auto [rc, rules] =
      net->run(TestNetns::exec(nat_ns, {kNft, "list", "chain", "ip", "qnat", "lossy"}));
  ASSERT_EQ(rc, 0) << rules;
  // Counted per forwarded buffer: a segmentation-offload batch crosses the router as one, so
  // the share dropped shows the rule at work, whatever the batch size.
  const auto forwarded_at = rules.find("packets ");
  ASSERT_NE(forwarded_at, std::string::npos) << rules;
  const auto dropped_at = rules.find("packets ", forwarded_at + 8);
  ASSERT_NE(dropped_at, std::string::npos) << rules;
  const std::uint64_t forwarded = std::stoull(rules.substr(forwarded_at + 8));
  const std::uint64_t dropped = std::stoull(rules.substr(dropped_at + 8));
  EXPECT_GT(dropped, 200u) << rules;
  EXPECT_GT(dropped * 100, forwarded * 3) << rules;
  EXPECT_LT(dropped * 100, forwarded * 7) << rules;
  std::printf("%zu connections x %zu bytes echoed through the lossy NAT in %.2f s\n", r.o.exact,
              kBytes, secs);
}

}  // namespace
}  // namespace quorel
