#include "tavrine-p2p/endpoint/types.hpp"

#include <algorithm>

namespace tavrine_p2p::endpoint {

std::string_view to_string(CandidateKind k) {
  return k == CandidateKind::Host ? "Host" : "Relay";
}

IpAddr fold_ip(const IpAddr& ip) {
  if (ip.is_v4() || !ip.v6().is_v4_mapped()) return ip;
  base::Ipv4Addr v4;
  std::copy(ip.v6().octets.begin() + 12, ip.v6().octets.end(), v4.octets.begin());
  return v4;
}

Instant next_on_grid(Instant t, Duration every) {
  return Instant((t.time_since_epoch() / every + 1) * every);
}

bool same_ip(const SocketAddr& a, const SocketAddr& b) { return fold_ip(a.ip) == fold_ip(b.ip); }

bool same_ip_port(const SocketAddr& a, const SocketAddr& b) {
  return a.port == b.port && same_ip(a, b);
}

bool is_tunnel_mapped(const SocketAddr& a) {
  if (a.ip.is_v4()) return false;
  const auto& o = a.ip.v6().octets;
  return o[0] == 0xfd && o[1] == 'T' && o[2] == 'V' && o[3] == 'R' && o[4] == 'N' && o[5] == 0x01 &&
         o[6] == 0x00 && o[7] == 0x01;
}

std::optional<SocketAddr> filter_candidate_addr(const SocketAddr& a, UdpSocketMode mode) {
  if (a.port == 0) return std::nullopt;
  IpAddr folded = fold_ip(a.ip);
  if (folded.is_v4()) {
    const auto& o = folded.v4().octets;
    if (o == std::array<std::uint8_t, 4>{} ||
        o == std::array<std::uint8_t, 4>{255, 255, 255, 255} || o[0] == 127 ||
        (o[0] & 0xf0) == 224 || (o[0] == 169 && o[1] == 254))
      return std::nullopt;
    SocketAddr v4{folded, a.port, 0, 0};
    switch (mode) {
      case UdpSocketMode::Ipv4Only:
        return v4;
      case UdpSocketMode::Ipv6Only:
        return std::nullopt;
      case UdpSocketMode::DualStack:
        return base::v4_mapped(v4);
    }
  }
  const auto& o = folded.v6().octets;
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (o == std::array<std::uint8_t, 16>{} || o == loopback || o[0] == 0xff ||
      (o[0] == 0xfe && (o[1] & 0xc0) == 0x80))
    return std::nullopt;
  if (mode == UdpSocketMode::Ipv4Only) return std::nullopt;
  return SocketAddr{a.ip, a.port, 0, 0};
}

bool IpPrefix::contains(const IpAddr& ip) const {
  const IpAddr a = fold_ip(ip);
  const IpAddr net = fold_ip(addr);
  if (a.is_v4() != net.is_v4()) return false;
  const std::uint8_t* x = a.is_v4() ? a.v4().octets.data() : a.v6().octets.data();
  const std::uint8_t* y = net.is_v4() ? net.v4().octets.data() : net.v6().octets.data();
  const unsigned bits = std::min<unsigned>(prefix_len, a.is_v4() ? 32 : 128);
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (x[i] != y[i]) return false;
  }
  if (const unsigned rest = bits % 8) {
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((x[bits / 8] & mask) != (y[bits / 8] & mask)) return false;
  }
  return true;
}

std::string to_string(const IpPrefix& p) {
  return base::to_string(p.addr) + "/" + std::to_string(p.prefix_len);
}

}  // namespace tavrine_p2p::endpoint
