// The Wintun binding, adapter open/create, the orphan check and session I/O against a stand-in
// driver library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tunkit/log_hook.hpp"
#include "tunkit/platform/windows/tun/adapter.hpp"
#include "tunkit/testing/fake_wintun.hpp"

namespace tunkit::platform::windows::tun {
namespace {

namespace pw = ::platform;
namespace sa = ::platform::setup_api;
using namespace std::chrono_literals;
using testing::FakeWintunScope;

// Events that reach the layer's log hook during a test.
class HookCapture {
 public:
  // The log hook is one for the whole process and the sink keeps `this`, so only one capture may
  // live at a time, and it must not outlive its test.
  explicit HookCapture(log_hook::LevelFilter max) {
    log_hook::set_max_level(max);
    log_hook::set_sink(
        [this](log_hook::Level level, std::string_view target, std::string_view msg) {
          // The mutex lets a line logged on another thread arrive while the test reads `events()`.
          std::lock_guard l(mu_);
          events_.push_back({level, std::string(target), std::string(msg)});
        });
  }
  // Without this the hook would go on calling into a destroyed object. The level goes back to Off
  // as well, the state `TheHookStartsOff` counts on.
  ~HookCapture() {
    log_hook::set_sink(nullptr);
    log_hook::set_max_level(log_hook::LevelFilter::Off);
  }
  struct Event {
    log_hook::Level level;
    std::string target, message;
  };
  // Hands out a copy made under the mutex, so the result stays stable while more lines arrive.
  std::vector<Event> events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// ---- loading ----

TEST(WintunApi, AMissingFileFailsWithModuleNotFound) {
  auto api = WintunApi::load("/nonexistent/wintun.dll", pw::system_library_loader());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().text, "LoadLibraryExW failed");
  ASSERT_TRUE(api.error().cause);
  // The OS code must survive inside the load error, since `load_failure` builds the cause of the
  // I/O error from it.
  EXPECT_EQ(api.error().cause->code, pw::kErrorModNotFound);
  const IoError e = load_failure(api.error());
  EXPECT_EQ(e.kind(), ErrorKind::Other);
  EXPECT_NE(e.to_string().find(
                "LoadLibraryExW failed: The specified module could not be found. (os error 126"),
            std::string::npos)
      << e.to_string();
}

TEST(WintunApi, TheBuiltInLibraryResolvesEveryEntryPoint) {
  auto api = WintunApi::load("WINTUN.DLL", pw::system_library_loader());
  ASSERT_TRUE(api) << api.error().to_string();
  // One slot is enough to look at: `load` fails at the first required symbol it cannot find, so
  // success already means that the required ones were resolved.
  EXPECT_NE((*api)->send_packet, nullptr);
}

TEST(WintunApi, AnyMissingEntryPointFailsTheLoadAndReleasesTheLibrary) {
  FakeWintunScope scope;
  // Never called, still required.
  scope.loader.missing = {"WintunGetRunningDriverVersion"};
  auto api = WintunApi::load("wintun.dll", scope.loader);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().to_string(),
            "GetProcAddress failed: The specified procedure could not be found. (os error 127)");
  // The library was loaded before its symbols were looked up, so the failed load has to give it
  // back, and exactly once: the table's destructor does it when `load` drops the table.
  EXPECT_EQ(scope.loader.frees, 1);
}

TEST(WintunApi, AFailureTheSystemDoesNotExplainSaysSo) {
  FakeWintunScope scope;
  // Code 0 makes the load fail without a reason, the case in which `load` must answer with its own
  // text and no cause.
  scope.loader.load_error = 0;
  pw::set_last_error(pw::kErrorAccessDenied);  // stale: must not be taken for the reason
  auto api = WintunApi::load("wintun.dll", scope.loader);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().to_string(), "LoadLibraryExW failed, but system did not report the error");
  EXPECT_FALSE(api.error().cause);
}

