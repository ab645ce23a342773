#include "base/url.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace base {
namespace {

struct Parsed {
  std::string_view input;
  std::string_view href;
  std::string_view username;
  std::string_view password;
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::string_view pathname;
};

TEST(Url, ParsesTheTrickyForms) {
  const Parsed cases[] = {
      // Backslashes act as slashes in special URLs, also before credentials.
      {"https:\\\\u:p@h", "https://u:p@h/", "u", "p", "h", std::nullopt, "/"},
      {"http:\\\\h\\a\\b", "http://h/a/b", "", "", "h", std::nullopt, "/a/b"},
      {"http:h/p", "http://h/p", "", "", "h", std::nullopt, "/p"},
      {"http:////h/p", "http://h/p", "", "", "h", std::nullopt, "/p"},
      // Credentials: the last "@" ends them, the first ":" splits them, raw delimiters encode.
      {"http://a@b@c/", "http://a%40b@c/", "a%40b", "", "c", std::nullopt, "/"},
      {"http://u:p:q@h/", "http://u:p%3Aq@h/", "u", "p%3Aq", "h", std::nullopt, "/"},
      {"http://:p@h/", "http://:p@h/", "", "p", "h", std::nullopt, "/"},
      {"http://u:@h/", "http://u@h/", "u", "", "h", std::nullopt, "/"},
      {"http://@h/", "http://h/", "", "", "h", std::nullopt, "/"},
      {"http://u s;e[r]:p|w^d@h/", "http://u%20s%3Be%5Br%5D:p%7Cw%5Ed@h/", "u%20s%3Be%5Br%5D",
       "p%7Cw%5Ed", "h", std::nullopt, "/"},
      {"http://us%41r:p%2Fw@h/", "http://us%41r:p%2Fw@h/", "us%41r", "p%2Fw", "h", std::nullopt,
       "/"},
      // A raw "/", "?" or "#" ends the authority, so what follows is no password.
      {"http://u#p@h/", "http://u/#p@h/", "", "", "u", std::nullopt, "/"},
      // Default ports drop, others stay, leading zeros go.
      {"https://h:443/", "https://h/", "", "", "h", std::nullopt, "/"},
      {"http://h:0080/", "http://h/", "", "", "h", std::nullopt, "/"},
      {"ws://h:443/", "ws://h:443/", "", "", "h:443", 443, "/"},
      {"http://h:/", "http://h/", "", "", "h", std::nullopt, "/"},
      {"foo://h:80/", "foo://h:80/", "", "", "h:80", 80, "/"},
      // IPv4 in all its spellings.
      {"http://0x7f.1/", "http://127.0.0.1/", "", "", "127.0.0.1", std::nullopt, "/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/", "", "", "127.0.0.1", std::nullopt, "/"},
      {"http://2130706433/", "http://127.0.0.1/", "", "", "127.0.0.1", std::nullopt, "/"},
      {"http://1.2.3.4./", "http://1.2.3.4/", "", "", "1.2.3.4", std::nullopt, "/"},
      {"http://0x/", "http://0.0.0.0/", "", "", "0.0.0.0", std::nullopt, "/"},
      {"http://1.0x100/", "http://1.0.1.0/", "", "", "1.0.1.0", std::nullopt, "/"},
      {"http://1.2.3.09a/", "http://1.2.3.09a/", "", "", "1.2.3.09a", std::nullopt, "/"},
      // IPv6: compression of the first longest zero run, embedded IPv4, lower case.
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "", "", "[::1]", std::nullopt, "/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "", "", "[1::2:0:0:3:0]", std::nullopt,
       "/"},
      {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/", "", "", "[1:2:3:4:5:6:0:8]",
       std::nullopt, "/"},
      {"http://[::FFFF:1.2.3.4]:8080/", "http://[::ffff:102:304]:8080/", "", "",
       "[::ffff:102:304]:8080", 8080, "/"},
      // Domains: case, percent-decoding, IDNA, full-width dots.
      {"http://EXAMPLE.com/", "http://example.com/", "", "", "example.com", std::nullopt, "/"},
      {"http://ex%61mple.com/", "http://example.com/", "", "", "example.com", std::nullopt, "/"},
      {"http://Bücher.example/", "http://xn--bcher-kva.example/", "", "", "xn--bcher-kva.example",
       std::nullopt, "/"},
      {"http://faß.de/", "http://xn--fa-hia.de/", "", "", "xn--fa-hia.de", std::nullopt, "/"},
      {"http://ｅｘａｍｐｌｅ。com/", "http://example.com/", "", "", "example.com", std::nullopt,
       "/"},
      {"http://a-.b--c.com/", "http://a-.b--c.com/", "", "", "a-.b--c.com", std::nullopt, "/"},
      // Paths: dot segments, encoded dots, encoding.
      {"http://h/a/./b/../c", "http://h/a/c", "", "", "h", std::nullopt, "/a/c"},
      {"http://h/a/%2e%2E/b/%2e", "http://h/b/", "", "", "h", std::nullopt, "/b/"},
      {"http://h/../../x", "http://h/x", "", "", "h", std::nullopt, "/x"},
      {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D", "", "", "h", std::nullopt,
       "/a%20b%22%3C%3E%60%7B%7D"},
      {"http://h/ü", "http://h/%C3%BC", "", "", "h", std::nullopt, "/%C3%BC"},
      // Tabs and newlines vanish anywhere; C0 controls and spaces are trimmed at the ends.
      {" \t http://h\n.c\tom/a\r\nb \x01", "http://h.com/ab", "", "", "h.com", std::nullopt, "/ab"},
      // file: URLs.
      {"file:///C|/a/../..", "file:///C:/", "", "", "", std::nullopt, "/C:/"},
      {"file://localhost/etc", "file:///etc", "", "", "", std::nullopt, "/etc"},
      {"file://C:/x", "file:///C:/x", "", "", "", std::nullopt, "/C:/x"},
      {"file:c:\\x\\y", "file:///c:/x/y", "", "", "", std::nullopt, "/c:/x/y"},
      {"file://Server/share", "file://server/share", "", "", "server", std::nullopt, "/share"},
      {"file:", "file:///", "", "", "", std::nullopt, "/"},
      // Non-special schemes keep their case-sensitive opaque hosts and paths.
      {"foo://User:Pw@Host.Example/P?q#f", "foo://User:Pw@Host.Example/P?q#f", "User", "Pw",
       "Host.Example", std::nullopt, "/P"},
      {"foo://h/a\\b", "foo://h/a\\b", "", "", "h", std::nullopt, "/a\\b"},
      {"foo://ü/", "foo://%C3%BC/", "", "", "%C3%BC", std::nullopt, "/"},
      {"foo:///p", "foo:///p", "", "", "", std::nullopt, "/p"},
      {"foo:/a/../..//p", "foo:/.//p", "", "", "", std::nullopt, "//p"},
      {"mailto:Joe@Example.COM", "mailto:Joe@Example.COM", "", "", "", std::nullopt,
       "Joe@Example.COM"},
      {"controller://6f1c0c4e-5b7f-4f3e-9d2c-1a2b3c4d5e6f",
       "controller://6f1c0c4e-5b7f-4f3e-9d2c-1a2b3c4d5e6f", "", "",
       "6f1c0c4e-5b7f-4f3e-9d2c-1a2b3c4d5e6f", std::nullopt, ""},
      {"CONTROLLER://ID", "controller://ID", "", "", "ID", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << to_string(url.error());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->username(), c.username);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->pathname(), c.pathname);
    // The serialization is a fixed point of the parser.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, RefusesWithTheParsersReason) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"example.com/path", "relative URL without a base"},
      {"//h/p", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http:///", "empty host"},
      {"http://u:p@/", "empty host"},
      {"http://u@:80/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://u:p/w@h/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.08/", "invalid IPv4 address"},
      {"http://foo.0x/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"http://[::12345]/", "invalid IPv6 address"},
      {"http://[g::]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://a^b/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"foo://h\\a/b", "invalid domain character"},
      {"http://u:p#w@h/", "invalid port number"},
      {"http://xn--/", "invalid international domain name"},
      {"http://xn--a/", "invalid international domain name"},
      {"http://a\xE2\x80\x8D"
       "b.com/",
       "invalid international domain name"},
      {"http://%C2%AD/", "invalid international domain name"},
      {"http://%FF/", "invalid international domain name"},
      {"http://\xFF.com/", "invalid international domain name"},
  };
  for (const auto& [input, reason] : cases) {
    SCOPED_TRACE(input);
    const auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(fmt::format("{}", url.error()), reason);
  }
}

TEST(Url, ResolvesReferencesAgainstABase) {
  const auto base = Url::parse("http://u:p@a/b/c/d;p?q#f");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"g", "http://u:p@a/b/c/g"},
      {"./g/", "http://u:p@a/b/c/g/"},
      {"/g", "http://u:p@a/g"},
      {"//g", "http://g/"},
      {"\\\\g\\x", "http://g/x"},
      {"?y", "http://u:p@a/b/c/d;p?y"},
      {"#s", "http://u:p@a/b/c/d;p?q#s"},
      {"", "http://u:p@a/b/c/d;p?q"},
      {"..", "http://u:p@a/b/"},
      {"../../../../g", "http://u:p@a/g"},
      {"g;x=1/../y", "http://u:p@a/b/c/y"},
      {"http:g", "http://u:p@a/b/c/g"},
      {"https:g", "https://g/"},
      {"foo:g", "foo:g"},
      {"  g  ", "http://u:p@a/b/c/g"},
  };
  for (const auto& [input, href] : cases) {
    SCOPED_TRACE(input);
    const auto url = base->join(input);
    ASSERT_TRUE(url.has_value()) << to_string(url.error());
    EXPECT_EQ(url->href(), href);
  }

