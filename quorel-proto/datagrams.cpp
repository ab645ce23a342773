/*
 * Keeps two byte-counted FIFO queues, one for payloads waiting to be sent and one for payloads
 * waiting to be read. Sends are first checked against a limit computed from the connection's
 * current settings, then queued, and leave through the packet writer. Arrivals are checked against
 * the receive window and wait for the reader, with the oldest evicted under pressure. Each queue
 * change must adjust the matching byte total, because all room checks rely on it. A refused send
 * sets a blocked flag, and freeing room later turns that into a one-time unblocked signal.
 */
#include "quorel-proto/datagrams.hpp"
#include "base/log/log.hpp"

#include <algorithm>

namespace quorel_proto {
namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
}  // namespace

const char* SendDatagramError::to_string() const {
  switch (kind) {
    case Kind::Disabled:
      return "datagrams disabled";
    case Kind::UnsupportedByPeer:
      return "datagrams not supported by peer";
    case Kind::TooLarge:
      return "datagram too large";
    case Kind::Blocked:
      return "datagram send buffer full";
  }
  return "";
}

std::optional<std::uint64_t> Datagrams::max_size(const DatagramLimits& l) {
  if (!l.peer_max_frame_size) return std::nullopt;
  // Both subtractions are unsigned, so each is guarded to yield 0 instead of wrapping. With an MTU
  // of 1200 and an overhead of 40, this gives 1200 - 40 - 9 = 1151. A result of 0 still admits an
  // empty payload, unlike nullopt.
  const std::uint64_t by_mtu = l.current_mtu > l.overhead + kFrameOverhead ? l.current_mtu - l.overhead - kFrameOverhead : 0;
  const std::uint64_t by_peer = *l.peer_max_frame_size > kFrameOverhead ? *l.peer_max_frame_size - kFrameOverhead : 0;
  return std::min(by_mtu, by_peer);
}

namespace {
std::expected<std::uint64_t, SendDatagramError> send_limit(const DatagramLimits& l) {
  if (!l.receive_buffer_size) return std::unexpected(SendDatagramError{SendDatagramError::Kind::Disabled, {}});
  auto max = Datagrams::max_size(l);
  if (!max) return std::unexpected(SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer, {}});
  // Capping at the send buffer size means an accepted payload always fits once the queue is empty,
  // so Blocked is never returned for one that could never be queued.
  return std::min(*max, l.send_buffer_size);
}
// Written without `total + len`, which could overflow; testing `len <= cap` first keeps `cap -
// len` from wrapping. With cap 1000 and len 300, totals up to 700 fit.
bool fits(std::uint64_t total, std::uint64_t len, std::uint64_t cap) { return len <= cap && total <= cap - len; }
}  // namespace

std::expected<void, SendDatagramError> Datagrams::send(const DatagramLimits& l, Bytes payload, bool drop) {
  auto limit = send_limit(l);
  if (!limit) return std::unexpected(limit.error());
  if (payload.size() > *limit) return std::unexpected(SendDatagramError{SendDatagramError::Kind::TooLarge, {}});
  if (drop) {
    // Cannot fail to find room: the limit check above already bounds the payload by the send
    // buffer size.
    make_room(payload.size(), l.send_buffer_size);
  } else if (!fits(outgoing_total_, payload.size(), l.send_buffer_size)) {
    send_blocked_ = true;
    return std::unexpected(SendDatagramError{SendDatagramError::Kind::Blocked, std::move(payload)});
  }
  outgoing_total_ += payload.size();
  outgoing_.push_back(std::move(payload));
  return {};
}

