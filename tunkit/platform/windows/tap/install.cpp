#include "tunkit/platform/windows/tap/install.hpp"

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "platform/ip_helper.hpp"
#include "platform/utf16.hpp"

namespace tunkit::platform::windows::tap {

namespace pw = ::platform;
namespace sa = ::platform::setup_api;
namespace rg = ::platform::registry;
namespace tw = ::platform::tap_windows;

namespace {

IoError not_found(std::string_view text) {
  return IoError::with_text(ErrorKind::NotFound, std::string(text));
}
IoError os(std::uint32_t code) {
  return IoError::os(pw::OsError{code, 0});
}

constexpr std::uint32_t kRegistryWaitMs = 2000;

// Waits for a change under `key` (the subtree included).
std::expected<void, IoError> wait_for_registry_change(const RegistryKey& key, rg::Registry& reg) {
  auto ev = pw::Event::create(pw::Event::Reset::Auto, false);
  if (!ev) return std::unexpected(IoError::os(ev.error()));
  if (auto r = reg.notify_change(key.path(), *ev); !r)
    return std::unexpected(IoError::os(r.error()));
  const pw::WaitObject objs[] = {pw::WaitObject::of(**ev)};
  const auto out = pw::wait_any(objs, kRegistryWaitMs);
  if (out.kind == pw::WaitOutcome::Kind::Signalled) return {};
  if (out.kind == pw::WaitOutcome::Kind::TimedOut)
    return std::unexpected(IoError::with_text(ErrorKind::TimedOut, "Registry timed out"));
  return std::unexpected(IoError::os(out.error));
}

std::expected<RegistryKey, IoError> driver_key(sa::DeviceManager& dm, sa::DevInst dev,
                                               rg::Registry& reg) {
  auto path = dm.driver_key(dev);
  if (!path) return std::unexpected(IoError::os(path.error()));
  return RegistryKey::open(reg, *path);
}

// The first hardware identifier of a device ("property not found or empty" when it has none).
std::expected<std::string, IoError> get_device_registry_property(sa::DeviceManager& dm,
                                                                 sa::DevInst dev) {
  auto ids = dm.hardware_ids(dev);
  if (!ids || ids->empty() || ids->front().empty())
    return std::unexpected(not_found("property not found or empty"));
  return ids->front();
}

// Finds the present adapter with `hardware_id` and `luid` and runs `action` on it.
std::expected<void, IoError> with_tap_interface(
    std::string_view hardware_id, std::uint64_t luid, const System& system,
    const std::function<std::expected<void, IoError>(sa::DevInst)>& action) {
  auto& dm = *system.devices;
  auto set = dm.get_class_devs(sa::kNetClassGuid, std::nullopt, true);
  if (!set) return std::unexpected(IoError::os(set.error()));
  for (sa::DevInst dev : *set) {
    auto id = get_device_registry_property(dm, dev);
    if (!id || !sa::same_hardware_id(*id, hardware_id)) continue;
    auto key = driver_key(dm, dev, *system.registry);
    if (!key) continue;
    auto if_type = key->get_u32("*IfType");
    auto index = key->get_u32("NetLuidIndex");
    if (!if_type || !index || tap_luid(*index, *if_type) != luid) continue;
    return action(dev);
  }
  return std::unexpected(not_found("Device not found"));
}

std::expected<void, IoError> property_change(sa::DeviceManager& dm, sa::DevInst dev, bool enabled) {
  auto r = dm.call_class_installer(sa::InstallFunction::PropertyChange, dev,
                                   enabled ? sa::StateChange::Enable : sa::StateChange::Disable);
  if (!r) return std::unexpected(IoError::os(r.error()));
  return {};
}

// Removes a device whose creation failed after registration; its own failure is not reported.
struct RemoveOnFailure {
  sa::DeviceManager& dm;
  sa::DevInst dev;
  bool armed = true;
  ~RemoveOnFailure() {
    if (armed) (void)dm.call_class_installer(sa::InstallFunction::Remove, dev);
  }
};

}  // namespace

std::expected<RegistryKey, IoError> RegistryKey::open(rg::Registry& registry, std::string path) {
  if (!registry.key_exists(path)) return std::unexpected(os(pw::kErrorFileNotFound));
  return RegistryKey(registry, std::move(path));
}

std::expected<RegistryKey, IoError> RegistryKey::open_subkey(std::string_view relative) const {
  return open(*registry_, path_ + "\\" + std::string(relative));
}

std::expected<RegistryKey::Raw, IoError> RegistryKey::get_raw_value(std::string_view name) const {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    rg::Registry::Query size;
    auto q = registry_->query_value(path_, name, buf, &size);
    if (!q && q.error().code == pw::kErrorMoreData) {
      buf.resize(size.size);
      continue;
    }
    if (!q) return std::unexpected(IoError::os(q.error()));
    if (q->type > rg::kRegQword) return std::unexpected(os(pw::kErrorBadFileType));
    buf.resize(q->size);
    return Raw{std::move(buf), q->type};
  }
}

