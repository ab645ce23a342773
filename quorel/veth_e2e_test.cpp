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
  std::this_thread::sleep_for(500ms);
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
  auto pos = dout.find("received=");
  ASSERT_NE(pos, std::string::npos) << dout;
  unsigned long long received = std::stoull(dout.substr(pos + 9));
  // Unreliable datagrams may be dropped by full socket buffers on a loaded machine; nearly all
  // must arrive.
  EXPECT_GE(received, 95000u) << dout;
  std::printf("%s%s", out.c_str(), dout.c_str());
}

}  // namespace
}  // namespace quorel
