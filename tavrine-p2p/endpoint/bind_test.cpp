#include "tavrine-p2p/endpoint/bind.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/runtime.hpp"

namespace tavrine_p2p::endpoint {
namespace {

// Holds a wildcard UDP socket of one family on a kernel-chosen port.
struct Squatter {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Squatter(bool v6_dual) {
    fd = ::socket(v6_dual ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (v6_dual) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
  }
  ~Squatter() { ::close(fd); }
};

struct Rt {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  quorel::DefaultRuntime binding{rt.handle()};
};

TEST(UdpBind, APortTakenOnEveryFamilyFailsUnlessItMayFallBackToAnEphemeralOne) {
  Rt r;
  Squatter taken(true);
  auto exact = bind_endpoint_socket(r.binding, taken.port, false);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().kind, UdpBindError::Kind::AddrInUse);
  EXPECT_EQ(exact.error().port, taken.port);

  auto derived = bind_endpoint_socket(r.binding, taken.port, true);
  ASSERT_TRUE(derived) << derived.error().to_string();
  EXPECT_NE(derived->bound_port, taken.port);
  EXPECT_NE(derived->bound_port, 0);
  EXPECT_EQ(derived->mode, UdpSocketMode::DualStack);
  ::close(derived->duplicate_fd);
}

// Only the IPv4 port is taken: an IPv6-only socket on it would leave the node unreachable over
// IPv4, so the bind reports the port in use and the derived port moves to an ephemeral one that
// still carries both families.
TEST(UdpBind, AnIpv4PortInUseNeverFallsBackToIpv6Only) {
  Rt r;
  Squatter v4(false);
  auto fallback = bind_udp_socket_with_fallbacks(v4.port);
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().kind, UdpBindError::Kind::AddrInUse);

  auto derived = bind_endpoint_socket(r.binding, v4.port, true);
  ASSERT_TRUE(derived) << derived.error().to_string();
  EXPECT_NE(derived->bound_port, v4.port);
  EXPECT_NE(derived->mode, UdpSocketMode::Ipv6Only);
  ::close(derived->duplicate_fd);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
