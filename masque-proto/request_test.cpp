/*
 * Checks the four request heads and the target path against literal expected values. Header fields
 * are compared as whole ordered lists, so an extra, missing or moved field fails. Tables of bad
 * and good authorities exercise check_authority through the builders, and a last table covers
 * percent-encoding.
 */
#include "masque-proto/request.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace masque_proto {
namespace {

// Tries IPv6 first and falls back to IPv4. Text that is neither records a test failure but does
// not stop the test, as a value still has to be returned.
base::IpAddr ip(const char* text) {
  base::Ipv6Addr v6;
  if (::inet_pton(AF_INET6, text, v6.octets.data()) == 1) return v6;
  base::Ipv4Addr v4;
  EXPECT_EQ(::inet_pton(AF_INET, text, v4.octets.data()), 1) << text;
  return v4;
}

std::vector<HeaderField> fields(const RequestHead& h) {
  return h.headers.fields();
}

TEST(ConnectUdpRequest, BoundFormsCarryTheirFieldsInOrder) {
  auto bound = build_connect_udp_request("sp.example:443");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->method, "CONNECT");
  EXPECT_EQ(bound->scheme, "https");
  EXPECT_EQ(bound->authority, "sp.example:443");
  EXPECT_EQ(bound->path, "/.well-known/masque/udp/%2A/%2A/");
  EXPECT_EQ(bound->protocol, std::nullopt);
  EXPECT_EQ(fields(*bound),
            (std::vector<HeaderField>{{"connect-udp-bind", "?1"}, {"capsule-protocol", "?1"}}));

  auto ecn = build_connect_udp_request_with_ecn("sp.example");
  ASSERT_TRUE(ecn);
  EXPECT_EQ(fields(*ecn), (std::vector<HeaderField>{{"connect-udp-bind", "?1"},
                                                    {"capsule-protocol", "?1"},
                                                    {"ecn-dscp-context-id", ""}}));
}

TEST(ConnectUdpRequest, FixedFormsNameTheTargetInThePath) {
  ProxyTarget target{ip("192.0.2.7"), 4433};
  auto fixed = build_connect_udp_fixed_request("[2001:db8::5]:443", target);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->path, "/.well-known/masque/udp/192.0.2.7/4433/");
  EXPECT_EQ(fields(*fixed), (std::vector<HeaderField>{{"capsule-protocol", "?1"}}));

  auto fwd = build_forwarded_connect_udp_request("sp.example", target);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fields(*fwd), (std::vector<HeaderField>{
                              {"capsule-protocol", "?1"},
                              {"proxy-quic-forwarding", "?1; accept-transform=\"identity\""}}));
}

TEST(ConnectUdpRequest, RefusesAuthoritiesThatAreNotUriAuthorities) {
  // The entries cover an empty host, characters outside a registered name, a port that is not a
  // number or is above 65535, an unclosed bracket, a bracketed literal that is no IPv6 address,
  // and text after the bracket without a colon.
  for (const char* bad : {"", "a b", "user@host", "host:port", "host:70000", "[2001:db8::1",
                          "[nothost]:443", "[::1]x", "host/path", ":443"}) {
    auto r = build_connect_udp_request(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid uri authority");
    // The target is an ordinary one, so the refusal comes from the authority.
    EXPECT_FALSE(build_connect_udp_fixed_request(bad, {std::string("x"), 1})) << bad;
  }
  for (const char* good : {"sp.example", "sp.example:8443", "192.0.2.1:443", "[::1]:443", "[::1]",
                           "xn--bcher-kva.example"}) {
    EXPECT_TRUE(build_connect_udp_request(good)) << good;
  }
}

TEST(MasqueTargetPath, PercentEncodesTheHost) {
  // Encoding works byte by byte, so 0xC3 0xA9 becomes %C3%A9. Port 0 is written out, not refused.
  struct Case {
    ProxyTarget target;
    const char* path;
  } cases[] = {
      {{ip("192.0.2.7"), 4433}, "/.well-known/masque/udp/192.0.2.7/4433/"},
      {{ip("2001:db8::1"), 443}, "/.well-known/masque/udp/%5B2001%3Adb8%3A%3A1%5D/443/"},
      {{std::string("Peer-1.ex_am~ple"), 0}, "/.well-known/masque/udp/Peer-1.ex_am~ple/0/"},
      {{std::string("a b+c"), 53}, "/.well-known/masque/udp/a%20b%2Bc/53/"},
      {{std::string("caf\xc3\xa9"), 53}, "/.well-known/masque/udp/caf%C3%A9/53/"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_masque_target_path(c.target), c.path);
}

}  // namespace
}  // namespace masque_proto
