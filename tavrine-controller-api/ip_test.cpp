/*
 * Pins down fixed edge cases of address parsing, subnet arithmetic, canonical text and trimming,
 * where the expected result is known in advance.
 */
#include "tavrine-controller-api/ip.hpp"

#include <gtest/gtest.h>

namespace tavrine_controller_api::ip {
namespace {

TEST(Ipv4Net, PrefixArithmeticAtBothEnds) {
  EXPECT_EQ(ipv4_mask(0), 0u);
  EXPECT_EQ(ipv4_mask(32), 0xffffffffu);
  EXPECT_EQ(ipv4_mask(1), 0x80000000u);
  Ipv4Net all{*parse_ipv4("10.1.2.3"), 0};
  EXPECT_EQ(all.network(), 0u);
  EXPECT_EQ(all.broadcast(), 0xffffffffu);
  EXPECT_TRUE(all.contains(*parse_ipv4("255.255.255.255")));
  EXPECT_TRUE(all.has_host_bits());
  // With a /32 the network and broadcast addresses are the address itself, so there are no host
  // bits to report and the neighbouring address falls outside.
  Ipv4Net host{*parse_ipv4("10.1.2.3"), 32};
  EXPECT_EQ(host.network(), host.addr.to_u32());
  EXPECT_EQ(host.broadcast(), host.addr.to_u32());
  EXPECT_FALSE(host.contains(*parse_ipv4("10.1.2.4")));
  EXPECT_FALSE(host.has_host_bits());
}

TEST(Ip, TextForms) {
  struct Case {
    std::string_view in, out;
  };
  Case cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},         // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero stays
      {"::", "::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1.2.3.4", "1.2.3.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ip(c.in)->to_string(), c.out) << c.in;
  for (std::string_view bad : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1:2:3:4:5:6:7:8:9",
                               "1::2::3", ":1::", "1:", "fe80::1%eth0", " 1.2.3.4", ""})
    EXPECT_FALSE(parse_ip(bad)) << bad;
  EXPECT_EQ(parse_socket_addr("[2001:db8::1]:5353")->to_string(), "[2001:db8::1]:5353");
  EXPECT_FALSE(parse_socket_addr("2001:db8::1:53"));
  EXPECT_FALSE(parse_ipv4_net("10.0.0.0/008"));
  EXPECT_TRUE(parse_ip_net("::/0"));
}

TEST(Trim, UnicodeWhiteSpace) {
  // The outer characters include a no-break space and an ideographic space in UTF-8, so trimming
  // has to remove whole multibyte characters while leaving inner spaces alone.
  EXPECT_EQ(trim("\xc2\xa0\t a b \xe3\x80\x80\n"), "a b");
  EXPECT_EQ(trim("\xe2\x80\x8b"
                 "a"),
            "\xe2\x80\x8b"
            "a");  // zero-width space is not White_Space
  // A byte that cannot start a UTF-8 character is kept as content, and the space after it still
  // goes.
  EXPECT_EQ(trim("\xff "), "\xff");
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace tavrine_controller_api::ip
