#include "platform/setup_api.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace platform::setup_api {

bool same_hardware_id(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

DeviceManager::Device* DeviceManager::find(DevInst dev) {
  auto it = devices_.find(dev);
  return it == devices_.end() ? nullptr : &it->second;
}

void DeviceManager::add_driver(DriverInfo info) {
  std::lock_guard lock(mu_);
  drivers_.push_back(std::move(info));
}

DevInst DeviceManager::add_device(DeviceRecord record) {
  std::lock_guard lock(mu_);
  const DevInst id = next_++;
  Device d;
  d.record = std::move(record);
  d.registered = true;
  devices_.emplace(id, std::move(d));
  return id;
}

void DeviceManager::remove_device(DevInst dev) {
  std::lock_guard lock(mu_);
  devices_.erase(dev);
}

void DeviceManager::set_status(DevInst dev, std::optional<std::uint32_t> status) {
  std::lock_guard lock(mu_);
  if (auto* d = find(dev)) d->record.status = status;
}

void DeviceManager::set_property(DevInst dev, const PropertyKey& key, PropertyValue value) {
  std::lock_guard lock(mu_);
  if (auto* d = find(dev)) d->record.properties[key] = std::move(value);
}

void DeviceManager::fail_class_devs(std::optional<OsError> error) {
  std::lock_guard lock(mu_);
  class_devs_error_ = error;
}

std::expected<std::vector<DevInst>, OsError> DeviceManager::get_class_devs(
    const Guid& class_guid, std::optional<std::string_view> enumerator, bool present_only) {
  std::lock_guard lock(mu_);
  if (class_devs_error_) return std::unexpected(*class_devs_error_);
  std::vector<DevInst> out;
  for (const auto& [id, d] : devices_) {
    if (!d.registered || !(d.record.class_guid == class_guid)) continue;
    if (enumerator && !same_hardware_id(d.record.enumerator, *enumerator)) continue;
    if (present_only && !d.record.present) continue;
    out.push_back(id);
  }
  return out;
}

std::expected<std::uint32_t, OsError> DeviceManager::dev_node_status(DevInst dev) {
  std::lock_guard lock(mu_);
  auto* d = find(dev);
  if (!d || !d->record.status) return std::unexpected(OsError{kErrorNotFound, 0});
  return *d->record.status;
}

std::expected<PropertyValue, OsError> DeviceManager::get_property(DevInst dev,
                                                                  const PropertyKey& key) {
  std::lock_guard lock(mu_);
  auto* d = find(dev);
  if (!d) return std::unexpected(OsError{kErrorNoMoreItems, 0});
  auto it = d->record.properties.find(key);
  if (it == d->record.properties.end()) return std::unexpected(OsError{kErrorNotFound, 0});
  return it->second;
}

std::expected<std::vector<std::string>, OsError> DeviceManager::hardware_ids(DevInst dev) {
  std::lock_guard lock(mu_);
  auto* d = find(dev);
  if (!d || d->record.hardware_ids.empty()) return std::unexpected(OsError{kErrorInvalidData, 0});
  return d->record.hardware_ids;
}

std::expected<DevInst, OsError> DeviceManager::create_device_info(const Guid& class_guid) {
  std::lock_guard lock(mu_);
  const DevInst id = next_++;
  Device d;
  d.record.class_guid = class_guid;
  d.record.enumerator = "ROOT\\NET";
  devices_.emplace(id, std::move(d));
  return id;
}

void DeviceManager::discard(DevInst dev) {
  std::lock_guard lock(mu_);
  if (auto* d = find(dev); d && !d->registered) devices_.erase(dev);
}

std::expected<void, OsError> DeviceManager::set_hardware_id(DevInst dev, std::string_view id) {
  std::lock_guard lock(mu_);
  auto* d = find(dev);
  if (!d) return std::unexpected(OsError{kErrorInvalidHandle, 0});
  d->record.hardware_ids = {std::string(id)};
  return {};
}

std::expected<std::vector<DriverInfo>, OsError> DeviceManager::compatible_drivers(DevInst dev) {
  std::lock_guard lock(mu_);
  auto* d = find(dev);
  if (!d) return std::unexpected(OsError{kErrorInvalidHandle, 0});
  std::vector<DriverInfo> out;
  for (const auto& drv : drivers_) {
    const bool match =
        std::any_of(drv.hardware_ids.begin(), drv.hardware_ids.end(), [&](const std::string& h) {
          return std::any_of(d->record.hardware_ids.begin(), d->record.hardware_ids.end(),
                             [&](const std::string& mine) { return same_hardware_id(h, mine); });
        });
    if (match) out.push_back(drv);
  }
  return out;
}

std::expected<void, OsError> DeviceManager::select_driver(DevInst dev, const DriverInfo& driver) {
  std::lock_guard lock(mu_);
  auto* d = find(dev);
  if (!d) return std::unexpected(OsError{kErrorInvalidHandle, 0});
  d->selected = driver;
  return {};
}

std::expected<void, OsError> DeviceManager::call_class_installer(
    InstallFunction fn, DevInst dev, std::optional<StateChange> change) {
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard lock(mu_);
    auto* d = find(dev);
    if (!d) return std::unexpected(OsError{kErrorNoMoreItems, 0});
    switch (fn) {
      case InstallFunction::RegisterDevice: {
        if (d->registered) return std::unexpected(OsError{kErrorAlreadyExists, 0});
        // The first free four-digit subkey of the class key.
        for (unsigned n = 0; n < 10000; ++n) {
          std::string key = fmt::format("{}\\{:04}", kNetClassKey, n);
          if (!registry_.key_exists(key)) {
            registry_.create_key(key);
            d->driver_key = std::move(key);
            break;
          }
        }
        d->registered = true;
        return {};
      }
      case InstallFunction::RegisterCoinstallers:
      case InstallFunction::InstallInterfaces:
        return {};
      case InstallFunction::InstallDevice:
      case InstallFunction::Remove:
      case InstallFunction::PropertyChange:
        if (d->selected) driver = d->selected->driver;
        break;
    }
  }
  std::expected<void, OsError> result;
  if (fn == InstallFunction::InstallDevice) {
    if (!driver) return std::unexpected(OsError{kErrorNotFound, 0});
    result = driver->install(*this, dev);
  } else if (fn == InstallFunction::PropertyChange) {
    if (!change) return std::unexpected(OsError{kErrorInvalidParameter, 0});
    result = driver ? driver->property_change(*this, dev, *change) : std::expected<void, OsError>{};
  } else {  // Remove
    if (driver) result = driver->remove(*this, dev);
    std::string key;
    {
      std::lock_guard lock(mu_);
      if (auto* d = find(dev)) key = d->driver_key;
      devices_.erase(dev);
    }
    if (!key.empty()) (void)registry_.delete_key(key);
  }
  return result;
}

std::expected<std::string, OsError> DeviceManager::driver_key(DevInst dev) {
  std::lock_guard lock(mu_);
  auto* d = find(dev);
  if (!d || d->driver_key.empty()) return std::unexpected(OsError{kErrorFileNotFound, 0});
  return d->driver_key;
}

DeviceManager& system_devices() {
  static DeviceManager dm(registry::system_registry());
  return dm;
}

}  // namespace platform::setup_api
