#pragma once

// URLs as browsers parse and write them: the WHATWG basic URL parser for special schemes (http,
// https, ws, wss, ftp, file) and every other scheme, with relative references resolved against a
// base, and the serialization every part of the agent compares, orders and shows.
//
// A Url is a plain value: copyable, movable, immutable apart from the credential setters, and safe
// to read from any number of threads at once. Nothing here logs or does I/O. There is deliberately
// no formatter for Url: href() carries credentials, so a caller that shows a URL picks what to
// show.

#include <fmt/core.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Why a text is not a URL. The display texts are the parser's own and reach users inside replies
// ("Failed to parse URL: {}"), so they never carry any part of the input.
enum class UrlError : std::uint8_t {
  kEmptyHost,                         // "empty host"
  kIdnaError,                         // "invalid international domain name"
  kInvalidPort,                       // "invalid port number"
  kInvalidIpv4Address,                // "invalid IPv4 address"
  kInvalidIpv6Address,                // "invalid IPv6 address"
  kInvalidDomainCharacter,            // "invalid domain character"
  kRelativeUrlWithoutBase,            // "relative URL without a base"
  kRelativeUrlWithCannotBeABaseBase,  // "relative URL with a cannot-be-a-base base"
  kOverflow,                          // "URLs more than 4 GB are not supported"
};

std::string_view to_string(UrlError error);

// What the host of a URL is. kEmpty is the empty host of `file:///p` or `foo:///p`; kNone is
// a URL without any authority (`mailto:a@b`, `foo:/p`).
enum class UrlHostKind : std::uint8_t { kNone, kEmpty, kDomain, kIpv4, kIpv6, kOpaque };

class Url {
 public:
  // Parses `input` as an absolute URL. Leading and trailing C0 controls and spaces are trimmed and
  // tabs and newlines anywhere are dropped, as browsers do. A text without a scheme (the empty
  // text included) fails with kRelativeUrlWithoutBase.
  static std::expected<Url, UrlError> parse(std::string_view input);

  // Parses `input` as a reference relative to `base` ("../a", "?q", "//host/p", or an absolute
  // URL, which ignores the base). A base with an opaque path (`mailto:x`) only takes a
  // fragment-only reference; anything else fails with kRelativeUrlWithCannotBeABaseBase.
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  // Same as parse(input, *this).
  std::expected<Url, UrlError> join(std::string_view input) const { return parse(input, *this); }

  // The serialization ("href"). It parses back to an equal Url. Two URLs are equal, and order,
  // by this text compared byte by byte. It holds the credentials: mask them before showing it.
  // This and every view below stay valid until the Url is changed or destroyed.
  std::string_view href() const { return href_; }

  // The scheme, lower case, without the ":" ("https").
  std::string_view scheme() const;
  // The scheme with its ":" ("https:").
  std::string_view protocol() const;
  // Percent-encoded user name; empty when there is none.
  std::string_view username() const;
  // Percent-encoded password; empty when there is none (an empty password is never kept).
  std::string_view password() const;
  // Whether the URL carries a user name or a password.
  bool has_credentials() const { return !username().empty() || !password().empty(); }

  UrlHostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != UrlHostKind::kNone; }
  // The serialized host and, when the URL has a port, ":" and the port ("h:8080", "[::1]").
  // Empty when there is no host.
  std::string_view host() const;
  // The serialized host alone: a lower-case ASCII domain, a dotted IPv4 address, a bracketed
  // compressed IPv6 address or a percent-encoded opaque host. Empty when there is none.
  std::string_view hostname() const;
  // The explicit port. Absent when none was given or when it is the scheme's default port, which
  // the parser drops ("https://h:443/" has no port).
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port (80, 443, 21), else nothing.
  std::optional<std::uint16_t> port_or_known_default() const;

  // The path: "/a/b" for hierarchical URLs (always at least "/" for special schemes), the opaque
  // text of `mailto:x` or `urn:a:b`, or empty.
  std::string_view pathname() const;
  // Whether the path is opaque (the URL cannot serve as a base for relative paths).
  bool has_opaque_path() const { return opaque_path_; }

  // "?" and the query, or empty when the query is absent or empty.
  std::string_view search() const;
  // The query without "?", when the URL has one (possibly empty).
  std::optional<std::string_view> query() const;
  // "#" and the fragment, or empty when the fragment is absent or empty.
  std::string_view hash() const;
  // The fragment without "#", when the URL has one (possibly empty).
  std::optional<std::string_view> fragment() const;

  // The ASCII origin ("https://h:8080") for http, https, ws, wss and ftp; "null" otherwise (file
  // URLs included). A `blob:` URL takes the origin of the URL in its path when that is http(s).
  std::string origin() const;

  // Whether the scheme is one of the special ones, whose hosts are domains or addresses and
  // whose paths are hierarchical.
  bool is_special() const;

  // Replace the user name or password, percent-encoding `value` with the userinfo set; an empty
  // value removes it. A URL without a host, with an empty host or with the scheme `file` cannot
  // carry credentials: nothing changes and the call returns false.
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }
  friend std::strong_ordering operator<=>(const Url& a, const Url& b) {
    return a.href_.compare(b.href_) <=> 0;
  }

 private:
  friend class UrlParser;
  Url() = default;

  // href_ holds the whole serialization; the offsets mark where each component starts, so that
  // accessors are views and copies stay a single allocation.
  //   scheme ":" ["//" [username [":" password] "@"] host [":" port]] path ["?" query] ["#" frag]
  std::string href_;
  std::uint32_t scheme_end_ = 0;                 // index of ':'
  std::uint32_t username_end_ = 0;               // end of the user name (== host start when none)
  std::uint32_t host_start_ = 0;                 // first host byte
  std::uint32_t host_end_ = 0;                   // one past the host
  std::uint32_t path_start_ = 0;                 // first path byte
  std::optional<std::uint32_t> query_start_;     // index of '?'
  std::optional<std::uint32_t> fragment_start_;  // index of '#'
  std::optional<std::uint16_t> port_;
  UrlHostKind host_kind_ = UrlHostKind::kNone;
  bool opaque_path_ = false;
};

// `text` with every "%XX" of two hex digits replaced by its byte; a "%" without them stays as it
// is. The bytes need not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace base

template <>
struct fmt::formatter<base::UrlError> : fmt::formatter<std::string_view> {
  auto format(base::UrlError e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(base::to_string(e), ctx);
  }
};