TEST(WintunLog, DriverLinesReachTheHookAtTheirLevel) {
  HookCapture hook(log_hook::LevelFilter::Warn);
  wintun_log_callback(0, 0, u"started");  // info: filtered out at warn
  wintun_log_callback(1, 0, u"slow");
  wintun_log_callback(7, 0, u"odd");
  // A lone 0xD800 is half of a surrogate pair and has no UTF-8 form, so U+FFFD (bytes EF BF BD) is
  // expected in its place. The `x` after the first NUL must not appear.
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0, u'x', 0};
  wintun_log_callback(2, 0, unpaired);
  auto ev = hook.events();
  // Four lines went in and the info line was filtered out. The odd level 7 still passes, because
  // it is treated as an error.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].level, log_hook::Level::Warn);
  EXPECT_EQ(ev[0].message, "WinTun: slow");
  EXPECT_EQ(ev[0].target, "tunkit::platform::windows::tun::wintun_log");
  EXPECT_EQ(ev[1].level, log_hook::Level::Error);
  EXPECT_EQ(ev[1].message, "WinTun: odd (with invalid log level 7)");
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, `\xBD` and `b` would be read as one number.
  EXPECT_EQ(ev[2].message,
            "WinTun: a\xEF\xBF\xBD"
            "b");
}

TEST(WintunLog, TheHookStartsOff) {
  // No level is set here on purpose: installing a sink alone must not turn logging on.
  std::vector<std::string> seen;
  log_hook::set_sink([&](auto, auto, std::string_view m) { seen.emplace_back(m); });
  wintun_log_callback(2, 0, u"error");
  // The sink refers to the local `seen`, so it has to be removed before the test returns.
  log_hook::set_sink(nullptr);
  EXPECT_TRUE(seen.empty());
}

// ---- open and create ----

TEST(WintunAdapter, ArgumentsAreCheckedBeforeAnythingIsMade) {
  FakeWintunScope scope;
  struct Case {
    std::uint32_t capacity;
    std::string name;
    std::string type;
    std::string error;  // empty: accepted
  };
  const std::string astral(200 * 4, '\0');
  std::string two_hundred_astral;
  // Each of these characters takes 4 bytes in UTF-8 and 2 units in UTF-16. The 200 of them make
  // 400 units, over the limit of 255, although a count of characters would let them pass.
  for (int i = 0; i < 200; ++i) two_hundred_astral += "\xF0\x9F\x98\x80";
  // Both capacity limits are themselves allowed, so each is paired with its neighbour one step
  // outside. In the last row name and type are both too long, and the name's error must win.
  const Case cases[] = {
      {131071, "a", "a", "ring capacity 131071 not in [131072,67108864]"},
      {67108865, "a", "a", "ring capacity 67108865 not in [131072,67108864]"},
      {131072, "a", "a", ""},
      {67108864, "a", "a", ""},
      {131072, std::string(255, 'n'), "a", ""},
      {131072, std::string(256, 'n'), "a", "name too long"},
      {131072, two_hundred_astral, "a", "name too long"},
      {131072, "a", std::string(256, 't'), "tunnel type too long"},
      {131072, std::string(256, 'n'), std::string(256, 't'), "name too long"},
  };
  // An accepted device is closed at the end of its own round, so the totals after the loop can
  // expect no adapter left and as many frees as loads.
  for (const auto& c : cases) {
    WintunOpenArgs args{.name = c.name, .ring_capacity = c.capacity};
    auto dev = create_wintun_device(args, c.type, std::nullopt, scope.system());
    if (c.error.empty()) {
      EXPECT_TRUE(dev) << c.capacity << " " << c.name.size();
    } else {
      ASSERT_FALSE(dev);
      EXPECT_EQ(dev.error().to_string(), c.error);
      EXPECT_EQ(dev.error().kind(), ErrorKind::Other);
    }
  }
  EXPECT_EQ(scope.driver().live_adapters, 0);
  EXPECT_EQ(scope.loader.loads, scope.loader.frees);
}

TEST(WintunAdapter, TheRequestedGuidReachesTheDriverInTextOrder) {
  FakeWintunScope scope;
  struct Case {
    Uint128 value;
    std::string text;
  };
  // Each value sets a single bit at the bottom of a field: bit 0 is the last byte of Data4, bit 64
  // the lowest of Data3, bit 96 the lowest of Data1. A swapped byte or field order would move the
  // 1 in the text.
  const Case cases[] = {
      {1, "{00000000-0000-0000-0000-000000000001}"},
      {Uint128{1} << 64, "{00000000-0000-0001-0000-000000000000}"},
      {Uint128{1} << 96, "{00000001-0000-0000-0000-000000000000}"},
  };
  for (const auto& c : cases) {
    WintunOpenArgs args{.name = "g"};
    // The device is a temporary and is closed again at once; the GUID the driver was given stays
    // recorded for the checks below.
    ASSERT_TRUE(create_wintun_device(args, "g", c.value, scope.system()));
    ASSERT_TRUE(scope.driver().last_guid);
    EXPECT_EQ(pw::ip_helper::to_registry_string(*scope.driver().last_guid), c.text);
  }
  // The rounds above left a GUID on record, so finding none now shows that this call passed none.
  ASSERT_TRUE(create_wintun_device({.name = "g"}, "g", std::nullopt, scope.system()));
  EXPECT_FALSE(scope.driver().last_guid) << "no GUID asked for";
}

