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

namespace tavrine_controller_api {
namespace {

TEST(DnsName, Labels) {
  EXPECT_TRUE(is_valid_dns_label(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_dns_label(std::string(64, 'a')));
  for (std::string_view ok : {"a-b", "123", "A"}) EXPECT_TRUE(is_valid_dns_label(ok)) << ok;
  for (std::string_view bad : {"-a", "a-", "a_b", "", "*", "@", "\xc3\xa9"})
    EXPECT_FALSE(is_valid_dns_label(bad)) << bad;
}

TEST(DomainPattern, ParseTable) {
  std::string l63(63, 'a');
  std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');  // 253 bytes
  struct Case {
    std::string text;
    std::string result;  // the pattern's text, or "" when refused
  };
  std::vector<Case> cases = {
      {"Corp.EXAMPLE", "corp.example"},
      {" *.Corp.example ", "*.corp.example"},
      {"*.com", "*.com"},
      {"*.localhost", "*.localhost"},
      {"localhost", ""},
      {"corp.example.", ""},
      {"*", ""},
      {"*.", ""},
      {"*.*.example", ""},
      {"10.0.0.1", ""},
      {"corp.123", ""},
      {"a.1b", "a.1b"},
      {"a..b", ""},
      {".a.b", ""},
      {name253, name253},
      {name253 + "b", ""},
      {"*." + name253, "*." + name253},
  };
  for (const auto& c : cases) {
    auto p = DomainPattern::parse(c.text);
    EXPECT_EQ(p ? p->to_string() : "", c.result) << c.text;
    if (!p) {
      EXPECT_EQ(p.error(), kDomainPatternError);
    } else {
      EXPECT_EQ(DomainPattern::parse(p->to_string()), *p);
    }
  }
}

TEST(DomainPattern, Match) {
  auto wild = *DomainPattern::parse("*.Corp.example");
  auto exact = *DomainPattern::parse("corp.example");
  using K = DomainMatchKind;
  EXPECT_EQ(wild.match_name("app.corp.example"), std::pair(std::size_t{12}, K::Wildcard));
  EXPECT_EQ(wild.match_name("A.B.Corp.EXAMPLE."), std::pair(std::size_t{12}, K::Wildcard));
  EXPECT_FALSE(wild.match_name("corp.example"));
  EXPECT_FALSE(wild.match_name("appcorp.example"));
  EXPECT_FALSE(wild.match_name(".corp.example"));
  EXPECT_EQ(exact.match_name("CORP.example."), std::pair(std::size_t{12}, K::Exact));
  EXPECT_FALSE(domain_pattern_matches(exact, "app.corp.example"));
}

TEST(RouteDestination, ParseTable) {
  struct Case {
    std::string text, result;
  };
  std::vector<Case> cases = {
      {" 10.1.2.3/8 ", "10.1.2.3/8"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"*.svc.example", "*.svc.example"},
      {"10.0.0.0/33", std::string(kBadDestination)},
      {"10.0.0.0 /8", std::string(kBadDestination)},
      {"::1", std::string(kBadDestination)},
      {"intranet", std::string(kBadDestination)},
      {"", std::string(kEmptyDestination)},
      {"   ", std::string(kEmptyDestination)},
  };
  for (const auto& c : cases) {
    auto d = parse_route_destination(c.text);
    EXPECT_EQ(d ? route_destination_text(*d) : d.error(), c.result) << c.text;
  }
}

TEST(OsType, Texts) {
  EXPECT_EQ(to_string(static_cast<OsType>(17)), "Linux Mint");
  EXPECT_EQ(to_string(static_cast<OsType>(18)), "elementary OS");
  EXPECT_EQ(to_string(OsType::Windows), "Windows");
#if defined(__linux__) && !defined(__ANDROID__)
  EXPECT_EQ(local_os_type(), OsType::Linux);
#endif
}

}  // namespace
}  // namespace tavrine_controller_api
