#include "tavrine-agent/agent/endpoint_bind.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavrine_agent::agent::endpoint_bind {
namespace {

using tavrine_p2p_proto::identity::Identity;
using tavrine_p2p_proto::node::IpAddr;

IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::Ipv4Addr{{a, b, c, d}};
}

// Holds a UDP port on one loopback address for the test.
struct Occupier {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Occupier(const char* address, std::uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(want);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Occupier() { ::close(fd); }
};

struct EnvGuard {
  const char* name;
  EnvGuard(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~EnvGuard() { ::unsetenv(name); }
};

TEST(BuildNodeOpts, ConfigurationThenEnvironmentThenDefaults) {
  config::AgentConfig config(Identity::generate());
  {
    auto opts = build_node_opts(config);
    ASSERT_TRUE(opts) << opts.error();
    EXPECT_EQ(opts->mtu, 1280u);
    EXPECT_EQ(opts->udp_port, std::nullopt);
    EXPECT_EQ(opts->portmapping, (std::vector<std::uint8_t>{1, 2, 0}));
    EXPECT_EQ(opts->housekeeping_interval, 5000u);
    EXPECT_EQ(opts->effective_udp_port(),
              tavrine_p2p_proto::identity::derive_udp_port(config.identity.pk));
  }
  {
    EnvGuard port("TAVRINE_UDP_PORT", "+5000");
    EnvGuard addrs("TAVRINE_UDP_ADDRS", " 127.0.0.1\t\n::1  ");
    EnvGuard fwd("TAVRINE_NODE_QUIC_FORWARDING", "true");
    auto opts = build_node_opts(config);
    ASSERT_TRUE(opts);
    EXPECT_EQ(opts->udp_port, 5000);
    EXPECT_EQ(opts->udp_addrs.size(), 2u);
    EXPECT_TRUE(opts->node_quic_forwarding);
    config.udp_port = 6000;
    config.mtu = 1400;
    opts = build_node_opts(config);
    EXPECT_EQ(opts->udp_port, 6000);
    EXPECT_EQ(opts->mtu, 1400u);
  }
  {
    EnvGuard addrs("TAVRINE_UDP_ADDRS", "localhost");
    EXPECT_EQ(build_node_opts(config).error(), "Invalid udp addresses");
  }
}

TEST(BindUdpPort, BusyPortFallsBackOnlyWhenAllowed) {
  Occupier busy("127.0.0.1");
  auto exact = bind_udp_port({v4(127, 0, 0, 1)}, busy.port, false);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().to_string(),
            "UDP bind error for port " + std::to_string(busy.port) + ": Address already in use");
  auto fallback = bind_udp_port({v4(127, 0, 0, 1)}, busy.port, true);
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->port(), busy.port);
  EXPECT_NE(fallback->port(), 0);
}

// A wildcard socket of one kind on a kernel-chosen port, holding that port for the test. An
// IPv6-only one takes a port whose IPv4 side was free a moment before, so that no other program's
// IPv4 socket on it can decide the case.
struct WildcardOccupier {
  int fd = -1;
  std::uint16_t port = 0;
  explicit WildcardOccupier(bool ipv6_only) {
    auto bind_v4 = [&](std::uint16_t want) {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(want);
      if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(s);
        return -1;
      }
      socklen_t len = sizeof sa;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
      return s;
    };
    if (!ipv6_only) {
      fd = bind_v4(0);
      EXPECT_GE(fd, 0);
      return;
    }
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      int v4 = bind_v4(0);
      if (v4 < 0) continue;
      int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
      int on = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_any;
      sa.sin6_port = htons(port);
      if (::bind(v6, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        fd = v6;
      else
        ::close(v6);
      ::close(v4);
    }
    EXPECT_GE(fd, 0);
  }
  ~WildcardOccupier() { ::close(fd); }
};

// Which family the socket has and whether an IPv6 socket takes IPv4 too.
std::string socket_kind(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return "ipv4";
  int only = 0;
  socklen_t olen = sizeof only;
  ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &olen);
  return only ? "ipv6 only" : "dual stack";
}

