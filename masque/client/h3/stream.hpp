// A MASQUE tunnel's request stream and its HTTP datagrams over our HTTP/3 layer: the
// `H3TunnelIo` the handshake driver and the tunnel pump work on.
//
// Sending writes one DATA frame and waits until the QUIC stream took it all; while it is in
// flight, receiving answers pending (the send's progress wakes the task). The datagram reader
// yields every HTTP datagram of the connection: one of another stream is dropped (TRACE) and
// given to no other tunnel. A datagram too large for the connection is dropped (DEBUG) as if
// sent. Failures of the HTTP/3 layer are I/O errors of the kind Other with the layer's text.
//
// `Stream` is the client's `h3::client::RequestStream` or the proxy's `h3::server::RequestStream`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "h3/client.hpp"
#include "h3/datagram.hpp"
#include "h3/server.hpp"
#include "masque/client/stream_io.hpp"

namespace masque {

template <typename Stream>
class H3RequestTunnelIo final : public H3TunnelIo {
 public:
  H3RequestTunnelIo(Stream stream, h3::DatagramReader reader, h3::DatagramSender sender)
      : stream_(std::move(stream)), reader_(std::move(reader)), sender_(std::move(sender)) {}

  std::uint64_t stream_id() const override { return stream_.id(); }
  runtime::Poll<IoResult<void>> poll_send(runtime::Context& cx, const base::Bytes& bytes) override;
  runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_recv(runtime::Context& cx) override;
  runtime::Poll<IoResult<base::Bytes>> poll_datagram(runtime::Context& cx) override;
  IoResult<void> send_relayed_datagram(std::span<const std::uint8_t> payload) override;

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  // The bytes of the write in flight, as the HTTP/3 layer holds them.
  std::optional<h3::Bytes> sending_;
  h3::DatagramReader reader_;
  h3::DatagramSender sender_;
};

// The tunnel's I/O over the CONNECT-UDP stream `stream` of the connection whose datagram handles
// are `reader` and `sender`.
std::unique_ptr<H3TunnelIo> h3_tunnel_io(h3::client::RequestStream stream,
                                         h3::DatagramReader reader, h3::DatagramSender sender);

extern template class H3RequestTunnelIo<h3::client::RequestStream>;
extern template class H3RequestTunnelIo<h3::server::RequestStream>;

}  // namespace masque
