/*
 * Builds and parses 60-byte PCP MAP messages at fixed offsets, and judges from a server's epoch
 * whether its mappings survived. Integers pass through bytewise big-endian helpers, so host byte
 * order and alignment don't matter, and addresses go through to_wire and from_wire. Nothing is
 * sent or remembered here: a decoded response may still be a refusal, and comparing its result and
 * nonce is up to the caller.
 */
#include "tavrine-p2p/util/portmapper/pcp.hpp"

#include <algorithm>

namespace tavrine_p2p::util::portmapper::pcp {
namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

bool epoch_continues(std::uint32_t previous_epoch, std::uint32_t epoch,
                     std::chrono::seconds client_elapsed) {
  // Widened to 64 bits so that adding 1 to the largest epoch can't wrap to 0. After 100, an epoch
  // of 99 passes and 98 does not.
  if (std::uint64_t{epoch} + 1 < previous_epoch) return false;
  const std::int64_t server_delta =
      static_cast<std::int64_t>(epoch) - static_cast<std::int64_t>(previous_epoch);
  const std::int64_t client_delta = std::max<std::int64_t>(client_elapsed.count(), 0);
  // Example: the epoch advanced 160 s while the client saw 100 s. 160 - 160 / 16 is 150, and 102
  // is less, so the server counts as restarted. The next line is the mirror case.
  if (client_delta + 2 < server_delta - server_delta / 16) return false;
  if (server_delta + 2 < client_delta - client_delta / 16) return false;
  return true;
}

std::array<std::uint8_t, 16> to_wire(const base::IpAddr& ip) {
  std::array<std::uint8_t, 16> out{};
  if (ip.is_v4()) {
    out[10] = out[11] = 0xff;
    std::copy(ip.v4().octets.begin(), ip.v4().octets.end(), out.begin() + 12);
  } else {
    out = ip.v6().octets;
  }
  return out;
}

base::IpAddr from_wire(std::span<const std::uint8_t, 16> bytes) {
  base::Ipv6Addr v6;
  std::copy(bytes.begin(), bytes.end(), v6.octets.begin());
  // Mapped addresses come back as plain IPv4, so an IPv4 address survives to_wire and from_wire
  // unchanged.
  if (v6.is_v4_mapped()) return base::Ipv4Addr{{bytes[12], bytes[13], bytes[14], bytes[15]}};
  return v6;
}

std::array<std::uint8_t, kMapSize> encode_map(const MapRequest& r) {
  // Zero-filled, which leaves the reserved bytes at the zero the protocol requires.
  std::array<std::uint8_t, kMapSize> b{};
  b[0] = kVersion;
  b[1] = kOpMap;
  put_u32(&b[4], r.lifetime);
  const auto client = to_wire(r.client_ip);
  std::copy(client.begin(), client.end(), b.begin() + 8);
  std::copy(r.nonce.begin(), r.nonce.end(), b.begin() + 24);
  b[36] = kProtocolUdp;
  put_u16(&b[40], r.internal_port);
  put_u16(&b[42], r.suggested_external_port);
  // No suggestion: the unspecified address of the client's family.
  const base::IpAddr ext =
      r.suggested_external_ip
          ? *r.suggested_external_ip
          : (r.client_ip.is_v4() ? base::IpAddr(base::Ipv4Addr{}) : base::IpAddr(base::Ipv6Addr{}));
  const auto e = to_wire(ext);
  std::copy(e.begin(), e.end(), b.begin() + 44);
  return b;
}

std::optional<MapResponse> decode_map_response(std::span<const std::uint8_t> b) {
  // The size check comes first because everything below reads fixed offsets up to byte 59; extra
  // bytes are ignored. A response carries the request's opcode with the top bit set, here 0x81.
  if (b.size() < kMapSize || b[0] != kVersion || b[1] != (0x80 | kOpMap)) return std::nullopt;
  if (b[36] != kProtocolUdp) return std::nullopt;
  MapResponse r;
  r.result = b[3];
  r.lifetime = get_u32(&b[4]);
  r.epoch = get_u32(&b[8]);
  std::copy(b.begin() + 24, b.begin() + 36, r.nonce.begin());
  r.internal_port = get_u16(&b[40]);
  r.external_port = get_u16(&b[42]);
  r.external_ip = from_wire(std::span<const std::uint8_t, 16>(b.data() + 44, 16));
  return r;
}

}  // namespace tavrine_p2p::util::portmapper::pcp
