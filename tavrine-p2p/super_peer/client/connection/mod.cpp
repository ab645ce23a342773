#include "tavrine-p2p/super_peer/client/connection/mod.hpp"

#include "base/fatal.hpp"

namespace tavrine_p2p::super_peer::client::connection {

std::string authority_for_port(const SuperPeerUrl& url, std::uint16_t port) {
  std::string host(url.url().hostname());
  if (host.empty()) base::fatal("validated https URL must have host");
  return host + ":" + std::to_string(port);
}

SuperPeerClientError map_tunnel_handshake_error(const masque::CompressionHandshakeError& e) {
  using K = masque::CompressionHandshakeError::Kind;
  switch (e.kind) {
    case K::StreamClosed:
    case K::TimedOut:
      return CompressionAckMissing();
    case K::Refused:
      return CompressionRefused();
    case K::Send:
      return CapsuleSend(e.inner.message());
    default:
      return CapsuleRead(e.message());
  }
}

}  // namespace tavrine_p2p::super_peer::client::connection
