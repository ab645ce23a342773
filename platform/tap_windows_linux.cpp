#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/ip_helper.hpp"
#include "platform/tap_windows.hpp"
#include "platform/utf16.hpp"

namespace platform::tap_windows {

namespace ih = ip_helper;

File::~File() {
  ::close(fd_);
}

WaitObject Overlapped::wait_object(const File& file) const noexcept {
  switch (op_) {
    case Op::Read:
      return WaitObject{file.fd(), POLLIN, nullptr};
    case Op::Write:
      return WaitObject{file.fd(), POLLOUT, nullptr};
    case Op::None:
      break;
  }
  return WaitObject::of(*event_);
}

std::expected<FileHandle, OsError> create_file(std::string_view path, std::uint32_t access,
                                               std::uint32_t, std::uint32_t disposition,
                                               std::uint32_t) {
  constexpr std::string_view kPrefix = "\\\\.\\Global\\";
  constexpr std::string_view kSuffix = ".tap";
  if (disposition != kOpenExisting || !(access & kGenericRead) || !(access & kGenericWrite))
    return std::unexpected(OsError{kErrorInvalidParameter, 0});
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix))
    return std::unexpected(OsError{kErrorFileNotFound, ENOENT});
  auto guid =
      ih::parse_guid(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
  if (!guid) return std::unexpected(OsError{kErrorFileNotFound, ENOENT});
  auto luid = ih::guid_to_luid(*guid);
  if (!luid) return std::unexpected(OsError{kErrorFileNotFound, ENOENT});
  if (ih::luid_if_type(*luid) != ih::kIfTypeEthernet)
    return std::unexpected(OsError{kErrorFileNotFound, ENOENT});
  auto name = ih::luid_to_alias(*luid);
  if (!name) return std::unexpected(name.error());
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name->c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    // Attached already (busy), or not a TAP interface.
    return std::unexpected(OsError{e == EBUSY ? kErrorAccessDenied : kErrorFileNotFound, e});
  }
  return std::make_shared<File>(fd);
}

