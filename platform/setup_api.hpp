// The Setup API and Configuration Manager as an in-memory device list: devices of a class with
// their enumerator, hardware identifiers, node status, properties and driver key; the drivers
// that can be installed on them; and the class installer's functions. A `Driver` says what
// installing, changing and removing one of its devices does to the system (the TAP-Windows
// backing creates and removes real TAP interfaces).
//
// Thread-safe; driver callbacks run outside the manager's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/win_error.hpp"

namespace platform::setup_api {

using ip_helper::Guid;

// GUID_DEVCLASS_NET and its class name.
inline constexpr Guid kNetClassGuid{
    0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr std::string_view kNetClassName = "Net";
// The registry key of the network class, under HKLM.
inline constexpr std::string_view kNetClassKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Node status bits (CM_Get_DevNode_Status).
inline constexpr std::uint32_t kDnStarted = 0x8;
inline constexpr std::uint32_t kDnHasProblem = 0x400;

// Device property types.
inline constexpr std::uint32_t kDevpropTypeString = 0x12;
inline constexpr std::uint32_t kDevpropTypeBinary = 0x1003;

struct PropertyKey {
  Guid fmtid;
  std::uint32_t pid = 0;
  friend bool operator<(const PropertyKey& a, const PropertyKey& b) {
    auto t = [](const PropertyKey& k) {
      return std::tuple(k.fmtid.data1, k.fmtid.data2, k.fmtid.data3, k.fmtid.data4, k.pid);
    };
    return t(a) < t(b);
  }
};
struct PropertyValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

enum class InstallFunction : std::uint32_t {
  InstallDevice = 0x02,
  Remove = 0x05,
  PropertyChange = 0x12,
  RegisterDevice = 0x19,
  InstallInterfaces = 0x20,
  RegisterCoinstallers = 0x22,
};
enum class StateChange : std::uint32_t { Enable = 1, Disable = 2 };

using DevInst = std::uint32_t;

class DeviceManager;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::expected<void, OsError> install(DeviceManager& dm, DevInst dev) = 0;
  virtual std::expected<void, OsError> remove(DeviceManager& dm, DevInst dev) = 0;
  virtual std::expected<void, OsError> property_change(DeviceManager& dm, DevInst dev,
                                                       StateChange change) = 0;
};

// One entry of a driver list (SP_DRVINFO_DATA with its detail's hardware identifiers).
struct DriverInfo {
  std::uint64_t version = 0;
  std::string description;
  std::vector<std::string> hardware_ids;
  std::shared_ptr<Driver> driver;
};

// A device as a test or a backing enters it.
struct DeviceRecord {
  Guid class_guid = kNetClassGuid;
  std::string enumerator;
  std::vector<std::string> hardware_ids;
  bool present = true;
  // None: the node has no status (CM_Get_DevNode_Status fails).
  std::optional<std::uint32_t> status = kDnStarted;
  std::map<PropertyKey, PropertyValue> properties;
};

class DeviceManager {
 public:
  explicit DeviceManager(registry::Registry& registry) : registry_(registry) {}
  registry::Registry& registry() { return registry_; }

  // ---- the model: what the system has ----
  void add_driver(DriverInfo info);
  DevInst add_device(DeviceRecord record);
  void remove_device(DevInst dev);
  void set_status(DevInst dev, std::optional<std::uint32_t> status);
  void set_property(DevInst dev, const PropertyKey& key, PropertyValue value);
  // Makes `get_class_devs` fail with `error` (none: works again).
  void fail_class_devs(std::optional<OsError> error);

  // ---- the Setup API ----
  // SetupDiGetClassDevs(Ex)W: the registered devices of the class, in creation order.
  std::expected<std::vector<DevInst>, OsError> get_class_devs(
      const Guid& class_guid, std::optional<std::string_view> enumerator, bool present_only);
  std::expected<std::uint32_t, OsError> dev_node_status(DevInst dev);
  // kErrorNotFound when the device lacks the property.
  std::expected<PropertyValue, OsError> get_property(DevInst dev, const PropertyKey& key);
  // SPDRP_HARDWAREID; kErrorInvalidData when there is none.
  std::expected<std::vector<std::string>, OsError> hardware_ids(DevInst dev);

  // A new element with a generated id (DICD_GENERATE_ID); it exists only as part of the caller's
  // device information list until DIF_REGISTERDEVICE, and `discard` drops it then.
  std::expected<DevInst, OsError> create_device_info(const Guid& class_guid);
  void discard(DevInst dev);
  std::expected<void, OsError> set_hardware_id(DevInst dev, std::string_view id);
  // SPDIT_COMPATDRIVER: the drivers that list one of the device's hardware identifiers (ASCII
  // case ignored), in the order they were added.
  std::expected<std::vector<DriverInfo>, OsError> compatible_drivers(DevInst dev);
  std::expected<void, OsError> select_driver(DevInst dev, const DriverInfo& driver);
  std::expected<void, OsError> call_class_installer(InstallFunction fn, DevInst dev,
                                                    std::optional<StateChange> change = {});
  // The driver key (DIREG_DRV) of a registered device: a four-digit subkey of the class key.
  std::expected<std::string, OsError> driver_key(DevInst dev);

 private:
  struct Device {
    DeviceRecord record;
    bool registered = false;
    std::optional<DriverInfo> selected;
    std::string driver_key;
  };
  Device* find(DevInst dev);

  registry::Registry& registry_;
  std::mutex mu_;
  std::map<DevInst, Device> devices_;        // guarded by mu_
  std::vector<DriverInfo> drivers_;          // guarded by mu_
  DevInst next_ = 1;                         // guarded by mu_
  std::optional<OsError> class_devs_error_;  // guarded by mu_
};

// The process's device list, on the process's registry.
DeviceManager& system_devices();

// ASCII case ignored, lengths equal.
bool same_hardware_id(std::string_view a, std::string_view b) noexcept;

}  // namespace platform::setup_api
