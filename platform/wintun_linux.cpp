// The built-in "wintun.dll" over /dev/net/tun (see platform/wintun.hpp for the mapping).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/ip_helper.hpp"
#include "platform/tun_offload.hpp"
#include "platform/utf16.hpp"
#include "platform/win_error.hpp"
#include "platform/wintun.hpp"

namespace platform::wintun {

namespace offload = ::platform::tun_offload;

struct Adapter {
  int fd = -1;   // the queue: detached between sessions, it keeps the interface alive
  int ctl = -1;  // a socket in the adapter's namespace, for interface flag ioctls
  std::uint32_t index = 0;
  bool vnet_hdr = false;  // every packet crosses the descriptor behind a virtio-net header
  std::atomic<bool> in_session{false};
};

// A session's receive side: the last read and, for a TSO read, the segment to hand out next.
// Receives of one session never run at once, so it needs no lock.
struct Receiver {
  std::optional<offload::GsoPacket> gso;
  std::size_t next = 0;
  // The read (virtio header, packet, and room to notice a packet larger than any session
  // carries) and the segment handed out from it.
  alignas(16) std::uint8_t frame[offload::kVirtioNetHdrLen + kMaxIpPacketSize + 64];
  alignas(16) std::uint8_t segment[kMaxIpPacketSize];
};

struct Session {
  Adapter* adapter;
  std::unique_ptr<Receiver> rx = std::make_unique<Receiver>();
};

namespace {

std::atomic<LoggerCallback> g_logger{nullptr};

void driver_log(int level, const std::string& text) {
  const LoggerCallback cb = g_logger.load(std::memory_order_acquire);
  if (!cb) return;
  // FILETIME: 100 ns units since 1601-01-01.
  constexpr std::uint64_t kEpochOffset = 116444736000000000ull;
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::u16string msg = to_utf16(text);
  cb(level, kEpochOffset + static_cast<std::uint64_t>(since_1970.count() / 100), msg.c_str());
}

void fail(std::uint32_t code, int e = 0) {
  set_last_error(code, e);
}
void fail_errno(int e) {
  set_last_error(OsError::from_errno(e));
}

// The queue, with a virtio-net header on every packet and TSO and checksum offload on where the
// kernel takes them: the stack then hands over 64 KiB TCP sends in one read, and takes as much
// in one write.
int open_queue(const char* name, std::string* chosen, bool* vnet_hdr) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | IFF_VNET_HDR;
  bool vnet = true;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE;
    vnet = false;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      const int e = errno;
      ::close(fd);
      return -e;
    }
  }
  if (vnet) {
    int size = static_cast<int>(offload::kVirtioNetHdrLen);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
      const int e = errno;
      ::close(fd);
      return -e;
    }
    // Without offloads the header stays empty both ways.
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN);
  }
  if (chosen) *chosen = ifr.ifr_name;
  *vnet_hdr = vnet;
  return fd;
}

int index_of(int ctl, const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(ctl, SIOCGIFINDEX, &ifr) < 0) return -errno;
  return ifr.ifr_ifindex;
}

bool set_queue(int fd, short flag) {
  ifreq ifr{};
  ifr.ifr_flags = flag;
  return ::ioctl(fd, TUNSETQUEUE, &ifr) == 0;
}

void set_carrier(int fd, bool on) {
  int v = on ? 1 : 0;
  ::ioctl(fd, TUNSETCARRIER, &v);
}

// Sets IFF_UP on the adapter's interface, whatever it is called now.
int bring_up(const Adapter& a) {
  ifreq ifr{};
  ifr.ifr_ifindex = static_cast<int>(a.index);
  if (::ioctl(a.ctl, SIOCGIFNAME, &ifr) < 0) return errno;
  if (::ioctl(a.ctl, SIOCGIFFLAGS, &ifr) < 0) return errno;
  if (ifr.ifr_flags & IFF_UP) return 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(a.ctl, SIOCSIFFLAGS, &ifr) < 0 ? errno : 0;
}

Adapter* finish(int fd, int ctl, std::uint32_t index, bool vnet_hdr) {
  set_queue(fd, IFF_DETACH_QUEUE);
  auto* a = new Adapter;
  a->fd = fd;
  a->ctl = ctl;
  a->index = index;
  a->vnet_hdr = vnet_hdr;
  return a;
}