namespace {

std::expected<std::size_t, OsError> try_io(Overlapped&, int fd, bool read, std::uint8_t* rbuf,
                                           const std::uint8_t* wbuf, std::size_t len) {
  for (;;) {
    const ssize_t n = read ? ::read(fd, rbuf, len) : ::write(fd, wbuf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::unexpected(OsError{kErrorIoPending, EAGAIN});
    return std::unexpected(OsError::from_errno(errno));
  }
}

}  // namespace

std::expected<std::size_t, OsError> read_file(File& file, std::span<std::uint8_t> buf,
                                              Overlapped& ov) {
  auto r = try_io(ov, file.fd(), true, buf.data(), nullptr, buf.size());
  if (!r && r.error().code == kErrorIoPending) {
    ov.op_ = Overlapped::Op::Read;
    ov.read_buf_ = buf.data();
    ov.len_ = buf.size();
    return r;
  }
  (void)ov.event_->set();
  return r;
}

std::expected<std::size_t, OsError> write_file(File& file, std::span<const std::uint8_t> data,
                                               Overlapped& ov) {
  auto r = try_io(ov, file.fd(), false, nullptr, data.data(), data.size());
  if (!r && r.error().code == kErrorIoPending) {
    ov.op_ = Overlapped::Op::Write;
    ov.write_buf_ = data.data();
    ov.len_ = data.size();
    return r;
  }
  (void)ov.event_->set();
  return r;
}

std::expected<std::size_t, OsError> get_overlapped_result(File& file, Overlapped& ov, bool wait) {
  if (ov.op_ == Overlapped::Op::None) return std::unexpected(OsError{kErrorOperationAborted, 0});
  for (;;) {
    const bool read = ov.op_ == Overlapped::Op::Read;
    auto r = try_io(ov, file.fd(), read, ov.read_buf_, ov.write_buf_, ov.len_);
    if (r || r.error().code != kErrorIoPending) {
      ov.op_ = Overlapped::Op::None;
      (void)ov.event_->set();
      return r;
    }
    if (!wait) return std::unexpected(OsError{kErrorIoIncomplete, 0});
    pollfd p{file.fd(), static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(OsError::from_errno(errno));
  }
}

void cancel_io(File&, Overlapped& ov) {
  if (ov.op_ == Overlapped::Op::None) return;
  ov.op_ = Overlapped::Op::None;
  (void)ov.event_->set();
}

std::expected<std::size_t, OsError> device_io_control(File& file, std::uint32_t code,
                                                      std::span<const std::uint8_t> in,
                                                      std::span<std::uint8_t> out) {
  switch (code) {
    case kIoctlGetVersion: {
      // Major, minor, debug flag: a current driver.
      const std::uint32_t version[3] = {9, 24, 0};
      const std::size_t n = std::min(out.size(), sizeof version);
      std::memcpy(out.data(), version, n);
      return n;
    }
    case kIoctlSetMediaStatus: {
      if (in.size() < 4) return std::unexpected(OsError{kErrorInvalidParameter, 0});
      std::uint32_t status = 0;
      std::memcpy(&status, in.data(), 4);
      int carrier = status ? 1 : 0;
      if (::ioctl(file.fd(), TUNSETCARRIER, &carrier) < 0)
        return std::unexpected(OsError::from_errno(errno));
      return std::min<std::size_t>(out.size(), 4);
    }
    default:
      return std::unexpected(OsError{kErrorInvalidFunction, 0});
  }
}

namespace {

namespace sa = setup_api;
namespace rg = registry;

std::optional<std::uint32_t> read_u32(rg::Registry& reg, const std::string& key,
                                      std::string_view name) {
  std::uint8_t buf[4];
  auto q = reg.query_value(key, name, buf, nullptr);
  if (!q || q->size != 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, buf, 4);
  return v;
}

class TapDriver final : public sa::Driver {
 public:
  std::expected<void, OsError> install(sa::DeviceManager& dm, sa::DevInst dev) override {
    auto key = dm.driver_key(dev);
    if (!key) return std::unexpected(key.error());
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "tvtap%d", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    int persist = 1;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0 || ::ioctl(fd, TUNSETPERSIST, &persist) < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(OsError::from_errno(e));
    }
    ::close(fd);
    auto index = ih::name_to_index(ifr.ifr_name);
    if (!index) return std::unexpected(index.error());
    auto guid = ih::luid_to_guid(ih::make_luid(*index, ih::kIfTypeEthernet));
    if (!guid) return std::unexpected(guid.error());
    auto& reg = dm.registry();
    (void)reg.set_value(*key, "NetCfgInstanceId", rg::string_value(ih::to_registry_string(*guid)));
    (void)reg.set_value(*key, "*IfType", rg::dword_value(ih::kIfTypeEthernet));
    (void)reg.set_value(*key, "NetLuidIndex", rg::dword_value(*index));
    return {};
  }

  std::expected<void, OsError> remove(sa::DeviceManager& dm, sa::DevInst dev) override {
    auto key = dm.driver_key(dev);
    if (!key) return std::unexpected(key.error());
    auto index = read_u32(dm.registry(), *key, "NetLuidIndex");
    if (!index) return {};
    return ih::delete_interface(*index);
  }

  std::expected<void, OsError> property_change(sa::DeviceManager& dm, sa::DevInst dev,
                                               sa::StateChange change) override {
    if (change != sa::StateChange::Enable) return {};
    auto key = dm.driver_key(dev);
    if (!key) return std::unexpected(key.error());
    auto index = read_u32(dm.registry(), *key, "NetLuidIndex");
    std::uint8_t buf[64];
    auto q = dm.registry().query_value(*key, "NetworkAddress", buf, nullptr);
    if (!index || !q) return {};
    std::u16string units(q->size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
    const std::string text = from_utf16_until_nul(units);
    if (text.size() != 12) return std::unexpected(OsError{kErrorInvalidData, 0});
    std::array<std::uint8_t, 6> mac{};
    for (int i = 0; i < 6; ++i) {
      auto hex = [](char c) {
        return (c >= '0' && c <= '9')   ? c - '0'
               : (c >= 'A' && c <= 'F') ? c - 'A' + 10
               : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                        : -1;
      };
      const int hi = hex(text[2 * i]), lo = hex(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::unexpected(OsError{kErrorInvalidData, 0});
      mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return ih::set_interface_mac(*index, mac);
  }
};

}  // namespace

void install_driver(sa::DeviceManager& devices) {
  static std::mutex mu;
  static std::set<sa::DeviceManager*> done;
  std::lock_guard lock(mu);
  if (!done.insert(&devices).second) return;
  sa::DriverInfo info;
  info.version = (9ull << 48) | (24ull << 32);
  info.description = "TAP-Windows Adapter V9";
  info.hardware_ids = {std::string(kComponentId)};
  info.driver = std::make_shared<TapDriver>();
  devices.add_driver(std::move(info));
}

}  // namespace platform::tap_windows
