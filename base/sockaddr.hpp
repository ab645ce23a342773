// Socket addresses to and from the system's sockaddr forms.
#pragma once

#include <sys/socket.h>

#include "base/ip_addr.hpp"

namespace base {

// Fills `out` with `a` (IPv6 keeps its flow label and scope); the length of the filled form.
socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out);
// The address in `in`; an unknown family gives the default address.
SocketAddr from_sockaddr(const sockaddr_storage& in);

// Where a non-blocking connect on `fd` stands once the socket polls writable: 0 when connected,
// EINPROGRESS while the handshake still runs (a first readiness poll can come before it ends,
// and SO_ERROR stays 0 meanwhile), else the error that ended it.
int connect_outcome(int fd);

}  // namespace base
