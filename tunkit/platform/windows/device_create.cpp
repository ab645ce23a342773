// Choosing the interface name and the backend of a new device.
#include <fmt/format.h>

#include <set>

#include "tunkit/platform/windows/device.hpp"
#include "tunkit/platform/windows/tap/install.hpp"

namespace tunkit::platform::windows {

namespace tw = ::platform::tap_windows;

namespace {

constexpr int kWintunAttempts = 5;
constexpr std::uint32_t kDefaultRingCapacity = 0x200000;

std::expected<std::shared_ptr<Device>, IoError> wrap(Device::Backend backend) {
  return std::make_shared<Device>(std::move(backend));
}

}  // namespace

std::expected<std::shared_ptr<Device>, IoError> create_windows_device(const DeviceConfig& config,
                                                                      const System& system) {
  std::set<std::string> in_use;
  {
    auto adapters = system.adapters_addresses();
    if (!adapters) return std::unexpected(IoError::os(adapters.error()));
    for (const auto& a : *adapters) in_use.insert(a.friendly_name);
  }
  int n = 0;
  if (config.layer.value_or(Layer::L3) == Layer::L3) {
    tun::WintunOpenArgs args;
    const std::string library = config.wintun_file.value_or("wintun.dll");
    args.library_path = library;
    args.ring_capacity = config.ring_capacity.value_or(kDefaultRingCapacity);
    args.delete_driver = config.delete_driver;
    args.driver_log = config.wintun_log;
    int failures = 0;
    for (;;) {
      const std::string fallback = fmt::format("tun{}", n++);
      const std::string name = config.name.value_or(fallback);
      args.name = name;
      if (in_use.contains(name)) {
        if (!config.name) continue;  // a taken default name is no attempt
        if (!tun::is_orphaned_wintun_adapter(name, system)) {
          auto opened = tun::open_wintun_device(args, system);
          if (!opened) return std::unexpected(opened.error());
          return wrap(std::move(*opened));
        }
      }
      auto created = tun::create_wintun_device(args, config.description.value_or(name),
                                               config.device_guid, system);
      if (created) return wrap(std::move(*created));
      if (++failures >= kWintunAttempts) return std::unexpected(created.error());
    }
  }

  const bool persist = config.persist.value_or(false);
  for (;;) {
    const std::string fallback = fmt::format("tap{}", n);
    const std::string name = config.name.value_or(fallback);
    if (in_use.contains(name)) {
      if (!config.name) {
        ++n;
        continue;
      }
      if (config.reuse_dev.value_or(true)) {
        auto opened = tap::TapDevice::open(tw::kComponentId, name, persist, config.mac, system);
        if (!opened) return std::unexpected(opened.error());
        return wrap(std::move(*opened));
      }
      return std::unexpected(IoError::with_text(
          ErrorKind::Other, fmt::format("The network adapter [{}] already exists.", name)));
    }
    auto created = tap::TapDevice::create(tw::kComponentId, persist, config.mac, system);
    if (!created) return std::unexpected(created.error());
    if (auto r = tap::rename_interface(**created, name); !r && config.name)
      return std::unexpected(r.error());  // releasing the device removes the adapter
    return wrap(std::move(*created));
  }
}

}  // namespace tunkit::platform::windows
