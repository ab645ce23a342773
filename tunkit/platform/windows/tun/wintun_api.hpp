// The binding to the Wintun driver library: its 14 entry points resolved into one table, loaded
// at run time and never linked against, and the callback that carries the driver's log lines
// into the layer's log hook.
//
// A table is shared by reference count: the device made by an open or create holds one
// reference, each running session another; the library is released with the last one. The
// table never changes after loading and may be read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/library.hpp"
#include "platform/win_error.hpp"
#include "platform/wintun.hpp"
#include "tunkit/io_error.hpp"

namespace tunkit::platform::windows::tun {

namespace wt = ::platform::wintun;

// Why a load failed: "LoadLibraryExW failed" or "GetProcAddress failed" with the OS error as
// cause, or the same texts with ", but system did not report the error" and no cause.
struct LoadError {
  std::string text;
  std::optional<::platform::OsError> cause;
  std::string to_string() const;
};

class WintunApi {
 public:
  // Loads `path` (the builder's `wintun_file`) through `loader` and resolves every entry point,
  // or releases the library again and fails at the first one missing.
  static std::expected<std::shared_ptr<const WintunApi>, LoadError> load(
      std::string_view path, ::platform::LibraryLoader& loader);

  ~WintunApi();
  WintunApi(const WintunApi&) = delete;
  WintunApi& operator=(const WintunApi&) = delete;

  wt::CreateAdapterFn create_adapter = nullptr;
  wt::CloseAdapterFn close_adapter = nullptr;
  wt::OpenAdapterFn open_adapter = nullptr;
  wt::GetAdapterLuidFn get_adapter_luid = nullptr;
  wt::GetRunningDriverVersionFn get_running_driver_version = nullptr;
  wt::DeleteDriverFn delete_driver = nullptr;
  wt::SetLoggerFn set_logger = nullptr;
  wt::StartSessionFn start_session = nullptr;
  wt::EndSessionFn end_session = nullptr;
  wt::GetReadWaitEventFn get_read_wait_event = nullptr;
  wt::ReceivePacketFn receive_packet = nullptr;
  wt::ReleaseReceivePacketFn release_receive_packet = nullptr;
  wt::AllocateSendPacketFn allocate_send_packet = nullptr;
  wt::SendPacketFn send_packet = nullptr;
  // Optional (`wt::kSendPacketsEntryPoint`); null where the library lacks it.
  wt::SendPacketsFn send_packets = nullptr;

 private:
  WintunApi(::platform::LibraryLoader& loader, ::platform::LibraryHandle library)
      : loader_(loader), library_(library) {}
  ::platform::LibraryLoader& loader_;
  ::platform::LibraryHandle library_;
};

// The I/O error open and create report for a failed load: kind Other, the loader's text, its
// cause kept.
IoError load_failure(const LoadError& error);

// The callback installed with WintunSetLogger. Target
// "tunkit::platform::windows::tun::wintun_log"; levels 0, 1, 2 are info, warn and error, any other
// is error with "(with invalid log level {})". Never lets anything cross into the library.
void wintun_log_callback(int level, std::uint64_t timestamp, const char16_t* message) noexcept;

}  // namespace tunkit::platform::windows::tun