TEST(WintunAdapter, FailuresLeaveNothingBehind) {
  FakeWintunScope scope;
  scope.driver().open_error = pw::kErrorFileNotFound;
  auto opened = open_wintun_device({.name = "none"}, scope.system());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().raw_os_error(), pw::kErrorFileNotFound);
  EXPECT_EQ(scope.loader.loads, scope.loader.frees);

  // The LUID has no index: the adapter just made is closed again.
  scope.luid_to_index_error = pw::kErrorFileNotFound;
  // Creation itself succeeds here and the later index lookup fails, so the constructor must undo a
  // finished adapter, driver removal included.
  auto created =
      create_wintun_device({.name = "x", .delete_driver = true}, "x", std::nullopt, scope.system());
  ASSERT_FALSE(created);
  // The failed open has no close after it, as there was no adapter to close. The failed create is
  // undone in the order the device's destructor uses: close first, then the driver.
  EXPECT_EQ(scope.driver().take_calls(),
            (std::vector<std::string>{"open none", "create x", "close", "delete driver"}));
  EXPECT_EQ(scope.driver().live_adapters, 0);
  EXPECT_EQ(scope.loader.loads, scope.loader.frees);
}

TEST(WintunAdapter, TheDriverLogIsInstalledOnlyWhenAskedFor) {
  FakeWintunScope scope;
  ASSERT_TRUE(create_wintun_device({.name = "a"}, "a", std::nullopt, scope.system()));
  EXPECT_EQ(scope.driver().logger, nullptr);
  ASSERT_TRUE(
      create_wintun_device({.name = "b", .driver_log = true}, "b", std::nullopt, scope.system()));
  EXPECT_EQ(scope.driver().logger, &wintun_log_callback);
}

// ---- the orphan check ----

sa::DeviceRecord wintun_record(std::string_view name, std::optional<std::uint32_t> status) {
  sa::DeviceRecord r;
  r.enumerator = "SWD\\Wintun";
  r.status = status;
  const std::u16string u = pw::to_utf16(name);
  sa::PropertyValue v{sa::kDevpropTypeString, {}};
  // The property holds UTF-16 with the low byte first: `a` is stored as 61 00.
  for (char16_t c : u) {
    v.data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  v.data.insert(v.data.end(), {0, 0, 'z', 0});  // text after the NUL is not part of it
  r.properties[{kWintunPropertySet, kWintunNameProperty}] = v;
  return r;
}

TEST(WintunOrphans, OnlyAProblemNodeOfExactlyTheNameIsOrphaned) {
  FakeWintunScope scope;
  scope.devices().add_device(wintun_record("healthy", sa::kDnStarted));
  // This node is started and has a problem at the same time; the problem flag alone must decide.
  scope.devices().add_device(wintun_record("Office", sa::kDnStarted | sa::kDnHasProblem));
  // A node whose status cannot be read is skipped, not taken for broken.
  scope.devices().add_device(wintun_record("nostatus", std::nullopt));
  auto other = wintun_record("broken", sa::kDnHasProblem);
  // Its name and problem flag would fit, so only the enumerator keeps it out of the answer.
  other.enumerator = "ROOT\\NET";
  scope.devices().add_device(other);

  EXPECT_FALSE(is_orphaned_wintun_adapter("healthy", scope.system()));
  EXPECT_TRUE(is_orphaned_wintun_adapter("Office", scope.system()));
  // Differs from the device above only in the case of one letter, which is enough for no match.
  EXPECT_FALSE(is_orphaned_wintun_adapter("office", scope.system()));
  EXPECT_FALSE(is_orphaned_wintun_adapter("nostatus", scope.system()));
  EXPECT_FALSE(is_orphaned_wintun_adapter("broken", scope.system())) << "not a Wintun device";
}

TEST(WintunOrphans, AnUnreadableDeviceListLogsOnceAndAnswersNo) {
  FakeWintunScope scope;
  // At Trace nothing is filtered out, so a count of one means that no other line was logged
  // either.
  HookCapture hook(log_hook::LevelFilter::Trace);
  // This device would count as orphaned if the list could be read, so the false below comes from
  // the failed listing.
  scope.devices().add_device(wintun_record("x", sa::kDnHasProblem));
  scope.devices().fail_class_devs(pw::OsError{pw::kErrorAccessDenied, 0});
  EXPECT_FALSE(is_orphaned_wintun_adapter("x", scope.system()));
  auto ev = hook.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "Failed to get adapters");
  EXPECT_EQ(ev[0].target, "tunkit::platform::windows::tun::adapter");
}

