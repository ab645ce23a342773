#include "h3/datagram.hpp"

#include <algorithm>
#include <cstring>

#include "base/fatal.hpp"
#include "quorel-proto/coding.hpp"

namespace h3 {
namespace {
// Buffers in flight a sender can reuse: more than the QUIC send queue holds at this size.
constexpr std::size_t kPoolSlots = 1024;
// What a ring starts with: a tunnel that sends now and then never needs more.
constexpr std::size_t kFirstSlots = 4;

// Empty, or let go of by everyone else: the slot's buffer can be written, or dropped.
bool is_free(quorel_proto::StoreRef& slot) { return !slot || slot.exclusive() != nullptr; }
}  // namespace

std::expected<Datagram, Violation> decode_datagram(const Bytes& datagram) {
  quorel_proto::Cursor c(datagram.span());
  auto q = c.get_var();
  if (!q || *q > (quorel_proto::VarInt::kMaxValue >> 2))
    return std::unexpected(Violation::connection(code::H3_DATAGRAM_ERROR, "invalid stream id"));
  return Datagram{*q << 2, datagram.slice(c.position(), c.remaining())};
}

std::size_t put_quarter_stream_id(std::uint8_t* out, std::uint64_t stream_id) {
  if (stream_id % 4 != 0 || stream_id > quorel_proto::VarInt::kMaxValue)
    base::fatal("HTTP datagrams belong to client-initiated bidirectional streams");
  return put_varint(out, stream_id >> 2);
}

DatagramSender::DatagramSender(std::shared_ptr<ConnectionState> state,
                               std::unique_ptr<transport::DatagramSender> sender)
    : state_(std::move(state)), sender_(std::move(sender)) {}

Bytes DatagramPool::filled(std::span<const std::uint8_t> head,
                           std::span<const std::uint8_t> payload) {
  if (ring_.empty()) ring_.resize(kFirstSlots);
  // The slot due is the one used longest ago; still queued in QUIC, so are the others, and the
  // ring grows by one in front of it.
  if (!is_free(ring_[next_]) && ring_.size() < kPoolSlots)
    ring_.insert(ring_.begin() + static_cast<std::ptrdiff_t>(next_), quorel_proto::StoreRef());
  shrink_after_burst();
  quorel_proto::StoreRef& slot = ring_[next_];
  next_ = (next_ + 1) % ring_.size();
  const std::size_t n = head.size() + payload.size();
  std::vector<std::uint8_t>* buf = slot.exclusive();
  if (!buf) {
    // Empty, or at the bound and still queued: a new buffer takes the slot.
    std::vector<std::uint8_t> fresh;
    fresh.reserve(std::max<std::size_t>(n, 1500));
    slot = quorel_proto::StoreRef(std::move(fresh));
    buf = slot.exclusive();
  }
  buf->resize(n);
  std::memcpy(buf->data(), head.data(), head.size());
  if (!payload.empty()) std::memcpy(buf->data() + head.size(), payload.data(), payload.size());
  return Bytes(slot);
}

// Slots are used in turn and the QUIC layer lets go of them in about that order: while the slot
// used `kFirstSlots` sends ago is free, fewer than that are in flight and the tunnel is all but
// idle. Once that has held for two turns of the ring, the burst that grew it has passed, and each
// send gives back the due slot's buffer. A busy tunnel keeps what it grew to, however its queue
// sways: shrinking to what it holds now would allocate again at its next swell.
void DatagramPool::shrink_after_burst() {
  if (ring_.size() <= kFirstSlots) return;
  if (!is_free(ring_[(next_ + ring_.size() - kFirstSlots) % ring_.size()])) {
    quiet_sends_ = 0;
    return;
  }
  if (++quiet_sends_ < 2 * ring_.size() || !is_free(ring_[next_])) return;
  ring_.erase(ring_.begin() + static_cast<std::ptrdiff_t>(next_));
  if (next_ == ring_.size()) next_ = 0;
}

std::expected<void, DatagramSendError> DatagramSender::send(std::uint64_t stream_id,
                                                            std::span<const std::uint8_t> payload) {
  using K = DatagramSendError::Kind;
  if (!state_->config().enable_datagram)
    return std::unexpected(DatagramSendError{K::NotAvailable, std::nullopt});
  if (auto e = state_->error()) return std::unexpected(DatagramSendError{K::Connection, *e});
  // Not before the peer's SETTINGS said it takes them (RFC 9297 section 2.1.1).
  if (auto s = state_->peer_settings(); !s || !s->h3_datagram)
    return std::unexpected(DatagramSendError{K::NotAvailable, std::nullopt});
  std::uint8_t head[8];
  const std::size_t h = put_quarter_stream_id(head, stream_id);
  auto r = sender_->send(pool_.filled({head, h}, payload));
  if (!r && r.error().kind == K::Connection && r.error().connection)
    return std::unexpected(DatagramSendError{K::Connection, state_->record(*r.error().connection)});
  return r;
}

std::optional<std::uint64_t> DatagramSender::max_payload_size(std::uint64_t stream_id) const {
  auto m = sender_->max_datagram_size();
  if (!m) return std::nullopt;
  const std::size_t h = varint_len(stream_id >> 2);
  return *m > h ? *m - h : 0;
}

DatagramReader::DatagramReader(std::shared_ptr<ConnectionState> state,
                               std::unique_ptr<transport::DatagramReceiver> receiver)
    : state_(std::move(state)), receiver_(std::move(receiver)) {}

runtime::Poll<std::expected<Datagram, ConnectionError>> DatagramReader::poll_read(
    runtime::Context& cx) {
  using R = std::expected<Datagram, ConnectionError>;
  if (auto e = state_->error()) return R(std::unexpected(*e));
  auto d = receiver_->next(cx);
  if (d.is_pending()) return runtime::pending;
  if (!*d) return R(std::unexpected(state_->record(d->error())));
  auto out = decode_datagram(**d);
  if (!out) return R(std::unexpected(state_->close(out.error())));
  return R(std::move(*out));
}

}  // namespace h3
