// quic-probe against an independent QUIC stack (the ngtcp2 example programs gtlsserver and
// gtlsclient): a handshake with ALPN h3 in both directions over 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quorel/socket.hpp"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProbe = std::string(TAVRINE_BINARY_DIR) + "/tools/quic-probe/quic-probe";

// A child process with its output in a file.
struct Child {
  pid_t pid = -1;
  std::string log;

  static Child start(const std::vector<std::string>& argv, const std::string& log) {
    Child c;
    c.log = log;
    c.pid = ::fork();
    if (c.pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return c;
  }
  // Waits up to `limit`; kills the child when it is still running. The exit status, or -1.
  int wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    stop();
    return -1;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string output() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ~Child() { stop(); }
};

class ProbeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/gtlsclient") || !fs::exists("/usr/sbin/gtlsserver"))
      GTEST_FAIL() << "ngtcp2-client and ngtcp2-server are needed (scripts/setup)";
    dir = fs::temp_directory_path() / ("quic-probe-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir / "htdocs");
    Child openssl = Child::start(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
         (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1"},
        (dir / "openssl.log").string());
    ASSERT_EQ(openssl.wait(20s), 0) << openssl.output();
  }
  void TearDown() override { fs::remove_all(dir); }

  // A free UDP port on 127.0.0.1.
  static std::uint16_t free_port() {
    auto fd = bind_udp_socket(quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, 0});
    auto a = socket_local_addr(*fd);
    ::close(*fd);
    return a->port;
  }

  fs::path dir;
};

TEST_F(ProbeInterop, ProbeClientAgainstIndependentServer) {
  std::uint16_t port = free_port();
  Child server = Child::start({"/usr/sbin/gtlsserver", "-q", "-d", (dir / "htdocs").string(),
                               "127.0.0.1", std::to_string(port), (dir / "key.pem").string(),
                               (dir / "cert.pem").string()},
                              (dir / "server.log").string());
  std::this_thread::sleep_for(300ms);
  Child client = Child::start({kProbe, "client", "--connect", "127.0.0.1:" + std::to_string(port),
                               "--ca", (dir / "cert.pem").string(), "--alpn", "h3",
                               "--handshake-only"},
                              (dir / "client.log").string());
  EXPECT_EQ(client.wait(15s), 0) << client.output();
  EXPECT_NE(client.output().find("handshake ok alpn=h3"), std::string::npos) << client.output();
}

TEST_F(ProbeInterop, IndependentClientAgainstProbeServer) {
  std::uint16_t port = free_port();
  Child server = Child::start({kProbe, "server", "--listen", "127.0.0.1:" + std::to_string(port),
                               "--cert", (dir / "cert.pem").string(), "--key",
                               (dir / "key.pem").string(), "--alpn", "h3"},
                              (dir / "server.log").string());
  std::this_thread::sleep_for(300ms);
  Child client = Child::start({"/usr/bin/gtlsclient", "--handshake-timeout=5s", "--timeout=1s",
                               "127.0.0.1", std::to_string(port)},
                              (dir / "client.log").string());
  client.wait(15s);
  const std::string out = client.output();
  EXPECT_NE(out.find("QUIC handshake has completed"), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("Negotiated ALPN is h3"), std::string::npos);
  EXPECT_NE(server.output().find("accepted connection"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace quorel