// Owns a descriptor until released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

AdapterHandle create_adapter(const char16_t* name16, const char16_t*, const ip_helper::Guid*) {
  if (!name16) return fail(kErrorInvalidParameter), nullptr;
  const std::string name = from_utf16_cstr(name16);
  if (!ip_helper::is_valid_interface_name(name)) return fail(kErrorInvalidName), nullptr;
  if (ip_helper::name_to_index(name)) return fail(kErrorAlreadyExists, EEXIST), nullptr;
  // A fresh interface under a name of the kernel's choosing, then renamed: attaching by the
  // wanted name would join an interface that appeared meanwhile.
  std::string fresh;
  bool vnet = false;
  const int fd = open_queue("tvnew%d", &fresh, &vnet);
  if (fd < 0) return fail_errno(-fd), nullptr;
  FdGuard fd_guard{fd};
  FdGuard ctl{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (ctl.fd < 0) return fail_errno(errno), nullptr;
  const int index = index_of(ctl.fd, fresh);
  if (index < 0) return fail_errno(-index), nullptr;
  set_carrier(fd, false);
  if (auto r = ip_helper::set_interface_name(static_cast<std::uint32_t>(index), name); !r) {
    const bool taken = r.error().code == kErrorObjectAlreadyExists;
    set_last_error(taken ? OsError{kErrorAlreadyExists, EEXIST} : r.error());
    return nullptr;
  }
  driver_log(kLogInfo, "Created adapter " + name);
  return finish(fd_guard.release(), ctl.release(), static_cast<std::uint32_t>(index), vnet);
}

AdapterHandle open_adapter(const char16_t* name16) {
  if (!name16) return fail(kErrorInvalidParameter), nullptr;
  const std::string name = from_utf16_cstr(name16);
  if (!ip_helper::is_valid_interface_name(name)) return fail(kErrorInvalidName), nullptr;
  // TUNSETIFF creates what it does not find, so the name must be there first.
  auto expected_index = ip_helper::name_to_index(name);
  if (!expected_index) return set_last_error(expected_index.error()), nullptr;
  bool vnet = false;
  const int fd = open_queue(name.c_str(), nullptr, &vnet);
  if (fd < 0) return fail(kErrorFileNotFound, -fd), nullptr;
  FdGuard fd_guard{fd};
  FdGuard ctl{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (ctl.fd < 0) return fail_errno(errno), nullptr;
  const int index = index_of(ctl.fd, name);
  if (index < 0 || static_cast<std::uint32_t>(index) != *expected_index)
    return fail(kErrorFileNotFound, ENODEV), nullptr;
  driver_log(kLogInfo, "Opened adapter " + name);
  return finish(fd_guard.release(), ctl.release(), static_cast<std::uint32_t>(index), vnet);
}

void close_adapter(AdapterHandle a) {
  if (!a) return;
  ::close(a->fd);
  ::close(a->ctl);
  delete a;
}

void get_adapter_luid(AdapterHandle a, std::uint64_t* luid) {
  *luid = ip_helper::make_luid(a->index, ip_helper::kIfTypePropVirtual);
}

std::uint32_t get_running_driver_version() {
  return 0x000E0000;
}

int delete_driver() {
  return 1;  // nothing is installed: the TUN driver is the kernel's
}

void set_logger(LoggerCallback cb) {
  g_logger.store(cb, std::memory_order_release);
}

SessionHandle start_session(AdapterHandle a, std::uint32_t capacity) {
  if (capacity == 0 || (capacity & (capacity - 1)) != 0)
    return fail(kErrorInvalidParameter), nullptr;
  if (a->in_session.exchange(true)) return fail(kErrorAlreadyExists, EBUSY), nullptr;
  if (!set_queue(a->fd, IFF_ATTACH_QUEUE)) {
    const int e = errno;
    a->in_session.store(false);
    driver_log(kLogErr, "Failed to attach the adapter queue");
    return fail_errno(e), nullptr;
  }
  if (const int e = bring_up(*a); e != 0) {
    set_queue(a->fd, IFF_DETACH_QUEUE);
    a->in_session.store(false);
    return fail_errno(e), nullptr;
  }
  set_carrier(a->fd, true);
  Session* s = nullptr;
  try {
    s = new Session{a};
  } catch (const std::bad_alloc&) {
    set_carrier(a->fd, false);
    set_queue(a->fd, IFF_DETACH_QUEUE);
    a->in_session.store(false);
    return fail(kErrorNotEnoughMemory, ENOMEM), nullptr;
  }
  return s;
}

void end_session(SessionHandle s) {
  if (!s) return;
  set_carrier(s->adapter->fd, false);
  set_queue(s->adapter->fd, IFF_DETACH_QUEUE);
  s->adapter->in_session.store(false);
  delete s;
}

EventHandle get_read_wait_event(SessionHandle s) {
  return s->adapter->fd;
}

// The packet a thread is sending, in a buffer sized to the largest it has sent: one made for the
// largest IP packet would keep 64 KiB in every runtime worker that ever wrote a packet alone.
struct PacketBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t capacity = 0;
  std::uint32_t size = 0;
};
constexpr std::uint32_t kLeastSendBuffer = 2048;

thread_local PacketBuffer t_tx;

// One read from the descriptor into the frame: its length (virtio header included), 0 for
// nothing now, -1 with the last error set.
ssize_t read_frame(Session& s, std::size_t header) {
  Receiver& rx = *s.rx;
  const std::size_t room = header + kMaxIpPacketSize;
  for (;;) {
    // A read that reaches beyond `room` is larger than any session may carry: dropped.
    const ssize_t n = ::read(s.adapter->fd, rx.frame, sizeof rx.frame);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return fail(kErrorNoMoreItems, EAGAIN), -1;
      if (errno == EBADFD || errno == EIO || errno == ENXIO)
        return fail(kErrorHandleEof, errno), -1;
      return fail_errno(errno), -1;
    }
    if (n == 0) return fail(kErrorNoMoreItems, 0), -1;
    if (static_cast<std::size_t>(n) > room || static_cast<std::size_t>(n) <= header) continue;
    return n;
  }
}

