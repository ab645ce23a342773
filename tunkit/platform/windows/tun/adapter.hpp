// Opening and creating Wintun adapters, and the check that tells whether an adapter of a name was
// left behind broken ("orphaned"), which decides between reopening it and creating a new one.
//
// Both constructors undo everything they did when they fail: the event is closed, the library
// table released, and after the adapter was made its handle is closed too. They run on the thread
// that builds the device.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "tunkit/io_error.hpp"
#include "tunkit/platform/windows/system.hpp"
#include "tunkit/platform/windows/tun/wintun_device.hpp"

namespace tunkit::platform::windows::tun {

__extension__ using Uint128 = unsigned __int128;

inline constexpr std::uint32_t kMinRingCapacity = 0x20000;
inline constexpr std::uint32_t kMaxRingCapacity = 0x4000000;

// The arguments both constructors take.
struct WintunOpenArgs {
  std::string_view library_path = "wintun.dll";
  std::string_view name;
  std::uint32_t ring_capacity = 0x200000;
  bool delete_driver = false;
  bool driver_log = false;
};

// Errors: "ring capacity {} not in [{},{}]", "name too long" (more than 255 UTF-16 units),
// the event's OS error, the loader's error wrapped as kind Other, the driver library's OS error
// for a missing adapter, and the OS error of a LUID without an interface index.
std::expected<std::unique_ptr<WintunDevice>, IoError> open_wintun_device(
    const WintunOpenArgs& args, const System& system = System::real());

// As open, plus "tunnel type too long" (judged after the name) and the driver library's refusal.
// `requested_guid` is the adapter GUID as a 128-bit value in text order (Data1 in the top bits).
std::expected<std::unique_ptr<WintunDevice>, IoError> create_wintun_device(
    const WintunOpenArgs& args, std::string_view tunnel_type, std::optional<Uint128> requested_guid,
    const System& system = System::real());

// The GUID layout of a 128-bit value: Data1 bits 127..96, Data2 95..80, Data3 79..64, Data4 the
// low 64 bits most significant byte first.
::platform::ip_helper::Guid guid_from_u128(Uint128 value) noexcept;

// True when a Wintun adapter named exactly `name` has a device node reporting a problem (or, on
// Windows 7, an owner process that is gone). Never fails: every failure skips a device or answers
// false ("Failed to get adapters" goes to the layer's log hook).
bool is_orphaned_wintun_adapter(std::string_view name, const System& system = System::real());
bool is_orphaned_wintun_adapter_win7(std::string_view name, const System& system);

// Property id 3 of a device: the adapter name, read up to its first NUL.
std::expected<std::string, ::platform::OsError> get_wintun_adapter_name(
    ::platform::setup_api::DeviceManager& devices, ::platform::setup_api::DevInst dev);

// The Wintun driver's property set {3361C968-2F2E-4660-B47E-699CDC4C32B9}.
inline constexpr ::platform::ip_helper::Guid kWintunPropertySet{
    0x3361C968, 0x2F2E, 0x4660, {0xB4, 0x7E, 0x69, 0x9C, 0xDC, 0x4C, 0x32, 0xB9}};
inline constexpr std::uint32_t kWintunNameProperty = 3;
inline constexpr std::uint32_t kWintunOwnerProperty = 5;

}  // namespace tunkit::platform::windows::tun
