/*
 * Loads the driver library at run time, fills a table of function pointers from it, and turns a
 * failed load into an I/O error. `load` opens the library, hands it to a fresh table and then
 * looks up one symbol after another, so from that point the table's destructor is what releases
 * it. A failure's reason is taken from the last-error value, which is cleared before the call and
 * read straight after. The log callback stands apart and forwards driver lines to the log hook.
 */
#include "tunkit/platform/windows/tun/wintun_api.hpp"

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "tunkit/log_hook.hpp"

namespace tunkit::platform::windows::tun {

namespace pw = ::platform;

std::string LoadError::to_string() const {
  return cause ? text + ": " + pw::to_string(*cause) : text;
}

std::expected<std::shared_ptr<const WintunApi>, LoadError> WintunApi::load(
    std::string_view path, pw::LibraryLoader& loader) {
  std::u16string path16 = pw::to_utf16(path);
  // The loader gets a NUL-terminated name; a path that already ends in NUL is not given a second
  // one.
  if (path16.empty() || path16.back() != u'\0') path16.push_back(u'\0');
  // A loader that fails without saying why must not pass off an older error as its reason.
  pw::set_last_error(pw::kErrorSuccess);
  pw::LibraryHandle library = loader.load(path16);
  if (!library) {
    const auto err = pw::OsError::last();
    if (err.code == 0)
      return std::unexpected(
          LoadError{"LoadLibraryExW failed, but system did not report the error", std::nullopt});
    return std::unexpected(LoadError{"LoadLibraryExW failed", err});
  }
  // The constructor is private, so `make_shared` cannot be used. The table owns the library from
  // here on.
  std::shared_ptr<WintunApi> api(new WintunApi(loader, library));
  // Same order as `wt::kEntryPoints`: the assertion below compares only the counts, so two swapped
  // slots would compile and call the wrong function.
  void** slots[] = {
      reinterpret_cast<void**>(&api->create_adapter),
      reinterpret_cast<void**>(&api->close_adapter),
      reinterpret_cast<void**>(&api->open_adapter),
      reinterpret_cast<void**>(&api->get_adapter_luid),
      reinterpret_cast<void**>(&api->get_running_driver_version),
      reinterpret_cast<void**>(&api->delete_driver),
      reinterpret_cast<void**>(&api->set_logger),
      reinterpret_cast<void**>(&api->start_session),
      reinterpret_cast<void**>(&api->end_session),
      reinterpret_cast<void**>(&api->get_read_wait_event),
      reinterpret_cast<void**>(&api->receive_packet),
      reinterpret_cast<void**>(&api->release_receive_packet),
      reinterpret_cast<void**>(&api->allocate_send_packet),
      reinterpret_cast<void**>(&api->send_packet),
  };
  static_assert(std::size(slots) == wt::kEntryPoints.size());
  for (std::size_t i = 0; i < wt::kEntryPoints.size(); ++i) {
    pw::set_last_error(pw::kErrorSuccess);
    void* p = loader.symbol(library, wt::kEntryPoints[i]);
    if (!p) {
      // Read before the table goes, since freeing the library may overwrite the last error.
      const auto err = pw::OsError::last();
      api.reset();  // releases the library
      if (err.code == 0)
        return std::unexpected(
            LoadError{"GetProcAddress failed, but system did not report the error", std::nullopt});
      return std::unexpected(LoadError{"GetProcAddress failed", err});
    }
    *slots[i] = p;
  }
  // Not one of the driver library's own: its absence is no failure and leaves no error behind.
  api->send_packets =
      reinterpret_cast<wt::SendPacketsFn>(loader.symbol(library, wt::kSendPacketsEntryPoint));
  pw::set_last_error(pw::kErrorSuccess);
  return std::shared_ptr<const WintunApi>(std::move(api));
}

// Uses the loader by reference, so the loader must outlive the last holder of the table.
WintunApi::~WintunApi() {
  loader_.free(library_);
}

IoError load_failure(const LoadError& error) {
  if (error.cause) return IoError::with_cause(ErrorKind::Other, error.text, *error.cause);
  return IoError::with_text(ErrorKind::Other, error.text);
}

void wintun_log_callback(int level, std::uint64_t, const char16_t* message) noexcept {
  try {
    using base::log::Level;
    constexpr std::string_view kTarget = "tunkit::platform::windows::tun::wintun_log";
    const Level lvl = level == 0 ? Level::Info : level == 1 ? Level::Warn : Level::Error;
    // Checked first, so a filtered line costs no conversion or formatting.
    if (!log_hook::enabled(lvl)) return;
    const std::string text = pw::from_utf16_cstr(message);
    if (level >= 0 && level <= 2)
      log_hook::emit(lvl, kTarget, fmt::format("WinTun: {}", text));
    else
      log_hook::emit(lvl, kTarget,
                     fmt::format("WinTun: {} (with invalid log level {})", text, level));
  } catch (...) {
  }
}

}  // namespace tunkit::platform::windows::tun
