// Sizing of the UDP socket buffers of the node's QUIC socket. Failures never stop the socket from
// being used: the socket keeps what the system left it, and the log tells what happened.
#pragma once

#include <cstddef>
#include <optional>

namespace tavrine_p2p::udp_buffers {

inline constexpr std::size_t kEndpointBufferSize = 7340032;  // 7 MiB

struct UdpBufferReport {
  std::optional<std::size_t> granted_recv;  // absent when the read-back failed
  std::optional<std::size_t> granted_send;
  std::size_t wanted_recv = 0;
  std::size_t wanted_send = 0;
  bool recv_forced = false;
  bool send_forced = false;
};

// Asks for the two sizes on the socket `fd` and reads back what was granted. Any thread.
UdpBufferReport size_udp_socket_buffers(int fd, std::size_t wanted_recv, std::size_t wanted_send);

}  // namespace tavrine_p2p::udp_buffers
