// The configuration operations of a device: MTU, metric, addresses, default routes, link state.
#include <fmt/format.h>

#include <mutex>

#include "platform/ip_helper.hpp"
#include "tunkit/log_hook.hpp"
#include "tunkit/platform/windows/device.hpp"

namespace tunkit::platform::windows {

namespace pw = ::platform;
namespace ih = ::platform::ip_helper;

namespace {

IoError invalid_prefix() {
  return IoError::with_text(ErrorKind::InvalidData, "invalid IP prefix length");
}

std::expected<void, IoError> ok_or_os(const ih::Result<void>& r) {
  if (!r) return std::unexpected(IoError::os(r.error()));
  return {};
}

// An OS error in Windows' own words, for the texts of `add_address_v4`.
std::string windows_error_text(const pw::OsError& e) {
  return fmt::format("Windows error {}: {}", e.code, pw::error_message(e.code));
}

std::expected<void, IoError> set_family_mtu(ih::AddressFamily family, std::uint32_t index,
                                            std::uint16_t mtu) {
  auto row = ih::get_ip_interface_entry(family, index);
  if (!row) return std::unexpected(IoError::os(row.error()));
  row->nl_mtu = mtu;
  row->site_prefix_length = 0;
  return ok_or_os(ih::set_ip_interface_entry(*row));
}

IpAddr unspecified_like(const IpAddr& ip) {
  return ip.is_v4() ? IpAddr(Ipv4Addr{}) : IpAddr(Ipv6Addr{});
}

}  // namespace

std::expected<std::string, IoError> luid_to_alias(std::uint64_t luid) {
  auto alias = ih::luid_to_alias(luid);
  if (!alias) return std::unexpected(IoError::os(alias.error()));
  return *alias;
}

std::expected<std::uint64_t, IoError> alias_to_luid(std::string_view alias) {
  auto luid = ih::alias_to_luid(alias);
  if (!luid) return std::unexpected(IoError::os(luid.error()));
  return *luid;
}

std::expected<void, IoError> set_interface_metric(std::uint32_t if_index, std::uint16_t metric) {
  for (auto family : {ih::AddressFamily::Inet, ih::AddressFamily::Inet6}) {
    auto row = ih::get_ip_interface_entry(family, if_index);
    if (!row) return std::unexpected(IoError::os(row.error()));
    row->metric = metric;
    row->use_automatic_metric = false;
    row->site_prefix_length = 0;
    if (auto r = ih::set_ip_interface_entry(*row); !r)
      return std::unexpected(IoError::os(r.error()));
  }
  return {};
}

std::expected<void, IoError> add_interface_address(std::uint32_t if_index, const IpAddr& address,
                                                   std::uint8_t prefix,
                                                   std::optional<IpAddr> destination) {
  auto r = ih::create_unicast_address_entry({address, if_index, 0, prefix});
  if (!r && r.error().code != pw::kErrorObjectAlreadyExists)
    return std::unexpected(IoError::os(r.error()));
  if (!destination) return {};
  ih::IpForwardRow route;
  route.if_index = if_index;
  route.destination = unspecified_like(*destination);
  route.prefix_length = 0;
  route.next_hop = *destination;
  route.metric = 0;
  route.protocol = ih::kRouteProtocolStatic;  // MIB_IPPROTO_NETMGMT
  // Reachable on the link whatever the address's prefix covers, as Windows takes it.
  route.onlink = true;
  auto rr = ih::create_ip_forward_entry(route);
  if (!rr && rr.error().code != pw::kErrorObjectAlreadyExists)
    return std::unexpected(IoError::os(rr.error()));
  return {};
}

std::expected<void, IoError> replace_interface_address(std::uint32_t if_index,
                                                       const IpAddr& address, std::uint8_t prefix,
                                                       std::optional<IpAddr> destination) {
  const auto family = ih::family_of(address);
  auto table = ih::get_unicast_address_table(family);
  if (!table) return std::unexpected(IoError::os(table.error()));
  for (const auto& row : *table) {
    if (row.if_index != if_index) continue;
    if (auto r = ih::delete_unicast_address_entry(row); !r)
      return std::unexpected(IoError::os(r.error()));
  }
  auto routes = ih::get_ip_forward_table(family);
  if (!routes) return std::unexpected(IoError::os(routes.error()));
  for (const auto& route : *routes) {
    if (route.if_index != if_index || route.prefix_length != 0) continue;
    if (auto r = ih::delete_ip_forward_entry(route); !r)
      return std::unexpected(IoError::os(r.error()));
  }
  return add_interface_address(if_index, address, prefix, destination);
}

std::expected<void, IoError> Device::set_mtu(std::uint16_t mtu) {
  std::unique_lock lock(config_);
  return set_family_mtu(ih::AddressFamily::Inet, raw_index(), mtu);
}

std::expected<void, IoError> Device::set_mtu_v6(std::uint16_t mtu) {
  std::unique_lock lock(config_);
  if (mtu < kMinIpv6Mtu) {
    // Linux would take IPv6 off the link, and Windows refuses the value: leave the MTU be.
    log_hook::emit(log_hook::Level::Debug, "tunkit::platform::windows::device",
                   fmt::format("IPv6 MTU {} is below {}; not applied", mtu, kMinIpv6Mtu));
    return {};
  }
  auto row = ih::get_ip_interface_entry(ih::AddressFamily::Inet6, raw_index());
  if (!row && row.error().code == pw::kErrorNotFound) {
    // IPv6 is off on this host or link: there is no IPv6 MTU to set, and IPv4 is all the
    // overlay carries.
    log_hook::emit(log_hook::Level::Debug, "tunkit::platform::windows::device",
                   "IPv6 is not enabled on the interface; its IPv6 MTU is not applied");
    return {};
  }
  if (!row) return std::unexpected(IoError::os(row.error()));
  row->nl_mtu = mtu;
  row->site_prefix_length = 0;
  return ok_or_os(ih::set_ip_interface_entry(*row));
}

std::expected<void, IoError> Device::set_metric(std::uint16_t metric) {
  std::unique_lock lock(config_);
  return set_interface_metric(raw_index(), metric);
}

std::expected<void, IoError> Device::set_network_address(Ipv4Addr address, std::uint8_t prefix,
                                                         std::optional<Ipv4Addr> destination) {
  if (prefix > 32) return std::unexpected(invalid_prefix());
  std::unique_lock lock(config_);
  std::optional<IpAddr> dest;
  if (destination) dest = IpAddr(*destination);
  return replace_interface_address(raw_index(), address, prefix, dest);
}

std::expected<void, IoError> Device::add_address_v6(Ipv6Addr address, std::uint8_t prefix) {
  if (prefix > 128) return std::unexpected(invalid_prefix());
  std::unique_lock lock(config_);
  return add_interface_address(raw_index(), address, prefix, std::nullopt);
}

std::expected<void, IoError> Device::add_address_v4(Ipv4Addr address, std::uint8_t prefix) {
  if (prefix > 32) return std::unexpected(invalid_prefix());
  std::unique_lock lock(config_);
  const std::uint32_t index = raw_index();
  if (auto luid = ih::index_to_luid(index); !luid) {
    if (luid.error().code == pw::kErrorFileNotFound)
      return std::unexpected(IoError::with_text(ErrorKind::Other, "InterfaceNotFound"));
    return std::unexpected(IoError::with_text(ErrorKind::Other, windows_error_text(luid.error())));
  }
  if (auto r = ih::create_unicast_address_entry({address, index, 0, prefix}); !r)
    return std::unexpected(IoError::with_text(ErrorKind::Other, windows_error_text(r.error())));
  return {};
}

std::expected<void, IoError> Device::remove_address(const IpAddr& address) {
  std::unique_lock lock(config_);
  return ok_or_os(ih::delete_unicast_address_entry({address, raw_index(), 0, 0}));
}

std::expected<void, IoError> Device::set_enabled(bool enabled) {
  std::unique_lock lock(config_);
  if (auto* w = wintun()) return w->set_enabled(enabled);
  return std::get<std::unique_ptr<tap::TapDevice>>(backend_)->set_media_status(enabled);
}

}  // namespace tunkit::platform::windows