  const auto file_base = Url::parse("file:///C:/dir/file");
  ASSERT_TRUE(file_base.has_value());
  EXPECT_EQ(file_base->join("..")->href(), "file:///C:/");
  EXPECT_EQ(file_base->join("/x")->href(), "file:///C:/x");
  EXPECT_EQ(file_base->join("/D:/y")->href(), "file:///D:/y");
  EXPECT_EQ(file_base->join("D:/y")->href(), "d:/y");  // a drive letter alone reads as a scheme
  EXPECT_EQ(file_base->join("//srv/z")->href(), "file://srv/z");
  EXPECT_EQ(file_base->join("?q")->href(), "file:///C:/dir/file?q");

  const auto opaque = Url::parse("mailto:a@b?x");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->join("#frag")->href(), "mailto:a@b?x#frag");
  EXPECT_EQ(opaque->join("other").error(), UrlError::kRelativeUrlWithCannotBeABaseBase);
  EXPECT_EQ(opaque->join("").error(), UrlError::kRelativeUrlWithCannotBeABaseBase);
  EXPECT_EQ(opaque->join("http://h/")->href(), "http://h/");

  const auto nonspecial = Url::parse("foo://h/a/b");
  ASSERT_TRUE(nonspecial.has_value());
  EXPECT_EQ(nonspecial->join("\\x")->href(), "foo://h/a/\\x");
  EXPECT_EQ(nonspecial->join("../c")->href(), "foo://h/c");
}

