#include "tools/test-super-peer/udp_buffer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace test_super_peer {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { ::close(fd); }
};

sockaddr_in loopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// What a start burst leaves on the listening socket before the loop comes back to it: full-size
// datagrams of dozens of clients, all of them still there to be read.
TEST(UdpBuffer, TheListeningSocketHoldsAStartBurstUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "a buffer beyond the system's maximum needs root";
  Fd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  Fd tx(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in at = loopback();
  ASSERT_EQ(::bind(rx.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(rx.fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  EXPECT_GE(size_receive_buffer(rx.fd, kListenReceiveBuffer), kListenReceiveBuffer);

  constexpr int kBurst = 2000;
  const std::vector<char> datagram(1200, 'q');
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(::sendto(tx.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&at),
                       sizeof at),
              static_cast<ssize_t>(datagram.size()));
  }
  std::vector<char> buf(2048);
  int got = 0;
  while (::recv(rx.fd, buf.data(), buf.size(), 0) > 0) ++got;
  EXPECT_EQ(got, kBurst);
}

}  // namespace
}  // namespace test_super_peer
