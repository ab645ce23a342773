#include "tunkit/platform/windows/tap/tap_device.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/ip_helper.hpp"
#include "tunkit/log_hook.hpp"
#include "tunkit/platform/windows/tap/install.hpp"
#include "tunkit/platform/windows/tun/wintun_device.hpp"

namespace tunkit::platform::windows::tap {

namespace pw = ::platform;
namespace ih = ::platform::ip_helper;

namespace {

constexpr std::string_view kOverlappedTarget = "tunkit::platform::windows::tap::overlapped";

void warn_previous_write(const pw::OsError& error) {
  log_hook::emit(log_hook::Level::Warn, kOverlappedTarget,
                 fmt::format("previous TAP write completed with error: {}", pw::to_string(error)));
}

IoError too_small() {
  return IoError::with_text(ErrorKind::InvalidInput, "receive buffer too small");
}

}  // namespace

// ---- overlapped records ----

std::expected<OverlappedIo, IoError> OverlappedIo::create(tw::FileHandle file) {
  auto ev = pw::Event::create(pw::Event::Reset::Manual, true);
  if (!ev) return std::unexpected(IoError::os(ev.error()));
  return OverlappedIo(std::move(file), tw::Overlapped(std::move(*ev)));
}

OverlappedIo::~OverlappedIo() {
  if (file_ && !idle_) {
    tw::cancel_io(*file_, ov_);
    (void)tw::get_overlapped_result(*file_, ov_, true);
  }
}

std::expected<OverlappedReader, IoError> OverlappedReader::create(tw::FileHandle file) {
  auto io = OverlappedIo::create(std::move(file));
  if (!io) return std::unexpected(io.error());
  return OverlappedReader(std::move(*io));
}

std::expected<std::size_t, IoError> OverlappedReader::deliver(std::size_t n,
                                                              std::span<std::uint8_t> buf) {
  idle_ = true;
  if (n > buf.size()) return std::unexpected(too_small());
  std::memcpy(buf.data(), buffer_.data(), n);
  return n;
}

std::expected<std::size_t, IoError> OverlappedReader::try_read(std::span<std::uint8_t> buf) {
  if (idle_) {
    if (auto r = ov_.event()->reset(); !r) return std::unexpected(IoError::os(r.error()));
    auto n = tw::read_file(*file_, buffer_, ov_);
    if (n) return deliver(*n, buf);
    if (n.error().code == pw::kErrorIoPending) {
      idle_ = false;
      return std::unexpected(IoError::of(ErrorKind::WouldBlock));
    }
    return std::unexpected(IoError::os(n.error()));
  }
  auto n = tw::get_overlapped_result(*file_, ov_, false);
  if (n) return deliver(*n, buf);
  if (n.error().code == pw::kErrorIoIncomplete)
    return std::unexpected(IoError::of(ErrorKind::WouldBlock));
  idle_ = true;
  return std::unexpected(IoError::os(n.error()));
}

std::expected<OverlappedWriter, IoError> OverlappedWriter::create(tw::FileHandle file) {
  auto io = OverlappedIo::create(std::move(file));
  if (!io) return std::unexpected(io.error());
  return OverlappedWriter(std::move(*io));
}

std::expected<std::size_t, IoError> OverlappedWriter::start_write(
    std::span<const std::uint8_t> frame) {
  if (auto r = ov_.event()->reset(); !r) return std::unexpected(IoError::os(r.error()));
  buffer_.assign(frame.begin(), frame.end());
  auto n = tw::write_file(*file_, buffer_, ov_);
  if (n) {
    idle_ = true;
    return *n;
  }
  if (n.error().code == pw::kErrorIoPending) {
    // The frame counts as sent; a later failure shows only as a warning.
    idle_ = false;
    return frame.size();
  }
  idle_ = true;
  return std::unexpected(IoError::os(n.error()));
}

void OverlappedWriter::finish_previous() {
  if (auto r = tw::get_overlapped_result(*file_, ov_, true); !r) warn_previous_write(r.error());
  idle_ = true;
}

std::expected<std::size_t, IoError> OverlappedWriter::try_write(
    std::span<const std::uint8_t> frame) {
  if (!idle_) {
    auto r = tw::get_overlapped_result(*file_, ov_, false);
    if (!r && r.error().code == pw::kErrorIoIncomplete)
      return std::unexpected(IoError::of(ErrorKind::WouldBlock));
    if (!r) warn_previous_write(r.error());
    idle_ = true;
  }
  return start_write(frame);
}

std::expected<std::size_t, IoError> OverlappedWriter::write_interruptible(
    std::span<const std::uint8_t> frame, const InterruptEvent& interrupt) {
  if (!idle_) {
    const pw::WaitObject objs[] = {ov_.wait_object(*file_), pw::WaitObject::of(interrupt.event())};
    auto index = wait_any_of(objs, pw::kInfinite);
    if (!index) return std::unexpected(index.error());
    if (*index == 1) return std::unexpected(interrupted());
    finish_previous();
  }
  return start_write(frame);
}

// ---- the device ----

TapDevice::TapDevice(std::string component_id, std::uint64_t luid, bool delete_on_release,
                     tw::FileHandle handle, OverlappedReader reader, OverlappedWriter writer,
                     std::uint32_t if_index, const System& system)
    : component_id_(std::move(component_id)),
      luid_(luid),
      delete_on_release_(delete_on_release),
      handle_(std::move(handle)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      if_index_(if_index),
      system_(system) {}

TapDevice::~TapDevice() {
  if (delete_on_release_) (void)delete_tap_interface(component_id_, luid_, system_);
  // The reader and writer then cancel and wait for their operations before their buffers go.
}

std::expected<std::unique_ptr<TapDevice>, IoError> TapDevice::build(
    std::string_view component_id, std::uint64_t luid, bool persist, tw::FileHandle handle,
    std::uint32_t if_index, const System& system) {
  auto reader = OverlappedReader::create(handle);
  auto writer = OverlappedWriter::create(handle);
  if (!reader || !writer) {
    // Released as a device would be: a non-persistent adapter goes.
    if (!persist) (void)delete_tap_interface(component_id, luid, system);
    return std::unexpected(!reader ? reader.error() : writer.error());
  }
  return std::unique_ptr<TapDevice>(new TapDevice(std::string(component_id), luid, !persist,
                                                  std::move(handle), std::move(*reader),
                                                  std::move(*writer), if_index, system));
}

std::expected<std::unique_ptr<TapDevice>, IoError> TapDevice::open(
    std::string_view component_id, std::string_view name, bool persist,
    const std::optional<std::string>& mac, const System& system) {
  auto luid = ih::alias_to_luid(name);
  if (!luid) return std::unexpected(IoError::os(luid.error()));
  if (auto r = check_tap_interface(component_id, *luid, system); !r)
    return std::unexpected(r.error());
  if (mac) {
    auto guid = ih::luid_to_guid(*luid);
    if (!guid) return std::unexpected(IoError::os(guid.error()));
    if (auto r = set_adapter_mac_address(ih::to_registry_string(*guid), *mac, system); !r)
      return std::unexpected(r.error());
    system.sleep(std::chrono::milliseconds(1));
    if (auto r = set_tap_interface_enabled(component_id, *luid, false, system); !r)
      return std::unexpected(r.error());
    system.sleep(std::chrono::milliseconds(1));
    if (auto r = set_tap_interface_enabled(component_id, *luid, true, system); !r)
      return std::unexpected(r.error());
  }
  auto handle = open_tap_device_file(*luid);
  if (!handle) return std::unexpected(handle.error());
  auto index = ih::luid_to_index(*luid);
  if (!index) return std::unexpected(IoError::os(index.error()));
  return build(component_id, *luid, persist, std::move(*handle), *index, system);
}

std::expected<std::unique_ptr<TapDevice>, IoError> TapDevice::create(
    std::string_view component_id, bool persist, const std::optional<std::string>& mac,
    const System& system) {
  auto luid = create_tap_interface(component_id, system);
  if (!luid) return std::unexpected(luid.error());
  struct RemoveOnFailure {
    std::string_view id;
    std::uint64_t luid;
    const System& system;
    bool armed = true;
    ~RemoveOnFailure() {
      if (armed) (void)delete_tap_interface(id, luid, system);
    }
  } remove{component_id, *luid, system};

  constexpr auto kPause = std::chrono::milliseconds(20);
  system.sleep(kPause);
  const base::Instant start = system.clock->now();
  for (;;) {
    if (system.clock->now() - start > std::chrono::seconds(3))
      return std::unexpected(IoError::with_text(ErrorKind::TimedOut, "Interface timed out"));
    auto guid = ih::luid_to_guid(*luid);
    if (!guid) {
      system.sleep(kPause);
      continue;
    }
    if (mac) {
      if (auto r = set_adapter_mac_address(ih::to_registry_string(*guid), *mac, system); !r)
        return std::unexpected(r.error());
      system.sleep(kPause);
      if (auto r = set_tap_interface_enabled(component_id, *luid, false, system); !r)
        return std::unexpected(r.error());
      system.sleep(kPause);
      if (auto r = set_tap_interface_enabled(component_id, *luid, true, system); !r)
        return std::unexpected(r.error());
    }
    auto handle = open_tap_device_file(*luid);
    if (!handle) return std::unexpected(handle.error());
    std::uint8_t in[24] = {}, out[24] = {};
    if (!tw::device_io_control(**handle, tw::kIoctlGetVersion, in, out)) {
      system.sleep(std::chrono::milliseconds(200));
      continue;  // the handle closes here
    }
    auto index = ih::luid_to_index(*luid);
    if (!index) return std::unexpected(IoError::os(index.error()));
    remove.armed = false;
    return build(component_id, *luid, persist, std::move(*handle), *index, system);
  }
}

std::expected<std::size_t, IoError> TapDevice::try_recv(std::span<std::uint8_t> buf) {
  std::unique_lock lock(read_mu_, std::try_to_lock);
  if (!lock) return std::unexpected(IoError::of(ErrorKind::WouldBlock));
  return reader_.try_read(buf);
}

std::expected<void, IoError> TapDevice::wait_readable(const InterruptEvent& interrupt,
                                                      std::optional<base::Duration> timeout) {
  pw::WaitObject read_object;
  {
    std::lock_guard lock(read_mu_);
    read_object = reader_.ov_.wait_object(*handle_);
  }
  const pw::WaitObject objs[] = {read_object, pw::WaitObject::of(interrupt.event())};
  auto index = wait_any_of(objs, tun::wait_millis(timeout));
  if (!index) return std::unexpected(index.error());
  if (*index == 0) return {};
  return std::unexpected(interrupted());
}

std::expected<std::size_t, IoError> TapDevice::try_send(std::span<const std::uint8_t> frame) {
  std::unique_lock lock(write_mu_, std::try_to_lock);
  if (!lock) return std::unexpected(IoError::of(ErrorKind::WouldBlock));
  return writer_.try_write(frame);
}

std::expected<std::size_t, IoError> TapDevice::send_interruptible(
    std::span<const std::uint8_t> frame, const InterruptEvent& interrupt) {
  std::lock_guard lock(write_mu_);
  return writer_.write_interruptible(frame, interrupt);
}

std::expected<void, IoError> TapDevice::set_media_status(bool connected) {
  std::uint8_t in[4] = {static_cast<std::uint8_t>(connected ? 1 : 0), 0, 0, 0};
  std::uint8_t out[4] = {};
  if (auto r = tw::device_io_control(*handle_, tw::kIoctlSetMediaStatus, in, out); !r)
    return std::unexpected(IoError::os(r.error()));
  return {};
}

std::expected<void, IoError> rename_interface(const TapDevice& device, std::string_view new_name) {
  auto alias = ih::luid_to_alias(device.luid());
  if (!alias) return std::unexpected(IoError::os(alias.error()));
  if (*alias == new_name) return {};
  if (auto r = ih::set_interface_name(device.if_index(), new_name); !r)
    return std::unexpected(IoError::os(r.error()));
  return {};
}

}  // namespace tunkit::platform::windows::tap
