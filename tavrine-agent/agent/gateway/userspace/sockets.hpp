// The host sockets through which the gateway reaches its targets: a connected UDP socket per
// flow and a TCP connection per flow, non-blocking on the runtime's reactor. No local address or
// interface is bound: the host's routes pick the way to a target.
//
// Each call is made by the task that owns the socket; a UDP socket's two directions may be
// driven by two tasks (the manager sends, the flow's reader receives).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "runtime/async_fd.hpp"

namespace tavrine_agent::agent::gateway::userspace::sockets {

using IoResult = std::expected<std::size_t, std::error_code>;

// An IPv4 UDP socket bound to 0.0.0.0:0 and connected to `dst`:`port` (host order).
std::expected<runtime::AsyncFd, std::error_code> open_connected_udp(std::uint32_t dst,
                                                                    std::uint16_t port);
runtime::Poll<IoResult> poll_send(runtime::AsyncFd& fd, runtime::Context& cx,
                                  std::span<const std::uint8_t> datagram);
runtime::Poll<IoResult> poll_recv(runtime::AsyncFd& fd, runtime::Context& cx,
                                  std::span<std::uint8_t> buffer);

// A TCP connect to `dst`:`port` under way; `poll_connected` tells when it is done.
std::expected<runtime::AsyncFd, std::error_code> start_tcp_connect(std::uint32_t dst,
                                                                   std::uint16_t port);
runtime::Poll<std::expected<void, std::error_code>> poll_connected(runtime::AsyncFd& fd,
                                                                   runtime::Context& cx);
std::expected<void, std::error_code> set_nodelay(runtime::AsyncFd& fd);
// 0 bytes read: the target closed its sending direction.
runtime::Poll<IoResult> poll_read(runtime::AsyncFd& fd, runtime::Context& cx,
                                  std::span<std::uint8_t> buffer);
// One write of the buffers in order (a gathered send); returns the bytes written.
runtime::Poll<IoResult> poll_write_gathered(runtime::AsyncFd& fd, runtime::Context& cx,
                                            std::span<const std::span<const std::uint8_t>> data);
std::expected<void, std::error_code> shutdown_write(runtime::AsyncFd& fd);

}  // namespace tavrine_agent::agent::gateway::userspace::sockets
