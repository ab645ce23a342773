#include "tavrine-agent/agent/dns/reply_packet.hpp"

#include <algorithm>
#include <cstring>

namespace tavrine_agent::agent::dns {

namespace {

// Where the question section ends, or 0 when it does not lie whole within the bytes.
std::size_t question_end(std::span<const std::uint8_t> q, std::size_t count) {
  std::size_t at = 12;
  for (std::size_t i = 0; i < count; ++i) {
    for (;;) {
      if (at >= q.size()) return 0;
      std::uint8_t len = q[at];
      if (len == 0) {
        at += 1;
        break;
      }
      if (len >= 0xC0) {
        at += 2;
        break;
      }
      at += 1 + len;
    }
    at += 4;  // type and class
    if (at > q.size()) return 0;
  }
  return at;
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint32_t sum16(std::span<const std::uint8_t> data, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  return sum;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::expected<void, IoError> check_ipv4(const SocketAddr& source, const SocketAddr& destination) {
  if (!source.ip.is_v4())
    return std::unexpected(IoError{IoError::Kind::InvalidInput, "src: Only IPv4 supported"});
  if (!destination.ip.is_v4())
    return std::unexpected(IoError{IoError::Kind::InvalidInput, "dst: Only IPv4 supported"});
  return {};
}

IoError too_large() {
  return IoError{IoError::Kind::InvalidInput, "payload too large for one IPv4 packet"};
}

}  // namespace

std::vector<std::uint8_t> build_error_reply(std::span<const std::uint8_t> query,
                                            std::uint8_t rcode) {
  std::size_t end = 0;
  if (query.size() >= 6) {
    std::size_t count = read_u16(query, 4);
    if (count != 0) end = question_end(query, count);
  }
  std::vector<std::uint8_t> out;
  out.reserve(12 + (end ? end - 12 : 0));
  out.push_back(query.size() >= 2 ? query[0] : 0);
  out.push_back(query.size() >= 2 ? query[1] : 0);
  out.push_back(static_cast<std::uint8_t>(0x80 | (query.size() >= 4 ? query[2] & 0x79 : 0)));
  out.push_back(static_cast<std::uint8_t>(rcode & 0x0f));
  out.push_back(end ? query[4] : 0);
  out.push_back(end ? query[5] : 0);
  out.resize(12, 0);
  for (std::size_t i = 12; i < end; ++i) out.push_back(query[i]);
  return out;
}

std::expected<void, IoError> frame_ipv4_udp_packet(const SocketAddr& source,
                                                   const SocketAddr& destination,
                                                   std::span<std::uint8_t> packet) {
  if (auto ok = check_ipv4(source, destination); !ok) return ok;
  const std::size_t total = packet.size();
  if (total < kIpv4UdpHeaders)
    return std::unexpected(
        IoError{IoError::Kind::InvalidInput, "packet shorter than its IPv4 and UDP headers"});
  if (total > 0xffff) return std::unexpected(too_large());
  const std::size_t udp_len = total - 20;
  std::uint8_t* h = packet.data();
  std::memset(h, 0, kIpv4UdpHeaders);
  const auto& src = source.ip.v4().octets;
  const auto& dst = destination.ip.v4().octets;
  h[0] = 0x45;
  put16(h + 2, static_cast<std::uint16_t>(total));
  h[6] = 0x40;  // don't fragment
  h[8] = 64;
  h[9] = 17;
  std::copy(src.begin(), src.end(), h + 12);
  std::copy(dst.begin(), dst.end(), h + 16);
  put16(h + 10, fold(sum16({h, 20}, 0)));
  std::uint8_t* u = h + 20;
  put16(u, source.port);
  put16(u + 2, destination.port);
  put16(u + 4, static_cast<std::uint16_t>(udp_len));
  // The pseudo-header: both addresses, protocol 17 and the UDP length.
  std::uint32_t sum = sum16({h + 12, 8}, 0) + 17 + static_cast<std::uint32_t>(udp_len);
  std::uint16_t check = fold(sum16({u, udp_len}, sum));
  put16(u + 6, check == 0 ? 0xffff : check);
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> build_ipv4_udp_packet(
    const SocketAddr& source, const SocketAddr& destination,
    std::span<const std::uint8_t> payload) {
  if (auto ok = check_ipv4(source, destination); !ok) return std::unexpected(ok.error());
  if (payload.size() > 0xffff - kIpv4UdpHeaders) return std::unexpected(too_large());
  std::vector<std::uint8_t> p(kIpv4UdpHeaders + payload.size());
  if (!payload.empty()) std::memcpy(p.data() + kIpv4UdpHeaders, payload.data(), payload.size());
  if (auto framed = frame_ipv4_udp_packet(source, destination, p); !framed)
    return std::unexpected(framed.error());
  return p;
}

}  // namespace tavrine_agent::agent::dns