std::expected<std::uint32_t, IoError> RegistryKey::get_u32(std::string_view name) const {
  auto raw = get_raw_value(name);
  if (!raw) return std::unexpected(raw.error());
  if (raw->type != rg::kRegDword && raw->type != rg::kRegDwordBigEndian)
    return std::unexpected(os(pw::kErrorBadFileType));
  if (raw->bytes.size() != 4) return std::unexpected(os(pw::kErrorInvalidData));
  const auto& b = raw->bytes;
  if (raw->type == rg::kRegDword)
    return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
  return b[3] | (b[2] << 8) | (b[1] << 16) | (std::uint32_t{b[0]} << 24);
}

std::expected<std::string, IoError> RegistryKey::get_string(std::string_view name) const {
  auto raw = get_raw_value(name);
  if (!raw) return std::unexpected(raw.error());
  if (raw->type != rg::kRegSz && raw->type != rg::kRegExpandSz && raw->type != rg::kRegMultiSz)
    return std::unexpected(os(pw::kErrorBadFileType));
  std::u16string units(raw->bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(raw->bytes[2 * i] | (raw->bytes[2 * i + 1] << 8));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  std::string text = pw::from_utf16(units);
  if (raw->type == rg::kRegMultiSz)
    for (auto& c : text)
      if (c == '\0') c = '\n';
  return text;
}

std::expected<void, IoError> RegistryKey::set_string(std::string_view name,
                                                     std::string_view value) const {
  if (auto r = registry_->set_value(path_, name, rg::string_value(value)); !r)
    return std::unexpected(IoError::os(r.error()));
  return {};
}

std::expected<std::uint64_t, IoError> create_tap_interface(std::string_view hardware_id,
                                                           const System& system) {
  auto& dm = *system.devices;
  auto created = dm.create_device_info(sa::kNetClassGuid);
  if (!created) return std::unexpected(IoError::os(created.error()));
  const sa::DevInst dev = *created;
  // Until it is registered the element belongs to this call's device information list.
  struct Discard {
    sa::DeviceManager& dm;
    sa::DevInst dev;
    ~Discard() { dm.discard(dev); }
  } discard{dm, dev};
  if (auto r = dm.set_hardware_id(dev, hardware_id); !r)
    return std::unexpected(IoError::os(r.error()));
  auto drivers = dm.compatible_drivers(dev);
  if (!drivers) return std::unexpected(IoError::os(drivers.error()));

  std::uint64_t best_version = 0;
  bool selected = false;
  for (const auto& d : *drivers) {
    if (d.version <= best_version) continue;  // the first of equal versions stays
    if (d.hardware_ids.empty() || !sa::same_hardware_id(d.hardware_ids.front(), hardware_id))
      continue;
    if (!dm.select_driver(dev, d)) continue;
    best_version = d.version;
    selected = true;
  }
  if (!selected) return std::unexpected(not_found("No driver found"));

  if (auto r = dm.call_class_installer(sa::InstallFunction::RegisterDevice, dev); !r)
    return std::unexpected(IoError::os(r.error()));
  RemoveOnFailure remove{dm, dev};
  (void)dm.call_class_installer(sa::InstallFunction::RegisterCoinstallers, dev);
  (void)dm.call_class_installer(sa::InstallFunction::InstallInterfaces, dev);
  if (auto r = dm.call_class_installer(sa::InstallFunction::InstallDevice, dev); !r)
    return std::unexpected(IoError::os(r.error()));

  auto key = driver_key(dm, dev, *system.registry);
  if (!key) return std::unexpected(key.error());
  for (std::string_view value : {"*IfType", "NetLuidIndex"}) {
    while (!key->get_u32(value)) {
      if (auto w = wait_for_registry_change(*key, *system.registry); !w)
        return std::unexpected(w.error());
    }
  }
  auto if_type = key->get_u32("*IfType");
  if (!if_type) return std::unexpected(if_type.error());
  auto index = key->get_u32("NetLuidIndex");
  if (!index) return std::unexpected(index.error());
  remove.armed = false;
  return tap_luid(*index, *if_type);
}

std::expected<void, IoError> check_tap_interface(std::string_view hardware_id, std::uint64_t luid,
                                                 const System& system) {
  return with_tap_interface(hardware_id, luid, system,
                            [](sa::DevInst) -> std::expected<void, IoError> { return {}; });
}

std::expected<void, IoError> set_tap_interface_enabled(std::string_view hardware_id,
                                                       std::uint64_t luid, bool enabled,
                                                       const System& system) {
  return with_tap_interface(hardware_id, luid, system, [&](sa::DevInst dev) {
    return property_change(*system.devices, dev, enabled);
  });
}

std::expected<void, IoError> delete_tap_interface(std::string_view hardware_id, std::uint64_t luid,
                                                  const System& system) {
  return with_tap_interface(
      hardware_id, luid, system, [&](sa::DevInst dev) -> std::expected<void, IoError> {
        auto r = system.devices->call_class_installer(sa::InstallFunction::Remove, dev);
        if (!r) return std::unexpected(IoError::os(r.error()));
        return {};
      });
}

std::expected<tw::FileHandle, IoError> open_tap_device_file(std::uint64_t luid) {
  auto guid = pw::ip_helper::luid_to_guid(luid);
  if (!guid) return std::unexpected(IoError::os(guid.error()));
  const std::string path =
      fmt::format("\\\\.\\Global\\{}.tap", pw::ip_helper::to_registry_string(*guid));
  auto file = tw::create_file(path, tw::kGenericRead | tw::kGenericWrite,
                              tw::kFileShareRead | tw::kFileShareWrite, tw::kOpenExisting,
                              tw::kFileAttributeSystem | tw::kFileFlagOverlapped);
  if (!file) return std::unexpected(IoError::os(file.error()));
  return *file;
}

std::expected<void, IoError> set_adapter_mac_address(std::string_view guid_text,
                                                     std::string_view mac_text,
                                                     const System& system) {
  auto class_key = RegistryKey::open(*system.registry, std::string(sa::kNetClassKey));
  if (!class_key) return std::unexpected(class_key.error());
  for (int n = 0; n <= 255; ++n) {
    auto sub = class_key->open_subkey(fmt::format("{:04}", n));
    if (!sub) continue;
    auto id = sub->get_string("NetCfgInstanceId");
    if (!id || !sa::same_hardware_id(*id, guid_text)) continue;
    return sub->set_string("NetworkAddress", mac_text);
  }
  return std::unexpected(not_found("Registry entry not found for given adapter GUID"));
}

}  // namespace tunkit::platform::windows::tap
