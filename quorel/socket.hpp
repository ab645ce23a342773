// The few plain socket calls the async layer and its tools need outside the socket layer: the
// local address of a socket, and a bound UDP socket to hand to `Runtime::wrap_udp_socket`.
#pragma once

#include <expected>
#include <system_error>

#include "quorel-udp/udp.hpp"

namespace quorel {

// The address `fd` is bound to.
std::expected<quorel_udp::SocketAddr, std::error_code> socket_local_addr(int fd);

// A new UDP socket bound to `local` (port 0 picks one). An IPv6 socket also carries IPv4 (as
// mapped addresses). The caller owns the descriptor.
std::expected<int, std::error_code> bind_udp_socket(const quorel_udp::SocketAddr& local);

}  // namespace quorel
