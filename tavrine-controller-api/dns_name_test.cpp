#include "tavrine-controller-api/dns_name.hpp"

#include <gtest/gtest.h>

namespace tavrine_controller_api {
namespace {

TEST(DnsName, Normalizes) {
  EXPECT_EQ(normalize_dns_name("  Corp.EXAMPLE..  "), "corp.example");
  EXPECT_EQ(normalize_dns_name("..."), "");
  EXPECT_EQ(normalize_dns_name("a.b ."), "a.b ");
  EXPECT_EQ(normalize_dns_name("\xc3\x89t\xc3\xa9.Ex"), "\xc3\x89t\xc3\xa9.ex");
  EXPECT_EQ(normalize_server_domain(" . "), ".");
  EXPECT_EQ(normalize_server_domain(".."), "");
  EXPECT_EQ(normalize_server_domain("Corp.Example."), "corp.example");
}

}  // namespace
}  // namespace tavrine_controller_api
