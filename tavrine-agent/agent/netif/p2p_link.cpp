#include "tavrine-agent/agent/netif/p2p_link.hpp"

namespace tavrine_agent::agent::netif {

DatagramFailure datagram_failure(p2p::DatagramSendErrorKind kind) {
  switch (kind) {
    case p2p::DatagramSendErrorKind::TooLarge:
      return DatagramFailure::TooLarge;
    case p2p::DatagramSendErrorKind::ConnectionLost:
      return DatagramFailure::ConnectionLost;
    case p2p::DatagramSendErrorKind::Unsupported:
      return DatagramFailure::Unsupported;
  }
  return DatagramFailure::ConnectionLost;
}

bool P2pDatapathConnection::is_current() const {
  if (generation_) return tables_->selection_generation() == generation_;
  auto selected = tables_->peer_connection();
  return selected && selected->stable_id() == connection_.stable_id();
}

std::optional<std::size_t> P2pDatapathConnection::max_datagram_size() const {
  auto m = connection_.record().link->quic().max_datagram_size();
  if (!m) return std::nullopt;
  return static_cast<std::size_t>(*m);
}

std::expected<void, DatagramFailure> P2pDatapathConnection::send_datagram(const Bytes& packet) {
  auto r = connection_.send_datagram(std::span<const Bytes>(&packet, 1));
  if (!r) return std::unexpected(datagram_failure(r.error()));
  return {};
}

std::expected<std::size_t, DatagramFailure> P2pDatapathConnection::send_datagram_batch(
    std::span<const Bytes> packets) {
  auto r = connection_.send_datagram(packets);
  if (!r) return std::unexpected(datagram_failure(r.error()));
  return *r;
}

bool P2pDatapathConnection::poll_send_space(runtime::Context& cx, std::size_t bytes) {
  const quorel::Connection& quic = connection_.record().link->quic();
  if (quic.datagram_send_buffer_space() >= bytes) {
    space_.reset();
    return true;
  }
  if (!space_) space_.emplace(quic.datagram_send_space(bytes));
  if (space_->poll(cx).is_pending()) return false;
  // Room, or the connection has ended: the next send tells which.
  space_.reset();
  return true;
}

DatapathConnection::Received P2pDatapathConnection::recv_datagram_batch(runtime::Context& cx,
                                                                        std::vector<Bytes>& out,
                                                                        std::size_t max) {
  auto r = connection_.recv_datagram_batch(cx, out, max);
  return {r.ready, r.taken};
}

SharedConnection P2pDatapathEndpoint::lookup_connection(const components::PeerHandle& peer,
                                                        runtime::Context& cx) {
  auto tables = tables_for_ ? tables_for_(peer.key) : nullptr;
  if (!tables) return nullptr;
  auto generation = tables->selection_generation();
  auto found = p2p::p2p_peer_connection_lookup(*tables, cx);
  if (found.is_pending()) return nullptr;
  return std::make_shared<P2pDatapathConnection>(std::move(found.value()), std::move(tables),
                                                 generation);
}

SharedConnection P2pDatapathEndpoint::current_connection(const components::PeerHandle& peer) {
  auto tables = tables_for_ ? tables_for_(peer.key) : nullptr;
  if (!tables) return nullptr;
  auto generation = tables->selection_generation();
  auto selected = tables->peer_connection();
  if (!selected) return nullptr;
  return std::make_shared<P2pDatapathConnection>(std::move(*selected), std::move(tables),
                                                 generation);
}

}  // namespace tavrine_agent::agent::netif
