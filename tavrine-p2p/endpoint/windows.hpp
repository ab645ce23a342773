// Pinning the node's underlay sockets to the host's primary physical interface, so that traffic
// to peers and super peers leaves through the physical network even while the overlay's own
// adapter or another VPN holds routes.
//
// The interface is chosen per address family: from `TAVRINE_UDP_BOUND_IF` (an index or an
// interface name) or else from the default route with the lowest combined metric through an
// eligible interface (up, not loopback or tunnel, not a virtual or VPN adapter by name). The pin
// is IP_UNICAST_IF and IPV6_UNICAST_IF.
//
// Everything here is synchronous, holds no lock and never fails as a whole: platform failures
// are logged and leave the family unpinned.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_helper.hpp"
#include "tavrine-p2p/endpoint/socket_mode.hpp"

namespace tavrine_p2p::endpoint::windows {

struct UdpInterfaceBinding {
  std::string name;
  std::optional<std::uint32_t> index;
  friend bool operator==(const UdpInterfaceBinding&, const UdpInterfaceBinding&) = default;
  // By name byte-wise, then by index (absent first).
  friend std::strong_ordering operator<=>(const UdpInterfaceBinding& a,
                                          const UdpInterfaceBinding& b);
};
// "UdpInterfaceBinding { name: \"eth0\", index: Some(2) }".
std::string to_string(const UdpInterfaceBinding& b);

struct PrimaryInterfaces {
  std::optional<UdpInterfaceBinding> ipv4;
  std::optional<UdpInterfaceBinding> ipv6;
  friend bool operator==(const PrimaryInterfaces&, const PrimaryInterfaces&) = default;
};

using endpoint::UdpSocketMode;

struct DefaultRouteEntry {
  platform::ip_helper::Luid luid = 0;
  std::uint32_t index = 0;
  std::uint32_t metric = 0;
};

struct DefaultRouteInterface {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t route_metric = 0;
  std::uint32_t interface_metric = 0;
  std::uint32_t if_type = 0;
  bool oper_up = false;
};

// The environment choice, else the default route of each family.
PrimaryInterfaces udp_binding_from_env_or_route();
// The same with the variable's value given (none: unset).
PrimaryInterfaces udp_binding_from_value(const std::optional<std::string>& env_value);
// An unsigned 32-bit decimal (optional leading '+') other than 0.
std::optional<std::uint32_t> parse_interface_index(std::string_view text);

std::optional<UdpInterfaceBinding> default_route_binding(platform::ip_helper::AddressFamily family);
std::vector<DefaultRouteInterface> default_route_interfaces(
    platform::ip_helper::AddressFamily family);
std::vector<DefaultRouteEntry> collect_default_routes(
    const std::vector<platform::ip_helper::IpForwardRow>& table,
    platform::ip_helper::AddressFamily family);
std::optional<DefaultRouteInterface> interface_entry_for_route(
    platform::ip_helper::AddressFamily family, const DefaultRouteEntry& route);
// The interface whose name equals `name` ignoring ASCII case; none when its index is 0.
std::optional<UdpInterfaceBinding> read_windows_interface_table(std::string_view name);

// Whether a default route's interface may carry the underlay.
bool eligible_route_interface(const DefaultRouteInterface& i);
// The eligible entry of lowest combined metric (saturating), then lowest index, then first.
std::optional<UdpInterfaceBinding> pick_route_interface(
    const std::vector<DefaultRouteInterface>& entries);

// Pins (or clears) each family of the socket `fd` that `mode` covers; returns the bindings
// applied, sorted, without adjacent duplicates.
std::vector<UdpInterfaceBinding> bind_socket_to_primary_interface(int fd, UdpSocketMode mode,
                                                                  const PrimaryInterfaces& primary);
void clear_socket_interface_v4(int fd);
void clear_socket_interface_v6(int fd);

// Sorts and drops adjacent duplicates.
void normalise_bindings(std::vector<UdpInterfaceBinding>& list);

}  // namespace tavrine_p2p::endpoint::windows
