/*
 * Turns the answer to a CONNECT-UDP request into yes-or-no results or a list of addresses. The
 * checks combine the status with individual fields, using header_is_true for plain Booleans and
 * the parsers from header_fields.hpp for structured values. Address text passes from
 * parse_socket_address_item to parse_socket_addr and on to parse_ip and parse_port. Nothing is
 * kept between calls.
 */
#include "masque-proto/response.hpp"

#include <arpa/inet.h>

#include <string>

#include "base/log/log.hpp"
#include "masque-proto/header_fields.hpp"

namespace masque_proto {
namespace {

constexpr std::string_view kLog = "masque_proto::response";

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_2xx(const ResponseHead& r) {
  return r.status >= 200 && r.status <= 299;
}

std::optional<base::IpAddr> parse_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  base::Ipv4Addr v4;
  if (::inet_pton(AF_INET, s.c_str(), v4.octets.data()) == 1) return v4;
  base::Ipv6Addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), v6.octets.data()) == 1) return v6;
  return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // With five digits at most, v stays at or below 99999 and cannot overflow; the range check below
  // catches 65536 and up.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<base::SocketAddr> parse_socket_addr(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = parse_ip(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || ip->is_v4() || !port) return std::nullopt;
    return base::SocketAddr{*ip, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  // Unbracketed IPv6 text is not split at its last colon: 2001:db8::1:443 is refused here, and
  // parse_socket_address_item then reads it whole as a bare address.
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return base::SocketAddr{*ip, *port};
}

}  // namespace

std::optional<base::SocketAddr> parse_socket_address_item(std::string_view piece) {
  piece = trim(piece);
  // The length check keeps a lone quote from counting as both ends.
  if (piece.size() > 1 && piece.front() == '"' && piece.back() == '"') {
    piece = trim(piece.substr(1, piece.size() - 2));
  }
  if (auto a = parse_socket_addr(piece)) return a;
  if (auto ip = parse_ip(piece)) return base::SocketAddr{*ip, 8443};
  return std::nullopt;
}

bool header_is_true(const ResponseHead& response, std::string_view name) {
  auto value = response.headers.first(name);
  if (!value || !is_field_content(*value)) return false;
  // With no semicolon find returns npos and the whole value is kept, so "?1" and "?1;a=b" both
  // count as true.
  return trim(value->substr(0, value->find(';'))) == "?1";
}

std::optional<std::vector<base::SocketAddr>> parse_connect_udp_response_headers(
    const ResponseHead& response) {
  std::vector<base::SocketAddr> addresses;
  for (std::string_view line : response.headers.get_all("proxy-public-address")) {
    // A bad line or piece is skipped without failing the rest, so one good address is enough.
    if (!is_field_content(line)) continue;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      const std::string_view piece = line.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (auto a = parse_socket_address_item(piece)) {
        addresses.push_back(*a);
      } else {
        BASE_LOG_TRACE(kLog, "proxy-public-address: could not parse");
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // Tested after the loop, so unparsable pieces are traced even for a refused response. Only 200
  // counts here, while the checks below take any 2xx.
  if (response.status != 200 || !header_is_true(response, "connect-udp-bind") ||
      !header_is_true(response, "capsule-protocol") || addresses.empty()) {
    return std::nullopt;
  }
  return addresses;
}

bool response_marking_contexts(const ResponseHead& response) {
  if (!is_2xx(response)) return false;
  auto lines = response.headers.get_all("ecn-dscp-context-id");
  // A missing field means no, while a present but empty one parses as the empty List and means
  // yes.
  if (lines.empty()) return false;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // All field lines form one List, so a context id repeated across lines makes the answer no.
    if (i != 0) joined += ", ";
    joined += lines[i];
  }
  return parse_ecn_dscp_context_id(joined).has_value();
}

bool fixed_target_response_accepted(const ResponseHead& response) {
  return is_2xx(response) && header_is_true(response, "capsule-protocol");
}

ForwardingAcceptance forwarding_acceptance(const ResponseHead& response) {
  if (!is_2xx(response)) return ForwardingAcceptance::NotAccepted;
  auto value = response.headers.first("proxy-quic-forwarding");
  if (!value || !is_field_content(*value)) return ForwardingAcceptance::NotAccepted;
  auto parsed = parse_proxy_quic_forwarding(*value);
  // A value of ?0, or ?1 without a transform, counts as not accepted; accept-transform is not
  // looked at.
  if (!parsed || !parsed->enabled || !parsed->transform) return ForwardingAcceptance::NotAccepted;
  return *parsed->transform == "identity" ? ForwardingAcceptance::Identity
                                          : ForwardingAcceptance::OtherTransform;
}

}  // namespace masque_proto
