// The TAP-Windows driver ("tap0901") over Linux TAP interfaces: its device files with overlapped
// reads and writes, its control codes, and the driver the device list installs for its hardware
// identifier.
//
// Linux backing:
// - Installing a device creates a persistent TAP interface (IFF_TAP, IFF_NO_PI) under a name of the
//   kernel's choosing and writes "*IfType" (6), "NetLuidIndex" (the interface index) and
//   "NetCfgInstanceId" (the interface GUID) into the device's driver key. Removing it deletes the
//   interface. Enabling it applies the key's "NetworkAddress" as the hardware address.
// - "\\.\Global\{GUID}.tap" opens the interface of that GUID (platform/ip_helper.hpp) as a
//   non-blocking queue; a second open of the same interface is kErrorAccessDenied.
// - An overlapped read or write completes at once when the descriptor allows it and is pending
//   otherwise; a pending operation is finished by `get_overlapped_result`, and its readiness is
//   what `Overlapped::wait_object` waits on. The operation's event is set when it completes.
// - Version query 0x220008 answers 24 bytes; media status 0x220018 sets the carrier.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "platform/event.hpp"
#include "platform/setup_api.hpp"
#include "platform/win_error.hpp"

namespace platform::tap_windows {

inline constexpr std::string_view kComponentId = "tap0901";
inline constexpr std::uint32_t kIoctlGetVersion = 0x220008;
inline constexpr std::uint32_t kIoctlSetMediaStatus = 0x220018;

// CreateFileW access, share, disposition and attribute values the TAP backend passes.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileAttributeSystem = 0x4;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;

// An open device file; closed when the last reference goes.
class File {
 public:
  explicit File(int fd) noexcept : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};
using FileHandle = std::shared_ptr<File>;

// One overlapped operation record with its (manual-reset) event. Not thread-safe: its owner
// serialises the calls on it.
class Overlapped {
 public:
  explicit Overlapped(std::shared_ptr<Event> event) noexcept : event_(std::move(event)) {}
  const std::shared_ptr<Event>& event() const noexcept { return event_; }
  // What a wait for this record's completion waits on: the event while nothing is in flight,
  // the descriptor's readiness while an operation is pending.
  WaitObject wait_object(const File& file) const noexcept;

 private:
  friend std::expected<std::size_t, OsError> read_file(File&, std::span<std::uint8_t>, Overlapped&);
  friend std::expected<std::size_t, OsError> write_file(File&, std::span<const std::uint8_t>,
                                                        Overlapped&);
  friend std::expected<std::size_t, OsError> get_overlapped_result(File&, Overlapped&, bool);
  friend void cancel_io(File&, Overlapped&);
  enum class Op : std::uint8_t { None, Read, Write };
  std::shared_ptr<Event> event_;
  Op op_ = Op::None;
  std::uint8_t* read_buf_ = nullptr;
  const std::uint8_t* write_buf_ = nullptr;
  std::size_t len_ = 0;
};

std::expected<FileHandle, OsError> create_file(std::string_view path, std::uint32_t access,
                                               std::uint32_t share, std::uint32_t disposition,
                                               std::uint32_t flags);

// ReadFile/WriteFile with an OVERLAPPED: the byte count when done at once, kErrorIoPending when
// in flight (the buffer must stay untouched until the operation is over).
std::expected<std::size_t, OsError> read_file(File& file, std::span<std::uint8_t> buf,
                                              Overlapped& ov);
std::expected<std::size_t, OsError> write_file(File& file, std::span<const std::uint8_t> data,
                                               Overlapped& ov);
// GetOverlappedResult: the byte count of the finished operation; kErrorIoIncomplete while it is
// in flight and `wait` is false; kErrorOperationAborted after `cancel_io`.
std::expected<std::size_t, OsError> get_overlapped_result(File& file, Overlapped& ov, bool wait);
// CancelIoEx on one record.
void cancel_io(File& file, Overlapped& ov);

// DeviceIoControl without an OVERLAPPED: the output byte count.
std::expected<std::size_t, OsError> device_io_control(File& file, std::uint32_t code,
                                                      std::span<const std::uint8_t> in,
                                                      std::span<std::uint8_t> out);

// Adds the "tap0901" driver to `devices` (once per device list).
void install_driver(setup_api::DeviceManager& devices);

}  // namespace platform::tap_windows
