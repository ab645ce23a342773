/*
 * Checks the command-line parser from both sides: what good arguments set and which bad ones are
 * refused. Most cases go through a helper that supplies the required options, so the result
 * depends on the extra arguments alone. The cases for help and for missing options call the parser
 * directly, because the helper would hide what they test.
 */
#include "tools/test-super-peer/options.hpp"

#include <gtest/gtest.h>

namespace test_super_peer {
namespace {

// The extras go last, so an option given at the end with no value really has nothing after it.
std::expected<Options, OptionsError> parse(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--listen", "192.0.2.1:4433", "--cert",
                                   "c.pem",    "--key",          "k.pem"};
  args.insert(args.end(), extra.begin(), extra.end());
  return parse_options(args);
}

TEST(Options, DefaultsAreAWellBehavedSuperPeer) {
  auto o = parse({});
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(base::to_string(o->listen), "192.0.2.1:4433");
  EXPECT_EQ(o->signal_status, 200);
  EXPECT_EQ(o->connect_udp_status, 200);
  EXPECT_EQ(o->compression, CompressionAnswer::Ack);
  EXPECT_EQ(o->h2_alpn, "h2");
  EXPECT_FALSE(o->no_tunneling || o->drop_udp || o->no_extended_connect || o->reject_0rtt ||
               o->no_quic_forwarding);
}

TEST(Options, SwitchesSetWhatTheyName) {
  auto o = parse({"--connect-udp-status",
                  "503",
                  "--signal-status",
                  "204",
                  "--no-tunneling",
                  "--omit-header",
                  "proxy-public-address",
                  "--compression",
                  "close",
                  "--fin-after-response",
                  "--reject-0rtt",
                  "--h2-alpn",
                  "http/1.1",
                  "--settings-delay-ms",
                  "1500",
                  "--no-extended-connect",
                  "--drop-udp",
                  "--no-quic-forwarding",
                  "--alt-svc-port",
                  "8443",
                  "--counters",
                  "/tmp/c.json"});
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(o->connect_udp_status, 503);
  EXPECT_EQ(o->signal_status, 204);
  EXPECT_TRUE(o->no_tunneling);
  EXPECT_TRUE(o->omit_response_headers.contains("proxy-public-address"));
  EXPECT_EQ(o->compression, CompressionAnswer::Close);
  EXPECT_TRUE(o->fin_after_response && o->reject_0rtt && o->no_extended_connect && o->drop_udp &&
              o->no_quic_forwarding);
  EXPECT_EQ(o->h2_alpn, "http/1.1");
  EXPECT_EQ(o->settings_delay_ms, 1500u);
  // Compares the optional itself, so an unset port fails the check too.
  EXPECT_EQ(o->alt_svc_port, 8443);
  EXPECT_EQ(o->counters_path, "/tmp/c.json");
}

TEST(Options, BadArgumentsAreRefusedWithAReason) {
  // The numbers sit just outside their ranges: statuses run from 100 to 999, ports end at 65535,
  // and a delay cannot be negative. "--signal-status" stands alone to test a missing value.
  const std::vector<std::vector<std::string>> cases = {
      {"--connect-udp-status", "99"},
      {"--connect-udp-status", "1000"},
      {"--signal-status"},
      {"--omit-header", "user-agent"},
      {"--compression", "maybe"},
      {"--alt-svc-port", "65536"},
      {"--settings-delay-ms", "-1"},
      {"--frobnicate"},
  };
  for (const auto& c : cases) {
    auto o = parse(c);
    EXPECT_FALSE(o) << c.front();
    // EXPECT_FALSE does not stop the test, and error() may be read only when there is no value,
    // hence the guard.
    if (!o) {
      EXPECT_FALSE(o.error().text.empty());
    }
  }
  // A valid address alone is not enough: the certificate and the key are missing.
  EXPECT_FALSE(parse_options(std::vector<std::string>{"--listen", "127.0.0.1:1"}));
}

TEST(Options, HelpNeedsNothingElseAndWinsOverBadArguments) {
  // Help alone, help after an unknown option, and help where --listen expects its address.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--frobnicate", "--help"}, {"--listen", "--help"}}) {
    auto o = parse_options(args);
    ASSERT_TRUE(o) << args.front();
    EXPECT_TRUE(o->help);
  }
  EXPECT_FALSE(parse({})->help);
}

TEST(Options, ListenAddressesOfBothFamilies) {
  // Each address is parsed and printed back, which checks host and port together; port 0 is
  // accepted.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"127.0.0.1:443", "127.0.0.1:443"}, {"[::1]:8443", "[::1]:8443"}, {"0.0.0.0:0", "0.0.0.0:0"}};
  for (const auto& [in, out] : good) {
    auto a = parse_socket_addr(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(base::to_string(*a), out);
  }
  // In order: no port, IPv6 without brackets, no colon after the bracket, a name instead of an
  // address, a port above 65535, and an empty port in each form.
  for (std::string bad :
       {"127.0.0.1", "::1:443", "[::1]443", "host:443", "1.2.3.4:70000", "1.2.3.4:", "[::1]:"}) {
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace test_super_peer
