// The IP Helper layer: interfaces with their LUID, index, alias and GUID, the adapter-address
// list, per-family interface settings (MTU, metric), unicast addresses, routes, link settings,
// and change notifications. The records keep the shape of their Windows counterparts (rows of
// the interface, unicast-address and forward tables) so that callers port line by line; the
// Linux backing is rtnetlink.
//
// Contract common to every call:
// - Calls are synchronous and may come from any thread. Each one works in the network namespace
//   of the calling thread (the backing opens its netlink socket per call).
// - Failures carry the Windows error number a caller reacts to: kErrorObjectAlreadyExists (5010)
//   for an address or route that is already there, kErrorNotFound (1168) for one that is not,
//   kErrorFileNotFound (2) for an interface that does not exist, kErrorInvalidParameter (87)
//   for a value the system refuses, kErrorAccessDenied (5) without the right to change it.
//
// Identities on Linux: the LUID is synthesised as Windows builds it, the interface index in bits
// 24 to 47 and the interface type in bits 48 to 63; the GUID is derived from the LUID; the alias
// (friendly name) is the interface name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "platform/win_error.hpp"

namespace platform::ip_helper {

template <class T>
using Result = std::expected<T, OsError>;

using base::IpAddr;
using base::Ipv4Addr;
using base::Ipv6Addr;

// AF_UNSPEC, AF_INET, AF_INET6 with their Windows numbers.
enum class AddressFamily : std::uint16_t { Unspec = 0, Inet = 2, Inet6 = 23 };
AddressFamily family_of(const IpAddr& ip) noexcept;

// ---- identities -------------------------------------------------------------------------------

using Luid = std::uint64_t;

// IANA interface types as Windows reports them.
inline constexpr std::uint16_t kIfTypeOther = 1;
inline constexpr std::uint16_t kIfTypeEthernet = 6;
inline constexpr std::uint16_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint16_t kIfTypePropVirtual = 53;
inline constexpr std::uint16_t kIfTypeTunnel = 131;

// Bits 24..47: the low 24 bits of `net_luid_index`; bits 48..63: the low 16 bits of `if_type`.
constexpr Luid make_luid(std::uint32_t net_luid_index, std::uint32_t if_type) noexcept {
  return (static_cast<Luid>(net_luid_index & 0xFFFFFF) << 24) |
         (static_cast<Luid>(if_type & 0xFFFF) << 48);
}
constexpr std::uint32_t luid_net_index(Luid luid) noexcept {
  return static_cast<std::uint32_t>((luid >> 24) & 0xFFFFFF);
}
constexpr std::uint16_t luid_if_type(Luid luid) noexcept {
  return static_cast<std::uint16_t>(luid >> 48);
}

// The Windows GUID layout.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits (the `StringFromGUID2` form).
std::string to_registry_string(const Guid& guid);
// The braced form, either case; none when malformed.
std::optional<Guid> parse_guid(std::string_view text);

// ConvertInterfaceLuidToIndex, ConvertInterfaceIndexToLuid, ConvertInterfaceLuidToAlias,
// ConvertInterfaceAliasToLuid, ConvertInterfaceLuidToGuid, ConvertInterfaceGuidToLuid. An
// interface that does not exist (or a LUID whose type does not match it) is kErrorFileNotFound.
Result<std::uint32_t> luid_to_index(Luid luid);
Result<Luid> index_to_luid(std::uint32_t if_index);
Result<std::string> luid_to_alias(Luid luid);
Result<Luid> alias_to_luid(std::string_view alias);
Result<Guid> luid_to_guid(Luid luid);
Result<Luid> guid_to_luid(const Guid& guid);

// ---- the adapter-address list (GetAdaptersAddresses, all families, no flags) -------------------

struct UnicastAddress {
  IpAddr address;
  std::uint8_t prefix_length = 0;
  friend bool operator==(const UnicastAddress&, const UnicastAddress&) = default;
};

struct AdapterAddresses {
  std::uint32_t if_index = 0;
  Luid luid = 0;
  std::string friendly_name;
  std::uint32_t mtu = 0;
  std::uint16_t if_type = kIfTypeOther;
  bool admin_up = false;  // IFF_UP
  bool oper_up = false;   // carrier (IFF_LOWER_UP)
  std::vector<std::uint8_t> physical_address;
  std::vector<UnicastAddress> unicast;  // in the system's order, IPv4 and IPv6
};

// Every interface, in index order, with its addresses.
Result<std::vector<AdapterAddresses>> get_adapters_addresses();

// ---- per-family interface settings (MIB_IPINTERFACE_ROW) ---------------------------------------

struct IpInterfaceRow {
  AddressFamily family = AddressFamily::Inet;
  std::uint32_t if_index = 0;
  Luid luid = 0;
  // IPv4: the link MTU. IPv6: the IPv6 MTU of the link (at least 1280, at most the link MTU).
  std::uint32_t nl_mtu = 0;
  // Linux has no interface metric: the layer keeps it per interface and family and gives it to
  // the prefix routes of addresses added through `create_unicast_address_entry` afterwards.
  std::uint32_t metric = 0;
  bool use_automatic_metric = true;
  std::uint8_t site_prefix_length = 0;
  bool connected = false;  // carrier
};

// GetIpInterfaceEntry: kErrorNotFound when the family is not bound to the interface (IPv6
// disabled on it, or removed by a link MTU below 1280).
Result<IpInterfaceRow> get_ip_interface_entry(AddressFamily family, std::uint32_t if_index);
// SetIpInterfaceEntry: writes the MTU when it differs and keeps the metric.
Result<void> set_ip_interface_entry(const IpInterfaceRow& row);

// ---- unicast addresses (MIB_UNICASTIPADDRESS_ROW) ----------------------------------------------

struct UnicastAddressRow {
  IpAddr address;
  std::uint32_t if_index = 0;
  Luid luid = 0;
  std::uint8_t on_link_prefix_length = 0;
};

// GetUnicastIpAddressTable for one family or both (Unspec).
Result<std::vector<UnicastAddressRow>> get_unicast_address_table(AddressFamily family);
// CreateUnicastIpAddressEntry: kErrorObjectAlreadyExists when the interface has the address.
Result<void> create_unicast_address_entry(const UnicastAddressRow& row);
// DeleteUnicastIpAddressEntry by address and interface; the prefix length is not needed.
// kErrorNotFound when the interface does not have the address.
Result<void> delete_unicast_address_entry(const UnicastAddressRow& row);

// ---- routes (MIB_IPFORWARD_ROW2) ---------------------------------------------------------------

// Linux routing protocol numbers (rtm_protocol) for `IpForwardRow::protocol`.
inline constexpr std::uint8_t kRouteProtocolStatic = 4;  // what MIB_IPPROTO_NETMGMT becomes
inline constexpr std::uint32_t kRouteTableMain = 254;

enum class RouteType : std::uint8_t { Unicast, Blackhole, Unreachable, Prohibit, Other };

struct IpForwardRow {
  std::uint32_t if_index = 0;  // 0: none (a blackhole route has no interface)
  Luid luid = 0;
  IpAddr destination = Ipv4Addr{};
  std::uint8_t prefix_length = 0;
  // None: on-link, no gateway.
  std::optional<IpAddr> next_hop;
  std::uint32_t metric = 0;
  std::uint8_t protocol = kRouteProtocolStatic;
  std::uint32_t table = kRouteTableMain;
  RouteType type = RouteType::Unicast;
  // The gateway is reachable on the interface without a covering route (point-to-point links).
  bool onlink = false;
};

// GetIpForwardTable2 for one family or both (Unspec): the main table in the system's order,
// one row per next hop. Cached and local-table routes are not part of it.
Result<std::vector<IpForwardRow>> get_ip_forward_table(AddressFamily family);
// CreateIpForwardEntry2: kErrorObjectAlreadyExists when the table holds that route.
Result<void> create_ip_forward_entry(const IpForwardRow& row);
// DeleteIpForwardEntry2, matched by destination, prefix, next hop and interface (and the metric
// when it is not 0): kErrorNotFound when there is no such route.
Result<void> delete_ip_forward_entry(const IpForwardRow& row);

// ---- link settings ------------------------------------------------------------------------------

// A name the kernel accepts for an interface: 1 to 15 bytes, not "." or "..", without '/', ':'
// or white space.
bool is_valid_interface_name(std::string_view name) noexcept;
// Renames through netlink; a name that fails `is_valid_interface_name` is kErrorInvalidName and
// never reaches the system. kErrorObjectAlreadyExists when another interface has the name.
Result<void> set_interface_name(std::uint32_t if_index, std::string_view name);
// Sets IFF_UP. Nothing here clears it: taking a link down flushes its routes.
Result<void> set_interface_up(std::uint32_t if_index);
Result<void> set_interface_mac(std::uint32_t if_index, const std::array<std::uint8_t, 6>& mac);
// Deletes a virtual interface (TUN, TAP, veth); kErrorFileNotFound when there is none.
Result<void> delete_interface(std::uint32_t if_index);
// The index of the interface with that name, or kErrorFileNotFound.
Result<std::uint32_t> name_to_index(std::string_view name);

// ---- change notifications
// ------------------------------------------------------------------------

enum class NotificationType : std::uint8_t { Add, Delete, Parameter };

struct InterfaceChange {
  NotificationType type = NotificationType::Parameter;
  std::uint32_t if_index = 0;
};
struct AddressChange {
  NotificationType type = NotificationType::Add;
  UnicastAddressRow row;
};
struct RouteChange {
  NotificationType type = NotificationType::Add;
  IpForwardRow row;
};

// What a subscriber hears about. Empty callbacks are not subscribed.
struct ChangeCallbacks {
  std::function<void(const InterfaceChange&)> on_interface;
  std::function<void(const AddressChange&)> on_address;
  std::function<void(const RouteChange&)> on_route;
  // The socket overflowed and changes were lost: re-read what matters.
  std::function<void()> on_overrun;
};

// NotifyIpInterfaceChange, NotifyUnicastIpAddressChange and NotifyRouteChange2 in one: the
// callbacks run on a thread of the subscription, one at a time, in the order the system reported
// the changes. Dropping the subscription stops that thread and waits for a running callback
// (so a callback must not drop its own subscription). Changes of the namespace of the thread
// that subscribes.
class ChangeSubscription {
 public:
  static Result<std::unique_ptr<ChangeSubscription>> subscribe(AddressFamily family,
                                                               ChangeCallbacks callbacks);
  virtual ~ChangeSubscription() = default;

 protected:
  ChangeSubscription() = default;
};

}  // namespace platform::ip_helper
