// Two quic-probe processes in two network namespaces joined by a veth pair: a 10 MB stream and
// 100,000 datagrams of 1200 bytes cross a real link. Needs root; the namespaces are made and
// removed by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorel/testing_netns.hpp"
#include "quorel/testing_process.hpp"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestNetns;

const std::string kProbe = std::string(TAVRINE_BINARY_DIR) + "/tools/quic-probe/quic-probe";

std::pair<int, std::string> run(const std::vector<std::string>& argv, const fs::path& log,
                                std::chrono::seconds limit = 60s) {
  return testing::run_bounded(argv, log, limit);
}

class VethPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    tag = testing::process_tag();
    a = "qpa" + tag;
    b = "qpb" + tag;
    dir = fs::temp_directory_path() / ("quic-probe-veth-" + tag);
    fs::create_directories(dir);
    net.emplace(dir / "ip.log");
    ASSERT_EQ(net->add(a, true), "");
    ASSERT_EQ(net->add(b, true), "");
    ASSERT_EQ(net->veth({a, "va" + tag, "10.77.0.1/24"}, {b, "vb" + tag, "10.77.0.2/24"}), "");
    auto [rc, out] = testing::make_test_certificate(dir, "DNS:localhost,IP:10.77.0.2");
    ASSERT_EQ(rc, 0) << out;
  }
  void TearDown() override {
    server.reset();  // stopped with SIGTERM
    net.reset();
    fs::remove_all(dir);
  }

  std::string tag, a, b;
  fs::path dir;
  std::optional<TestNetns> net;
  std::optional<testing::Child> server;
};

TEST_F(VethPair, StreamAndDatagramsAcrossNamespaces) {
  server.emplace(testing::Child::start(
      TestNetns::exec(b, {kProbe, "server", "--listen", "10.77.0.2:4433", "--cert",
                          (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()}),
      dir / "server.log", SIGTERM));
  ASSERT_TRUE(server->wait_for_output("listening on", 30s)) << server->output();
  auto [rc, out] = run(TestNetns::exec(a, {kProbe, "client", "--connect", "10.77.0.2:4433", "--ca",
                                           (dir / "cert.pem").string(), "--bytes", "10000000"}),
                       dir / "client.log");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("stream bytes=10000000 "), std::string::npos) << out;
  auto [drc, dout] = run(
      TestNetns::exec(a, {kProbe, "client", "--connect", "10.77.0.2:4433", "--ca",
                          (dir / "cert.pem").string(), "--datagrams", "100000", "--size", "1200"}),
      dir / "client.log");
  EXPECT_EQ(drc, 0) << dout;
  // Datagrams are unreliable: a busy receiver drops them from full socket buffers, and none is
  // sent again. What must hold is that the count came back over the stream, that some arrived,
  // none more than was sent, and every one that arrived is whole.
  const auto count = [&dout](const std::string& key) -> std::optional<unsigned long long> {
    auto pos = dout.find(" " + key + "=");
    if (pos == std::string::npos) return std::nullopt;
    return std::stoull(dout.substr(pos + key.size() + 2));
  };
  const auto received = count("received");
  const auto damaged = count("damaged");
  ASSERT_TRUE(received && damaged) << dout;
  EXPECT_GT(*received, 0u) << dout;
  EXPECT_LE(*received, 100000u) << dout;
  EXPECT_EQ(*damaged, 0u) << dout;
  std::printf("%s%s", out.c_str(), dout.c_str());
}

}  // namespace
}  // namespace quorel
