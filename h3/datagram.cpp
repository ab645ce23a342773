#include "h3/datagram.hpp"

#include <algorithm>
#include <cstring>

#include "base/fatal.hpp"
#include "quorel-proto/coding.hpp"
#include "runtime/core.hpp"

namespace h3 {
namespace {
// Buffers in flight a sender can reuse: more than the QUIC send queue holds at this size.
constexpr std::size_t kPoolSlots = 1024;

// Empty, or let go of by everyone else: the slot's buffer can be written, or dropped.
bool is_free(quorel_proto::StoreRef& slot) { return !slot || slot.exclusive() != nullptr; }

// The runtime's time on its threads; a send from elsewhere reads the steady clock.
class SenderClock final : public base::Clock {
 public:
  base::Instant now() const noexcept override {
    if (auto rt = runtime::Handle::try_current()) return rt->now();
    return base::SystemClock::instance().now();
  }
  base::SystemTime system_now() const noexcept override {
    return base::SystemClock::instance().system_now();
  }
};
const SenderClock kSenderClock;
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
                           std::span<const std::uint8_t> payload, const base::Clock& clock) {
  shrink_when_quiet(clock);
  // The slot due is the one used longest ago; still queued in QUIC, so are the others, and the
  // ring grows by one in front of it.
  if (ring_.empty() || (!is_free(ring_[next_]) && ring_.size() < kPoolSlots))
    ring_.insert(ring_.begin() + static_cast<std::ptrdiff_t>(next_), quorel_proto::StoreRef());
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
// used kQuietSlots sends ago is free, fewer than that are in flight, and while the one used last
// is free, none is. Judged by time, not by sends: an idle tunnel sends a keep-alive now and then,
// and counting them would keep a burst's buffers for minutes. A busy tunnel has more in flight
// within any second and keeps what it grew to, however its queue sways.
void DatagramPool::shrink_when_quiet(const base::Clock& clock) {
  const std::size_t n = ring_.size();
  // The slot used `k` sends ago, for 1 <= k <= n: the due one was used n sends ago.
  const auto used_ago = [&](std::size_t k) -> quorel_proto::StoreRef& {
    return ring_[(next_ + n - k) % n];
  };
  std::size_t keep = n;
  if (n > 1 && is_free(used_ago(std::min(kQuietSlots, n))))
    keep = is_free(used_ago(1)) ? 1 : kQuietSlots;
  if (keep >= n) {
    quiet_since_.reset();
    return;
  }
  const base::Instant now = clock.now();
  if (!quiet_since_) {
    quiet_since_ = now;
    quiet_keep_ = keep;
    return;
  }
  quiet_keep_ = std::max(quiet_keep_, keep);
  if (now - *quiet_since_ < kQuietBeforeShrink) return;
  // The slots used last stay, in the order of their use, the oldest of them due next.
  std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
  ring_.erase(ring_.begin(), ring_.end() - static_cast<std::ptrdiff_t>(quiet_keep_));
  ring_.shrink_to_fit();
  next_ = 0;
  quiet_since_.reset();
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
  auto r = sender_->send(pool_.filled({head, h}, payload, kSenderClock));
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
