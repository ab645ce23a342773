/*
 * Runs anyone_answers against a scripted UDP device on loopback, checking both the verdict it
 * returns and the searches it sends. The device serves from its own thread, and the received
 * messages have no lock, so a test may read them only through stop(), which joins that thread
 * first. Passing the loopback address as the target keeps multicast out of the tests.
 */
#include "tavrine-p2p/util/portmapper/ssdp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavrine_p2p::util::portmapper::ssdp {
namespace {

using namespace std::chrono_literals;

// A device on loopback: answers each search it receives with `reply` (none when empty) and
// keeps what it received.
class Device {
 public:
  // The port is left at 0 for the kernel to choose, and getsockname then reads it back. The thread
  // starts last, once the descriptor and port it runs beside are set.
  explicit Device(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Device() {
    // The thread has to be joined before the close, or it could poll a descriptor that is already
    // closed or reused.
    stop();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // What it received until now; it answers nothing more.
  const std::vector<std::string>& stop() {
    // Can be called twice, as happens when a test calls it and the destructor follows: the second
    // call finds nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // What arrived while the thread was not looking (the searches left before the wait ended).
    char buf[1500];
    // MSG_DONTWAIT ends this loop with an error once the queue is empty, instead of blocking.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      received_.emplace_back(buf, static_cast<std::size_t>(n));
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long stop() waits for an idle thread to notice the flag.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      received_.emplace_back(buf, static_cast<std::size_t>(n));
      if (!reply_.empty())
        ::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::vector<std::string> received_;
};

const base::Ipv4Addr kLoopback{{127, 0, 0, 1}};

TEST(Ssdp, OnlyASearchResponseCountsAsAnAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    bool answered;
  };
  const Case cases[] = {
      {"gateway", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://127.0.0.1/\r\n\r\n",
       true},
      {"old HTTP", "HTTP/1.0 200 OK\r\n\r\n", true},
      {"refusal", "HTTP/1.1 400 Bad Request\r\n\r\n", false},
      {"announcement", "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\n", false},
      {"silent", "", false},
  };
  for (const auto& c : cases) {
    Device d(c.reply);
    const auto start = std::chrono::steady_clock::now();
    // For answered cases 10s is only a ceiling. Finishing under 5s then shows that the reply, not
    // the deadline, ended the wait.
    const auto wait = c.answered ? 10s : 300ms;
    const auto r = anyone_answers(kLoopback, d.port(), wait);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.answered) << c.name;
    // An answer ends the wait; without one the whole wait is spent, and no more.
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.answered) {
      EXPECT_LT(took, 5s) << c.name;
    } else {
      EXPECT_GE(took, 300ms) << c.name;
    }
  }
}

TEST(Ssdp, SearchesAreTheDiscoveryRequestsADeviceAnswers) {
  // With an empty reply the device stays silent, so the call spends its 100 ms and yields false.
  // ASSERT_TRUE still passes, since it tests that the result holds a value rather than an error.
  Device d("");
  ASSERT_TRUE(anyone_answers(kLoopback, d.port(), 100ms));
  const auto& got = d.stop();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& m : got) {
    EXPECT_TRUE(m.starts_with("M-SEARCH * HTTP/1.1\r\n")) << m;
    EXPECT_NE(m.find("\r\nMAN: \"ssdp:discover\"\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\r\nHOST: 127.0.0.1:" + std::to_string(d.port()) + "\r\n"), std::string::npos)
        << m;
    EXPECT_TRUE(m.ends_with("\r\n\r\n")) << m;
  }
  // The rootdevice target is sent last, so this relies on the datagrams being stored in the order
  // they were sent.
  EXPECT_NE(got.back().find("\r\nST: upnp:rootdevice\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrine_p2p::util::portmapper::ssdp
