#include "tavrine-p2p/super_peer/client/connection/requests.hpp"

#include <gtest/gtest.h>

#include "tavrine-p2p/super_peer/client/connection/mod.hpp"

namespace tavrine_p2p::super_peer::client::connection {
namespace {

namespace mp = masque_proto;

std::vector<std::pair<std::string, std::string>> fields(const mp::RequestHead& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h.headers.fields()) out.emplace_back(f.name, f.value);
  return out;
}

TEST(SuperPeerRequests, SignalRequestCarriesItsPseudoHeadersAndTwoFields) {
  auto r = build_signal_request("192.0.2.10:8443");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "CONNECT");
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->authority, "192.0.2.10:8443");
  EXPECT_EQ(r->path, "/signal");
  EXPECT_EQ(r->protocol, "connect-udp");
  using F = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(fields(*r), (F{{"capsule-protocol", "?1"}, {"user-agent", "tavrine-p2p/1.0.0-rc.5"}}));
}

TEST(SuperPeerRequests, BoundRequestAnnouncesMarkingOnlyWhenAsked) {
  using F = std::vector<std::pair<std::string, std::string>>;
  auto plain = build_connect_udp_request("sp.example", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "/.well-known/masque/udp/%2A/%2A/");
  EXPECT_EQ(plain->protocol, "connect-udp");
  EXPECT_EQ(fields(*plain), (F{{"connect-udp-bind", "?1"},
                               {"capsule-protocol", "?1"},
                               {"user-agent", "tavrine-p2p/1.0.0-rc.5"}}));
  auto marked = build_connect_udp_request("sp.example", true);
  ASSERT_TRUE(marked);
  EXPECT_EQ(fields(*marked), (F{{"connect-udp-bind", "?1"},
                                {"capsule-protocol", "?1"},
                                {"ecn-dscp-context-id", ""},
                                {"user-agent", "tavrine-p2p/1.0.0-rc.5"}}));
}

TEST(SuperPeerRequests, FixedTargetRequestNamesItsTargetAndOffersIdentity) {
  auto v4 = build_fixed_target_request("sp.example:8443",
                                       base::SocketAddr{base::Ipv4Addr{{192, 0, 2, 7}}, 4433});
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->path, "/.well-known/masque/udp/192.0.2.7/4433/");
  EXPECT_EQ(v4->headers.first("proxy-quic-forwarding"), "?1; accept-transform=\"identity\"");
  EXPECT_EQ(v4->headers.fields().back().name, "user-agent");
  base::Ipv6Addr ip{};
  ip.octets[0] = 0x20;
  ip.octets[1] = 0x01;
  ip.octets[2] = 0x0d;
  ip.octets[3] = 0xb8;
  ip.octets[15] = 1;
  auto v6 = build_fixed_target_request("sp.example", base::SocketAddr{ip, 443});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->path, "/.well-known/masque/udp/%5B2001%3Adb8%3A%3A1%5D/443/");
}

TEST(SuperPeerRequests, AnUnbuildableAuthorityFailsWithTheRequestsKind) {
  auto s = build_signal_request("bad host");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SuperPeerClientError::Kind::SignalConnect);
  EXPECT_EQ(s.error().message(), "signal connect failed: invalid uri authority");
  auto u = build_connect_udp_request("bad host", false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "masque connect failed: invalid uri authority");
}

TEST(SuperPeerRequests, AltSvcGivesThePortOfTheFirstH3EntryOnTheSameHost) {
  struct Case {
    std::string value;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {R"(h3=":443"; ma=86400)", 443},
      {R"(h3-29=":443", h3=":8443")", 8443},
      {R"(h2=":443", h3=":4443")", 4443},
      {R"(h3="192.0.2.20:443")", std::nullopt},
      {R"(h3=":99999")", std::nullopt},
      {R"(h3=":")", std::nullopt},
      {R"(h3=":+443")", 443},
      {R"(h3=":-443")", std::nullopt},
      {R"(h3="192.0.2.20:1", h3=":443")", std::nullopt},
      {"clear", std::nullopt},
      {R"(, h3=":443")", std::nullopt},
      {"h3=:443", std::nullopt},
      {"h3=\":443", 443},
      {"h3=\":443\"\x01", std::nullopt},
      // Port 0 names no endpoint to connect to.
      {R"(h3=":0")", std::nullopt},
  };
  for (const auto& c : cases) {
    mp::HeaderMap h;
    h.append("alt-svc", c.value);
    h.append("alt-svc", R"(h3=":1")");
    EXPECT_EQ(read_alt_svc(h), c.port) << c.value;
  }
  EXPECT_EQ(read_alt_svc(mp::HeaderMap{}), std::nullopt);
}

TEST(SuperPeerRequests, OnlyAnExactQuestionZeroDisablesTunneling) {
  for (auto [value, disabled] : std::vector<std::pair<std::string, bool>>{
           {"?0", true}, {"?1", false}, {"?0 ", false}, {" ?0", false}}) {
    mp::HeaderMap h;
    h.append("tavrine-masque-tunneling", value);
    EXPECT_EQ(tunneling_disabled(h), disabled) << '"' << value << '"';
  }
  EXPECT_FALSE(tunneling_disabled(mp::HeaderMap{}));
}

TEST(SuperPeerRequests, ConnectUdpStatusesSortIntoTunnelSignalOnlyAndFailure) {
  using K = SuperPeerClientError::Kind;
  struct Case {
    std::uint16_t status;
    ConnectUdpStatus verdict;
    std::optional<K> cause;
  };
  for (const auto& c : std::vector<Case>{{200, ConnectUdpStatus::Accepted, {}},
                                         {204, ConnectUdpStatus::Accepted, {}},
                                         {404, ConnectUdpStatus::SignalOnly, K::MasqueUnsupported},
                                         {403, ConnectUdpStatus::SignalOnly, K::MasqueTunnelRefused},
                                         {302, ConnectUdpStatus::SignalOnly, K::MasqueTunnelRefused},
                                         {503, ConnectUdpStatus::Failed, K::MasqueServiceUnavailable}}) {
    SuperPeerClientError cause = QuicConnect("untouched");
    EXPECT_EQ(judge_connect_udp_status(c.status, cause), c.verdict) << c.status;
    EXPECT_EQ(cause.kind, c.cause.value_or(K::QuicConnect)) << c.status;
  }
  SuperPeerClientError cause;
  (void)judge_connect_udp_status(403, cause);
  EXPECT_EQ(cause.message(), "masque tunnel refused: status 403 Forbidden");
}

TEST(SuperPeerRequests, AuthorityForPortAlwaysWritesThePort) {
  using tavrine_p2p_proto::node::SuperPeerUrl;
  EXPECT_EQ(authority_for_port(*SuperPeerUrl::parse("https://sp.example/"), 443), "sp.example:443");
  EXPECT_EQ(authority_for_port(*SuperPeerUrl::parse("https://sp.example:8443/"), 4433),
            "sp.example:4433");
  EXPECT_EQ(authority_for_port(*SuperPeerUrl::parse("https://[2001:db8::1]:8443/"), 443),
            "[2001:db8::1]:443");
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client::connection