TEST(Url, EncodesQueryAndFragmentBySchemeKind) {
  const auto special = Url::parse("http://h/?a b'\"<>`#a b'\"<>`{}");
  ASSERT_TRUE(special.has_value());
  EXPECT_EQ(special->search(), "?a%20b%27%22%3C%3E`");
  EXPECT_EQ(special->query(), "a%20b%27%22%3C%3E`");
  EXPECT_EQ(special->hash(), "#a%20b'%22%3C%3E%60{}");

  const auto other = Url::parse("foo://h/?a'b");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->search(), "?a'b");

  // Empty query and fragment are kept in the href but not shown by search() and hash().
  const auto empty = Url::parse("http://h/p?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->href(), "http://h/p?#");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->fragment(), "");
  const auto none = Url::parse("http://h/p");
  EXPECT_EQ(none->query(), std::nullopt);
  EXPECT_EQ(none->fragment(), std::nullopt);
}

TEST(Url, ReplacesMalformedUtf8) {
  const auto url = Url::parse("http://h/a\xC3(\xED\xA0\x80z");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->pathname(), "/a%EF%BF%BD(%EF%BF%BD%EF%BF%BD%EF%BF%BDz");
}

TEST(Url, DescribesSchemeHostAndOrigin) {
  struct Case {
    std::string_view input;
    std::string_view protocol;
    std::string_view hostname;
    UrlHostKind kind;
    std::optional<std::uint16_t> port_or_default;
    std::string_view origin;
    bool special;
    bool opaque_path;
  };
  const Case cases[] = {
      {"https://h:8443/", "https:", "h", UrlHostKind::kDomain, 8443, "https://h:8443", true, false},
      {"wss://h/", "wss:", "h", UrlHostKind::kDomain, 443, "wss://h", true, false},
      {"ftp://1.2.3.4/", "ftp:", "1.2.3.4", UrlHostKind::kIpv4, 21, "ftp://1.2.3.4", true, false},
      {"http://[::1]/", "http:", "[::1]", UrlHostKind::kIpv6, 80, "http://[::1]", true, false},
      {"file:///x", "file:", "", UrlHostKind::kEmpty, std::nullopt, "null", true, false},
      {"foo://h/", "foo:", "h", UrlHostKind::kOpaque, std::nullopt, "null", false, false},
      {"foo:/p", "foo:", "", UrlHostKind::kNone, std::nullopt, "null", false, false},
      {"urn:a:b", "urn:", "", UrlHostKind::kNone, std::nullopt, "null", false, true},
      {"blob:https://h:1/uuid", "blob:", "", UrlHostKind::kNone, std::nullopt, "https://h:1", false,
       true},
      {"blob:foo://h/", "blob:", "", UrlHostKind::kNone, std::nullopt, "null", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->protocol(), c.protocol);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->port_or_known_default(), c.port_or_default);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->is_special(), c.special);
    EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
  }
}

