/*
 * Passes datagrams between the HTTP/3 layer and a QUIC connection and turns failures into the
 * layer's kinds. Sending has its result within the call; receiving polls an endless sequence,
 * which keeps an unfinished read for the next poll.
 */
#include "h3-quorel/datagram.hpp"

namespace h3_quorel {

h3::DatagramSendError datagram_send_error_to_h3(const quorel::SendDatagramError& e) {
  using K = quorel::SendDatagramError::Kind;
  using H = h3::DatagramSendError::Kind;
  switch (e.kind) {
    case K::UnsupportedByPeer:
    case K::Disabled:
      return {H::NotAvailable, std::nullopt};
    case K::TooLarge:
      return {H::TooLarge, std::nullopt};
    case K::ConnectionLost:
      break;
  }
  // The cause of a lost connection may be absent; an internal error then takes its place, so this
  // kind always comes with a connection error.
  return {H::Connection, e.error ? std::optional(connection_error_to_h3(*e.error))
                                 : std::optional(h3::ConnectionError::internal("connection lost"))};
}

std::expected<void, h3::DatagramSendError> H3DatagramSender::send(h3::Bytes datagram) {
  auto r = conn_.send_datagram(std::move(datagram));
  if (!r) return std::unexpected(datagram_send_error_to_h3(r.error()));
  return {};
}

H3DatagramReceiver::H3DatagramReceiver(quorel::Connection conn)
    : datagrams_(std::make_unique<Sequence<Read>>(
          std::move(conn), [](const quorel::Connection& c) { return c.read_datagram(); })) {}

runtime::Poll<std::expected<h3::Bytes, h3::ConnectionError>> H3DatagramReceiver::next(
    runtime::Context& cx) {
  using R = std::expected<h3::Bytes, h3::ConnectionError>;
  auto d = datagrams_->next(cx);
  if (d.is_pending()) return runtime::pending;
  if (!*d) return R(std::unexpected(connection_error_to_h3(d->error())));
  return R(std::move(**d));
}

}  // namespace h3_quorel
