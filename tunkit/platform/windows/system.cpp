#include "tunkit/platform/windows/system.hpp"

#include <thread>

#include "platform/tap_windows.hpp"

namespace tunkit::platform::windows {

const System& System::real() {
  static const System s = [] {
    System r;
    r.loader = &::platform::system_library_loader();
    r.adapters_addresses = [] { return ph::get_adapters_addresses(); };
    r.luid_to_index = [](ph::Luid luid) { return ph::luid_to_index(luid); };
    r.devices = &::platform::setup_api::system_devices();
    ::platform::tap_windows::install_driver(*r.devices);
    r.registry = &::platform::registry::system_registry();
    // The version the platform reports: a current Windows, never 6.1.
    r.os_version = [] { return std::optional(std::pair<std::uint32_t, std::uint32_t>(10, 0)); };
    r.clock = &base::SystemClock::instance();
    r.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
    return r;
  }();
  return s;
}

}  // namespace tunkit::platform::windows