std::uint8_t* receive_packet(SessionHandle s, std::uint32_t* size) {
  Receiver& rx = *s->rx;
  if (!s->adapter->vnet_hdr) {
    const ssize_t n = read_frame(*s, 0);
    if (n < 0) return nullptr;
    *size = static_cast<std::uint32_t>(n);
    return rx.frame;
  }
  for (;;) {
    if (rx.gso && rx.next < rx.gso->segments()) {
      const std::size_t n = rx.gso->segment(rx.next++, rx.segment);
      *size = static_cast<std::uint32_t>(n);
      return rx.segment;
    }
    rx.gso.reset();
    const ssize_t n = read_frame(*s, offload::kVirtioNetHdrLen);
    if (n < 0) return nullptr;
    auto parsed = offload::GsoPacket::parse({rx.frame, static_cast<std::size_t>(n)});
    // What the kernel should never hand over (another GSO type, checksum offsets outside the
    // packet) is dropped like a packet no session could carry.
    if (!parsed) continue;
    if (!parsed->is_gso()) {
      const auto whole = parsed->whole();
      *size = static_cast<std::uint32_t>(whole.size());
      return const_cast<std::uint8_t*>(whole.data());
    }
    rx.gso = *parsed;
    rx.next = 0;
  }
}

void release_receive_packet(SessionHandle, const std::uint8_t*) {}

std::uint8_t* allocate_send_packet(SessionHandle, std::uint32_t size) {
  if (size == 0 || size > kMaxIpPacketSize) return fail(kErrorInvalidData), nullptr;
  PacketBuffer& b = t_tx;
  if (size > b.capacity) {
    const std::uint32_t cap = std::bit_ceil(std::max(size, kLeastSendBuffer));
    b.data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    b.capacity = cap;
  }
  b.size = size;
  return b.data.get();
}

