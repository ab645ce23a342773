// The HTTP/2 connect to one resolved address of a super peer: TCP pinned to the primary
// interface (with one unbound retry when the pin finds no route), keepalive, TLS with ALPN "h2",
// the HTTP/2 client, and the wait until the server enabled extended CONNECT. Each stage has its
// own 10 s limit.
//
// Every operation is a step polled inside the staggered address walk on the super-peer driver's
// task; none starts a task of its own. Dropping one at any point closes what it opened, silently.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_addr.hpp"
#include "masque/h2/connection.hpp"
#include "masque/h2/tcp.hpp"
#include "runtime/async_fd.hpp"
#include "runtime/task.hpp"
#include "tavrine-p2p/endpoint/underlay.hpp"
#include "tavrine-p2p/super_peer/client/error.hpp"
#include "tavrine-p2p/tls/super_peer.hpp"

namespace tavrine_p2p::super_peer::client::connection::h2::connect {

inline constexpr auto kStageLimit = std::chrono::seconds(10);
inline constexpr std::uint32_t kInitialStreamWindow = 1 << 20;
inline constexpr std::uint32_t kConnectionWindow = 2 << 20;
inline constexpr int kKeepaliveIdleSeconds = 30;
inline constexpr int kKeepaliveIntervalSeconds = 5;
inline constexpr int kKeepaliveProbes = 6;

using Underlay = std::optional<endpoint::underlay::UnderlayReceiver>;
using SuperPeerTlsConfig = tls::super_peer::SuperPeerTlsConfig;

// The arguments of one attempt.
struct H2ConnectArgs {
  std::string connect_addr;  // "host:port", for the log only
  base::SocketAddr remote_addr;
  std::string server_name;  // a DNS name or an IP literal
  std::shared_ptr<const SuperPeerTlsConfig> tls_config;
  Underlay underlay;
};

// Shared by every attempt of one address walk.
struct H2ConnectContext {
  std::string connect_addr;
  std::string server_name;
  std::shared_ptr<const SuperPeerTlsConfig> tls_config;  // ALPN "h2"
  Underlay underlay;

  H2ConnectArgs connect_to(const base::SocketAddr& remote) const {
    return {connect_addr, remote, server_name, tls_config, underlay};
  }
};

// Which attempt of the walk finished; handed back unchanged.
struct AttemptIdentity {
  base::SocketAddr addr;
  std::size_t attempt = 0;
  std::size_t total = 0;
};

// A connection with extended CONNECT enabled. `send_request` opens request streams; `connection`
// must be polled (`poll_drive`) continuously by its owner for anything to move. Both name the
// same HTTP/2 session.
struct H2Connection {
  base::SocketAddr remote_addr;
  masque::h2::Connection send_request;
  masque::h2::Connection connection;
};

// The connect; every failure is `SignalConnect` with the stage's text.
runtime::Task<std::pair<AttemptIdentity, std::expected<H2Connection, SuperPeerClientError>>>
h2_connect(AttemptIdentity identity, H2ConnectArgs args);

// A TCP connection to `remote`, TCP_NODELAY on, pinned to the primary interface of its family
// when the underlay names one; one unbound retry when the pinned connect found no route (host or
// network unreachable, address not available). The system error otherwise.
struct TcpConnectError {
  int code = 0;  // errno
  std::string message;
};
runtime::Task<std::expected<runtime::AsyncFd, TcpConnectError>> pinned_tcp_connect(
    base::SocketAddr remote, Underlay underlay);

// SO_KEEPALIVE with 30 s idle, 5 s probes and 6 of them; "tcp keepalive setup failed: {}".
std::expected<void, SuperPeerClientError> set_tcp_keepalive(int fd, std::string_view connect_addr,
                                                            const base::SocketAddr& remote_addr);

// Exactly "h2" passes; else "TLS handshake negotiated ALPN \"{}\" instead of h2".
std::expected<void, std::string> check_h2_alpn(std::string_view protocol);

// Drives `connection` until the server's SETTINGS enabled extended CONNECT, or fails with
// "h2 connection closed before extended CONNECT was enabled" or "h2 connection failed before
// extended CONNECT was enabled: {}".
runtime::Poll<std::expected<void, SuperPeerClientError>> drive_h2_until_extended_connect(
    masque::h2::Connection& connection, runtime::Context& cx);

}  // namespace tavrine_p2p::super_peer::client::connection::h2::connect
