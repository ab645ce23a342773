// Checks of the super peer's answer to a CONNECT-UDP request. They read only the status and the
// header fields, have no state, and never fail: a malformed or missing field is a "no".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "masque-proto/http_head.hpp"

namespace masque_proto {

enum class ForwardingAcceptance : std::uint8_t {
  Identity = 0,
  NotAccepted = 1,
  OtherTransform = 2
};

// The proxy's public addresses when the response accepts a bound tunnel: status exactly 200,
// "connect-udp-bind" and "capsule-protocol" true, and at least one "proxy-public-address" that
// parses. Nothing otherwise.
std::optional<std::vector<base::SocketAddr>> parse_connect_udp_response_headers(
    const ResponseHead& response);
// A 2xx response whose "ecn-dscp-context-id" fields parse.
bool response_marking_contexts(const ResponseHead& response);
// A 2xx response with "capsule-protocol" true.
bool fixed_target_response_accepted(const ResponseHead& response);
ForwardingAcceptance forwarding_acceptance(const ResponseHead& response);
// The first field line of `name` is visible ASCII and tabs, and reads "?1" once cut at its first
// ";" and trimmed.
bool header_is_true(const ResponseHead& response, std::string_view name);

// "a.b.c.d:port", "[v6]:port", either in double quotes, or a bare address (port 8443).
std::optional<base::SocketAddr> parse_socket_address_item(std::string_view piece);

}  // namespace masque_proto