TEST(WintunOrphans, WindowsSevenJudgesByTheOwningProcess) {
  FakeWintunScope scope;
  // Version 6.1 is Windows 7, where the check looks at the owner record instead of the node's
  // status.
  scope.os_version = std::pair(6u, 1u);
  auto owned = [](std::string_view name, std::uint32_t pid, std::uint64_t start) {
    auto r = wintun_record(name, sa::kDnStarted);
    r.enumerator = "ROOT\\Wintun";
    // The owner record is 12 bytes: the process id in the first 4, the start time in the other 8.
    // `owner_is_alive` takes any other size as no owner.
    sa::PropertyValue owner{sa::kDevpropTypeBinary, std::vector<std::uint8_t>(12)};
    std::memcpy(owner.data.data(), &pid, 4);
    std::memcpy(owner.data.data() + 4, &start, 8);
    r.properties[{kWintunPropertySet, kWintunOwnerProperty}] = owner;
    return r;
  };
  // This process, with its real start time, owns "alive"; "reused" names this pid with
  // another start time; "gone" names no process; "unowned" has no record.
  std::uint64_t my_start = 0;
  {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in brackets may itself hold spaces or brackets, so the text is cut after
    // the last `)`. Skipping two characters lands on field 3, where the count below begins.
    std::istringstream f(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && f >> field; ++i)
      if (i == 22) my_start = std::stoull(field);
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  scope.devices().add_device(owned("alive", pid, my_start));
  // One tick off is enough: an id can be given to a new process, and only the start time tells the
  // two apart.
  scope.devices().add_device(owned("reused", pid, my_start + 1));
  // The id lies far above the range Linux hands out, so no running process can have it.
  scope.devices().add_device(owned("gone", 0x7FFFFFF0, 1));
  auto unowned = wintun_record("unowned", sa::kDnStarted);
  unowned.enumerator = "ROOT\\Wintun";
  scope.devices().add_device(unowned);

  EXPECT_FALSE(is_orphaned_wintun_adapter("alive", scope.system()));
  EXPECT_TRUE(is_orphaned_wintun_adapter("reused", scope.system()));
  EXPECT_TRUE(is_orphaned_wintun_adapter("gone", scope.system()));
  // Its node is started and reports no problem, yet a missing owner record alone makes it
  // orphaned.
  EXPECT_TRUE(is_orphaned_wintun_adapter("unowned", scope.system()));
}

// ---- sessions ----

class WintunSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = create_wintun_device({.name = "s", .delete_driver = true}, "s", std::nullopt,
                                  scope_.system());
    // A fatal failure in `SetUp` keeps the test body from running, so the tests may use `dev_`
    // without checking it.
    ASSERT_TRUE(d);
    dev_ = std::move(*d);
    // Clears the calls made by the creation, so a test sees only those it causes itself.
    scope_.driver().take_calls();
  }
  // Declared before the device and so destroyed after it: closing the device still calls into this
  // scope.
  FakeWintunScope scope_;
  std::unique_ptr<WintunDevice> dev_;
  std::shared_ptr<InterruptEvent> interrupt_ = InterruptEvent::create().value();
};

TEST_F(WintunSessionTest, NothingFlowsBeforeEnableOrAfterDisable) {
  std::uint8_t buf[64];
  const std::uint8_t pkt[20] = {0x45};
  EXPECT_EQ(dev_->try_receive(buf).error().to_string(), "The interface has been disabled");
  EXPECT_EQ(dev_->try_send(pkt).error().to_string(), "The interface has been disabled");
  // With a zero timeout this could also end as timed out; the missing session must be noticed
  // before any wait starts.
  EXPECT_EQ(dev_->wait_readable(*interrupt_, 0ms).error().to_string(),
            "The interface has been disabled");
  ASSERT_TRUE(dev_->set_enabled(true));
  // The second enable must succeed without a new session; the single recorded call below proves
  // it.
  ASSERT_TRUE(dev_->set_enabled(true));
  EXPECT_EQ(scope_.driver().take_calls(), std::vector<std::string>{"start session"}) << "once";
  EXPECT_EQ(dev_->try_send(pkt).value(), 20u);
  ASSERT_TRUE(dev_->set_enabled(false));
  ASSERT_TRUE(dev_->shutdown()) << "disabling a disabled device does nothing";
  EXPECT_EQ(scope_.driver().take_calls(), std::vector<std::string>{"end session"});
  EXPECT_EQ(dev_->try_receive(buf).error().to_string(), "The interface has been disabled");
  // Enabled again: a fresh session.
  ASSERT_TRUE(dev_->set_enabled(true));
  EXPECT_EQ(scope_.driver().live_sessions, 1);
}

