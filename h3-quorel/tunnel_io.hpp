// The two channels a MASQUE tunnel uses on an HTTP/3 connection: its request stream (capsules,
// both ways) and the HTTP datagrams bound to that stream (UDP payloads, both ways). These
// adapters turn the HTTP/3 layer's results into what the tunnel code handles: library failures
// become I/O errors of the kind Other with the layer's text.
//
// All of them run in the task of the tunnel's owner. A stream's send and receive never run at
// once: while a send is in flight, receiving answers pending (the send's progress wakes the
// task). `Stream` is `h3::client::RequestStream` or `h3::server::RequestStream`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/io_error.hpp"
#include "base/log/log.hpp"
#include "h3/datagram.hpp"
#include "runtime/poll.hpp"

namespace h3_quorel {

inline constexpr std::string_view kTunnelIoLog = "h3_quorel::tunnel_io";

// Writes `bytes` as one DATA frame on the tunnel's request stream and waits until the QUIC
// stream took all of it; the stream stays open. Offer the same bytes until the answer is done
// (the first offer is the one written).
template <typename Stream>
runtime::Poll<std::expected<void, base::IoError>> poll_h3_send(Stream& stream, runtime::Context& cx,
                                                               const h3::Bytes& bytes) {
  using R = std::expected<void, base::IoError>;
  auto r = stream.poll_send_data(cx, bytes);
  if (r.is_pending()) return runtime::pending;
  if (!*r) return R(std::unexpected(base::IoError::other(r->error().to_string())));
  return R();
}

// The next data chunk of the request stream (one contiguous buffer), none once the peer finished
// the stream; pending while a send is in flight.
template <typename Stream>
runtime::Poll<std::expected<std::optional<h3::Bytes>, base::IoError>> h3_tunnel_recv(
    Stream& stream, runtime::Context& cx) {
  using R = std::expected<std::optional<h3::Bytes>, base::IoError>;
  if (stream.sending()) return runtime::pending;
  auto r = stream.poll_recv_data(cx);
  if (r.is_pending()) return runtime::pending;
  if (!*r) return R(std::unexpected(base::IoError::other(r->error().to_string())));
  return R(std::move(**r));
}

// The next HTTP datagram of the tunnel on stream `stream_id`. The reader yields every datagram
// of the connection; one of another stream is dropped here (TRACE) and given to no one.
runtime::Poll<std::expected<h3::Bytes, base::IoError>> route_h3_datagram(std::uint64_t stream_id,
                                                                         h3::DatagramReader& reader,
                                                                         runtime::Context& cx);

// Sends one HTTP datagram of the tunnel at once. A datagram too large for the connection is
// dropped (DEBUG) and counts as sent; datagrams not available, or the connection's end, fail.
std::expected<void, base::IoError> send_relayed_datagram(std::uint64_t stream_id,
                                                         h3::DatagramSender& sender,
                                                         std::span<const std::uint8_t> payload);

}  // namespace h3_quorel
