// The system services the TUN device layer calls, gathered so that tests can stand in for any of
// them: the library loader (for `wintun.dll`), the adapter-address list, the LUID conversion, the
// device list and registry, the OS version, and the clock and sleep of back-offs and polls.
// `System::real()` is the process's own; a copy with members replaced serves a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "base/clock.hpp"
#include "platform/ip_helper.hpp"
#include "platform/library.hpp"
#include "platform/registry.hpp"
#include "platform/setup_api.hpp"

namespace tunkit::platform::windows {

namespace ph = ::platform::ip_helper;

struct System {
  ::platform::LibraryLoader* loader = nullptr;
  std::function<ph::Result<std::vector<ph::AdapterAddresses>>()> adapters_addresses;
  std::function<ph::Result<std::uint32_t>(ph::Luid)> luid_to_index;
  ::platform::setup_api::DeviceManager* devices = nullptr;
  ::platform::registry::Registry* registry = nullptr;
  // The OS version as (major, minor), or none when the query fails.
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> os_version;
  const base::Clock* clock = nullptr;
  std::function<void(base::Duration)> sleep;

  static const System& real();
};

}  // namespace tunkit::platform::windows
