// Name choice, retries, backend dispatch and the release of half-configured devices, against a
// stand-in Wintun driver and a made-up interface list.
#include "tunkit/builder.hpp"

#include <gtest/gtest.h>

#include "tunkit/platform/windows/tun/adapter.hpp"
#include "tunkit/testing/fake_wintun.hpp"

namespace tunkit {
namespace {

namespace pw = ::platform;
namespace sa = ::platform::setup_api;
using testing::FakeWintunScope;

// Each test gets a fresh fixture, so names in use, injected failures and recorded driver calls do
// not carry over from one test to the next.
class Builder : public ::testing::Test {
 protected:
  DeviceBuilder builder() {
    DeviceBuilder b;
    b.system(scope_.system());
    return b;
  }
  // Reading the calls also empties the record, so each check sees only what happened since the one
  // before.
  std::vector<std::string> calls() { return scope_.driver().take_calls(); }
  FakeWintunScope scope_;
};

TEST_F(Builder, WithoutANameTheFirstFreeDefaultIsCreated) {
  scope_.names_in_use = {"tun0", "tun1", "eth0"};
  auto d = builder().build();
  ASSERT_TRUE(d);
  EXPECT_EQ(calls(), std::vector<std::string>{"create tun2"});
}

// The name in use is skipped without a driver call: tun0 fails, tun1 is passed over, tun2 fails
// and tun3 succeeds.
TEST_F(Builder, WithoutANameEachFailedAttemptTriesTheNextDefault) {
  scope_.names_in_use = {"tun1"};
  scope_.driver().create_failures = 2;
  auto d = builder().build();
  ASSERT_TRUE(d);
  EXPECT_EQ(calls(), (std::vector<std::string>{"create tun0", "create tun2", "create tun3"}));
}

TEST_F(Builder, AGivenNameIsCreatedWithFiveAttempts) {
  // Four failures leave the fifth and last attempt to succeed.
  scope_.driver().create_failures = 4;
  auto d = builder().name("mine").build();
  ASSERT_TRUE(d);
  EXPECT_EQ(calls().size(), 5u);

  // Five failures use up every attempt, and the driver's own error code reaches the caller.
  scope_.driver().create_failures = 5;
  scope_.driver().create_error = pw::kErrorAccessDenied;
  auto r = builder().name("mine").build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), pw::kErrorAccessDenied);
  EXPECT_EQ(calls(), std::vector<std::string>(5, "create mine"));
}

TEST_F(Builder, AGivenNameInUseIsOpenedWithoutRetry) {
  scope_.names_in_use = {"taken"};
  auto d = builder().name("taken").build();
  ASSERT_TRUE(d);
  EXPECT_EQ(calls(), std::vector<std::string>{"open taken"});

  // Not a Wintun adapter (or one that will not open): its error, and nothing created.
  scope_.driver().open_error = pw::kErrorFileNotFound;
  auto r = builder().name("taken").build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), pw::kErrorFileNotFound);
  EXPECT_EQ(calls(), std::vector<std::string>{"open taken"});
}

// The name is listed as in use, yet its device record reports a problem, so the build creates the
// adapter where a working one would be opened.
TEST_F(Builder, AnOrphanedAdapterOfTheNameIsCreatedAnew) {
  scope_.names_in_use = {"stale"};
  sa::DeviceRecord r;
  r.enumerator = "SWD\\Wintun";
  r.status = sa::kDnHasProblem;
  // The name as little-endian UTF-16: five letters of two bytes each and a two-byte terminator,
  // twelve bytes in all.
  r.properties[{platform::windows::tun::kWintunPropertySet,
                platform::windows::tun::kWintunNameProperty}] =
      sa::PropertyValue{sa::kDevpropTypeString, {'s', 0, 't', 0, 'a', 0, 'l', 0, 'e', 0, 0, 0}};
  scope_.devices().add_device(r);
  auto d = builder().name("stale").build();
  ASSERT_TRUE(d);
  EXPECT_EQ(calls(), std::vector<std::string>{"create stale"});
}

// Picking a default name depends on the list, so a failure to read it ends the build before the
// driver is called.
TEST_F(Builder, TheInterfaceListMustBeReadable) {
  scope_.list_error = pw::kErrorAccessDenied;
  auto r = builder().build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), pw::kErrorAccessDenied);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Builder, AFailingSettingReleasesTheDeviceAndStopsTheRest) {
  // The stand-in's interface does not exist in the system, so the MTU cannot be set.
  scope_.driver().next_index = 0xFFFFF0;
  auto r = builder().name("x").mtu(1400).enabled(true).build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), pw::kErrorFileNotFound);
  // The MTU is applied before the enabled state, so its failure means `set_enabled` is not reached
  // and the log holds only the creation and the close.
  EXPECT_EQ(calls(), (std::vector<std::string>{"create x", "close"})) << "no session started";
  EXPECT_EQ(scope_.driver().live_adapters, 0);
}

// The first case has both a bad prefix and a bad address, and only the prefix is reported. The
// second corrects the prefix, which brings out the address error. The last shows that the
// destination is checked after both and shares the address wording.
TEST_F(Builder, AddressTextErrorsAreReportedPrefixFirst) {
  struct Case {
    std::string address, prefix;
    std::optional<std::string> destination;
    std::string error;
  };
  const Case cases[] = {
      {"10.0.0.300", "33", std::nullopt, "invalid prefix length: 33"},
      {"10.0.0.300", "24", std::nullopt, "invalid IPv4 address: 10.0.0.300"},
      {"10.0.0.1", "255.0.255.0", std::nullopt, "invalid prefix length: 255.0.255.0"},
      {"10.0.0.1", "24", "nowhere", "invalid IPv4 address: nowhere"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> dest;
    if (c.destination) dest = *c.destination;
    auto r = builder().name("a").ipv4(c.address, c.prefix, dest).build();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // The text errors come out after creation, so every case leaves a create and a close.
    EXPECT_EQ(calls(), (std::vector<std::string>{"create a", "close"}));
  }
  // One above the IPv6 limit of 128.
  auto r6 = builder().name("a").ipv6("fd00::1", "129").build();
  ASSERT_FALSE(r6);
  EXPECT_EQ(r6.error().to_string(), "invalid prefix length: 129");
}

// With reuse off, a taken name is an error of its own kind, raised before anything is created.
TEST_F(Builder, LayerTwoRefusesATakenNameWhenReuseIsOff) {
  scope_.names_in_use = {"tap7"};
  auto r = builder().layer(Layer::L2).name("tap7").reuse_dev(false).build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().to_string(), "The network adapter [tap7] already exists.");
  // Looks for network adapters in the device list, since the taken name exists only in the
  // interface list and a created adapter would be the sole entry.
  auto set = scope_.devices().get_class_devs(sa::kNetClassGuid, std::nullopt, false);
  EXPECT_TRUE(set->empty()) << "no adapter created";
}

// Covers zero padding (0x02 gives "02") and upper case (0x5e gives "5E"), with no separators.
TEST(MacText, IsTwelveUpperCaseDigits) {
  EXPECT_EQ(mac_text({0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}), "02005E100001");
}

}  // namespace
}  // namespace tunkit
