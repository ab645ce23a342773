// The orphan check of Windows 7, where an adapter records the process that owns it.
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tunkit/log_hook.hpp"
#include "tunkit/platform/windows/tun/adapter.hpp"

namespace tunkit::platform::windows::tun {

namespace pw = ::platform;
namespace sa = ::platform::setup_api;

namespace {

// The start time of a running process in clock ticks since boot, or none when there is no such
// process (OpenProcess fails).
std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the command: state is field 3, start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Owned by a process that still runs: the recorded id names a process whose creation time is
// the recorded one. Any other outcome, a differing time included, counts as orphaned.
bool owner_is_alive(const sa::PropertyValue& owner) {
  if (owner.type != sa::kDevpropTypeBinary || owner.data.size() != 12) return false;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  std::memcpy(&pid, owner.data.data(), 4);
  std::memcpy(&created, owner.data.data() + 4, 8);
  auto start = process_start_time(pid);
  return start && *start == created;
}

}  // namespace

bool is_orphaned_wintun_adapter_win7(std::string_view name, const System& system) {
  auto& devices = *system.devices;
  auto set = devices.get_class_devs(sa::kNetClassGuid, "ROOT\\Wintun", false);
  if (!set) {
    if (set.error().code != pw::kErrorInvalidData)
      log_hook::emit(log_hook::Level::Error, "tunkit::platform::windows::tun::adapter_win7",
                     "Failed to get adapters");
    return false;
  }
  for (sa::DevInst dev : *set) {
    auto owner =
        devices.get_property(dev, sa::PropertyKey{kWintunPropertySet, kWintunOwnerProperty});
    if (owner && owner_is_alive(*owner)) continue;
    auto adapter_name = get_wintun_adapter_name(devices, dev);
    if (adapter_name && *adapter_name == name) return true;
  }
  return false;
}

}  // namespace tunkit::platform::windows::tun