TEST_F(WintunSessionTest, AFailedSessionStartLeavesTheDeviceDisabled) {
  scope_.driver().session_error = pw::kErrorAccessDenied;
  auto r = dev_->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), pw::kErrorAccessDenied);
  EXPECT_FALSE(dev_->is_enabled());
}

TEST_F(WintunSessionTest, ReceiveGivesWholePacketsAndDropsOnesTooLarge) {
  ASSERT_TRUE(dev_->set_enabled(true));
  std::vector<std::uint8_t> buf(1000);
  EXPECT_EQ(dev_->try_receive(buf).error().kind(), ErrorKind::WouldBlock);
  // 1500 bytes do not fit the buffer of 1000, while the 600 after them do.
  scope_.driver().arrive(std::vector<std::uint8_t>(1500, 1));
  scope_.driver().arrive(std::vector<std::uint8_t>(600, 2));
  // No limit is set, so this would hang if a waiting packet did not make the event ready.
  EXPECT_TRUE(dev_->wait_readable(*interrupt_, std::nullopt)) << "returns at once";
  auto big = dev_->try_receive(buf);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(big.error().to_string(), "destination buffer too small");
  // The oversized packet was released although its receive failed; otherwise it would block the
  // ring and come back here.
  EXPECT_EQ(dev_->try_receive(buf).value(), 600u) << "the next packet, not the same one";
  EXPECT_EQ(buf[0], 2);
}

