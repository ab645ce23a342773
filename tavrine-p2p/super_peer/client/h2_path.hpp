// The HTTP/2 control-path operation: resolve the connect address into TCP candidates, walk them
// with connects started 250 ms apart (the first success wins), then run the exchange on the
// winner.
//
// Polled by the driver task only; dropping it cancels every attempt in flight.
#pragma once

#include <memory>

#include "tavrine-p2p/super_peer/client/state.hpp"

namespace tavrine_p2p::super_peer::client {

inline constexpr Duration kStagger = std::chrono::milliseconds(250);

struct H2ControlPathInputs {
  std::string connect_addr;  // host:port
  AttemptInputs attempt;
  std::shared_ptr<SuperPeerConnector> connector;
  std::shared_ptr<FailoverResolver> failover;
  std::shared_ptr<HostResolver> resolver;
  NodeSocketMode socket_mode = NodeSocketMode::DualStack;
  runtime::Handle runtime;
};

std::unique_ptr<H2HandshakeOp> h2_resolve_and_connect(H2ControlPathInputs in);

// The operation for the driver's state; none without a connector.
std::unique_ptr<H2HandshakeOp> make_h2_control_path(SuperPeerState& s);

// The TLS server name of a URL host: an IP literal's address text (IPv6 without brackets), or
// the domain; an error for a host that is neither.
std::expected<std::string, SuperPeerClientError> tls_server_name(const SuperPeerUrl& url);

}  // namespace tavrine_p2p::super_peer::client
