// The structured header fields of the CONNECT-UDP exchange (RFC 8941 forms, with hand-written
// grammars whose error texts are fixed): "proxy-quic-forwarding", which offers and confirms
// QUIC-aware forwarding, and "ecn-dscp-context-id", which announces and confirms ECN/DSCP marking
// contexts. Parsers take the super peer's text and never abort on it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "masque-proto/capsule.hpp"
#include "masque-proto/http_head.hpp"

namespace masque_proto {

// ---- Proxy-QUIC-Forwarding ------------------------------------------------------------------

struct ProxyQuicForwarding {
  bool enabled = false;  // ?1 / ?0
  std::optional<std::vector<std::string>> accept_transform;
  std::optional<std::string> transform;
  friend bool operator==(const ProxyQuicForwarding&, const ProxyQuicForwarding&) = default;
};

// Display texts: Malformed its fixed text; UnserializableTransform "transform name {name:?} is
// not an sf-string"; OfferWithoutTransforms "a Proxy-QUIC-Forwarding offer names no transform".
struct ProxyQuicForwardingError {
  enum class Kind { UnserializableTransform, Malformed, OfferWithoutTransforms };
  Kind kind = Kind::Malformed;
  std::string_view text;  // Malformed
  std::string name;       // UnserializableTransform
  std::string message() const;
  friend bool operator==(const ProxyQuicForwardingError&,
                         const ProxyQuicForwardingError&) = default;
};

// `?1; accept-transform="a,b"`. Refuses an empty list and any name that is empty or holds a byte
// outside 0x20..=0x7E, a double quote or a backslash (the first such name is reported).
std::expected<std::string, ProxyQuicForwardingError> serialize_proxy_quic_forwarding(
    std::span<const std::string> transforms);
std::expected<ProxyQuicForwarding, ProxyQuicForwardingError> parse_proxy_quic_forwarding(
    std::string_view value);

// ---- ECN-DSCP-Context-ID --------------------------------------------------------------------

// Display texts: Malformed its fixed text; NonIntegerItem "ECN-DSCP-Context-ID: an item is not
// an Integer"; NegativeValue "ECN-DSCP-Context-ID: negative value {v}"; WrongArity
// "ECN-DSCP-Context-ID: an inner list holds {found} items, not 5"; DscpOutOfRange
// "ECN-DSCP-Context-ID: DSCP {v} is above 63"; DuplicateContextId "ECN-DSCP-Context-ID: context
// id {v} appears twice"; ValueTooLargeForInteger "ECN-DSCP-Context-ID: {v} is too large for an
// Integer".
struct EcnDscpContextIdError {
  enum class Kind {
    Malformed,
    NonIntegerItem,
    NegativeValue,
    WrongArity,
    DscpOutOfRange,
    DuplicateContextId,
    ValueTooLargeForInteger
  };
  Kind kind = Kind::Malformed;
  std::string_view text;    // Malformed
  std::int64_t value = 0;   // NegativeValue, WrongArity (found), DscpOutOfRange, DuplicateContextId
  std::uint64_t large = 0;  // ValueTooLargeForInteger
  std::string message() const;
  friend bool operator==(const EcnDscpContextIdError&, const EcnDscpContextIdError&) = default;
};

// A List of Inner Lists of the five Integers DSCP, Not-ECT, ECT(1), ECT(0), CE; the empty list is
// the empty text.
std::expected<std::string, EcnDscpContextIdError> serialize_ecn_dscp_context_id(
    std::span<const EcnDscpContextAssignment> assignments);
std::expected<std::vector<EcnDscpContextAssignment>, EcnDscpContextIdError>
parse_ecn_dscp_context_id(std::string_view value);
// Nothing when the response has no "ecn-dscp-context-id" field; otherwise the parse of all its
// field lines joined with ", ", each line first checked to be field content.
std::optional<std::expected<std::vector<EcnDscpContextAssignment>, EcnDscpContextIdError>>
read_ecn_dscp_context_id_header(const HeaderMap& headers);

// HTAB and bytes 0x20..=0x7E only.
bool is_field_content(std::string_view value);

}  // namespace masque_proto

template <>
struct fmt::formatter<masque_proto::ProxyQuicForwardingError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const masque_proto::ProxyQuicForwardingError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<masque_proto::EcnDscpContextIdError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const masque_proto::EcnDscpContextIdError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
