// DNS names, domain patterns, route destinations and operating-system types shared by the DNS
// section check, the access policy compile and the agent. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tavrine-controller-api/ip.hpp"

namespace tavrine_controller_api {

// Trims white space, strips every trailing ".", lower-cases ASCII letters. Never fails.
std::string normalize_dns_name(std::string_view name);
// 1..=63 bytes of ASCII letters, digits and "-", not starting or ending with "-".
bool is_valid_dns_label(std::string_view label);
// "." (after trimming) stays the root "."; anything else is normalize_dns_name.
std::string normalize_server_domain(std::string_view name);
// An already normalized text of 1..=253 bytes whose every label is valid.
bool is_valid_dns_name(std::string_view name);

enum class DomainMatchKind : std::uint8_t { Wildcard = 0, Exact = 1 };

inline constexpr std::string_view kDomainPatternError = "expected domain or wildcard domain";

struct DomainPattern {
  std::string name;  // lower case, no "*." prefix, no trailing dot
  bool wildcard = false;

  static std::expected<DomainPattern, std::string> parse(std::string_view text);
  std::string to_string() const;  // name, or "*." name
  // (length of name, kind) when the queried name matches.
  std::optional<std::pair<std::size_t, DomainMatchKind>> match_name(std::string_view query) const;
  friend bool operator==(const DomainPattern&, const DomainPattern&) = default;
};

bool domain_pattern_matches(const DomainPattern& pattern, std::string_view query);

inline constexpr std::string_view kEmptyDestination = "destination must not be empty";
inline constexpr std::string_view kBadDestination =
    "expected IPv4 subnet, IPv4 address, domain, or wildcard domain";

using RouteDestination = std::variant<ip::Ipv4Net, DomainPattern>;

std::expected<RouteDestination, std::string> parse_route_destination(std::string_view text);
// "a.b.c.d/p" for a network (host bits kept), the pattern's text for a domain.
std::string route_destination_text(const RouteDestination& dest);

enum class OsType : std::uint8_t {
  MacOs,
  Windows,
  TvOs,
  IOs,
  IPadOs,
  Android,
  Linux,
  Ubuntu,
  Debian,
  Fedora,
  CentOs,
  Rhel,
  Arch,
  OpenSuse,
  Sles,
  Gentoo,
  Slackware,
  LinuxMint,
  ElementaryOs,
  Manjaro,
  Raspbian,
};
std::string_view to_string(OsType os);
// The OS type of the platform this program is built for.
OsType local_os_type();

}  // namespace tavrine_controller_api