TEST(Url, SetsAndClearsCredentials) {
  auto url = Url::parse("https://user:secret@h:8443/p?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->has_credentials());
  ASSERT_TRUE(url->set_username("****"));
  ASSERT_TRUE(url->set_password("****"));
  EXPECT_EQ(url->href(), "https://****:****@h:8443/p?q#f");

  ASSERT_TRUE(url->set_password(""));
  EXPECT_EQ(url->href(), "https://****@h:8443/p?q#f");
  ASSERT_TRUE(url->set_username(""));
  EXPECT_EQ(url->href(), "https://h:8443/p?q#f");
  EXPECT_FALSE(url->has_credentials());
  EXPECT_EQ(url->pathname(), "/p");
  EXPECT_EQ(url->port(), 8443);

  // A password alone keeps its ":" and "@"; values are encoded with the userinfo set.
  ASSERT_TRUE(url->set_password("a:b@c/d"));
  EXPECT_EQ(url->href(), "https://:a%3Ab%40c%2Fd@h:8443/p?q#f");
  EXPECT_EQ(url->password(), "a%3Ab%40c%2Fd");
  EXPECT_EQ(url->username(), "");
  EXPECT_TRUE(url->has_credentials());

  // URLs without a real host cannot carry credentials, and stay as they were.
  for (const std::string_view input : {"file:///etc/passwd", "foo:/p", "mailto:x", "foo:///p"}) {
    SCOPED_TRACE(input);
    auto other = Url::parse(input);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->set_username("u"));
    EXPECT_FALSE(other->set_password("p"));
    EXPECT_EQ(other->href(), input);
  }
}

TEST(Url, ComparesAndOrdersByHref) {
  const auto a = Url::parse("HTTP://H/");
  const auto b = Url::parse("http://h");
  const auto c = Url::parse("http://i/");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*a, *c);
  EXPECT_NE(*b, *c);
}

}  // namespace
}  // namespace base
