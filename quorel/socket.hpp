// The few plain socket calls the async layer and its tools need outside the socket layer: the
// local address of a socket, and a bound UDP socket to hand to `Runtime::wrap_udp_socket`.
#pragma once

#include "quorel-udp/udp.hpp"

namespace quorel {

using quorel_udp::bind_udp_socket;
using quorel_udp::socket_local_addr;

}  // namespace quorel
