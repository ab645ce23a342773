/*
 * Builds the request heads for CONNECT-UDP and the path that names the target. The builders stack
 * up: connect_head checks the authority and sets the common parts, and each richer form calls a
 * plainer one and appends its own field. A bad authority is therefore passed up unchanged, and
 * fields keep a fixed order. Serializer failures on the constant inputs used here count as broken
 * invariants and go to base::fatal.
 */
#include "masque-proto/request.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "masque-proto/header_fields.hpp"

namespace masque_proto {
namespace {

// Only the authority is checked; path must arrive already encoded, and protocol stays unset.
std::expected<RequestHead, InvalidUri> connect_head(std::string_view authority, std::string path) {
  if (auto ok = check_authority(authority); !ok) return std::unexpected(ok.error());
  RequestHead head;
  head.method = "CONNECT";
  head.scheme = "https";
  head.authority = std::string(authority);
  head.path = std::move(path);
  return head;
}

}  // namespace

std::expected<RequestHead, InvalidUri> build_connect_udp_request(std::string_view authority) {
  auto head = connect_head(authority, std::string(kBoundTargetPath));
  if (!head) return head;
  head->headers.append("connect-udp-bind", "?1");
  head->headers.append("capsule-protocol", "?1");
  return head;
}

std::expected<RequestHead, InvalidUri> build_connect_udp_request_with_ecn(
    std::string_view authority) {
  auto head = build_connect_udp_request(authority);
  if (!head) return head;
  // An empty list gives an empty value, yet the field is still appended: its presence is the only
  // difference from the plain bound form.
  auto value = serialize_ecn_dscp_context_id({});
  if (!value) base::fatal("the grammar writes header-legal ASCII only");
  head->headers.append("ecn-dscp-context-id", std::move(*value));
  return head;
}

std::expected<RequestHead, InvalidUri> build_connect_udp_fixed_request(std::string_view authority,
                                                                       const ProxyTarget& target) {
  auto head = connect_head(authority, format_masque_target_path(target));
  if (!head) return head;
  head->headers.append("capsule-protocol", "?1");
  return head;
}

std::expected<RequestHead, InvalidUri> build_forwarded_connect_udp_request(
    std::string_view authority, const ProxyTarget& target) {
  auto head = build_connect_udp_fixed_request(authority, target);
  if (!head) return head;
  static const std::vector<std::string> kTransforms{"identity"};
  auto offer = serialize_proxy_quic_forwarding(kTransforms);
  if (!offer) base::fatal("a non-empty list of good transform names always serializes");
  if (!is_field_content(*offer)) base::fatal("an sf-string is a header value");
  head->headers.append("proxy-quic-forwarding", std::move(*offer));
  return head;
}

std::string format_masque_target_path(const ProxyTarget& target) {
  std::string host;
  if (const auto* name = std::get_if<std::string>(&target.host)) {
    // A name is taken as it stands; the encoding below escapes a slash or any other byte that
    // could break up the path.
    host = *name;
  } else {
    const auto& ip = std::get<base::IpAddr>(target.host);
    // The brackets are added before encoding, so 2001:db8::1 comes out as %5B2001%3Adb8%3A%3A1%5D.
    host = ip.is_v4() ? base::to_string(ip) : "[" + base::to_string(ip) + "]";
  }
  return fmt::format("/.well-known/masque/udp/{}/{}/", percent_encode_target(host), target.port);
}

std::string percent_encode_target(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  // unsigned char keeps bytes from 0x80 up positive, so 0xC3 is written as %C3. A percent sign is
  // escaped too, so an already encoded host would be encoded twice.
  for (unsigned char c : host) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace masque_proto