// Without addresses the node binds one wildcard socket: dual-stack, else IPv4, else IPv6-only,
// but never IPv6-only when the IPv4 port is the one taken (the node would lose IPv4 without a
// word); only the derived port then moves to an ephemeral one.
TEST(BindUdpPort, TheWildcardSocketFallsBackByFamilyButNeverDropsIpv4) {
  struct Case {
    const char* name;
    bool taken_ipv6_only;
    bool allow_ephemeral;
    bool same_port;  // else an ephemeral port; "" kind: the bind fails
    std::string kind;
  };
  for (const Case& c : {Case{"IPv6 port taken keeps the port over IPv4", true, false, true, "ipv4"},
                        Case{"IPv4 port taken, port asked for", false, false, false, ""},
                        Case{"IPv4 port taken, derived port", false, true, false, "dual stack"}}) {
    SCOPED_TRACE(c.name);
    WildcardOccupier busy(c.taken_ipv6_only);
    auto bound = bind_udp_port({}, busy.port, c.allow_ephemeral);
    if (c.kind.empty()) {
      ASSERT_FALSE(bound);
      EXPECT_NE(bound.error().to_string().find("IPv6-only fallback not tried"), std::string::npos)
          << bound.error().to_string();
      continue;
    }
    ASSERT_TRUE(bound) << bound.error().to_string();
    ASSERT_EQ(bound->fds().size(), 1u);
    EXPECT_EQ(bound->port() == busy.port, c.same_port);
    EXPECT_EQ(socket_kind(bound->fds().front()), c.kind);
  }
}

// The node's socket asks for 7 MiB buffers each way and keeps what the system grants for that.
TEST(BindUdpPort, SocketsAskForLargeBuffers) {
  auto granted_for_the_request = [](int opt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int want = 7340032, size = 0;
    socklen_t len = sizeof size;
    ::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
    ::getsockopt(fd, SOL_SOCKET, opt, &size, &len);
    ::close(fd);
    return size;
  };
  for (const bool wildcard : {true, false}) {
    SCOPED_TRACE(wildcard ? "wildcard" : "one address");
    auto bound =
        wildcard ? bind_udp_port({}, 0, false) : bind_udp_port({v4(127, 0, 0, 1)}, 0, false);
    ASSERT_TRUE(bound) << bound.error().to_string();
    for (const int opt : {SO_RCVBUF, SO_SNDBUF}) {
      int size = 0;
      socklen_t len = sizeof size;
      ASSERT_EQ(::getsockopt(bound->fds().front(), SOL_SOCKET, opt, &size, &len), 0);
      EXPECT_EQ(size, granted_for_the_request(opt)) << (opt == SO_RCVBUF ? "receive" : "send");
    }
  }
}

TEST(BindEndpointSocket, ConfiguredPortInUseFailsAndLeavesNothingBound) {
  Occupier busy("127.0.0.2");
  config::AgentConfig config(Identity::generate());
  config.udp_port = busy.port;
  EnvGuard addrs("TAVRINE_UDP_ADDRS", "127.0.0.1 127.0.0.2");
  auto opts = build_node_opts(config);
  ASSERT_TRUE(opts);
  auto bound = bind_endpoint_socket(*opts);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().to_string(), "failed to bind p2p endpoint");
  EXPECT_NE(bound.error().full().find("Address already in use"), std::string::npos);
  // The socket on the first address was released with the failure.
  Occupier again("127.0.0.1", busy.port);
  EXPECT_EQ(again.port, busy.port);
}

TEST(BindEndpointSocket, SocketsCloseWithTheValue) {
  config::AgentConfig config(Identity::generate());
  EnvGuard addrs("TAVRINE_UDP_ADDRS", "127.0.0.1");
  auto opts = build_node_opts(config);
  ASSERT_TRUE(opts);
  std::uint16_t port;
  {
    auto bound = bind_endpoint_socket(*opts);
    ASSERT_TRUE(bound) << bound.error().full();
    port = bound->port();
  }
  Occupier again("127.0.0.1", port);
  EXPECT_EQ(again.port, port);
}

}  // namespace
}  // namespace tavrine_agent::agent::endpoint_bind
