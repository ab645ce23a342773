// Bound-UDP payloads: how one UDP datagram travels through a tunnel as an HTTP datagram or a
// DATAGRAM capsule, under the uncompressed context (address and port in every datagram), a
// marking context (the same layout), or a context that names its target already (compressed
// contexts, context 0 of a fixed-target tunnel).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"

namespace masque_proto::client {

// One UDP datagram exchanged with the super-peer client: the destination when sending, the
// source when received; the ECN codepoint as the IP field numbers it (0 Not-ECT, 1 ECT(1),
// 2 ECT(0), 3 CE).
struct TunnelDatagram {
  base::SocketAddr addr;
  base::Bytes payload;
  std::uint8_t ecn = 0;
  friend bool operator==(const TunnelDatagram&, const TunnelDatagram&) = default;
};

// Display texts:
//   UnexpectedEnd    "unexpected end of buffer"
//   Malformed        the fixed text
//   InvalidIpVersion "invalid IP version {byte} (must be 4 or 6)"
//   UnknownContext   "HTTP Datagram context id {id} is not registered on this tunnel"
struct RelayedDatagramError {
  enum class Kind { UnexpectedEnd, Malformed, InvalidIpVersion, UnknownContext };
  Kind kind = Kind::UnexpectedEnd;
  std::string_view text;    // Malformed
  std::uint64_t value = 0;  // the IP version byte or the context id
  std::string message() const;
  friend bool operator==(const RelayedDatagramError&, const RelayedDatagramError&) = default;
};

// Context id, IP version (an IPv4-mapped address goes as version 4), address, port, payload.
// Nothing for a context id of 2^62 or more.
std::optional<base::Bytes> encode_bound_udp_payload(std::uint64_t context_id,
                                                    const base::SocketAddr& target,
                                                    std::span<const std::uint8_t> payload);

// How one datagram is wrapped: the bytes before its UDP payload (capsule framing, context id,
// address form) and the total length. Planning drops (and logs) what cannot be wrapped.
struct WrapPlan {
  std::uint8_t head[32];
  std::size_t head_len = 0;
  std::size_t total = 0;
};
// `marking_context`: the client's own context for a marked datagram; `target_context`: the
// compressed context of the destination, or 0 on a fixed-target tunnel. Without either the
// datagram goes under context 2. `as_http_datagram` false wraps a DATAGRAM capsule, which may not
// declare more than 65536 bytes.
std::optional<WrapPlan> plan_wrap(bool as_http_datagram, const TunnelDatagram& datagram,
                                  std::optional<std::uint64_t> marking_context,
                                  std::optional<std::uint64_t> target_context);
// Appends the planned bytes of `datagram` to `out`.
void write_wrapped(base::BytesMut& out, const WrapPlan& plan, const TunnelDatagram& datagram);
// The two steps at once into a new buffer; nothing when the datagram is dropped.
std::optional<base::Bytes> wrap_datagram_for_proxy(bool as_http_datagram,
                                                   const TunnelDatagram& datagram,
                                                   std::optional<std::uint64_t> marking_context,
                                                   std::optional<std::uint64_t> target_context);

// Reads IP version, address, port and payload (the bytes after the context id). The payload is a
// view of `bytes`. IPv6 sources get flow label 0 and scope 0.
std::expected<TunnelDatagram, RelayedDatagramError> parse_bound_udp_payload(base::Bytes bytes,
                                                                            std::uint8_t ecn);

}  // namespace masque_proto::client

template <>
struct fmt::formatter<masque_proto::client::RelayedDatagramError>
    : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const masque_proto::client::RelayedDatagramError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
