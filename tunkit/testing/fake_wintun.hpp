// Test helper: a stand-in for the Wintun driver library, a loader that offers it (with entry
// points left out on request), and a `System` built on them with a made-up interface list. The
// driver's state is process-wide, as a loaded library's is: one test at a time uses it.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/event.hpp"
#include "platform/library.hpp"
#include "platform/setup_api.hpp"
#include "platform/utf16.hpp"
#include "platform/win_error.hpp"
#include "platform/wintun.hpp"
#include "tunkit/platform/windows/system.hpp"

namespace tunkit::testing {

namespace pw = ::platform;
namespace wt = ::platform::wintun;

struct FakeWintun {
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> rx;  // packets the interface has for the reader
  std::vector<std::uint8_t> holding;         // the packet handed out by the last receive
  std::vector<std::vector<std::uint8_t>> sent;
  // The slots handed out for sending and not yet sent: each allocation its own, as in the ring,
  // so that two threads sending at once never share one.
  std::list<std::vector<std::uint8_t>> tx;
  std::uint32_t alloc_error = 0;    // AllocateSendPacket fails with it while non-zero
  std::uint32_t send_error = 0;     // SendPacket refuses the packet with it while non-zero
  std::uint32_t receive_error = 0;  // ReceivePacket fails with it while non-zero
  int create_failures = 0;          // CreateAdapter fails this many more times
  std::uint32_t create_error = pw::kErrorAlreadyExists;
  std::uint32_t open_error = 0;     // OpenAdapter fails with it when non-zero
  std::uint32_t session_error = 0;  // StartSession fails with it when non-zero
  std::vector<std::string> calls;   // "create tun0", "open x", "close", "delete driver", ...
  std::optional<pw::ip_helper::Guid> last_guid;
  std::uint32_t next_index = 40;
  std::atomic<int> live_adapters{0};
  std::atomic<int> live_sessions{0};
  wt::LoggerCallback logger = nullptr;
  std::shared_ptr<pw::Event> read_event =
      pw::Event::create(pw::Event::Reset::Manual, false).value();

  // A packet arrives from the system.
  void arrive(std::vector<std::uint8_t> packet) {
    std::lock_guard l(mu);
    rx.push_back(std::move(packet));
    (void)read_event->set();
  }
  std::vector<std::string> take_calls() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
};

inline FakeWintun*& fake_slot() {
  static FakeWintun* f = nullptr;
  return f;
}
inline FakeWintun& fake() {
  return *fake_slot();
}

struct FakeAdapter {
  std::uint64_t luid;
};
struct FakeSession {};

namespace fake_fns {

inline wt::AdapterHandle create(const char16_t* name, const char16_t*,
                                const pw::ip_helper::Guid* g) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  f.calls.push_back("create " + pw::from_utf16_cstr(name));
  f.last_guid.reset();
  if (g) f.last_guid = *g;
  if (f.create_failures > 0) {
    --f.create_failures;
    pw::set_last_error(f.create_error);
    return nullptr;
  }
  ++f.live_adapters;
  return reinterpret_cast<wt::AdapterHandle>(
      new FakeAdapter{pw::ip_helper::make_luid(f.next_index++, pw::ip_helper::kIfTypePropVirtual)});
}
inline void close(wt::AdapterHandle a) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  f.calls.push_back("close");
  --f.live_adapters;
  delete reinterpret_cast<FakeAdapter*>(a);
}
inline wt::AdapterHandle open(const char16_t* name) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  f.calls.push_back("open " + pw::from_utf16_cstr(name));
  if (f.open_error) {
    pw::set_last_error(f.open_error);
    return nullptr;
  }
  ++f.live_adapters;
  return reinterpret_cast<wt::AdapterHandle>(
      new FakeAdapter{pw::ip_helper::make_luid(f.next_index++, pw::ip_helper::kIfTypePropVirtual)});
}
inline void get_luid(wt::AdapterHandle a, std::uint64_t* luid) {
  *luid = reinterpret_cast<FakeAdapter*>(a)->luid;
}
inline std::uint32_t version() {
  return 0x000E0000;
}
inline int delete_driver() {
  auto& f = fake();
  std::lock_guard l(f.mu);
  f.calls.push_back("delete driver");
  return 1;
}
inline void set_logger(wt::LoggerCallback cb) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  f.logger = cb;
}
inline wt::SessionHandle start_session(wt::AdapterHandle, std::uint32_t) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  f.calls.push_back("start session");
  if (f.session_error) {
    pw::set_last_error(f.session_error);
    return nullptr;
  }
  ++f.live_sessions;
  return reinterpret_cast<wt::SessionHandle>(new FakeSession);
}
inline void end_session(wt::SessionHandle s) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  f.calls.push_back("end session");
  --f.live_sessions;
  delete reinterpret_cast<FakeSession*>(s);
}
inline wt::EventHandle read_event(wt::SessionHandle) {
  return fake().read_event->fd();
}
inline std::uint8_t* receive(wt::SessionHandle, std::uint32_t* size) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  if (f.receive_error) {
    pw::set_last_error(f.receive_error);
    return nullptr;
  }
  if (f.rx.empty()) {
    pw::set_last_error(pw::kErrorNoMoreItems);
    return nullptr;
  }
  f.holding = std::move(f.rx.front());
  f.rx.pop_front();
  if (f.rx.empty()) (void)f.read_event->reset();
  *size = static_cast<std::uint32_t>(f.holding.size());
  return f.holding.data();
}
inline void release(wt::SessionHandle, const std::uint8_t*) {}
inline std::uint8_t* allocate(wt::SessionHandle, std::uint32_t size) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  if (f.alloc_error) {
    pw::set_last_error(f.alloc_error);
    return nullptr;
  }
  return f.tx.emplace_back(size, 0).data();
}
inline void send(wt::SessionHandle, const std::uint8_t* packet) {
  auto& f = fake();
  std::lock_guard l(f.mu);
  auto slot = std::find_if(f.tx.begin(), f.tx.end(),
                           [&](const std::vector<std::uint8_t>& t) { return t.data() == packet; });
  if (slot == f.tx.end()) return;
  auto bytes = std::move(*slot);
  f.tx.erase(slot);
  if (f.send_error) {
    pw::set_last_error(f.send_error);
    return;
  }
  f.sent.push_back(std::move(bytes));
}

}  // namespace fake_fns

