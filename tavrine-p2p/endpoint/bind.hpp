// The node's UDP socket: bound on the identity-derived (or configured) port, with socket-family
// fallbacks and, for the derived port only, an ephemeral-port retry; then handed to the QUIC
// layer's runtime as its asynchronous socket. Blocking but short; call from the agent's start.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quorel/runtime.hpp"
#include "tavrine-p2p/endpoint/socket_mode.hpp"

namespace tavrine_p2p::endpoint {


// One interface the socket is pinned to.
struct UdpInterfaceBinding {
  std::string name;
  std::optional<std::uint32_t> index;
  friend bool operator==(const UdpInterfaceBinding&, const UdpInterfaceBinding&) = default;
};

// The interface the socket is pinned to for each address family; none where it is not pinned.
// What the endpoint's interface binding watch carries.
struct InterfaceBindings {
  std::optional<UdpInterfaceBinding> ipv4;
  std::optional<UdpInterfaceBinding> ipv6;
  friend bool operator==(const InterfaceBindings&, const InterfaceBindings&) = default;
};

struct UdpBindError {
  enum class Kind : std::uint8_t { AddrInUse, Other } kind = Kind::Other;
  std::uint16_t port = 0;
  std::error_code error;
  std::string text;  // the combined text of the attempts, or the single error's text
  // "UDP bind error for port {port}: {text}".
  std::string to_string() const;
};

// A bound, sized socket before the QUIC runtime takes it.
struct OpenedSocket {
  int fd = -1;
  UdpSocketMode mode = UdpSocketMode::DualStack;
  std::vector<UdpInterfaceBinding> bindings;
};

// One socket of `mode` on the wildcard address and `port`, with 7 MiB buffers asked for.
std::expected<OpenedSocket, std::error_code> open_udp_socket(std::uint16_t port, UdpSocketMode mode);

// Dual-stack, then IPv4, then IPv6-only. The IPv6-only socket is not taken when the IPv4 socket
// failed because the port is in use there: that would leave the node unreachable over IPv4, so the
// bind fails with AddrInUse instead and a derived port retries on an ephemeral one.
std::expected<OpenedSocket, UdpBindError> bind_udp_socket_with_fallbacks(std::uint16_t port);

struct BoundUdpSocket {
  std::vector<UdpInterfaceBinding> bindings;
  // The socket the QUIC endpoint runs on; the transport may wrap it.
  std::unique_ptr<quorel::RuntimeUdpSocket> socket;
  // A duplicate handle of the same socket, for re-pinning and closing at stop; -1 once closed.
  int duplicate_fd = -1;
  UdpSocketMode mode = UdpSocketMode::DualStack;
  std::uint16_t bound_port = 0;
};

// Binds `port` with the fallbacks; when `allow_ephemeral` and the port is in use, binds port 0
// instead (logged). Errors: UdpBindError for the port asked for.
std::expected<BoundUdpSocket, UdpBindError> bind_endpoint_socket(quorel::Runtime& runtime,
                                                                 std::uint16_t port,
                                                                 bool allow_ephemeral);

}  // namespace tavrine_p2p::endpoint
