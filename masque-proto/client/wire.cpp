#include "masque-proto/client/wire.hpp"

#include <cstring>

#include "base/log/log.hpp"
#include "masque-proto/capsule.hpp"

namespace masque_proto::client {
namespace {

constexpr std::string_view kLog = "masque_proto::client::wire";

// Context id, then (unless the context names the target) version, address and port.
std::size_t write_payload_head(std::uint8_t* out, std::uint64_t context_id,
                               const base::SocketAddr* target) {
  std::size_t n = encode_varint(out, context_id);
  if (!target) return n;
  const base::IpAddr& ip = target->ip;
  if (ip.is_v4()) {
    out[n++] = 4;
    std::memcpy(out + n, ip.v4().octets.data(), 4);
    n += 4;
  } else if (ip.v6().is_v4_mapped()) {
    out[n++] = 4;
    std::memcpy(out + n, ip.v6().octets.data() + 12, 4);
    n += 4;
  } else {
    out[n++] = 6;
    std::memcpy(out + n, ip.v6().octets.data(), 16);
    n += 16;
  }
  out[n++] = static_cast<std::uint8_t>(target->port >> 8);
  out[n++] = static_cast<std::uint8_t>(target->port);
  return n;
}

}  // namespace

std::string RelayedDatagramError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "unexpected end of buffer";
    case Kind::Malformed:
      return std::string(text);
    case Kind::InvalidIpVersion:
      return fmt::format("invalid IP version {} (must be 4 or 6)", value);
    case Kind::UnknownContext:
      return fmt::format("HTTP Datagram context id {} is not registered on this tunnel", value);
  }
  return {};
}

std::optional<base::Bytes> encode_bound_udp_payload(std::uint64_t context_id,
                                                    const base::SocketAddr& target,
                                                    std::span<const std::uint8_t> payload) {
  if (context_id > kMaxVarint) return std::nullopt;
  std::uint8_t head[32];
  const std::size_t n = write_payload_head(head, context_id, &target);
  base::BytesMut out(n + payload.size());
  put_bytes(out, std::span<const std::uint8_t>(head, n));
  put_bytes(out, payload);
  return out.freeze();
}

std::optional<WrapPlan> plan_wrap(bool as_http_datagram, const TunnelDatagram& datagram,
                                  std::optional<std::uint64_t> marking_context,
                                  std::optional<std::uint64_t> target_context) {
  std::uint64_t context = 2;
  const base::SocketAddr* address = &datagram.addr;
  if (marking_context) {
    context = *marking_context;
  } else if (target_context) {
    context = *target_context;
    address = nullptr;
  }
  if (context > kMaxVarint) {
    BASE_LOG_TRACE(kLog, "dropping a datagram that cannot be wrapped for the proxy",
                   base::log::kv("error", std::string_view("value too large for varint encoding")));
    return std::nullopt;
  }
  std::uint8_t payload_head[27];
  const std::size_t head_len = write_payload_head(payload_head, context, address);
  const std::size_t payload_len = head_len + datagram.payload.size();
  WrapPlan plan;
  if (!as_http_datagram) {
    if (payload_len > MAX_CAPSULE_VALUE_LEN) {
      BASE_LOG_DEBUG(kLog, "dropping a datagram longer than a capsule may declare",
                     base::log::kv("len", payload_len),
                     base::log::kv("max", MAX_CAPSULE_VALUE_LEN));
      return std::nullopt;
    }
    plan.head[plan.head_len++] = static_cast<std::uint8_t>(capsule_type::kDatagram);
    plan.head_len += encode_varint(plan.head + plan.head_len, payload_len);
  }
  std::memcpy(plan.head + plan.head_len, payload_head, head_len);
  plan.head_len += head_len;
  plan.total = plan.head_len + datagram.payload.size();
  return plan;
}

void write_wrapped(base::BytesMut& out, const WrapPlan& plan, const TunnelDatagram& datagram) {
  put_bytes(out, std::span<const std::uint8_t>(plan.head, plan.head_len));
  put_bytes(out, datagram.payload.span());
}

std::optional<base::Bytes> wrap_datagram_for_proxy(bool as_http_datagram,
                                                   const TunnelDatagram& datagram,
                                                   std::optional<std::uint64_t> marking_context,
                                                   std::optional<std::uint64_t> target_context) {
  auto plan = plan_wrap(as_http_datagram, datagram, marking_context, target_context);
  if (!plan) return std::nullopt;
  base::BytesMut out(plan->total);
  write_wrapped(out, *plan, datagram);
  return out.freeze();
}

std::expected<TunnelDatagram, RelayedDatagramError> parse_bound_udp_payload(base::Bytes bytes,
                                                                            std::uint8_t ecn) {
  using Kind = RelayedDatagramError::Kind;
  auto malformed = [](std::string_view text) {
    return std::unexpected(RelayedDatagramError{Kind::Malformed, text, 0});
  };
  if (bytes.empty()) return malformed("bound UDP payload is missing its IP version");
  const std::uint8_t version = bytes[0];
  TunnelDatagram out;
  std::size_t pos = 1;
  if (version == 4) {
    if (bytes.size() < 1 + 4) {
      return malformed("bound UDP payload has too few bytes for an IPv4 address");
    }
    base::Ipv4Addr a;
    std::memcpy(a.octets.data(), bytes.data() + 1, 4);
    out.addr.ip = a;
    pos += 4;
  } else if (version == 6) {
    if (bytes.size() < 1 + 16) {
      return malformed("bound UDP payload has too few bytes for an IPv6 address");
    }
    base::Ipv6Addr a;
    std::memcpy(a.octets.data(), bytes.data() + 1, 16);
    out.addr.ip = a;
    pos += 16;
  } else {
    return std::unexpected(RelayedDatagramError{Kind::InvalidIpVersion, {}, version});
  }
  if (bytes.size() < pos + 2) return malformed("bound UDP payload is missing its UDP port");
  out.addr.port = static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
  bytes.advance(pos + 2);
  out.payload = std::move(bytes);
  out.ecn = ecn;
  return out;
}

}  // namespace masque_proto::client
