#include "quorel-proto/net.hpp"

#include <arpa/inet.h>

namespace quorel_proto {

std::string to_string(const IpAddr& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.is_v4()) {
    inet_ntop(AF_INET, ip.v4().octets.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.v6().octets.data(), buf, sizeof buf);
  }
  return buf;
}

std::string to_string(const SocketAddr& a) {
  if (a.ip.is_v4()) return to_string(a.ip) + ":" + std::to_string(a.port);
  return "[" + to_string(a.ip) + "]:" + std::to_string(a.port);
}

}  // namespace quorel_proto
