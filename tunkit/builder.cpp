/*
 * Collects interface settings, then creates a device and applies them to it. The setters only
 * store values and return the builder for chaining. Text addresses and prefixes are parsed as they
 * are set, but a parse failure is kept inside the stored setting until `build` reaches it. `build`
 * hands the stored configuration to the platform layer, then applies MTUs, metric, addresses and
 * the enabled state to the new device, stopping at the first error. `build_async` runs the same
 * path and wraps the result.
 */
#include "tunkit/builder.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>

namespace tunkit {

namespace {

IoError bad(std::string what, std::string_view text) {
  return IoError::with_text(ErrorKind::InvalidInput, fmt::format("invalid {}: {}", what, text));
}

// `inet_pton` needs a terminated string, which a `string_view` does not promise, hence the copy.
// It returns 1 only for a complete dotted address, so an octet such as 300 is refused.
std::expected<base::Ipv4Addr, IoError> parse_v4(std::string_view text) {
  const std::string s(text);
  base::Ipv4Addr a;
  if (::inet_pton(AF_INET, s.c_str(), a.octets.data()) != 1)
    return std::unexpected(bad("IPv4 address", text));
  return a;
}

std::expected<base::Ipv6Addr, IoError> parse_v6(std::string_view text) {
  const std::string s(text);
  base::Ipv6Addr a;
  if (::inet_pton(AF_INET6, s.c_str(), a.octets.data()) != 1)
    return std::unexpected(bad("IPv6 address", text));
  return a;
}

// A prefix length up to `max`, or (IPv4) a contiguous dotted netmask.
std::expected<std::uint8_t, IoError> parse_prefix(std::string_view text, unsigned max) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must use up the whole text: "24" passes, while "24x", an empty text or a number too
  // big for `unsigned` falls through to the netmask attempt or the final error. A whole number
  // above `max`, such as "33" for IPv4, fails at once.
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
    if (v > max) return std::unexpected(bad("prefix length", text));
    return static_cast<std::uint8_t>(v);
  }
  // Only IPv4 callers pass 32, so IPv6 prefixes never accept a netmask.
  if (max == 32) {
    if (auto mask = parse_v4(text)) {
      std::uint32_t m = 0;
      std::memcpy(&m, mask->octets.data(), 4);
      // Host order puts the first octet in the top bits, so the leading ones can be counted.
      m = ntohl(m);
      const int ones = std::countl_one(m);
      if (ones == 32 || (m << ones) == 0) return static_cast<std::uint8_t>(ones);
    }
  }
  return std::unexpected(bad("prefix length", text));
}

}  // namespace

std::string mac_text(const std::array<std::uint8_t, 6>& mac) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4],
                     mac[5]);
}

