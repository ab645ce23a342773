// IP addresses and socket addresses as they appear in frames, tokens and transport parameters.
#pragma once

#include "base/ip_addr.hpp"

namespace quorel_proto {

using base::IpAddr;
using base::Ipv4Addr;
using base::Ipv6Addr;
using base::SocketAddr;
using base::to_string;

}  // namespace quorel_proto