// Offers the fake library under any name; entry points in `missing` are not found.
class FakeLoader final : public pw::LibraryLoader {
 public:
  std::set<std::string> missing;
  std::optional<std::uint32_t> load_error;  // 0: fails without an error
  int loads = 0;
  int frees = 0;

  pw::LibraryHandle load(std::u16string_view) noexcept override {
    if (load_error) {
      pw::set_last_error(*load_error);
      return nullptr;
    }
    ++loads;
    return this;
  }
  void* symbol(pw::LibraryHandle, const char* name) noexcept override {
    if (missing.contains(name)) {
      pw::set_last_error(pw::kErrorProcNotFound);
      return nullptr;
    }
    static const std::map<std::string, void*> table = {
        {"WintunCreateAdapter", reinterpret_cast<void*>(&fake_fns::create)},
        {"WintunCloseAdapter", reinterpret_cast<void*>(&fake_fns::close)},
        {"WintunOpenAdapter", reinterpret_cast<void*>(&fake_fns::open)},
        {"WintunGetAdapterLUID", reinterpret_cast<void*>(&fake_fns::get_luid)},
        {"WintunGetRunningDriverVersion", reinterpret_cast<void*>(&fake_fns::version)},
        {"WintunDeleteDriver", reinterpret_cast<void*>(&fake_fns::delete_driver)},
        {"WintunSetLogger", reinterpret_cast<void*>(&fake_fns::set_logger)},
        {"WintunStartSession", reinterpret_cast<void*>(&fake_fns::start_session)},
        {"WintunEndSession", reinterpret_cast<void*>(&fake_fns::end_session)},
        {"WintunGetReadWaitEvent", reinterpret_cast<void*>(&fake_fns::read_event)},
        {"WintunReceivePacket", reinterpret_cast<void*>(&fake_fns::receive)},
        {"WintunReleaseReceivePacket", reinterpret_cast<void*>(&fake_fns::release)},
        {"WintunAllocateSendPacket", reinterpret_cast<void*>(&fake_fns::allocate)},
        {"WintunSendPacket", reinterpret_cast<void*>(&fake_fns::send)},
    };
    auto it = table.find(name);
    if (it == table.end()) {
      pw::set_last_error(pw::kErrorProcNotFound);
      return nullptr;
    }
    return it->second;
  }
  void free(pw::LibraryHandle) noexcept override { ++frees; }
};

// A clock whose sleeps advance it and are remembered.
struct SleepRecorder {
  base::ManualClock clock;
  std::mutex mu;
  std::vector<base::Duration> sleeps;
  // Called after each sleep with the number of sleeps so far.
  std::function<void(std::size_t)> on_sleep;
};

// The fake driver installed for the fixture's life, and a `System` on it: the interface names in
// `names_in_use`, every LUID's index its bits 24..47 (unless `luid_to_index_error`), a device
// list and registry of its own, and virtual time.
class FakeWintunScope {
 public:
  FakeWintunScope() : devices_(registry_) {
    fake_slot() = &fake_;
    system_.loader = &loader;
    system_.adapters_addresses =
        [this]() -> pw::ip_helper::Result<std::vector<pw::ip_helper::AdapterAddresses>> {
      if (list_error) return std::unexpected(pw::OsError{*list_error, 0});
      std::vector<pw::ip_helper::AdapterAddresses> out;
      for (const auto& n : names_in_use) {
        pw::ip_helper::AdapterAddresses a;
        a.friendly_name = n;
        out.push_back(a);
      }
      return out;
    };
    system_.luid_to_index =
        [this](pw::ip_helper::Luid luid) -> pw::ip_helper::Result<std::uint32_t> {
      if (luid_to_index_error) return std::unexpected(pw::OsError{*luid_to_index_error, 0});
      return pw::ip_helper::luid_net_index(luid);
    };
    system_.devices = &devices_;
    system_.registry = &registry_;
    system_.os_version = [this] { return os_version; };
    system_.clock = &time.clock;
    system_.sleep = [this](base::Duration d) {
      std::size_t n;
      {
        std::lock_guard l(time.mu);
        time.sleeps.push_back(d);
        time.clock.advance(d);
        n = time.sleeps.size();
      }
      if (time.on_sleep) time.on_sleep(n);
    };
  }
  ~FakeWintunScope() { fake_slot() = nullptr; }

  FakeWintun& driver() { return fake_; }
  const platform::windows::System& system() const { return system_; }
  pw::setup_api::DeviceManager& devices() { return devices_; }

  FakeLoader loader;
  std::vector<std::string> names_in_use;
  std::optional<std::uint32_t> list_error;
  std::optional<std::uint32_t> luid_to_index_error;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> os_version = std::pair(10u, 0u);
  SleepRecorder time;

 private:
  FakeWintun fake_;
  pw::registry::Registry registry_;
  pw::setup_api::DeviceManager devices_;
  platform::windows::System system_;
};

}  // namespace tunkit::testing
