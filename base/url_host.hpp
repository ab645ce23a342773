#pragma once

// Pieces of the URL parser shared by url.cpp and url_host.cpp; not for use outside base/.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace base::url_detail {

// The percent-encode sets, each a superset of the one before it apart from kFragment, which
// adds to kC0Control only.
enum class EncodeSet : std::uint8_t {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo
};

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `in` to `out`, writing each byte of the set as "%XX" (upper-case hex). Works on UTF-8
// bytes: every set holds all bytes above 0x7E, so a code point is encoded byte by byte.
void percent_encode_into(std::string& out, std::string_view in, EncodeSet set);

struct ParsedHost {
  UrlHostKind kind = UrlHostKind::kNone;
  std::string serialized;  // as it appears in the href ("[::1]" with its brackets)
};

// The host parser. `input` is the raw host text of the URL (percent-encoded, not empty unless
// `is_opaque`); `is_opaque` is true for schemes that are not special. Errors: kInvalidIpv6Address,
// kInvalidIpv4Address, kInvalidDomainCharacter, kIdnaError.
std::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool is_opaque);

}  // namespace base::url_detail
