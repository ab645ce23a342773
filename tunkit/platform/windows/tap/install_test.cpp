// TAP-Windows installation, lookup and registry values on a device list and registry of the
// test's own, with a driver whose installs the test scripts.
#include "tunkit/platform/windows/tap/install.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tunkit/testing/fake_wintun.hpp"

namespace tunkit::platform::windows::tap {
namespace {

namespace pw = ::platform;
namespace sa = ::platform::setup_api;
namespace rg = ::platform::registry;
using namespace std::chrono_literals;

class ScriptedDriver final : public sa::Driver {
 public:
  explicit ScriptedDriver(std::string label) : label(std::move(label)) {}
  std::function<void(sa::DeviceManager&, const std::string& key)> on_install;
  std::string label;
  int installs = 0, removes = 0;
  std::vector<sa::StateChange> changes;

  std::expected<void, pw::OsError> install(sa::DeviceManager& dm, sa::DevInst dev) override {
    ++installs;
    if (on_install) on_install(dm, dm.driver_key(dev).value());
    return {};
  }
  std::expected<void, pw::OsError> remove(sa::DeviceManager&, sa::DevInst) override {
    ++removes;
    return {};
  }
  std::expected<void, pw::OsError> property_change(sa::DeviceManager&, sa::DevInst,
                                                   sa::StateChange c) override {
    changes.push_back(c);
    return {};
  }
};

// Writes the values a ready adapter has.
void write_luid_values(sa::DeviceManager& dm, const std::string& key) {
  (void)dm.registry().set_value(key, "*IfType", rg::dword_value(6));
  (void)dm.registry().set_value(key, "NetLuidIndex", rg::dword_value(5));
}

class TapInstall : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedDriver> add_driver(std::string label, std::uint64_t version,
                                             std::string hw_id = "tap0901") {
    auto d = std::make_shared<ScriptedDriver>(std::move(label));
    d->on_install = write_luid_values;
    scope_.devices().add_driver(sa::DriverInfo{version, d->label, {std::move(hw_id)}, d});
    return d;
  }
  std::size_t device_count() {
    return scope_.devices().get_class_devs(sa::kNetClassGuid, std::nullopt, false)->size();
  }
  testing::FakeWintunScope scope_;
};

TEST_F(TapInstall, TheFirstOfTheNewestDriversIsInstalled) {
  auto old_one = add_driver("old", 1);
  auto first = add_driver("first", 9);
  auto second = add_driver("second", 9);
  auto older = add_driver("older", 5);
  auto luid = create_tap_interface("TAP0901", scope_.system());  // either case matches
  ASSERT_TRUE(luid) << luid.error().to_string();
  EXPECT_EQ(*luid, (std::uint64_t{5} << 24) + (std::uint64_t{6} << 48));
  EXPECT_EQ(first->installs, 1);
  EXPECT_EQ(old_one->installs + second->installs + older->installs, 0);
  EXPECT_EQ(device_count(), 1u);
}

TEST_F(TapInstall, WithoutADriverNothingIsLeftBehind) {
  add_driver("other", 9, "tap0902");
  auto r = create_tap_interface("tap0901", scope_.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().to_string(), "No driver found");
  EXPECT_EQ(device_count(), 0u);
}

TEST_F(TapInstall, CreationWaitsForTheLuidValues) {
  auto d = add_driver("tap", 9);
  std::thread late;
  d->on_install = [&](sa::DeviceManager& dm, const std::string& key) {
    (void)dm.registry().set_value(key, "*IfType", rg::dword_value(6));
    late = std::thread([&dm, key] {
      std::this_thread::sleep_for(50ms);
      (void)dm.registry().set_value(key, "NetLuidIndex", rg::dword_value(5));
    });
  };
  auto luid = create_tap_interface("tap0901", scope_.system());
  late.join();
  ASSERT_TRUE(luid) << luid.error().to_string();
  EXPECT_EQ(*luid, tap_luid(5, 6));
}

TEST_F(TapInstall, ValuesThatNeverAppearTimeOutAndRemoveTheDevice) {
  auto d = add_driver("tap", 9);
  d->on_install = nullptr;
  auto r = create_tap_interface("tap0901", scope_.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(r.error().to_string(), "Registry timed out");
  EXPECT_EQ(d->removes, 1);
  EXPECT_EQ(device_count(), 0u);
}

TEST_F(TapInstall, FindsTheAdapterByHardwareIdAndLuid) {
  auto d = add_driver("tap", 9);
  const auto luid = create_tap_interface("tap0901", scope_.system()).value();
  EXPECT_TRUE(check_tap_interface("Tap0901", luid, scope_.system()));
  EXPECT_EQ(check_tap_interface("tap0901", luid + (1 << 24), scope_.system()).error().to_string(),
            "Device not found");
  EXPECT_EQ(check_tap_interface("tap090", luid, scope_.system()).error().to_string(),
            "Device not found");
  ASSERT_TRUE(set_tap_interface_enabled("tap0901", luid, false, scope_.system()));
  ASSERT_TRUE(set_tap_interface_enabled("tap0901", luid, true, scope_.system()));
  EXPECT_EQ(d->changes,
            (std::vector<sa::StateChange>{sa::StateChange::Disable, sa::StateChange::Enable}));
  ASSERT_TRUE(delete_tap_interface("tap0901", luid, scope_.system()));
  EXPECT_EQ(d->removes, 1);
  EXPECT_EQ(check_tap_interface("tap0901", luid, scope_.system()).error().to_string(),
            "Device not found");
}

TEST_F(TapInstall, TheMacAddressGoesToTheSubkeyOfTheGuid) {
  auto& reg = *scope_.system().registry;
  const std::string cls(sa::kNetClassKey);
  reg.create_key(cls + "\\0003");
  ASSERT_TRUE(reg.set_value(cls + "\\0003", "NetCfgInstanceId", rg::string_value("{abcd}")));
  reg.create_key(cls + "\\0256");
  ASSERT_TRUE(reg.set_value(cls + "\\0256", "NetCfgInstanceId", rg::string_value("{beyond}")));

  ASSERT_TRUE(set_adapter_mac_address("{ABCD}", "02005E100001", scope_.system()));
  EXPECT_EQ(RegistryKey(reg, cls + "\\0003").get_string("NetworkAddress").value(), "02005E100001");
  EXPECT_EQ(
      set_adapter_mac_address("{beyond}", "02005E100001", scope_.system()).error().to_string(),
      "Registry entry not found for given adapter GUID");
}

TEST_F(TapInstall, RegistryValuesAreReadByType) {
  auto& reg = *scope_.system().registry;
  reg.create_key("HKLM\\T");
  RegistryKey key(reg, "HKLM\\T");
  ASSERT_TRUE(reg.set_value("HKLM\\T", "short", rg::Value{rg::kRegDword, {1, 2, 3}}));
  ASSERT_TRUE(reg.set_value("HKLM\\T", "binary", rg::Value{rg::kRegBinary, {1, 2, 3, 4}}));
  ASSERT_TRUE(reg.set_value("HKLM\\T", "big", rg::Value{rg::kRegDwordBigEndian, {0, 0, 1, 2}}));
  ASSERT_TRUE(reg.set_value("HKLM\\T", "odd", rg::Value{12, {0}}));
  ASSERT_TRUE(reg.set_value("HKLM\\T", "multi",
                            rg::Value{rg::kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}));
  std::vector<std::uint8_t> long_text;
  for (int i = 0; i < 3000; ++i) long_text.insert(long_text.end(), {'x', 0});
  long_text.insert(long_text.end(), {0, 0});
  ASSERT_TRUE(reg.set_value("HKLM\\T", "long", rg::Value{rg::kRegSz, long_text}));

  EXPECT_EQ(key.get_u32("short").error().raw_os_error(), pw::kErrorInvalidData);
  EXPECT_EQ(key.get_u32("binary").error().raw_os_error(), pw::kErrorBadFileType);
  EXPECT_EQ(key.get_u32("big").value(), 0x102u);
  EXPECT_EQ(key.get_raw_value("odd").error().raw_os_error(), pw::kErrorBadFileType);
  EXPECT_EQ(key.get_string("multi").value(), "a\nb");
  EXPECT_EQ(key.get_string("long").value().size(), 3000u) << "past the first 2048-byte read";
  EXPECT_EQ(key.get_string("binary").error().raw_os_error(), pw::kErrorBadFileType);
}

}  // namespace
}  // namespace tunkit::platform::windows::tap
