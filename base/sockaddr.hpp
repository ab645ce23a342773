// Socket addresses to and from the system's sockaddr forms.
#pragma once

#include <sys/socket.h>

#include "base/ip_addr.hpp"

namespace base {

// Fills `out` with `a` (IPv6 keeps its flow label and scope); the length of the filled form.
socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out);
// The address in `in`; an unknown family gives the default address.
SocketAddr from_sockaddr(const sockaddr_storage& in);

}  // namespace base
