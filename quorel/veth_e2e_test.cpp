// Two quic-probe processes in two network namespaces joined by a veth pair: a 10 MB stream and
// 100,000 datagrams of 1200 bytes cross a real link. Needs root; the namespaces are made and
// removed by the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quorel/testing_process.hpp"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProbe = std::string(TAVRINE_BINARY_DIR) + "/tools/quic-probe/quic-probe";
const std::string kIp = "/usr/sbin/ip";

std::pair<int, std::string> run(const std::vector<std::string>& argv, const fs::path& log,
                                std::chrono::seconds limit = 60s) {
  return testing::run_bounded(argv, log, limit);
}

class VethPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    tag = std::to_string(::getpid() % 100000);
    a = "qpa" + tag;
    b = "qpb" + tag;
    dir = fs::temp_directory_path() / ("quic-probe-veth-" + tag);
    fs::create_directories(dir);
    std::vector<std::vector<std::string>> steps = {
        {kIp, "netns", "add", a},
        {kIp, "netns", "add", b},
        {kIp, "link", "add", "va" + tag, "netns", a, "type", "veth", "peer", "name", "vb" + tag,
         "netns", b},
        {kIp, "-n", a, "addr", "add", "10.77.0.1/24", "dev", "va" + tag},
        {kIp, "-n", b, "addr", "add", "10.77.0.2/24", "dev", "vb" + tag},
        {kIp, "-n", a, "link", "set", "va" + tag, "up"},
        {kIp, "-n", b, "link", "set", "vb" + tag, "up"},
        {kIp, "-n", a, "link", "set", "lo", "up"},
        {kIp, "-n", b, "link", "set", "lo", "up"},
    };
    for (const auto& s : steps) {
      auto [rc, out] = run(s, dir / "ip.log");
      ASSERT_EQ(rc, 0) << out;
    }
    auto [rc, out] = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                          (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days",
                          "1", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=DNS:localhost,IP:10.77.0.2"},
                         dir / "openssl.log");
    ASSERT_EQ(rc, 0) << out;
  }
  void TearDown() override {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    run({kIp, "netns", "del", a}, dir / "ip.log");
    run({kIp, "netns", "del", b}, dir / "ip.log");
    fs::remove_all(dir);
  }

  std::string tag, a, b;
  fs::path dir;
  pid_t server = -1;
};

TEST_F(VethPair, StreamAndDatagramsAcrossNamespaces) {
  server = ::fork();
  if (server == 0) {
    int fd = ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<std::string> argv = {kIp, "netns", "exec", b, kProbe, "server", "--listen",
                                     "10.77.0.2:4433", "--cert", (dir / "cert.pem").string(),
                                     "--key", (dir / "key.pem").string()};
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::this_thread::sleep_for(500ms);
  auto [rc, out] = run({kIp, "netns", "exec", a, kProbe, "client", "--connect", "10.77.0.2:4433",
                        "--ca", (dir / "cert.pem").string(), "--bytes", "10000000"},
                       dir / "client.log");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("stream bytes=10000000 "), std::string::npos) << out;
  auto [drc, dout] = run({kIp, "netns", "exec", a, kProbe, "client", "--connect",
                          "10.77.0.2:4433", "--ca", (dir / "cert.pem").string(), "--datagrams",
                          "100000", "--size", "1200"},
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
