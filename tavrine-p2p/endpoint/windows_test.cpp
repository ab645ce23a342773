#include "tavrine-p2p/endpoint/windows.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrine_p2p::endpoint::windows {
namespace {

namespace ih = platform::ip_helper;

TEST(InterfaceBinding, EnvironmentIndexNeedsNoTable) {
  struct Case {
    const char* value;
    const char* name;
    std::uint32_t index;
  };
  for (const Case& c : {Case{" 12 ", "12", 12}, Case{"+7", "+7", 7},
                        Case{"\t4294967295\n", "4294967295", 4294967295u}}) {
    SCOPED_TRACE(c.value);
    const auto p = udp_binding_from_value(std::string(c.value));
    const UdpInterfaceBinding want{c.name, c.index};
    EXPECT_EQ(p.ipv4, want);
    EXPECT_EQ(p.ipv6, want);
  }
  for (const char* not_index : {"0", "-7", "4294967296", "12a", ""}) {
    EXPECT_FALSE(parse_interface_index(not_index)) << not_index;
  }
}

TEST(InterfaceBinding, NamesThatMatchNoInterfaceFallBackToTheDefaultRoutes) {
  const PrimaryInterfaces routes = udp_binding_from_value(std::nullopt);
  for (const char* v : {"0", "-7", "4294967296", "no-such-interface-here", "   "}) {
    EXPECT_EQ(udp_binding_from_value(std::string(v)), routes) << v;
  }
  // The loopback interface by its name in another case: found, but never a default route.
  const auto lo = udp_binding_from_value(std::string("LO"));
  ASSERT_TRUE(lo.ipv4);
  EXPECT_EQ(lo.ipv4->name, "lo");
  EXPECT_EQ(lo.ipv4->index, *ih::name_to_index("lo"));
}

DefaultRouteInterface route(std::string name, std::uint32_t index, std::uint32_t route_metric,
                            std::uint32_t if_metric = 0) {
  return DefaultRouteInterface{std::move(name),     index, route_metric, if_metric,
                               ih::kIfTypeEthernet, true};
}

TEST(InterfaceBinding, DefaultRouteChoice) {
  EXPECT_EQ(pick_route_interface({route("eth0", 3, 25, 10), route("eth1", 4, 20, 10)}),
            (UdpInterfaceBinding{"eth1", 4}));
  EXPECT_EQ(pick_route_interface({route("eth1", 9, 30), route("eth0", 4, 30)}),
            (UdpInterfaceBinding{"eth0", 4}));
  EXPECT_EQ(pick_route_interface({route("big", 2, 4294967295u, 5), route("small", 3, 4294967295u)}),
            (UdpInterfaceBinding{"big", 2}));  // both saturate: the lower index

  auto down = route("eth2", 5, 1);
  down.oper_up = false;
  auto tunnel = route("eth3", 6, 1);
  tunnel.if_type = ih::kIfTypeTunnel;
  auto loopback = route("eth4", 7, 1);
  loopback.if_type = ih::kIfTypeSoftwareLoopback;
  const std::vector<DefaultRouteInterface> never = {down,
                                                    tunnel,
                                                    loopback,
                                                    route("vEthernet (WSL)", 8, 1),
                                                    route("my WireGuard", 9, 1),
                                                    route("TAVRINE0", 10, 1),
                                                    route("", 11, 1),
                                                    route("eth5", 0, 1)};
  for (const auto& r : never) EXPECT_FALSE(eligible_route_interface(r)) << r.name;
  auto with_fallback = never;
  with_fallback.push_back(route("eth9", 12, 500));
  EXPECT_EQ(pick_route_interface(with_fallback), (UdpInterfaceBinding{"eth9", 12}));
  // Exact-name and prefix kinds do not exclude.
  EXPECT_TRUE(eligible_route_interface(route("wg0", 13, 1)));
}

TEST(InterfaceBinding, PinsInNetworkByteOrderAndClearsAFamilyWithoutInterface) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::uint32_t lo = *ih::name_to_index("lo");
  const UdpInterfaceBinding b{"lo", lo};
  auto read = [&](int level, int opt) {
    std::uint32_t v = 0;
    socklen_t len = sizeof(v);
    ::getsockopt(fd, level, opt, &v, &len);
    return v;
  };
  EXPECT_EQ(bind_socket_to_primary_interface(fd, UdpSocketMode::DualStack, {b, b}),
            std::vector<UdpInterfaceBinding>{b});
  EXPECT_EQ(ntohl(read(IPPROTO_IP, 50)), lo);
  EXPECT_EQ(ntohl(read(IPPROTO_IPV6, 76)), lo);  // Linux takes and gives both in network order

  EXPECT_EQ(bind_socket_to_primary_interface(fd, UdpSocketMode::DualStack, {b, std::nullopt}),
            std::vector<UdpInterfaceBinding>{b});
  EXPECT_EQ(read(IPPROTO_IPV6, 76), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::windows
