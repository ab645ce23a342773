/*
 * Narrows a connection's incoming HTTP datagrams to one tunnel and sends that tunnel's own,
 * treating loss as normal: a foreign or oversized datagram is logged and skipped, while other
 * failures come back as I/O errors.
 */
#include "h3-quorel/tunnel_io.hpp"

namespace h3_quorel {

runtime::Poll<std::expected<h3::Bytes, base::IoError>> route_h3_datagram(std::uint64_t stream_id,
                                                                         h3::DatagramReader& reader,
                                                                         runtime::Context& cx) {
  using R = std::expected<h3::Bytes, base::IoError>;
  // After a drop the reader must be polled again: only its own pending answer may be passed on,
  // since returning pending with datagrams still queued could leave the task without a wake-up.
  for (;;) {
    auto d = reader.poll_read(cx);
    if (d.is_pending()) return runtime::pending;
    if (!*d) return R(std::unexpected(base::IoError::other(d->error().to_string())));
    if ((*d)->stream_id == stream_id) return R(std::move((*d)->payload));
    BASE_LOG_TRACE(kTunnelIoLog, "dropping an H3 datagram for another tunnel",
                   base::log::kv("stream_id", (*d)->stream_id));
  }
}

std::expected<void, base::IoError> send_relayed_datagram(std::uint64_t stream_id,
                                                         h3::DatagramSender& sender,
                                                         std::span<const std::uint8_t> payload) {
  auto r = sender.send(stream_id, payload);
  if (r) return {};
  if (r.error().kind == h3::DatagramSendError::Kind::TooLarge) {
    BASE_LOG_DEBUG(kTunnelIoLog, "dropping a relayed datagram the sink will not carry");
    return {};
  }
  return std::unexpected(base::IoError::other(r.error().to_string()));
}

}  // namespace h3_quorel