TEST_F(WintunSessionTest, DriverFailuresBecomeTheirKinds) {
  ASSERT_TRUE(dev_->set_enabled(true));
  std::uint8_t buf[64];
  const std::uint8_t pkt[20] = {};
  struct Case {
    std::uint32_t code;
    bool receive;
    ErrorKind kind;
  };
  // The same end-of-file code means UnexpectedEof when receiving and WriteZero when sending.
  // Access denied has no case of its own and shows that other codes keep the kind of their OS
  // error.
  const Case cases[] = {
      {pw::kErrorHandleEof, true, ErrorKind::UnexpectedEof},
      {pw::kErrorAccessDenied, true, ErrorKind::PermissionDenied},
      {pw::kErrorInvalidData, false, ErrorKind::InvalidData},
      {pw::kErrorHandleEof, false, ErrorKind::WriteZero},
      {pw::kErrorBufferOverflow, false, ErrorKind::WouldBlock},
  };
  for (const auto& c : cases) {
    // Only one of the two errors is set in a round and the other is cleared, so nothing carries
    // over from the round before.
    scope_.driver().receive_error = c.receive ? c.code : 0;
    scope_.driver().alloc_error = c.receive ? 0 : c.code;
    auto r = c.receive ? dev_->try_receive(buf) : dev_->try_send(pkt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << c.code;
  }
}

TEST_F(WintunSessionTest, AFullRingBacksOffThenTimesOut) {
  ASSERT_TRUE(dev_->set_enabled(true));
  scope_.driver().alloc_error = pw::kErrorBufferOverflow;
  const std::uint8_t pkt[20] = {};
  const auto start = scope_.time.clock.now();
  auto r = dev_->send_interruptible(pkt, interrupt_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
  EXPECT_TRUE(r.error().text().empty());
  const auto& s = scope_.time.sleeps;
  // Must hold before the copy below, which reads the first six entries.
  ASSERT_GT(s.size(), 5u);
  const std::vector<base::Duration> first(s.begin(), s.begin() + 6);
  EXPECT_EQ(first, (std::vector<base::Duration>{1ms, 2ms, 4ms, 8ms, 10ms, 10ms}));
  const auto waited = scope_.time.clock.now() - start;
  // The time is checked before a sleep, so the send can overrun by at most the last one, 10 ms.
  // The first four sleeps make 15 ms and 499 more of 10 ms bring 5005 ms, the first sum past the
  // limit.
  EXPECT_GT(waited, 5s);
  EXPECT_LE(waited, 5s + 10ms);
}

TEST_F(WintunSessionTest, AFullRingGivesWayToInterruptAndDisable) {
  ASSERT_TRUE(dev_->set_enabled(true));
  scope_.driver().alloc_error = pw::kErrorBufferOverflow;
  const std::uint8_t pkt[20] = {};
  // Triggered before the send starts: the first try finds the ring full, and the check after it
  // ends the send without a sleep.
  ASSERT_TRUE(interrupt_->trigger());
  EXPECT_EQ(dev_->send_interruptible(pkt, interrupt_.get()).error().to_string(),
            "trigger interrupt");

  // Disabled from another thread while the send backs off: the flag is down before disable
  // waits for the sender's shared hold, and the sender sees it at its next try.
  std::thread disabler;
  // On the third sleep this starts the disabling thread and holds the sender until the flag is
  // down. The next try then has to notice it, which makes the count of sleeps exact.
  scope_.time.on_sleep = [&](std::size_t n) {
    if (n != 3) return;
    disabler = std::thread([&] { ASSERT_TRUE(dev_->set_enabled(false)); });
    while (dev_->is_enabled()) std::this_thread::yield();
  };
  // No interrupt is passed, so only the disable or the time limit can end this send.
  auto r = dev_->send_interruptible(pkt, nullptr);
  // Joined only after the send has returned: the disabling thread needs the exclusive lock, and
  // joining inside the sleep hook would leave both waiting for each other.
  disabler.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The interface has been disabled");
  // The interrupted send above added none, so these three belong to the second send.
  EXPECT_EQ(scope_.time.sleeps.size(), 3u);
}

TEST_F(WintunSessionTest, DisableWakesABlockedWaiter) {
  ASSERT_TRUE(dev_->set_enabled(true));
  std::optional<IoError> got;
  std::thread waiter([&] { got = dev_->wait_readable(*interrupt_, std::nullopt).error(); });
  // Gives the waiter time to block. Should it come late, it finds no session and reports the same
  // error, so the result does not depend on timing.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(dev_->shutdown());
  // `got` is written by the other thread and may be read only after this join.
  waiter.join();
  EXPECT_EQ(got->to_string(), "The interface has been disabled");
}

TEST_F(WintunSessionTest, WaitEndsByInterruptOrTimeout) {
  ASSERT_TRUE(dev_->set_enabled(true));
  // Nothing has arrived and nothing is triggered, so the zero timeout is the one way out.
  EXPECT_EQ(dev_->wait_readable(*interrupt_, 0ms).error().kind(), ErrorKind::TimedOut);
  ASSERT_TRUE(interrupt_->trigger());
  EXPECT_EQ(dev_->wait_readable(*interrupt_, std::nullopt).error().to_string(),
            "trigger interrupt");
}

TEST(WintunWait, TimeoutsBecomeMilliseconds) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(wait_millis(std::nullopt), pw::kInfinite);
  EXPECT_EQ(wait_millis(0ms), 0u);
  // 1.9999 ms is cut to 1, not rounded to 2.
  EXPECT_EQ(wait_millis(nanoseconds(1'999'900)), 1u);
  EXPECT_EQ(wait_millis(std::chrono::seconds(2)), 2000u);
  // 50 days are 4,320,000,000 ms, more than the 4,294,967,295 that 32 bits can hold.
  EXPECT_EQ(wait_millis(std::chrono::hours(24 * 50)), pw::kInfinite) << "past 32 bits";
  EXPECT_EQ(wait_millis(nanoseconds(std::numeric_limits<std::int64_t>::max())), pw::kInfinite);
}

TEST_F(WintunSessionTest, ClosingEndsTheSessionThenRemovesTheDriver) {
  ASSERT_TRUE(dev_->set_enabled(true));
  scope_.driver().take_calls();
  dev_.reset();
  // The order matters: a session needs its adapter, and the driver goes last.
  EXPECT_EQ(scope_.driver().take_calls(),
            (std::vector<std::string>{"end session", "close", "delete driver"}));
  // The session and the device each held a reference to the table, so equal counts mean that both
  // let go.
  EXPECT_EQ(scope_.loader.loads, scope_.loader.frees)
      << "the last table reference freed the library";
}

}  // namespace
}  // namespace tunkit::platform::windows::tun
