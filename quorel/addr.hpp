// Conversions between the socket layer's addresses and the protocol's. The protocol carries no
// IPv6 flow information or scope: both are dropped on the way in and zero on the way out.
#pragma once

#include <optional>

#include "quorel-proto/net.hpp"
#include "quorel-udp/udp.hpp"

namespace quorel {

quorel_proto::IpAddr to_proto(const quorel_udp::IpAddr& ip);
quorel_proto::SocketAddr to_proto(const quorel_udp::SocketAddr& a);
quorel_udp::IpAddr to_udp(const quorel_proto::IpAddr& ip);
quorel_udp::SocketAddr to_udp(const quorel_proto::SocketAddr& a);
std::optional<quorel_udp::IpAddr> to_udp(const std::optional<quorel_proto::IpAddr>& ip);

// ::ffff:a.b.c.d with the same port.
quorel_proto::SocketAddr v4_mapped(const quorel_proto::SocketAddr& a);

}  // namespace quorel
