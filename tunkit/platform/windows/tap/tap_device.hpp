// The layer-2 backend: one TAP-Windows adapter driven through its device file with overlapped
// reads and writes. Every read gives one whole Ethernet frame and every write takes one; nothing
// is added or stripped.
//
// Threads: the read side and the write side have their own mutexes, so one reader and one writer
// work at once. The non-blocking calls only try their mutex (would-block when it is held); the
// blocking ones wait for it, and `wait_readable` holds it only to take the event.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "platform/tap_windows.hpp"
#include "tunkit/io_error.hpp"
#include "tunkit/platform/windows/interrupt.hpp"
#include "tunkit/platform/windows/system.hpp"

namespace tunkit::platform::windows::tap {

namespace tw = ::platform::tap_windows;

// One direction's overlapped record: created idle, with its event signalled.
class OverlappedIo {
 public:
  static std::expected<OverlappedIo, IoError> create(tw::FileHandle file);
  OverlappedIo(OverlappedIo&&) noexcept = default;
  OverlappedIo& operator=(OverlappedIo&&) noexcept = default;
  // Cancels an operation in flight and waits for it before the record goes.
  ~OverlappedIo();

  bool idle() const noexcept { return idle_; }

 protected:
  OverlappedIo(tw::FileHandle file, tw::Overlapped ov)
      : file_(std::move(file)), ov_(std::move(ov)) {}
  friend class TapDevice;
  tw::FileHandle file_;
  tw::Overlapped ov_;
  bool idle_ = true;
};

// 65,536 bytes plus a 14-byte Ethernet header; the driver writes here while a read is in flight.
inline constexpr std::size_t kReadBufferSize = 65550;

class OverlappedReader : public OverlappedIo {
 public:
  static std::expected<OverlappedReader, IoError> create(tw::FileHandle file);
  // One frame into `buf`, would-block while none is there (a read is then in flight), or
  // "receive buffer too small" (the frame is dropped).
  std::expected<std::size_t, IoError> try_read(std::span<std::uint8_t> buf);

 private:
  explicit OverlappedReader(OverlappedIo io)
      : OverlappedIo(std::move(io)), buffer_(kReadBufferSize) {}
  std::expected<std::size_t, IoError> deliver(std::size_t n, std::span<std::uint8_t> buf);
  std::vector<std::uint8_t> buffer_;
};

class OverlappedWriter : public OverlappedIo {
 public:
  static std::expected<OverlappedWriter, IoError> create(tw::FileHandle file);
  // Would-block while the previous write is in flight; the frame is then not taken.
  std::expected<std::size_t, IoError> try_write(std::span<const std::uint8_t> frame);
  std::expected<std::size_t, IoError> write_interruptible(std::span<const std::uint8_t> frame,
                                                          const InterruptEvent& interrupt);

 private:
  explicit OverlappedWriter(OverlappedIo io) : OverlappedIo(std::move(io)) {}
  std::expected<std::size_t, IoError> start_write(std::span<const std::uint8_t> frame);
  void finish_previous();
  std::vector<std::uint8_t> buffer_;
};

class TapDevice {
 public:
  // Opens the existing adapter named `name`: "Device not found" when it is not a present TAP
  // adapter of `component_id`. With a MAC text, sets it and restarts the adapter.
  static std::expected<std::unique_ptr<TapDevice>, IoError> open(
      std::string_view component_id, std::string_view name, bool persist,
      const std::optional<std::string>& mac, const System& system = System::real());
  // Installs a new adapter and waits up to 3 s for it to answer ("Interface timed out"); any
  // failure removes it again.
  static std::expected<std::unique_ptr<TapDevice>, IoError> create(
      std::string_view component_id, bool persist, const std::optional<std::string>& mac,
      const System& system = System::real());

  // Removes the adapter unless it persists; then cancels and waits for reads and writes in
  // flight.
  ~TapDevice();

  std::expected<std::size_t, IoError> try_recv(std::span<std::uint8_t> buf);
  std::expected<void, IoError> wait_readable(const InterruptEvent& interrupt,
                                             std::optional<base::Duration> timeout);
  std::expected<std::size_t, IoError> try_send(std::span<const std::uint8_t> frame);
  std::expected<std::size_t, IoError> send_interruptible(std::span<const std::uint8_t> frame,
                                                         const InterruptEvent& interrupt);
  std::expected<void, IoError> set_media_status(bool connected);

  std::uint64_t luid() const noexcept { return luid_; }
  std::uint32_t if_index() const noexcept { return if_index_; }
  const std::string& component_id() const noexcept { return component_id_; }

 private:
  TapDevice(std::string component_id, std::uint64_t luid, bool delete_on_release,
            tw::FileHandle handle, OverlappedReader reader, OverlappedWriter writer,
            std::uint32_t if_index, const System& system);
  static std::expected<std::unique_ptr<TapDevice>, IoError> build(std::string_view component_id,
                                                                  std::uint64_t luid, bool persist,
                                                                  tw::FileHandle handle,
                                                                  std::uint32_t if_index,
                                                                  const System& system);

  std::string component_id_;
  std::uint64_t luid_;
  bool delete_on_release_;
  tw::FileHandle handle_;
  std::mutex read_mu_;
  OverlappedReader reader_;  // guarded by read_mu_
  std::mutex write_mu_;
  OverlappedWriter writer_;  // guarded by write_mu_
  std::uint32_t if_index_;
  const System& system_;
};

// Renames the device's interface through netlink; the name must be a valid interface name
// (kErrorInvalidName otherwise), and no character of it acts as syntax of anything.
std::expected<void, IoError> rename_interface(const TapDevice& device, std::string_view new_name);

}  // namespace tunkit::platform::windows::tap
