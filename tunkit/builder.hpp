// The entry point of the TUN device layer: `DeviceBuilder` collects the settings of one virtual
// interface and turns them into a configured `Device`, or an `AsyncDevice` around one.
//
//   auto dev = tunkit::DeviceBuilder().name("tavrine").mtu(1400).mtu_v6(1400).enabled(true)
//                  .build_async();
//
// Every setting is optional; `build` applies the defaults (layer 3 on "wintun.dll", a 2 MiB
// ring, the first free "tun{}" name). A device is never handed out half configured: when a
// setting fails to apply, the new device is released and that error returned. Addresses given
// as text are converted when set and their errors reported by `build`, prefix first.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "tunkit/async_device/windows.hpp"
#include "tunkit/io_error.hpp"
#include "tunkit/platform/windows/device.hpp"

namespace tunkit {

using platform::windows::Device;
using platform::windows::Layer;

class DeviceBuilder {
 public:
  template <class T>
  using Converted = std::expected<T, IoError>;

  DeviceBuilder& name(std::string name);
  DeviceBuilder& description(std::string description);
  DeviceBuilder& ipv4(base::Ipv4Addr address, std::uint8_t prefix,
                      std::optional<base::Ipv4Addr> destination = std::nullopt);
  // Dotted address, a prefix length or a dotted contiguous netmask, an optional destination.
  DeviceBuilder& ipv4(std::string_view address, std::string_view prefix,
                      std::optional<std::string_view> destination = std::nullopt);
  DeviceBuilder& ipv6(base::Ipv6Addr address, std::uint8_t prefix);
  DeviceBuilder& ipv6(std::string_view address, std::string_view prefix);
  DeviceBuilder& mtu(std::uint16_t mtu);
  DeviceBuilder& mtu_v6(std::uint16_t mtu);
  DeviceBuilder& metric(std::uint16_t metric);
  DeviceBuilder& mac(std::array<std::uint8_t, 6> mac);
  DeviceBuilder& device_guid(platform::windows::tun::Uint128 guid);
  DeviceBuilder& wintun_file(std::string path);
  DeviceBuilder& ring_capacity(std::uint32_t bytes);
  DeviceBuilder& layer(Layer layer);
  DeviceBuilder& reuse_dev(bool reuse);
  DeviceBuilder& persist(bool persist);
  DeviceBuilder& enabled(bool enabled);
  DeviceBuilder& wintun_log(bool on);
  DeviceBuilder& delete_driver(bool on);
  // The system services to build on (tests); the process's own by default.
  DeviceBuilder& system(const platform::windows::System& system);

  std::expected<std::shared_ptr<Device>, IoError> build();
  std::expected<AsyncDevice, IoError> build_async();

 private:
  struct Ipv4Setting {
    Converted<base::Ipv4Addr> address;
    Converted<std::uint8_t> prefix;
    std::optional<Converted<base::Ipv4Addr>> destination;
  };
  struct Ipv6Setting {
    Converted<base::Ipv6Addr> address;
    Converted<std::uint8_t> prefix;
  };

  platform::windows::DeviceConfig config_;
  std::optional<std::array<std::uint8_t, 6>> mac_;
  std::optional<Ipv4Setting> ipv4_;
  std::optional<std::vector<Ipv6Setting>> ipv6_;
  std::optional<std::uint16_t> mtu_, mtu_v6_, metric_;
  std::optional<bool> enabled_;
  const platform::windows::System* system_ = &platform::windows::System::real();
};

// "02005E100001" for 02:00:5e:10:00:01.
std::string mac_text(const std::array<std::uint8_t, 6>& mac);

}  // namespace tunkit
