/*
 * Rebuilds addresses between the socket layer's types and the protocol's by copying octets; the
 * socket-address overloads convert the IP through the IP overloads and carry the port over.
 */
#include "quorel/addr.hpp"

#include <algorithm>

namespace quorel {

quorel_proto::IpAddr to_proto(const quorel_udp::IpAddr& ip) {
  if (ip.is_v4()) return quorel_proto::Ipv4Addr{ip.v4().octets};
  return quorel_proto::Ipv6Addr{ip.v6().octets};
}

quorel_proto::SocketAddr to_proto(const quorel_udp::SocketAddr& a) {
  return quorel_proto::SocketAddr{to_proto(a.ip), a.port};
}

quorel_udp::IpAddr to_udp(const quorel_proto::IpAddr& ip) {
  if (ip.is_v4()) return quorel_udp::Ipv4Addr{ip.v4().octets};
  return quorel_udp::Ipv6Addr{ip.v6().octets};
}

quorel_udp::SocketAddr to_udp(const quorel_proto::SocketAddr& a) {
  // Fields other than the IP and port keep what default construction gives them.
  quorel_udp::SocketAddr out;
  out.ip = to_udp(a.ip);
  out.port = a.port;
  return out;
}

std::optional<quorel_udp::IpAddr> to_udp(const std::optional<quorel_proto::IpAddr>& ip) {
  if (!ip) return std::nullopt;
  return to_udp(*ip);
}

quorel_proto::SocketAddr v4_mapped(const quorel_proto::SocketAddr& a) {
  // An IPv6 address, already mapped or not, comes back unchanged.
  if (!a.ip.is_v4()) return a;
  quorel_proto::Ipv6Addr mapped{};
  mapped.octets[10] = 0xff;
  mapped.octets[11] = 0xff;
  std::copy(a.ip.v4().octets.begin(), a.ip.v4().octets.end(), mapped.octets.begin() + 12);
  return quorel_proto::SocketAddr{mapped, a.port};
}

}  // namespace quorel
