// Installing, finding, enabling and removing TAP-Windows adapters through the device list, their
// device files, and their registry values.
//
// Errors have kind NotFound ("No driver found", "Device not found", "Registry entry not found for
// given adapter GUID", "property not found or empty") except "Registry timed out" (TimedOut); any
// other failure is the failing call's OS error. Synchronous; run on the thread that builds or
// drops the device.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"
#include "platform/setup_api.hpp"
#include "platform/tap_windows.hpp"
#include "tunkit/io_error.hpp"
#include "tunkit/platform/windows/system.hpp"

namespace tunkit::platform::windows::tap {

// Bits 24..47 the low 24 bits of "NetLuidIndex", bits 48..63 the low 16 bits of "*IfType".
constexpr std::uint64_t tap_luid(std::uint32_t net_luid_index, std::uint32_t if_type) noexcept {
  return (static_cast<std::uint64_t>(net_luid_index & 0xFFFFFF) << 24) |
         (static_cast<std::uint64_t>(if_type & 0xFFFF) << 48);
}

// A new adapter for `hardware_id` with the best matching driver; its LUID once the driver key
// shows it. A failure after registration removes the device again.
std::expected<std::uint64_t, IoError> create_tap_interface(std::string_view hardware_id,
                                                           const System& system);
std::expected<void, IoError> check_tap_interface(std::string_view hardware_id, std::uint64_t luid,
                                                 const System& system);
std::expected<void, IoError> set_tap_interface_enabled(std::string_view hardware_id,
                                                       std::uint64_t luid, bool enabled,
                                                       const System& system);
std::expected<void, IoError> delete_tap_interface(std::string_view hardware_id, std::uint64_t luid,
                                                  const System& system);

std::expected<::platform::tap_windows::FileHandle, IoError> open_tap_device_file(
    std::uint64_t luid);

// Writes "NetworkAddress" into the network class subkey 0000..0255 whose "NetCfgInstanceId" is
// `guid_text` (ASCII case ignored).
std::expected<void, IoError> set_adapter_mac_address(std::string_view guid_text,
                                                     std::string_view mac_text,
                                                     const System& system);

// A registry key of the model, by path.
class RegistryKey {
 public:
  RegistryKey(::platform::registry::Registry& registry, std::string path)
      : registry_(&registry), path_(std::move(path)) {}
  // kErrorFileNotFound when there is no such key.
  static std::expected<RegistryKey, IoError> open(::platform::registry::Registry& registry,
                                                  std::string path);
  std::expected<RegistryKey, IoError> open_subkey(std::string_view relative) const;

  struct Raw {
    std::vector<std::uint8_t> bytes;
    std::uint32_t type = 0;
  };
  // Reads through a 2048-byte buffer first, grown to the reported size on kErrorMoreData; a type
  // above REG_QWORD is OS error 222.
  std::expected<Raw, IoError> get_raw_value(std::string_view name) const;
  // REG_DWORD or REG_DWORD_BIG_ENDIAN (else 222) of exactly 4 bytes (else 13).
  std::expected<std::uint32_t, IoError> get_u32(std::string_view name) const;
  // REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ (else 222); trailing NULs removed, the separators of a
  // REG_MULTI_SZ become line feeds.
  std::expected<std::string, IoError> get_string(std::string_view name) const;
  std::expected<void, IoError> set_string(std::string_view name, std::string_view value) const;
  const std::string& path() const noexcept { return path_; }

 private:
  ::platform::registry::Registry* registry_;
  std::string path_;
};

}  // namespace tunkit::platform::windows::tap
