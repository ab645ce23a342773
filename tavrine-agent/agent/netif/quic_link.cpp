/*
 * Adapts one QUIC connection to the datapath's poll and send interface. Sends go straight to the
 * connection's datagram queue, and its errors are folded into the three failures the datapath
 * tells apart. Waits for queue room and for received datagrams are futures kept in the object
 * between polls, so a pending call resumes the wait it started.
 */
#include "tavrine-agent/agent/netif/quic_link.hpp"

#include <algorithm>

namespace tavrine_agent::agent::netif {

namespace {
// Upper bound on one receive: a caller asking for 100 datagrams gets at most 32 and polls again
// for the rest.
constexpr std::size_t kSlots = 32;
}

DatagramFailure datagram_failure(const quorel::SendDatagramError& e) {
  using K = quorel::SendDatagramError::Kind;
  switch (e.kind) {
    case K::TooLarge:
      return DatagramFailure::TooLarge;
    case K::ConnectionLost:
      return DatagramFailure::ConnectionLost;
    case K::UnsupportedByPeer:
    case K::Disabled:
      return DatagramFailure::Unsupported;
  }
  // Reached only by a kind outside the enumerators above; it counts as a lost connection.
  return DatagramFailure::ConnectionLost;
}

QuicDatapathConnection::QuicDatapathConnection(quorel::Connection connection,
                                               std::uint64_t stable_id,
                                               std::shared_ptr<const std::atomic<bool>> current)
    : connection_(std::move(connection)),
      stable_id_(stable_id),
      current_(std::move(current)),
      slots_(kSlots) {}

bool QuicDatapathConnection::is_current() const {
  // A null flag leaves the close reason as the sole test. The acquire load pairs with a release
  // store by the flag's owner, if it uses one.
  if (current_ && !current_->load(std::memory_order_acquire)) return false;
  return !connection_.close_reason().has_value();
}

std::optional<std::size_t> QuicDatapathConnection::max_datagram_size() const {
  auto m = connection_.max_datagram_size();
  if (!m) return std::nullopt;
  return static_cast<std::size_t>(*m);
}

std::expected<void, DatagramFailure> QuicDatapathConnection::send_datagram(const Bytes& packet) {
  auto r = connection_.send_datagram(packet);
  if (!r) return std::unexpected(datagram_failure(r.error()));
  return {};
}

std::expected<std::size_t, DatagramFailure> QuicDatapathConnection::send_datagram_batch(
    std::span<const Bytes> packets) {
  auto r = connection_.send_datagrams(packets);
  if (!r) return std::unexpected(datagram_failure(r.error()));
  return *r;
}

bool QuicDatapathConnection::poll_send_space(runtime::Context& cx, std::size_t bytes) {
  if (connection_.datagram_send_buffer_space() >= bytes) {
    space_.reset();
    return true;
  }
  if (!space_) space_.emplace(connection_.datagram_send_space(bytes));
  if (space_->poll(cx).is_pending()) return false;
  // Room, or the connection has ended: the next send tells which.
  space_.reset();
  return true;
}

DatapathConnection::Received QuicDatapathConnection::recv_datagram_batch(runtime::Context& cx,
                                                                         std::vector<Bytes>& out,
                                                                         std::size_t max) {
  std::size_t want = std::min(max, slots_.size());
  if (want == 0) return {true, 0};
  // The pending read writes into slots_, so the vector keeps the size set by the constructor:
  // resizing it would leave the future with a dangling span.
  if (!read_) read_.emplace(connection_.read_datagrams(std::span<Bytes>(slots_).first(want)));
  auto r = read_->poll(cx);
  if (r.is_pending()) return {false, 0};
  // The future filled every slot it could; a later poll starts a fresh wait.
  auto result = std::move(r.value());
  read_.reset();
  if (!result) return {true, 0};
  std::size_t n = *result;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(slots_[i]));
  return {true, n};
}

}  // namespace tavrine_agent::agent::netif
