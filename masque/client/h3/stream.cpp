#include "masque/client/h3/stream.hpp"

#include "base/log/log.hpp"

namespace masque {
namespace {

constexpr std::string_view kLog = "masque::client::h3";

IoError other(const auto& e) {
  return IoError{IoError::Kind::Other, e.to_string()};
}

}  // namespace

template <typename Stream>
runtime::Poll<IoResult<void>> H3RequestTunnelIo<Stream>::poll_send(runtime::Context& cx,
                                                                   const base::Bytes& bytes) {
  // The first offer is the one written; later offers of the same bytes only drive it.
  if (!sending_) sending_ = h3::Bytes::copy_from(bytes.span());
  auto r = stream_.poll_send_data(cx, *sending_);
  if (r.is_pending()) return runtime::pending;
  sending_.reset();
  if (!*r) return IoResult<void>(std::unexpected(other(r->error())));
  return IoResult<void>();
}

template <typename Stream>
runtime::Poll<IoResult<std::optional<base::Bytes>>> H3RequestTunnelIo<Stream>::poll_recv(
    runtime::Context& cx) {
  using R = IoResult<std::optional<base::Bytes>>;
  if (stream_.sending()) return runtime::pending;
  auto r = stream_.poll_recv_data(cx);
  if (r.is_pending()) return runtime::pending;
  if (!*r) return R(std::unexpected(other(r->error())));
  if (!**r) return R(std::nullopt);
  return R(base::Bytes::copy_from((***r).span()));
}

template <typename Stream>
runtime::Poll<IoResult<base::Bytes>> H3RequestTunnelIo<Stream>::poll_datagram(
    runtime::Context& cx) {
  using R = IoResult<base::Bytes>;
  for (;;) {
    auto d = reader_.poll_read(cx);
    if (d.is_pending()) return runtime::pending;
    if (!*d) return R(std::unexpected(other(d->error())));
    if ((*d)->stream_id == stream_.id()) return R((*d)->payload.share_as_base());
    BASE_LOG_TRACE(kLog, "dropping an H3 datagram for another tunnel",
                   base::log::kv("stream_id", (*d)->stream_id));
  }
}

template <typename Stream>
IoResult<void> H3RequestTunnelIo<Stream>::send_relayed_datagram(
    std::span<const std::uint8_t> payload) {
  auto r = sender_.send(stream_.id(), payload);
  if (r) return {};
  if (r.error().kind == h3::DatagramSendError::Kind::TooLarge) {
    BASE_LOG_DEBUG(kLog, "dropping a relayed datagram the sink will not carry");
    return {};
  }
  return std::unexpected(other(r.error()));
}

std::unique_ptr<H3TunnelIo> h3_tunnel_io(h3::client::RequestStream stream,
                                         h3::DatagramReader reader, h3::DatagramSender sender) {
  return std::make_unique<H3RequestTunnelIo<h3::client::RequestStream>>(
      std::move(stream), std::move(reader), std::move(sender));
}

template class H3RequestTunnelIo<h3::client::RequestStream>;
template class H3RequestTunnelIo<h3::server::RequestStream>;

}  // namespace masque