DeviceBuilder& DeviceBuilder::name(std::string name) {
  config_.name = std::move(name);
  return *this;
}
DeviceBuilder& DeviceBuilder::description(std::string description) {
  config_.description = std::move(description);
  return *this;
}
DeviceBuilder& DeviceBuilder::ipv4(base::Ipv4Addr address, std::uint8_t prefix,
                                   std::optional<base::Ipv4Addr> destination) {
  // Replaces any earlier IPv4 setting, its destination included; IPv6 addresses accumulate
  // instead.
  ipv4_ = Ipv4Setting{address, prefix, std::nullopt};
  if (destination) ipv4_->destination = *destination;
  return *this;
}
DeviceBuilder& DeviceBuilder::ipv4(std::string_view address, std::string_view prefix,
                                   std::optional<std::string_view> destination) {
  ipv4_ = Ipv4Setting{parse_v4(address), parse_prefix(prefix, 32), std::nullopt};
  // Two levels here: an empty optional means no destination was given, while a filled one may hold
  // a parse error.
  if (destination) ipv4_->destination = parse_v4(*destination);
  return *this;
}
DeviceBuilder& DeviceBuilder::ipv6(base::Ipv6Addr address, std::uint8_t prefix) {
  if (!ipv6_) ipv6_.emplace();
  ipv6_->push_back(Ipv6Setting{address, prefix});
  return *this;
}
DeviceBuilder& DeviceBuilder::ipv6(std::string_view address, std::string_view prefix) {
  if (!ipv6_) ipv6_.emplace();
  ipv6_->push_back(Ipv6Setting{parse_v6(address), parse_prefix(prefix, 128)});
  return *this;
}
DeviceBuilder& DeviceBuilder::mtu(std::uint16_t mtu) {
  mtu_ = mtu;
  return *this;
}
DeviceBuilder& DeviceBuilder::mtu_v6(std::uint16_t mtu) {
  mtu_v6_ = mtu;
  return *this;
}
DeviceBuilder& DeviceBuilder::metric(std::uint16_t metric) {
  metric_ = metric;
  return *this;
}
DeviceBuilder& DeviceBuilder::mac(std::array<std::uint8_t, 6> mac) {
  mac_ = mac;
  return *this;
}
DeviceBuilder& DeviceBuilder::device_guid(platform::windows::tun::Uint128 guid) {
  config_.device_guid = guid;
  return *this;
}
DeviceBuilder& DeviceBuilder::wintun_file(std::string path) {
  config_.wintun_file = std::move(path);
  return *this;
}
DeviceBuilder& DeviceBuilder::ring_capacity(std::uint32_t bytes) {
  config_.ring_capacity = bytes;
  return *this;
}
DeviceBuilder& DeviceBuilder::layer(Layer layer) {
  config_.layer = layer;
  return *this;
}
DeviceBuilder& DeviceBuilder::reuse_dev(bool reuse) {
  config_.reuse_dev = reuse;
  return *this;
}
DeviceBuilder& DeviceBuilder::persist(bool persist) {
  config_.persist = persist;
  return *this;
}
DeviceBuilder& DeviceBuilder::enabled(bool enabled) {
  enabled_ = enabled;
  return *this;
}
DeviceBuilder& DeviceBuilder::wintun_log(bool on) {
  config_.wintun_log = on;
  return *this;
}
DeviceBuilder& DeviceBuilder::delete_driver(bool on) {
  config_.delete_driver = on;
  return *this;
}
// Only the address is kept, so the object must still exist when `build` runs.
DeviceBuilder& DeviceBuilder::system(const platform::windows::System& system) {
  system_ = &system;
  return *this;
}

std::expected<std::shared_ptr<Device>, IoError> DeviceBuilder::build() {
  // Moves the configuration out, so a second `build` on the same builder would not see the name,
  // layer and other values stored there.
  platform::windows::DeviceConfig config = std::move(config_);
  if (mac_) config.mac = mac_text(*mac_);
  auto device = platform::windows::create_windows_device(config, *system_);
  if (!device) return std::unexpected(device.error());
  // Any failure below drops the only reference, which releases the new device.
  Device& d = **device;
  auto fail = [](IoError e) -> std::expected<std::shared_ptr<Device>, IoError> {
    return std::unexpected(std::move(e));
  };
  if (mtu_)
    if (auto r = d.set_mtu(*mtu_); !r) return fail(r.error());
  if (mtu_v6_)
    if (auto r = d.set_mtu_v6(*mtu_v6_); !r) return fail(r.error());
  if (metric_)
    if (auto r = d.set_metric(*metric_); !r) return fail(r.error());
  // The device already exists when text errors surface here, so a mistyped address still creates
  // an adapter and then releases it.
  if (ipv4_) {
    if (!ipv4_->prefix) return fail(ipv4_->prefix.error());
    if (!ipv4_->address) return fail(ipv4_->address.error());
    std::optional<base::Ipv4Addr> dest;
    if (ipv4_->destination) {
      if (!*ipv4_->destination) return fail(ipv4_->destination->error());
      dest = **ipv4_->destination;
    }
    if (auto r = d.set_network_address(*ipv4_->address, *ipv4_->prefix, dest); !r)
      return fail(r.error());
  }
  if (ipv6_) {
    for (const auto& e : *ipv6_) {
      if (!e.prefix) return fail(e.prefix.error());
      if (!e.address) return fail(e.address.error());
      if (auto r = d.add_address_v6(*e.address, *e.prefix); !r) return fail(r.error());
    }
  }
  // Comes last, so a device whose earlier settings failed is never enabled. An unset value skips
  // the call, which differs from an explicit false.
  if (enabled_)
    if (auto r = d.set_enabled(*enabled_); !r) return fail(r.error());
  return device;
}

std::expected<AsyncDevice, IoError> DeviceBuilder::build_async() {
  auto device = build();
  if (!device) return std::unexpected(device.error());
  // Moves the reference on, so this function keeps no share of the device; creating the wrapper
  // can fail with an error of its own.
  return AsyncDevice::create(std::move(*device));
}

}  // namespace tunkit
