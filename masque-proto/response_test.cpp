#include "masque-proto/response.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/testing/log_capture.hpp"

namespace masque_proto {
namespace {

ResponseHead response(std::uint16_t status,
                      std::initializer_list<std::pair<const char*, const char*>> fields) {
  ResponseHead r;
  r.status = status;
  for (const auto& [name, value] : fields) r.headers.append(name, value);
  return r;
}

std::vector<std::string> addresses(const ResponseHead& r) {
  std::vector<std::string> out;
  if (auto list = parse_connect_udp_response_headers(r)) {
    for (const auto& a : *list) out.push_back(base::to_string(a));
  }
  return out;
}

TEST(ConnectUdpResponse, ABoundResponseNeedsStatus200BothBooleansAndAnAddress) {
  using V = std::vector<std::string>;
  const std::pair<const char*, const char*> bind{"connect-udp-bind", "?1"};
  const std::pair<const char*, const char*> caps{"capsule-protocol", "?1"};
  const std::pair<const char*, const char*> addr{"proxy-public-address",
                                                 "192.0.2.1:4433, [2001:db8::1]:443"};
  struct Case {
    ResponseHead r;
    V want;
  } cases[] = {
      {response(200, {bind, caps, addr}), V{"192.0.2.1:4433", "[2001:db8::1]:443"}},
      {response(201, {bind, caps, addr}), V{}},
      {response(200, {{"connect-udp-bind", "?1;x=1"}, caps, addr}),
       V{"192.0.2.1:4433", "[2001:db8::1]:443"}},
      {response(200, {{"connect-udp-bind", "?0"}, caps, addr}), V{}},
      {response(200, {caps, addr}), V{}},
      {response(200, {bind, {"capsule-protocol", " ?1 "}, addr}),
       V{"192.0.2.1:4433", "[2001:db8::1]:443"}},
      {response(200, {bind, caps}), V{}},
      {response(200, {bind, caps, {"proxy-public-address", "nonsense"}}), V{}},
      {response(200, {bind,
                      caps,
                      {"proxy-public-address", "\"192.0.2.7\""},
                      {"proxy-public-address", "2001:db8::9"}}),
       V{"192.0.2.7:8443", "[2001:db8::9]:8443"}},
      {response(200, {bind,
                      caps,
                      {"proxy-public-address", "192.0.2.8:1\xff"},
                      {"proxy-public-address", "192.0.2.1:1,192.0.2.1:1"}}),
       V{"192.0.2.1:1", "192.0.2.1:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(addresses(c.r), c.want);
}

TEST(ConnectUdpResponse, UnparsablePiecesAreSkippedWithATrace) {
  quorel_proto::testing::LogCapture logs("masque_proto::response=trace");
  auto r = response(200, {{"connect-udp-bind", "?1"},
                          {"capsule-protocol", "?1"},
                          {"proxy-public-address", "192.0.2.1:4433, 300.1.1.1:1"},
                          {"proxy-public-address", "192.0.2.2:1\x80"}});
  EXPECT_EQ(addresses(r), std::vector<std::string>{"192.0.2.1:4433"});
  EXPECT_EQ(logs.count("proxy-public-address: could not parse"), 1u)
      << "a line that is not field content is skipped silently";
}

TEST(ConnectUdpResponse, SocketAddressItems) {
  struct Case {
    const char* piece;
    const char* want;
  } cases[] = {
      {"192.0.2.1:4433", "192.0.2.1:4433"},
      {" [2001:db8::1]:443 ", "[2001:db8::1]:443"},
      {"\" 192.0.2.7 \"", "192.0.2.7:8443"},
      {"::1", "[::1]:8443"},
      {"192.0.2.1:70000", nullptr},
      {"[192.0.2.1]:1", nullptr},
      {"2001:db8::1:443", "[2001:db8::1:443]:8443"},
      {"\"", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_address_item(c.piece);
    if (c.want) {
      ASSERT_TRUE(a) << c.piece;
      EXPECT_EQ(base::to_string(*a), c.want);
    } else {
      EXPECT_FALSE(a) << c.piece;
    }
  }
}

TEST(ConnectUdpResponse, MarkingAndFixedTargetAcceptAny2xx) {
  EXPECT_TRUE(response_marking_contexts(response(201, {{"ecn-dscp-context-id", ""}})));
  EXPECT_TRUE(response_marking_contexts(response(
      200, {{"ecn-dscp-context-id", "(0 0 1 3 5)"}, {"ecn-dscp-context-id", "(1 7 9 11 13)"}})));
  EXPECT_FALSE(response_marking_contexts(response(
      200, {{"ecn-dscp-context-id", "(0 0 1 3 5)"}, {"ecn-dscp-context-id", "(1 0 9 11 13)"}})));
  EXPECT_FALSE(response_marking_contexts(response(200, {})));
  EXPECT_FALSE(response_marking_contexts(response(300, {{"ecn-dscp-context-id", ""}})));

  EXPECT_TRUE(fixed_target_response_accepted(response(204, {{"capsule-protocol", "?1"}})));
  EXPECT_FALSE(fixed_target_response_accepted(response(200, {{"capsule-protocol", "?0"}})));
  EXPECT_FALSE(fixed_target_response_accepted(response(400, {{"capsule-protocol", "?1"}})));
}

TEST(ConnectUdpResponse, ForwardingAcceptance) {
  using F = ForwardingAcceptance;
  struct Case {
    std::uint16_t status;
    const char* value;
    F want;
  } cases[] = {
      {200, "?1;transform=\"identity\"", F::Identity},
      {200, "?1", F::NotAccepted},
      {200, "?1;transform=\"other\"", F::OtherTransform},
      {200, "?1;transform=\"Identity\"", F::OtherTransform},
      {200, "?0;transform=\"identity\"", F::NotAccepted},
      {200, "?1;transform=identity", F::NotAccepted},
      {200, "?1;transform=\"identity\"\x7f", F::NotAccepted},
      {500, "?1;transform=\"identity\"", F::NotAccepted},
      {200, nullptr, F::NotAccepted},
  };
  for (const auto& c : cases) {
    auto r =
        c.value ? response(c.status, {{"proxy-quic-forwarding", c.value}}) : response(c.status, {});
    EXPECT_EQ(forwarding_acceptance(r), c.want) << (c.value ? c.value : "(none)");
  }
}

}  // namespace
}  // namespace masque_proto
