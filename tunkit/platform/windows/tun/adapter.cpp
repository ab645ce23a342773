#include "tunkit/platform/windows/tun/adapter.hpp"

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "tunkit/log_hook.hpp"

namespace tunkit::platform::windows::tun {

namespace pw = ::platform;
namespace sa = ::platform::setup_api;

namespace {

// Name and tunnel type hold at most 255 UTF-16 units besides their NUL.
constexpr std::size_t kMaxUnitsWithNul = 256;

std::optional<IoError> check_capacity(std::uint32_t capacity) {
  if (capacity >= kMinRingCapacity && capacity <= kMaxRingCapacity) return std::nullopt;
  return IoError::with_text(
      ErrorKind::Other,
      fmt::format("ring capacity {} not in [{},{}]", capacity, kMinRingCapacity, kMaxRingCapacity));
}

std::u16string with_nul(std::string_view text) {
  std::u16string u = pw::to_utf16(text);
  u.push_back(u'\0');
  return u;
}

// Steps shared by open and create once the adapter handle exists: LUID, device, index.
std::expected<std::unique_ptr<WintunDevice>, IoError> finish(std::shared_ptr<const WintunApi> api,
                                                             wt::AdapterHandle adapter,
                                                             std::shared_ptr<pw::Event> shutdown,
                                                             const WintunOpenArgs& args,
                                                             const System& system) {
  std::uint64_t luid = 0;
  api->get_adapter_luid(adapter, &luid);
  auto device = std::make_unique<WintunDevice>(std::move(api), adapter, luid, args.ring_capacity,
                                               args.delete_driver, std::move(shutdown), system);
  auto index = system.luid_to_index(luid);
  if (!index) return std::unexpected(IoError::os(index.error()));  // closes the new device
  device->set_if_index(*index);
  return device;
}

struct Prepared {
  std::shared_ptr<pw::Event> shutdown;
  std::shared_ptr<const WintunApi> api;
};

std::expected<Prepared, IoError> prepare(const WintunOpenArgs& args, const System& system) {
  auto ev = pw::Event::create(pw::Event::Reset::Manual, false);
  if (!ev) return std::unexpected(IoError::os(ev.error()));
  auto api = WintunApi::load(args.library_path, *system.loader);
  if (!api) return std::unexpected(load_failure(api.error()));
  if (args.driver_log) (*api)->set_logger(&wintun_log_callback);
  return Prepared{std::move(*ev), std::move(*api)};
}

}  // namespace

pw::ip_helper::Guid guid_from_u128(Uint128 v) noexcept {
  pw::ip_helper::Guid g;
  g.data1 = static_cast<std::uint32_t>(v >> 96);
  g.data2 = static_cast<std::uint16_t>(v >> 80);
  g.data3 = static_cast<std::uint16_t>(v >> 64);
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return g;
}

std::expected<std::unique_ptr<WintunDevice>, IoError> open_wintun_device(const WintunOpenArgs& args,
                                                                         const System& system) {
  if (auto e = check_capacity(args.ring_capacity)) return std::unexpected(*e);
  const std::u16string name = with_nul(args.name);
  if (name.size() > kMaxUnitsWithNul)
    return std::unexpected(IoError::with_text(ErrorKind::Other, "name too long"));
  auto p = prepare(args, system);
  if (!p) return std::unexpected(p.error());
  wt::AdapterHandle adapter = p->api->open_adapter(name.c_str());
  if (!adapter) return std::unexpected(IoError::last_os_error());
  return finish(std::move(p->api), adapter, std::move(p->shutdown), args, system);
}

std::expected<std::unique_ptr<WintunDevice>, IoError> create_wintun_device(
    const WintunOpenArgs& args, std::string_view tunnel_type, std::optional<Uint128> requested_guid,
    const System& system) {
  if (auto e = check_capacity(args.ring_capacity)) return std::unexpected(*e);
  const std::u16string name = with_nul(args.name);
  const std::u16string type = with_nul(tunnel_type);
  if (name.size() > kMaxUnitsWithNul)
    return std::unexpected(IoError::with_text(ErrorKind::Other, "name too long"));
  if (type.size() > kMaxUnitsWithNul)
    return std::unexpected(IoError::with_text(ErrorKind::Other, "tunnel type too long"));
  auto p = prepare(args, system);
  if (!p) return std::unexpected(p.error());
  std::optional<pw::ip_helper::Guid> guid;
  if (requested_guid) guid = guid_from_u128(*requested_guid);
  wt::AdapterHandle adapter =
      p->api->create_adapter(name.c_str(), type.c_str(), guid ? &*guid : nullptr);
  if (!adapter) return std::unexpected(IoError::last_os_error());
  return finish(std::move(p->api), adapter, std::move(p->shutdown), args, system);
}

std::expected<std::string, pw::OsError> get_wintun_adapter_name(sa::DeviceManager& devices,
                                                                sa::DevInst dev) {
  auto prop = devices.get_property(dev, sa::PropertyKey{kWintunPropertySet, kWintunNameProperty});
  if (!prop) return std::unexpected(prop.error());
  std::u16string units(prop->data.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(prop->data[2 * i] | (prop->data[2 * i + 1] << 8));
  return pw::from_utf16_until_nul(units);
}

bool is_orphaned_wintun_adapter(std::string_view name, const System& system) {
  if (auto v = system.os_version(); v && v->first == 6 && v->second == 1)
    return is_orphaned_wintun_adapter_win7(name, system);
  auto& devices = *system.devices;
  auto set = devices.get_class_devs(sa::kNetClassGuid, "SWD\\Wintun", false);
  if (!set) {
    log_hook::emit(log_hook::Level::Error, "tunkit::platform::windows::tun::adapter",
                   "Failed to get adapters");
    return false;
  }
  for (sa::DevInst dev : *set) {
    auto status = devices.dev_node_status(dev);
    if (!status || !(*status & sa::kDnHasProblem)) continue;
    auto adapter_name = get_wintun_adapter_name(devices, dev);
    if (adapter_name && *adapter_name == name) return true;
  }
  return false;
}

}  // namespace tunkit::platform::windows::tun
