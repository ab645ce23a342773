// CONNECT-UDP request heads (RFC 9298) in their four forms, and the target path of a tunnel to a
// fixed target. The caller marks each request as Extended CONNECT with the protocol
// "connect-udp" and adds its user agent before it sends it over HTTP/3 or HTTP/2.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/ip_addr.hpp"
#include "masque-proto/http_head.hpp"

namespace masque_proto {

// The UDP target of a fixed-target tunnel: a domain name, or an IP address.
struct ProxyTarget {
  std::variant<std::string, base::IpAddr> host;
  std::uint16_t port = 0;
  friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};

inline constexpr std::string_view kBoundTargetPath = "/.well-known/masque/udp/%2A/%2A/";

// Bound tunnel (wildcard target): "connect-udp-bind" and "capsule-protocol", both "?1".
std::expected<RequestHead, InvalidUri> build_connect_udp_request(std::string_view authority);
// The same with an "ecn-dscp-context-id" field holding the empty List (an empty value).
std::expected<RequestHead, InvalidUri> build_connect_udp_request_with_ecn(
    std::string_view authority);
// Fixed target: "capsule-protocol": "?1".
std::expected<RequestHead, InvalidUri> build_connect_udp_fixed_request(std::string_view authority,
                                                                       const ProxyTarget& target);
// Fixed target offering QUIC-aware forwarding with the transform "identity".
std::expected<RequestHead, InvalidUri> build_forwarded_connect_udp_request(
    std::string_view authority, const ProxyTarget& target);

// "/.well-known/masque/udp/{host}/{port}/" with the host percent-encoded (IPv6 in brackets).
std::string format_masque_target_path(const ProxyTarget& target);
// Every byte but ALPHA, DIGIT, "-", ".", "_" and "~" becomes "%" and two upper-case hex digits.
std::string percent_encode_target(std::string_view host);

}  // namespace masque_proto
