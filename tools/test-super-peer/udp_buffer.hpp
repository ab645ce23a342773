// The receive buffers of the super peer's UDP sockets, sized for the burst of a mesh's start.
#pragma once

#include <cstddef>

namespace test_super_peer {

// The listening socket carries every client's QUIC. At a 50-node start the clients' handshakes,
// offers and relayed datagrams arrive faster than one thread takes them for a few seconds, and
// the system's default (about 200 KiB) overflowed thousands of times: each drop is a lost packet
// of some client's connection, and a few dozen on one stalled it for half a minute.
inline constexpr std::size_t kListenReceiveBuffer = 8 << 20;
// A bound tunnel's socket takes what the targets send one client.
inline constexpr std::size_t kTunnelReceiveBuffer = 1 << 20;

// Asks for `bytes` of receive buffer on `fd`, beyond the system's maximum where the process may;
// returns what the socket holds now (0 when it cannot say). A refusal leaves the socket usable.
std::size_t size_receive_buffer(int fd, std::size_t bytes);

}  // namespace test_super_peer
