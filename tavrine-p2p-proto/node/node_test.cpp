/*
 * Pins down which texts are accepted as super-peer URLs and how an accepted one is written out.
 * Both tests run tables of cases through parse and then check the error text or the rendered
 * forms, including that credentials stay out of displayed text.
 */
#include "tavrine-p2p-proto/node/node.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrine_p2p_proto::node {
namespace {

TEST(SuperPeerUrl, ParsesOnlyHttpsUrlsWithAHost) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"http://sp.example.com", "Scheme must be https"},
      {"HTTPS://sp.example.com", nullptr},
      {"not a url", "Invalid url"},
      {"", "Invalid url"},
      {"https://", "Invalid url"},
      {"wss://sp.example.com", "Scheme must be https"},
  };
  for (const auto& c : cases) {
    auto url = SuperPeerUrl::parse(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(url) << c.text;
    } else {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(to_string(url.error()), c.error) << c.text;
    }
  }
  auto kept = SuperPeerUrl::parse("https://u:p@sp.example.com:443/x?y#z");
  ASSERT_TRUE(kept);
  // Only the default port disappears in the normalised text; credentials, path, query and fragment
  // stay.
  EXPECT_EQ(kept->as_str(), "https://u:p@sp.example.com/x?y#z");
  // What is logged or shown never carries the credentials.
  EXPECT_EQ(kept->redacted(), "https://sp.example.com/x?y#z");
  EXPECT_EQ(fmt::format("{}", *kept), "https://sp.example.com/x?y#z");
  // A user name without a password is removed too, and the final slash is the normalised empty
  // path.
  EXPECT_EQ(SuperPeerUrl::parse("https://u@h:8443")->redacted(), "https://h:8443/");
}

TEST(SuperPeerUrl, AuthorityAndConnectText) {
  struct Case {
    const char* text;
    const char* authority;
    const char* host_port;
  } cases[] = {
      {"https://h", "h", "h:443"},
      {"https://h:443", "h", "h:443"},
      {"https://h:8443/p", "h:8443", "h:8443"},
      {"https://192.0.2.7", "192.0.2.7", "192.0.2.7:443"},
      {"https://192.0.2.7:4433", "192.0.2.7:4433", "192.0.2.7:4433"},
      {"https://[2001:db8::1]", "[2001:db8::1]", "[2001:db8::1]:443"},
      {"https://[2001:db8::1]:8443", "[2001:db8::1]:8443", "[2001:db8::1]:8443"},
  };
  for (const auto& c : cases) {
    auto url = SuperPeerUrl::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->authority(), c.authority) << c.text;
    EXPECT_EQ(url->host_port(), c.host_port) << c.text;
  }
  // Equality compares the normalised URLs: the host is lower-cased, port 443 dropped and the empty
  // path becomes "/", so both texts end up the same.
  EXPECT_EQ(*SuperPeerUrl::parse("https://H:443/"), *SuperPeerUrl::parse("https://h"));
}

}  // namespace
}  // namespace tavrine_p2p_proto::node
