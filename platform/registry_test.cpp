#include "platform/registry.hpp"

#include <gtest/gtest.h>

namespace platform::registry {
namespace {

constexpr std::string_view kKey = "HKLM\\SYSTEM\\Class\\0001";

TEST(Registry, ValuesAreTypedAndNamesIgnoreCase) {
  Registry r;
  r.create_key(kKey);
  EXPECT_TRUE(r.key_exists("hklm\\system"));
  ASSERT_TRUE(r.set_value(kKey, "NetLuidIndex", dword_value(5)));
  std::uint8_t buf[4];
  auto q = r.query_value("HKLM\\system\\CLASS\\0001", "netluidindex", buf, nullptr);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->type, kRegDword);
  EXPECT_EQ(buf[0], 5);

  // Too small a buffer tells the size.
  ASSERT_TRUE(r.set_value(kKey, "Name", string_value("abc")));
  Registry::Query size;
  EXPECT_EQ(r.query_value(kKey, "Name", std::span(buf, 2), &size).error().code, kErrorMoreData);
  EXPECT_EQ(size.size, 8u);
  EXPECT_EQ(r.query_value(kKey, "missing", buf, nullptr).error().code, kErrorFileNotFound);
  EXPECT_EQ(r.set_value("HKLM\\nokey", "x", dword_value(1)).error().code, kErrorFileNotFound);
}

TEST(Registry, SubkeysAndDeletion) {
  Registry r;
  r.create_key("HKLM\\A\\0000");
  r.create_key("HKLM\\A\\0001\\Deep");
  EXPECT_EQ(r.subkeys("HKLM\\A"), (std::vector<std::string>{"0000", "0001"}));
  ASSERT_TRUE(r.delete_key("HKLM\\A\\0001"));
  EXPECT_FALSE(r.key_exists("HKLM\\A\\0001\\Deep"));
  EXPECT_EQ(r.delete_key("HKLM\\A\\0001").error().code, kErrorFileNotFound);
}

TEST(Registry, ANotificationFiresOnceForAChangeInTheSubtree) {
  Registry r;
  r.create_key(kKey);
  auto ev = Event::create(Event::Reset::Auto, false).value();
  ASSERT_TRUE(r.notify_change("HKLM\\SYSTEM", ev));
  r.create_key("HKLM\\OTHER");
  EXPECT_FALSE(ev->is_signalled());
  ASSERT_TRUE(r.set_value(kKey, "x", dword_value(1)));
  EXPECT_TRUE(ev->is_signalled());
  ASSERT_TRUE(ev->reset());
  ASSERT_TRUE(r.set_value(kKey, "x", dword_value(2)));
  EXPECT_FALSE(ev->is_signalled()) << "a notification is armed once";
}

}  // namespace
}  // namespace platform::registry
