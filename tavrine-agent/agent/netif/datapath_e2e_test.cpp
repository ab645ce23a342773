// Two datapaths in two network namespaces joined by a veth pair, each with a real TUN device and
// one real QUIC connection between them: the kernel's own ping crosses the overlay both ways.
// Needs root; the namespaces are made and removed by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tavrine-agent/agent/netif/overlay_pair_testing.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using quorel::testing::TestNetns;
using testing::OverlayPair;

class OverlayDatapath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
  }
  std::pair<int, std::string> run_in(const std::string& ns, std::vector<std::string> argv) {
    return pair->net->run(TestNetns::exec(ns, std::move(argv)));
  }
  std::optional<OverlayPair> pair;
};

TEST_F(OverlayDatapath, PingCrossesTheOverlayBothWays) {
  pair.emplace("dp", 2);
  ASSERT_EQ(pair->up(1400, 1400), "");
  auto [rc, out] = run_in(
      pair->a, {"/usr/bin/ping", "-n", "-q", "-c", "100", "-i", "0.01", "-W", "5", "100.64.0.2"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << out;
  auto [rc2, out2] = run_in(
      pair->b, {"/usr/bin/ping", "-n", "-q", "-c", "20", "-i", "0.01", "-W", "5", "100.64.0.1"});
  EXPECT_EQ(rc2, 0) << out2;
  // An address nobody has is answered by the driver, as the kernel shows.
  auto [rc3, out3] = run_in(pair->a, {"/usr/bin/ping", "-n", "-c", "1", "-W", "2", "100.64.0.77"});
  EXPECT_NE(rc3, 0);
  EXPECT_NE(out3.find("Destination Host Unreachable"), std::string::npos) << out3;
}

// A packet larger than the receiving node's TUN MTU with DF set is answered with Fragmentation
// Needed carrying that MTU, which the sender's kernel shows and takes as its path MTU.
TEST_F(OverlayDatapath, TooLargeForThePeersDeviceIsAnsweredWithItsMtu) {
  pair.emplace("df", 2);
  ASSERT_EQ(pair->up(1400, 1280), "");
  // Until discovery has raised the datagram limit, a's own datapath answers with a smaller MTU.
  ASSERT_TRUE(pair->wait_for_datagram_size(1400, std::chrono::seconds(20)));
  auto [rc, out] = run_in(pair->a, {"/usr/bin/ping", "-n", "-M", "do", "-s", "1372", "-c", "3",
                                    "-i", "0.2", "-W", "2", "100.64.0.2"});
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(out.find("Frag needed and DF set (mtu = 1280)"), std::string::npos) << out;
  // What fits the smaller MTU still crosses.
  auto [rc2, out2] = run_in(pair->a, {"/usr/bin/ping", "-n", "-q", "-M", "do", "-s", "1252", "-c",
                                      "3", "-i", "0.2", "-W", "2", "100.64.0.2"});
  EXPECT_EQ(rc2, 0) << out2;
}

// TCP over the overlay recovers from random loss on the underlay: QUIC datagrams are not
// retransmitted, so what repairs it is TCP inside, end to end.
TEST_F(OverlayDatapath, TcpCompletesOverALossyUnderlay) {
  pair.emplace("ls", 2);
  ASSERT_EQ(pair->up(1400, 1400), "");
  for (const auto& ns : {pair->a, pair->b}) {
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"add", "table", "inet", "loss"},
          {"add", "chain", "inet", "loss", "in", "{", "type", "filter", "hook", "input", "priority",
           "0", ";", "}"},
          {"add", "rule", "inet", "loss", "in", "meta", "l4proto", "udp", "numgen", "random", "mod",
           "100", "<", "5", "counter", "drop"}}) {
      cmd.insert(cmd.begin(), "/usr/sbin/nft");
      auto [rc, out] = run_in(ns, cmd);
      ASSERT_EQ(rc, 0) << out;
    }
  }
  quorel::testing::Child server = quorel::testing::Child::start(
      TestNetns::exec(pair->b, {"/usr/bin/iperf3", "-s", "-1", "--forceflush", "-B", "100.64.0.2"}),
      pair->dir / "iperf-server.log");
  ASSERT_TRUE(server.wait_for_output("Server listening", std::chrono::seconds(10)))
      << server.output();
  auto [rc, out] = run_in(pair->a, {"/usr/bin/iperf3", "-c", "100.64.0.2", "-t", "3", "-J"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\"sum_received\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
  server.wait(std::chrono::seconds(5));
  // The underlay really lost packets on the way.
  auto [rc2, rules] = run_in(pair->b, {"/usr/sbin/nft", "list", "chain", "inet", "loss", "in"});
  EXPECT_EQ(rc2, 0) << rules;
  EXPECT_EQ(rules.find("packets 0 "), std::string::npos) << rules;
  EXPECT_NE(rules.find("packets "), std::string::npos) << rules;
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