// 0 once the driver took the packet, else the write's errno (a link that is down refuses every
// packet with EIO).
int write_iov(int fd, const iovec* iov, int count) {
  for (;;) {
    if (::writev(fd, iov, count) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void send_packet(SessionHandle s, const std::uint8_t* packet) {
  if (!t_tx.data || packet != t_tx.data.get()) return;
  static constexpr std::uint8_t kEmpty[offload::kVirtioNetHdrLen] = {};
  const iovec iov[2] = {{const_cast<std::uint8_t*>(kEmpty), offload::kVirtioNetHdrLen},
                        {const_cast<std::uint8_t*>(packet), t_tx.size}};
  const bool vnet = s->adapter->vnet_hdr;
  if (const int e = write_iov(s->adapter->fd, vnet ? iov : iov + 1, vnet ? 2 : 1); e != 0)
    fail_errno(e);
  else
    set_last_error(0);
}

// Counts the packets of the writes the device refused, and the first refusal's errno.
struct DeviceSink final : offload::GroBatch::Sink {
  int fd;
  std::uint32_t lost = 0;
  int first_error = 0;
  explicit DeviceSink(int f) : fd(f) {}
  bool write(std::span<const iovec> iov) override {
    const int e = write_iov(fd, iov.data(), static_cast<int>(iov.size()));
    if (e == 0) return true;
    // A refused offload is written again packet by packet.
    if (e == EINVAL && iov.size() > 2) return false;
    // The virtio header, then one iovec per packet, or a whole packet behind it.
    lost += iov.size() > 2 ? static_cast<std::uint32_t>(iov.size() - 1) : 1;
    if (first_error == 0) first_error = e;
    return true;
  }
};

std::uint32_t send_packets(SessionHandle s, const PacketView* packets, std::uint32_t count) {
  const int fd = s->adapter->fd;
  DeviceSink sink(fd);
  if (!s->adapter->vnet_hdr) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const iovec iov{const_cast<std::uint8_t*>(packets[i].data), packets[i].size};
      (void)sink.write(std::span<const iovec>(&iov, 1));
    }
  } else {
    // On the stack, not one per thread: every runtime worker that ever wrote a batch would keep
    // one for good.
    offload::GroBatch gro;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (packets[i].size == 0 || packets[i].size > kMaxIpPacketSize) continue;
      gro.add({packets[i].data, packets[i].size}, sink);
    }
    gro.flush(sink);
  }
  if (sink.lost > 0)
    fail_errno(sink.first_error);
  else
    set_last_error(0);
  return sink.lost;
}

const BuiltinSymbol kSymbols[] = {
    {"WintunCreateAdapter", reinterpret_cast<void*>(&create_adapter)},
    {"WintunCloseAdapter", reinterpret_cast<void*>(&close_adapter)},
    {"WintunOpenAdapter", reinterpret_cast<void*>(&open_adapter)},
    {"WintunGetAdapterLUID", reinterpret_cast<void*>(&get_adapter_luid)},
    {"WintunGetRunningDriverVersion", reinterpret_cast<void*>(&get_running_driver_version)},
    {"WintunDeleteDriver", reinterpret_cast<void*>(&delete_driver)},
    {"WintunSetLogger", reinterpret_cast<void*>(&set_logger)},
    {"WintunStartSession", reinterpret_cast<void*>(&start_session)},
    {"WintunEndSession", reinterpret_cast<void*>(&end_session)},
    {"WintunGetReadWaitEvent", reinterpret_cast<void*>(&get_read_wait_event)},
    {"WintunReceivePacket", reinterpret_cast<void*>(&receive_packet)},
    {"WintunReleaseReceivePacket", reinterpret_cast<void*>(&release_receive_packet)},
    {"WintunAllocateSendPacket", reinterpret_cast<void*>(&allocate_send_packet)},
    {"WintunSendPacket", reinterpret_cast<void*>(&send_packet)},
    {kSendPacketsEntryPoint, reinterpret_cast<void*>(&send_packets)},
};

// The table stays in step with the function types.
static_assert(std::is_same_v<decltype(&create_adapter), CreateAdapterFn>);
static_assert(std::is_same_v<decltype(&receive_packet), ReceivePacketFn>);
static_assert(std::is_same_v<decltype(&send_packet), SendPacketFn>);
static_assert(std::is_same_v<decltype(&send_packets), SendPacketsFn>);

}  // namespace

std::span<const BuiltinSymbol> builtin_symbols() {
  return kSymbols;
}

}  // namespace platform::wintun
