// HTTP messages as HTTP/3 carries them: request and response heads, their header map, and the
// rules that turn them into field sections and back (RFC 9114 section 4.3, extended CONNECT of
// RFC 9220).
//
// Header contract:
// - Outgoing: the layer writes the pseudo-header fields itself, in the order :method, :scheme,
//   :authority, :path, :protocol for requests and :status for responses, then the header map's
//   fields in their order. A plain CONNECT (no protocol) carries only :method and :authority.
//   Names must be lowercase tokens and not pseudo-headers; values must not hold NUL, CR or LF;
//   connection-specific fields (connection, keep-alive, proxy-connection, transfer-encoding,
//   upgrade, and te other than "trailers") are refused. A refused message is never sent.
// - Incoming: the same rules are checked on what the peer sends; a violation is a stream error
//   H3_MESSAGE_ERROR (the message is malformed). A :protocol is accepted only where we announced
//   extended CONNECT. Field values are passed on unchanged, surrounding blanks included. Interim
//   (1xx) responses are skipped by the client; 101 is malformed in HTTP/3.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "h3/error.hpp"
#include "h3/qpack.hpp"
#include "masque-proto/http_head.hpp"

namespace h3 {

// The heads are the ones the MASQUE request builders and response checks work on, so that one
// set of them serves HTTP/3 and HTTP/2 alike.
using HeaderMap = masque_proto::HeaderMap;
using Request = masque_proto::RequestHead;
using Response = masque_proto::ResponseHead;

// The field section of an outgoing message, or why it cannot be sent.
std::expected<std::vector<HeaderField>, std::string> request_fields(const Request& r);
std::expected<std::vector<HeaderField>, std::string> response_fields(const Response& r);

// A received request; `extended_connect` is whether we announced SETTINGS_ENABLE_CONNECT_PROTOCOL.
std::expected<Request, Violation> parse_request(std::vector<HeaderField> fields,
                                                bool extended_connect);
// A received response head (interim ones included: status 100 to 199 except 101).
std::expected<Response, Violation> parse_response(std::vector<HeaderField> fields);
// A trailer section: no pseudo-header fields allowed.
std::expected<HeaderMap, Violation> parse_trailers(std::vector<HeaderField> fields);

// The message's content-length, when it has one; several lines must agree.
std::expected<std::optional<std::uint64_t>, Violation> content_length(const HeaderMap& h);

}  // namespace h3