std::expected<std::size_t, SendDatagramError> Datagrams::send_batch(const DatagramLimits& l,
                                                                   std::span<const Bytes> payloads, bool drop) {
  auto limit = send_limit(l);
  if (!limit) return std::unexpected(limit.error());
  // Sizes are checked in a separate pass so that TooLarge leaves the queue untouched.
  for (const auto& p : payloads) {
    if (p.size() > *limit) return std::unexpected(SendDatagramError{SendDatagramError::Kind::TooLarge, {}});
  }
  std::size_t n = 0;
  for (const auto& p : payloads) {
    if (drop) {
      make_room(p.size(), l.send_buffer_size);
    } else if (!fits(outgoing_total_, p.size(), l.send_buffer_size)) {
      send_blocked_ = true;
      // A full queue is not an error here: the count may be 0, and the caller still holds the
      // payloads from index n on.
      break;
    }
    outgoing_total_ += p.size();
    outgoing_.push_back(p);
    ++n;
  }
  return n;
}

void Datagrams::make_room(std::uint64_t len, std::uint64_t send_buffer_size) {
  // With a 1000-byte buffer, two queued payloads of 400 and len 300, one is dropped: 800 exceeds
  // 700, 400 does not.
  while (!outgoing_.empty() && !fits(outgoing_total_, len, send_buffer_size)) {
    BASE_LOG_TRACE(kLog, "dropping outgoing datagram", base::log::kv("len", outgoing_.front().size()));
    outgoing_total_ -= outgoing_.front().size();
    outgoing_.pop_front();
  }
}

bool Datagrams::drop_oversized(std::uint64_t limit) {
  const std::size_t before = outgoing_.size();
  outgoing_.remove_if([&](const Bytes& d) {
    if (d.size() <= limit) return false;
    BASE_LOG_TRACE(kLog, "dropping {} byte datagram violating {} byte limit", d.size(), limit);
    // Adjusted inside the predicate, the last point where the removed payload's size is known.
    outgoing_total_ -= d.size();
    return true;
  });
  const bool dropped = outgoing_.size() != before;
  // The signal needs both a waiting sender and room actually freed.
  if (dropped && send_blocked_) {
    send_blocked_ = false;
    unblocked_ = true;
  }
  return dropped;
}

std::expected<bool, TransportError> Datagrams::received(Bytes payload, std::optional<std::uint64_t> window) {
  if (!window) return std::unexpected(TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "unexpected DATAGRAM frame"));
  // This check also guarantees that the eviction loop below ends with enough room.
  if (payload.size() > *window) {
    return std::unexpected(TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "oversized datagram"));
  }
  const bool was_empty = recv_buffered_ == 0;
  while (!incoming_.empty() && !fits(recv_buffered_, payload.size(), *window)) {
    BASE_LOG_DEBUG(kLog, "dropping stale datagram");
    recv_buffered_ -= incoming_.front().size();
    incoming_.pop_front();
  }
  recv_buffered_ += payload.size();
  incoming_.push_back(std::move(payload));
  return was_empty;
}

std::optional<Bytes> Datagrams::recv() {
  if (incoming_.empty()) return std::nullopt;
  Bytes d = std::move(incoming_.front());
  incoming_.pop_front();
  // The size is read from `d`, since the queue slot has been moved from and popped.
  recv_buffered_ -= d.size();
  return d;
}

std::size_t Datagrams::recv_batch(std::span<Bytes> out) {
  const std::size_t n = std::min(out.size(), incoming_.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::move(incoming_.front());
    incoming_.pop_front();
    total += out[i].size();
  }
  recv_buffered_ -= total;
  return n;
}

std::optional<Bytes> Datagrams::pop_outgoing() {
  if (outgoing_.empty()) return std::nullopt;
  Bytes d = std::move(outgoing_.front());
  outgoing_.pop_front();
  outgoing_total_ -= d.size();
  return d;
}

// Returning the payload to the front preserves send order. No budget check is made, and the
// blocked flag is left alone.
void Datagrams::unpop_outgoing(Bytes payload) {
  outgoing_total_ += payload.size();
  outgoing_.push_front(std::move(payload));
}

// Reading clears the signal, so several refusals before room appears yield a single notification.
bool Datagrams::take_unblocked() {
  const bool u = unblocked_;
  unblocked_ = false;
  return u;
}

}  // namespace quorel_proto
