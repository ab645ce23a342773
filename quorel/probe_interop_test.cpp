// quic-probe against an independent QUIC stack (the ngtcp2 example programs gtlsserver and
// gtlsclient): a handshake with ALPN h3 in both directions over 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quorel/socket.hpp"
#include "quorel/testing_process.hpp"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build must define `TAVRINE_BINARY_DIR`, and the probe must be built there before these tests
// run.
const std::string kProbe = std::string(TAVRINE_BINARY_DIR) + "/tools/quic-probe/quic-probe";

// Programs left running are stopped with SIGTERM.
testing::Child start(const std::vector<std::string>& argv, const fs::path& log) {
  return testing::Child::start(argv, log, SIGTERM);
}

class ProbeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing program fails the test rather than skipping it, and the fatal failure keeps the
    // test body from running.
    if (!fs::exists("/usr/bin/gtlsclient") || !fs::exists("/usr/sbin/gtlsserver"))
      GTEST_FAIL() << "ngtcp2-client and ngtcp2-server are needed (scripts/setup)";
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the name, so `TearDown` removes the directory after each.
    dir = fs::temp_directory_path() / ("quic-probe-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir / "htdocs");
    auto [rc, out] = testing::make_test_certificate(dir, "DNS:localhost,IP:127.0.0.1");
    ASSERT_EQ(rc, 0) << out;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A free UDP port on 127.0.0.1.
  static std::uint16_t free_port() {
    // Port 0 lets the kernel choose. The socket is closed before returning so that the program
    // under test can bind the same port.
    auto fd = bind_udp_socket(quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, 0});
    auto a = socket_local_addr(*fd);
    ::close(*fd);
    return a->port;
  }

  fs::path dir;
};

TEST_F(ProbeInterop, ProbeClientAgainstIndependentServer) {
  std::uint16_t port = free_port();
  testing::Child server =
      start({"/usr/sbin/gtlsserver", "-q", "-d", (dir / "htdocs").string(), "127.0.0.1",
             std::to_string(port), (dir / "key.pem").string(), (dir / "cert.pem").string()},
            (dir / "server.log").string());
  // This server's output is not watched, so it gets a fixed time to start; the tests with the
  // probe as server wait for its "listening on" line instead.
  std::this_thread::sleep_for(300ms);
  testing::Child client =
      start({kProbe, "client", "--connect", "127.0.0.1:" + std::to_string(port), "--ca",
             (dir / "cert.pem").string(), "--alpn", "h3", "--handshake-only"},
            (dir / "client.log").string());
  // The probe must both exit with 0 and report the negotiated protocol. The server is still
  // running then and is stopped when `server` goes out of scope.
  EXPECT_EQ(client.wait(15s), 0) << client.output();
  EXPECT_NE(client.output().find("handshake ok alpn=h3"), std::string::npos) << client.output();
}

TEST_F(ProbeInterop, IndependentClientAgainstProbeServer) {
  std::uint16_t port = free_port();
  testing::Child server =
      start({kProbe, "server", "--listen", "127.0.0.1:" + std::to_string(port), "--cert",
             (dir / "cert.pem").string(), "--key", (dir / "key.pem").string(), "--alpn", "h3"},
            (dir / "server.log").string());
  ASSERT_TRUE(server.wait_for_output("listening on", 30s)) << server.output();
  testing::Child client = start({"/usr/bin/gtlsclient", "--handshake-timeout=5s", "--timeout=1s",
                                 "127.0.0.1", std::to_string(port)},
                                (dir / "client.log").string());
  // The exit status is not checked: the verdict comes from what the two programs print.
  client.wait(15s);
  const std::string out = client.output();
  // The client's log can be long, so a failure shows only its first 4000 characters.
  EXPECT_NE(out.find("QUIC handshake has completed"), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("Negotiated ALPN is h3"), std::string::npos);
  EXPECT_NE(server.output().find("accepted connection"), std::string::npos) << server.output();
}

// The release build's training runs the probe server this way: it must exit by itself, with
// status 0, once its last client is done.
TEST_F(ProbeInterop, ProbeServerExitsAfterTheConnectionsItWasGiven) {
  std::uint16_t port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testing::Child server =
      start({kProbe, "server", "--listen", addr, "--cert", (dir / "cert.pem").string(), "--key",
             (dir / "key.pem").string(), "--connections", "2"},
            (dir / "server.log").string());
  ASSERT_TRUE(server.wait_for_output("listening on", 30s)) << server.output();
  // One run asks for 1000000 bytes, the other for 1000 datagrams of 1000 bytes, which is also
  // 1000000 bytes.
  const std::vector<std::vector<std::string>> loads = {{"--bytes", "1000000"},
                                                       {"--datagrams", "1000", "--size", "1000"}};
  for (const auto& load : loads) {
    std::vector<std::string> argv = {kProbe, "client", "--connect",
                                     addr,   "--ca",   (dir / "cert.pem").string()};
    argv.insert(argv.end(), load.begin(), load.end());
    testing::Child client = start(argv, (dir / "client.log").string());
    // Waiting here makes the clients run one after the other. A failed client ends the test at
    // once, before the wait for the server's own exit.
    ASSERT_EQ(client.wait(30s), 0) << client.output();
  }
  // No signal has been sent at this point, so a status of 0 means the server ended by itself
  // within 15 seconds.
  EXPECT_EQ(server.wait(15s), 0) << server.output();
}

}  // namespace
}  // namespace quorel
