// Frame processing of the protocol connection: the frames of Initial and Handshake packets, the
// frames of 0-RTT and 1-RTT packets in payload order with the per-packet bookkeeping after
// them, received CRYPTO data, and the multipath and NAT-traversal frames.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
using base::log::kv;

using Result = std::expected<void, TransportError>;

std::unexpected<TransportError> violation(std::string reason, MaybeFrame ty = {}) {
  return std::unexpected(
      TransportError(TransportErrorCode::PROTOCOL_VIOLATION, std::move(reason), ty));
}
std::unexpected<TransportError> stream_state(std::string reason) {
  return std::unexpected(TransportError(TransportErrorCode::STREAM_STATE_ERROR, std::move(reason)));
}

// Frames only a 0-RTT or 1-RTT packet of a multipath or address-discovery connection carries.
bool is_path_frame(FrameKind k) {
  // These kinds pass in 1-RTT packets alone: `process_early_payload` refuses them in Initial and
  // Handshake packets, and `frame_refused_in_0rtt` refuses them in 0-RTT. A new multipath or
  // address-discovery frame has to be listed here, or both of those checks let it through.
  switch (k) {
    case FrameKind::PathAck:
    case FrameKind::PathAckEcn:
    case FrameKind::PathNewConnectionId:
    case FrameKind::PathRetireConnectionId:
    case FrameKind::ObservedIpv4Addr:
    case FrameKind::ObservedIpv6Addr:
    case FrameKind::PathAbandon:
    case FrameKind::PathStatusAvailable:
    case FrameKind::PathStatusBackup:
    case FrameKind::MaxPathId:
    case FrameKind::PathsBlocked:
    case FrameKind::PathCidsBlocked:
      return true;
    default:
      return false;
  }
}

}  // namespace

// What a frame kind means for the packet that carries it.
bool Connection::frame_is_ack_eliciting(FrameKind k) {
  // The kinds listed here do not oblige the receiver to acknowledge. If acknowledgements
  // themselves drew acknowledgements, two idle ends would answer each other forever. A kind that
  // is not listed counts as ack-eliciting, so a new frame type is acknowledged unless it is added
  // here.
  switch (k) {
    case FrameKind::Padding:
    case FrameKind::Ack:
    case FrameKind::AckEcn:
    case FrameKind::PathAck:
    case FrameKind::PathAckEcn:
    case FrameKind::ConnectionClose:
    case FrameKind::ApplicationClose:
      return false;
    default:
      return true;
  }
}

// A packet is probing only if all its frames other than padding are: `process_payload` ANDs these
// answers together and hands the result to `update_path_address`. In QUIC a peer may probe a new
// address without moving to it, whereas a non-probing packet from there signals migration. An
// unlisted kind therefore counts as non-probing.
bool Connection::frame_is_probing(FrameKind k) {
  switch (k) {
    case FrameKind::Padding:
    case FrameKind::NewConnectionId:
    case FrameKind::PathNewConnectionId:
    case FrameKind::PathChallenge:
    case FrameKind::PathResponse:
    case FrameKind::ObservedIpv4Addr:
    case FrameKind::ObservedIpv6Addr:
      return true;
    default:
      return false;
  }
}

// Checked in `process_payload` before a frame is acted on, so a refused frame changes nothing but
// the receive statistics.
bool Connection::frame_refused_in_0rtt(FrameKind k) {
  return k == FrameKind::Crypto || k == FrameKind::ApplicationClose || is_path_frame(k);
}

// ---- Initial and Handshake packets ----

std::expected<void, TransportError> Connection::process_early_payload(Instant now, PathId path_id,
                                                                      Packet& packet) {
  // QUIC requires at least one frame in each packet, so an empty payload is a protocol violation
  // and not a no-op.
  if (packet.payload().empty()) return violation("packet payload is empty");
  const SpaceId space = packet.header.space().value_or(SpaceId::Initial);
  // Read before the buffer is moved out on the next line. `read_crypto` later passes this length
  // to the assembler with each CRYPTO fragment, so it must be the whole packet's payload and not
  // the length of one frame.
  const std::size_t payload_len = packet.payload().size();
  Bytes all(std::move(packet.buf));
  packet.buf.clear();
  frame::Iter it(all.slice(packet.header_len, payload_len));
  bool ack_eliciting = false;
  // Frames take effect one by one as they are decoded. When a later one is malformed or illegal,
  // the effects of the earlier ones stay, and the acknowledgement and `write_crypto` below the
  // loop are skipped because the error is returned at once.
  while (auto next = it.next()) {
    if (!*next) return std::unexpected(next->error().to_transport_error());
    Frame& f = **next;
    if (std::holds_alternative<frame::Padding>(f)) continue;
    const FrameType ty = frame_ty(f);
    BASE_LOG_SPAN(frame_span, base::log::Level::Trace, kLog, "frame", kv("ty", ty.name()),
                  kv("path", ""));
    stats_.path_stats_entry(path_id).frame_rx.record(ty);
    const FrameKind k = ty.kind();
    // Shorter than `frame_is_ack_eliciting` because padding was skipped above and the path
    // acknowledgements are refused a few lines below. The two lists must agree for the frames that
    // get past that check.
    if (k != FrameKind::Ack && k != FrameKind::AckEcn && k != FrameKind::ConnectionClose &&
        k != FrameKind::ApplicationClose) {
      ack_eliciting = true;
    }
    if (is_path_frame(k)) return violation("illegal frame type in handshake");
    if (std::holds_alternative<frame::Ping>(f)) continue;
    if (const auto* ack = std::get_if<frame::Ack>(&f)) {
      // An ACK here concerns path zero whatever `path_id` says, since these spaces exist before
      // any other path can be opened. `path_id` serves only the statistics and the acknowledgement
      // that we owe.
      if (auto r = on_ack_received(*this, now, space, PathId::ZERO, AckInfo::of(*ack)); !r)
        return r;
      continue;
    }
    if (const auto* c = std::get_if<frame::Crypto>(&f)) {
      if (auto r = read_crypto(space, *c, payload_len); !r) return r;
      continue;
    }
    if (auto* close = std::get_if<frame::Close>(&f)) {
      // The peer is gone: nothing after its close is read, acknowledged or answered.
      std::optional<ConnectionError> e;
      if (auto* cc = std::get_if<frame::ConnectionClose>(&close->v)) {
        e = ConnectionError::connection_closed(std::move(*cc));
      } else {
        e = ConnectionError::application_closed(
            std::get<frame::ApplicationClose>(std::move(close->v)));
      }
      // The state changes before the streams are closed, and the early return leaves `send_close_`
      // alone. This differs from `process_payload`, which sets the flag so that a close from the
      // peer is answered.
      state_.move_to_draining(std::move(e), endpoint_events_);
      close_streams();
      return {};
    }
    return violation("illegal frame type in handshake", ty);
  }
  // Handshake packets are acknowledged without waiting for the delay timer, because a held-back
  // acknowledgement would stall the peer's handshake and spoil its first round-trip measurement.
  if (ack_eliciting) {
    if (PacketSpace* sp = packet_space(space))
      sp->for_path(path_id).pending_acks.immediate_ack_required = true;
  }
  // Called once after the last frame, so that the handshake's output is written for the packet as
  // a whole and not after each CRYPTO frame.
  write_crypto();
  return {};
}

std::expected<void, TransportError> Connection::read_crypto(SpaceId space, const frame::Crypto& f,
                                                            std::size_t payload_len) {
  // The level at which new handshake bytes may still arrive: Data once the handshake state is
  // left, otherwise Initial or Handshake according to the highest space reached.
  const SpaceId expected = !state_.is_handshake()               ? SpaceId::Data
                           : highest_space_ == SpaceId::Initial ? SpaceId::Initial
                                                                : SpaceId::Handshake;
  Assembler& stream = space_mut(space).crypto_recv;
  const std::uint64_t end = f.offset + f.data.size();
  // Retransmissions from an older level are normal and pass, provided that they end at or before
  // what was already read. With 1000 bytes read, a late Initial fragment covering 600 to 1000 is
  // accepted, while one ending at 1001 carries a new byte and is refused.
  if (space < expected && end > stream.bytes_read()) {
    BASE_LOG_WARN(kLog, "received new {:?} CRYPTO data when expecting {:?}", to_string(space),
                  to_string(expected));
    return violation("new data at unexpected encryption level");
  }
  // How far the fragment reaches past the read position, which bounds what the peer can make us
  // buffer. With 1000 bytes read, offset 900 and 300 bytes of data, `end` is 1200 and `ahead` is
  // 200. A fragment that ends behind the read position gives 0, where the plain unsigned
  // subtraction would wrap to a huge number and fail the limit.
  const std::uint64_t ahead = end > stream.bytes_read() ? end - stream.bytes_read() : 0;
  if (ahead > config_->crypto_buffer_size) {
    return std::unexpected(TransportError(TransportErrorCode::CRYPTO_BUFFER_EXCEEDED, ""));
  }
  stream.insert(f.offset, f.data, payload_len);
  // One fragment can fill a gap and release several chunks that were waiting behind it, so reading
  // goes on until the assembler has nothing contiguous left. The owner hears `HandshakeDataReady`
  // only for a chunk on which `read_handshake` returns true.
  while (auto chunk = stream.read(SIZE_MAX, true)) {
    BASE_LOG_TRACE(kLog, "consumed {} CRYPTO bytes", chunk->bytes.size());
    auto r = crypto_->read_handshake(chunk->bytes.span());
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) events_.push_back(Event{Event::HandshakeDataReady{}});
  }
  return {};
}

// ---- 0-RTT and 1-RTT packets ----

namespace {
// Enough for the stream data of a burst that the application has not taken yet, and for a
// datagram receive window full of full-sized packets (a datagram reader that falls behind holds
// that many); past it, packets get stores of their own. The ring only grows as deep as the
// queues ever got, so a connection that never backs up keeps few.
constexpr std::size_t kRecycledStores = 256;
constexpr std::uint64_t kFullPacketPayload = 1200;
constexpr std::uint64_t kMaxWindowStores = 4096;

// The largest size the ring may grow to. Without a datagram window it is 256. A window of
// 1,200,000 bytes adds 1000 full packets and gives 1256, and a window of any greater size adds at
// most 4096, for 4352 in all.
std::size_t recycled_stores(const TransportConfig& c) {
  const std::uint64_t window = c.datagram_receive_buffer_size.value_or(0);
  return kRecycledStores +
         static_cast<std::size_t>(std::min(window / kFullPacketPayload, kMaxWindowStores));
}
}  // namespace

// Puts a received buffer into a shared store, so that frames can point into it without copying,
// and reuses stores whose readers have let go. `rx_stores_` is a ring: `rx_held_` stores starting
// at `rx_oldest_` may still be referenced, and the rest are free. It tries three sources in turn:
// a free store, a store released out of order inside the held range, then a new store, which joins
// the ring if there is room.
Bytes Connection::adopt_payload(std::vector<std::uint8_t>&& buf) {
  // Counts the packets of the current run. `release_receive_storage` reads the count to judge how
  // busy the run was and sets it back to zero.
  ++rx_adopted_;
  const auto fill = [&](StoreRef& s) {
    std::vector<std::uint8_t>* bytes = s.exclusive();
    // Overwriting a store that is still referenced would change stream or datagram data under the
    // application, so breaking the ring's bookkeeping is fatal here and not merely logged.
    if (!bytes) fatal("a received packet's store was refilled while a reader held it");
    // The swap leaves the store's previous storage in `buf`, which is the caller's own vector.
    // With a pool it is collected for a batched return; without one it stays with the caller,
    // which must clear the stale bytes, as `process_payload` does.
    std::swap(*bytes, buf);
    if (buffer_pool_) {
      rx_returns_.push_back(std::move(buf));
      if (rx_returns_.size() == kReturnedTogether) buffer_pool_->give_all(rx_returns_);
    }
    return Bytes(s);
  };
  const std::size_t n = rx_stores_.size();
  // Shrinks the held range from its oldest end and stops at the first store still in use, even if
  // later ones are free. This keeps the test cheap in the usual case, where packets are released
  // in the order they came.
  while (rx_held_ > 0 && rx_stores_[rx_oldest_].exclusive()) {
    rx_oldest_ = (rx_oldest_ + 1) % n;
    --rx_held_;
  }
  // Also guards the empty ring: with `n` at 0 this is false, so none of the `% n` below is
  // evaluated and the code falls through to a new store.
  if (rx_held_ < n) {
    // The store let go last holds the storage that its reader touched last, still in this
    // processor's cache, and that storage is what the next received datagram is copied into.
    // Taking the stores round the whole ring instead cycled through more storage than the cache
    // holds once a burst had grown the ring, and every copy then waited for memory.
    const std::size_t next = (rx_oldest_ + rx_held_) % n;
    // The slot just before the oldest is the one that left the held range most recently. With `n`
    // 4, `rx_oldest_` 2 and `rx_held_` 1, the next slot is 3 and the last freed is 1, so the two
    // stores trade places and the warm one is used. When only one slot is free both indexes are
    // equal and no swap is needed.
    const std::size_t last_freed = (rx_oldest_ + n - 1) % n;
    if (last_freed != next) rx_stores_[last_freed].swap(rx_stores_[next]);
    ++rx_held_;
    return fill(rx_stores_[next]);
  }
  // Every store may be held: one let go out of order serves, where it lies.
  for (std::size_t k = 0; k < n; ++k) {
    // The search resumes after the last slot found this way, so that repeated searches do not scan
    // the same held stores again. The range already spans the whole ring at this point, so
    // `rx_held_` and `rx_oldest_` stay as they are.
    const std::size_t i = (rx_next_store_ + k) % n;
    if (!rx_stores_[i].exclusive()) continue;
    rx_next_store_ = (i + 1) % n;
    return fill(rx_stores_[i]);
  }
  // Here the buffer itself becomes the store, so nothing goes back to the pool. If the ring is at
  // its limit, the store is not kept and its memory goes when the last reader drops it.
  StoreRef s(std::move(buf));
  if (n < recycled_stores(*config_)) {
    // The newest of the ring: just before the oldest, which moves up one.
    rx_stores_.insert(rx_stores_.begin() + static_cast<std::ptrdiff_t>(rx_oldest_), s);
    // Inserting at `rx_oldest_` pushes the old oldest up one place. With three stores and
    // `rx_oldest_` 1 the order was 1, 2, 0; afterwards it is 2, 3, 0, 1, with the new store last.
    // The modulus uses the new size, `n + 1`.
    rx_oldest_ = (rx_oldest_ + 1) % (n + 1);
    rx_held_ = n + 1;
  }
  return Bytes(std::move(s));
}

namespace {
constexpr std::uint32_t kQuietRunsBeforeTrim = 8;
// A run of an idle connection: its keep-alive and the acknowledgement of ours.
constexpr std::size_t kIdleRunPackets = 2;
}  // namespace

// Ends a receive run: returns leftover buffers to the pool and shrinks the ring after enough calm
// runs. Runs are counted in a row, so a single busy one starts the count over, and a connection
// with regular bursts keeps its stores instead of freeing and allocating them each time.
void Connection::release_receive_storage() {
  // `rx_returns_` is filled only when there is a pool, so a non-empty list implies that
  // `buffer_pool_` is set. Batches smaller than `kReturnedTogether` would otherwise wait here
  // until more packets came.
  if (!rx_returns_.empty()) buffer_pool_->give_all(rx_returns_);
  const bool quiet = rx_adopted_ <= kWarmReceiveStores;
  const bool still = rx_adopted_ <= kIdleRunPackets;
  rx_adopted_ = 0;
  const std::size_t n = rx_stores_.size();
  if (n <= kIdleReceiveStores) return;
  rx_quiet_runs_ = quiet ? rx_quiet_runs_ + 1 : 0;
  rx_still_runs_ = still ? rx_still_runs_ + 1 : 0;
  // Zero means that no trim is due. The deeper trim is tested first, since a connection that is
  // still enough for it may satisfy the milder condition as well.
  std::size_t keep = 0;
  if (rx_still_runs_ >= kQuietRunsBeforeTrim)
    keep = kIdleReceiveStores;
  else if (n > kWarmReceiveStores && rx_quiet_runs_ >= kQuietRunsBeforeTrim)
    keep = kWarmReceiveStores;
  if (keep == 0) return;
  rx_quiet_runs_ = 0;
  // A trim to the warm size leaves the still count running, so a connection that stays idle can go
  // on to the idle size without starting that count again.
  if (keep == kIdleReceiveStores) rx_still_runs_ = 0;
  // The stores still held keep their order, oldest first, whatever their number; free ones make
  // up the few kept after them, and the rest go with their storage.
  std::vector<StoreRef> kept;
  kept.reserve(std::max(keep, rx_held_ + kIdleReceiveStores));
  std::size_t held = 0;
  // The held range can contain stores released out of order. Those are passed over here and picked
  // up as free ones by the second loop. With `rx_held_` at 5 and two of them released, `held` ends
  // at 3, and these three come first in `kept`.
  for (std::size_t i = 0; i < rx_held_; ++i) {
    StoreRef& s = rx_stores_[(rx_oldest_ + i) % n];
    if (s.exclusive()) continue;
    kept.push_back(std::move(s));
    ++held;
  }
  // A free one stays beside those held, so that the next packet does not grow the ring again.
  const std::size_t target = std::max(keep, held + kIdleReceiveStores);
  for (StoreRef& s : rx_stores_) {
    if (kept.size() >= target) break;
    // Stores moved out by the first loop are empty references by now, and this test skips them. As
    // every store still in use was taken there, the ones added here are free.
    if (s) kept.push_back(std::move(s));
  }
  rx_stores_.swap(kept);
  // `kept` starts with the held stores in order, so the range begins at index 0 and its length is
  // `held`. All three indexes refer to the old layout and have to be reset together with the swap.
  rx_oldest_ = 0;
  rx_held_ = held;
  rx_next_store_ = 0;
}

// Handles a 0-RTT or 1-RTT packet in two stages. The loop applies each frame and gathers
// `ack_eliciting`, `probing`, a close and a deferred address report; the steps after it then use
// those totals, which are not known until the last frame. An error at any frame returns at once
// and skips these steps.
std::expected<void, TransportError> Connection::process_payload(Instant now,
                                                                const NetworkPath& network_path,
                                                                PathId path_id,
                                                                std::uint64_t number,
                                                                Packet& packet) {
  if (packet.payload().empty()) return violation("packet payload is empty");
  const bool is_0rtt = packet.header.is_0rtt();
  const std::size_t payload_len = packet.payload().size();
  // The payload runs to the buffer's end: advanced past the header, the buffer is handed over
  // without another owner count taken and dropped.
  Bytes payload = adopt_payload(std::move(packet.buf));
  // `adopt_payload` may have swapped a recycled store's old storage into this vector, so it can
  // hold bytes of an earlier packet. Clearing it drops them while the capacity remains.
  packet.buf.clear();
  payload.advance(packet.header_len);
  frame::Iter it(std::move(payload));

  bool ack_eliciting = false;
  bool probing = true;
  // Boxed: an empty optional of it costs a zero-fill of the whole frame on every packet.
  std::unique_ptr<frame::Close> close;
  std::optional<frame::ObservedAddr> deferred_observation;
  const auto on_stream = [&](frame::Stream& s) -> Result {
    // `payload_len` goes along with the data because a small fragment keeps its whole packet's
    // store alive. A true result means that connection credit should be announced, which is only
    // marked here and sent later.
    auto credit = streams_mut().received_stream_frame(std::move(s), payload_len);
    if (!credit) return std::unexpected(std::move(credit.error()));
    if (*credit) streams_mut().pending.max_data = true;
    return {};
  };
  const auto on_datagram = [&](frame::Datagram& d) -> Result {
    auto queued = datagrams_.received(d.data, config_->datagram_receive_buffer_size);
    if (!queued) return std::unexpected(std::move(queued.error()));
    // The event carries no data. It tells the owner to read from the datagram queue, and is pushed
    // only when `received` returns true.
    if (*queued) events_.push_back(Event{Event::DatagramReceived{}});
    return {};
  };

  while (auto next = it.next()) {
    if (!*next) return std::unexpected(next->error().to_transport_error());
    Frame& f = **next;
    if (std::holds_alternative<frame::Padding>(f)) continue;
    // The type as read: of the same kind as the frame's own, and no visit.
    const FrameType ty = it.last_ty().type();
    BASE_LOG_SPAN(frame_span, base::log::Level::Trace, kLog, "frame", kv("ty", ty.name()),
                  kv("path", ""));
    stats_.path_stats_entry(path_id).frame_rx.record(ty);
    if (const auto* c = std::get_if<frame::Crypto>(&f)) {
      BASE_LOG_TRACE(kLog, "got frame CRYPTO", kv("offset", c->offset), kv("len", c->data.size()));
    } else if (const auto* s = std::get_if<frame::Stream>(&f)) {
      BASE_LOG_TRACE(kLog, "got frame STREAM", kv("id", s->id.value), kv("offset", s->offset),
                     kv("len", s->data.size()), kv("fin", s->fin));
    } else if (const auto* d = std::get_if<frame::Datagram>(&f)) {
      BASE_LOG_TRACE(kLog, "got frame DATAGRAM", kv("len", d->data.size()));
    } else {
      BASE_LOG_TRACE(kLog, "got frame {}", to_string(f));
    }
    const FrameKind k = ty.kind();
    if (is_0rtt && frame_refused_in_0rtt(k)) return violation("illegal frame type in 0-RTT");
    ack_eliciting = ack_eliciting || frame_is_ack_eliciting(k);
    probing = probing && frame_is_probing(k);

    // Nearly every frame: handled before building the visitor over every kind.
    if (auto* s = std::get_if<frame::Stream>(&f)) {
      if (Result r = on_stream(*s); !r) return r;
      continue;
    }
    if (auto* d = std::get_if<frame::Datagram>(&f)) {
      if (Result r = on_datagram(*d); !r) return r;
      continue;
    }
    // The visitor must accept every alternative of the frame variant to compile, so padding,
    // STREAM and DATAGRAM stay in it although the code above has already dealt with them.
    Result r = std::visit(
        Overloaded{
            [](frame::Padding&) -> Result { return {}; },
            [](frame::Ping&) -> Result { return {}; },
            [&](frame::Ack& a) -> Result {
              // A plain ACK has no path field and refers to path zero, even when it arrives over
              // another path. PATH_ACK names the path whose packet numbers it acknowledges.
              return on_ack_received(*this, now, SpaceId::Data, PathId::ZERO, AckInfo::of(a));
            },
            [&](frame::PathAck& a) -> Result {
              if (!multipath_negotiated()) {
                return violation("received PATH_ACK frame when multipath was not negotiated");
              }
              return on_ack_received(*this, now, SpaceId::Data, a.path_id, AckInfo::of(a));
            },
            [&](frame::ResetStream& rs) -> Result {
              auto credit = streams_mut().received_reset(rs);
              if (!credit) return std::unexpected(std::move(credit.error()));
              if (*credit) streams_mut().pending.max_data = true;
              return {};
            },
            [&](frame::StopSending& ss) -> Result {
              // STOP_SENDING is about our sending half. A unidirectional stream opened by the peer
              // has none. For a stream of our own, the index must be below the number opened: with
              // three opened, indexes 0 to 2 are valid and 3 is refused.
              if (stream_initiator(ss.id) != side()) {
                if (stream_dir(ss.id) == Dir::Uni) {
                  BASE_LOG_DEBUG(kLog, "got STOP_SENDING on recv-only {}", ss.id.value);
                  return stream_state("STOP_SENDING on recv-only stream");
                }
              } else if (stream_index(ss.id) >= streams_mut().opened(stream_dir(ss.id))) {
                return stream_state("STOP_SENDING on unopened stream");
              }
              streams_mut().received_stop_sending(ss.id, ss.error_code);
              return {};
            },
            [&](frame::Crypto& c) -> Result { return read_crypto(SpaceId::Data, c, payload_len); },
            [&](frame::NewToken& t) -> Result {
              // Only servers issue tokens, so this frame is legal only on the client's side.
              auto* client = std::get_if<ClientSide>(&side_);
              if (!client) return violation("client sent NEW_TOKEN");
              if (t.token.empty()) {
                return std::unexpected(
                    TransportError(TransportErrorCode::FRAME_ENCODING_ERROR, "empty token"));
              }
              BASE_LOG_TRACE(kLog, "got new token");
              if (client->token_store) {
                // The token is copied out because `t.token` points into the packet's store;
                // keeping that view would hold the store back from reuse for as long as the token
                // is remembered.
                client->token_store->insert(
                    client->server_name,
                    std::vector<std::uint8_t>(t.token.span().begin(), t.token.span().end()));
              }
              return {};
            },
            on_stream,
            [&](frame::MaxData& m) -> Result {
              streams_mut().received_max_data(m.value);
              return {};
            },
            [&](frame::MaxStreamData& m) -> Result {
              return streams_mut().received_max_stream_data(m.id, m.offset);
            },
            [&](frame::MaxStreams& m) -> Result {
              return streams_mut().received_max_streams(m.dir, m.count);
            },
            [&](frame::DataBlocked& b) -> Result {
              BASE_LOG_DEBUG(kLog, "peer claims to be blocked at connection level",
                             kv("offset", b.offset));
              return {};
            },
            [&](frame::StreamDataBlocked& b) -> Result {
              if (stream_initiator(b.id) == side() && stream_dir(b.id) == Dir::Uni) {
                BASE_LOG_DEBUG(kLog, "got STREAM_DATA_BLOCKED on send-only {}", b.id.value);
                return stream_state("STREAM_DATA_BLOCKED on send-only stream");
              }
              BASE_LOG_DEBUG(kLog, "peer claims to be blocked at stream level",
                             kv("stream", b.id.value), kv("offset", b.offset));
              return {};
            },
            [&](frame::StreamsBlocked& b) -> Result {
              // Stream identifiers have 62 bits, of which the low two encode initiator and
              // direction. That leaves 60 bits for the index, so a count above 2^60 cannot stand
              // for real streams.
              if (b.limit > (std::uint64_t{1} << 60)) {
                return std::unexpected(TransportError(TransportErrorCode::FRAME_ENCODING_ERROR,
                                                      "unrepresentable stream limit"));
              }
              BASE_LOG_DEBUG(kLog, "peer claims to be blocked opening more than {} {} streams",
                             b.limit, b.dir == Dir::Bi ? "bidirectional" : "unidirectional");
              return {};
            },
            [&](frame::NewConnectionId& n) -> Result {
              return on_new_connection_id(now, network_path, n);
            },
            [&](frame::RetireConnectionId& rc) -> Result {
              // One frame type serves both wire forms: without a path identifier it means path
              // zero.
              const PathId p = rc.path_id.value_or(PathId::ZERO);
              auto st = local_cid_state_.find(p.value);
              if (st == local_cid_state_.end()) {
                BASE_LOG_DEBUG(kLog, "RETIRE_CONNECTION_ID for unknown path",
                               kv("path_id", p.value));
                return {};
              }
              const std::uint64_t limit =
                  std::min<std::uint64_t>(peer_params_.active_connection_id_limit, 12);
              auto more = st->second.on_cid_retirement(rc.sequence, limit);
              if (!more) return std::unexpected(std::move(more.error()));
              // The last field is true only if `on_cid_retirement` reports so and the path is
              // still in use. An abandoned path gets no replacement identifiers, as it is about to
              // be dropped.
              endpoint_events_.push_back(EndpointEvent{EndpointEvent::RetireConnectionId{
                  now, p, rc.sequence, *more && !rs_.abandoned.contains(p.value)}});
              return {};
            },
            [&](frame::PathChallenge& c) -> Result {
              PacketNumberSpace& pns = space_mut(SpaceId::Data).for_path(path_id);
              // The packet number and the network path are stored with the token, because the
              // answer belongs on the path that the challenge came over, which may differ from the
              // current one.
              pns.path_responses.push(number, c.token, network_path);
              if (network_path.remote == path_data(path_id).network_path().remote) {
                // Answered on the active path: make the packet carrying the answer non-probing.
                if (peer_params_.min_ack_delay) {
                  // Neither IMMEDIATE_ACK nor PING is in `frame_is_probing`, so either one turns
                  // the answer into a non-probing packet. The first is used only if the peer
                  // announced `min_ack_delay`, which shows that it understands the frame.
                  pns.immediate_ack_pending = true;
                } else if (PacketSpace* hs = packet_space(highest_space_)) {
                  if (PacketNumberSpace* h = hs->find(path_id)) h->ping_pending = true;
                }
              }
              return {};
            },
            [&](frame::PathResponse& pr) -> Result {
              return on_path_response(now, network_path, path_id, pr.token);
            },
            [&](frame::Close& c) -> Result {
              // Only remembered here, so that the packet's remaining frames and its
              // acknowledgement are handled while the connection is still open. If a packet holds
              // several closes, the last one counts.
              close = std::make_unique<frame::Close>(std::move(c));
              return {};
            },
            [&](frame::HandshakeDone&) -> Result {
              if (!is_client()) return violation("client sent HANDSHAKE_DONE");
              // The presence of Handshake keys is the guard: a repeated HANDSHAKE_DONE that
              // arrives after they are gone neither discards the space again nor pushes a second
              // event.
              if (keys_.space(SpaceId::Handshake)) {
                discard_space(now, SpaceId::Handshake);
                handshake_confirmed_ = true;
                events_.push_back(Event{Event::HandshakeConfirmed{}});
                BASE_LOG_TRACE(kLog, "handshake confirmed");
              }
              return {};
            },
            [&](frame::AckFrequency& a) -> Result {
              AckFrequencyState& af = rs_.ack_frequency;
              // Frames can be reordered or repeated, so only a higher sequence number takes
              // effect. After 5, a frame with 5 or 4 is ignored and one with 6 is applied.
              if (af.last_ack_frequency_sequence && a.sequence <= *af.last_ack_frequency_sequence)
                return {};
              af.last_ack_frequency_sequence = a.sequence;
              // The unit is microseconds, so the smallest delay accepted is 1 ms: 1000 passes and
              // 999 is refused.
              if (a.request_max_ack_delay < 1000) {
                return violation(
                    "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay");
              }
              // A peer may ask for any delay up to 2^62 - 1 us; the deadlines saturate.
              max_ack_delay_ = saturating_micros(a.request_max_ack_delay);
              for (auto& [pid, pns] : space_mut(SpaceId::Data).number_spaces) {
                pns.pending_acks.ack_eliciting_threshold = a.ack_eliciting_threshold;
                pns.pending_acks.reordering_threshold = a.reordering_threshold;
                // An abandoned path takes the new thresholds but gets no delay timer. The
                // scheduling after the loop follows the same rule and acknowledges at once on such
                // paths.
                if (rs_.abandoned.contains(pid.value)) continue;
                if (auto t = pns.pending_acks.earliest_ack_eliciting_since_last_ack_sent) {
                  // Counted from the oldest packet that still awaits an acknowledgement, not from
                  // now. If that packet came at 100 ms and the delay drops from 25 ms to 5 ms, the
                  // deadline moves from 125 ms to 105 ms, which may already have passed.
                  timers_.set(Timer::path(pid, PathTimer::MaxAckDelay),
                              saturating_add(*t, max_ack_delay_));
                }
              }
              return {};
            },
            [&](frame::ImmediateAck&) -> Result {
              for (auto& [_, pns] : space_mut(SpaceId::Data).number_spaces)
                pns.pending_acks.immediate_ack_required = true;
              return {};
            },
            on_datagram,
            [&](frame::ObservedAddr& o) -> Result {
              BASE_LOG_TRACE(kLog, "", kv("seq_no", o.seq_no),
                             kv("ip", quorel_proto::to_string(o.ip)), kv("port", o.port));
              // Both halves are needed: the peer must have offered to send reports and we must
              // have offered to receive them.
              if (!peer_params_.address_discovery_role.send ||
                  !config_->address_discovery_role.receive) {
                return violation("received OBSERVED_ADDRESS frame when not negotiated");
              }
              PathData& d = path_data_mut(path_id);
              // A report describes the address pair its packet travelled over. If the packet came
              // from another remote address, the path may be about to migrate, so the report waits
              // for `update_path_address`, which is given the whole packet's outcome.
              if (network_path.remote == d.network_path().remote) {
                // No event is pushed for a path that the owner has not been told about.
                // `on_path_response` catches up by sending the last report when it announces the
                // path.
                if (auto addr = d.validation.on_observed_address(o); addr && d.announced) {
                  events_.push_back(Event{PathEvent{PathEvent::ObservedAddr{path_id, *addr}}});
                }
              } else {
                deferred_observation = o;
              }
              return {};
            },
            [&](frame::PathAbandon& a) -> Result { return on_path_abandon(now, a); },
            [&](frame::PathStatusAvailable& s) -> Result {
              if (!multipath_negotiated()) {
                return violation(
                    "received PATH_STATUS_AVAILABLE frame when multipath was not negotiated");
              }
              handle_path_status(s.path_id, PathStatus::Available, s.status_seq_no);
              return {};
            },
            [&](frame::PathStatusBackup& s) -> Result {
              if (!multipath_negotiated()) {
                return violation(
                    "received PATH_STATUS_BACKUP frame when multipath was not negotiated");
              }
              handle_path_status(s.path_id, PathStatus::Backup, s.status_seq_no);
              return {};
            },
            [&](frame::MaxPathId& m) -> Result { return on_max_path_id(now, m.path_id.value); },
            [&](frame::PathsBlocked& b) -> Result {
              if (!multipath_negotiated()) {
                return violation(
                    "received PATHS_BLOCKED frame when not multipath was not negotiated");
              }
              if (b.path_id.value > local_max_path_id_) {
                return violation(
                    "PATHS_BLOCKED maximum path identifier was larger than local maximum");
              }
              return {};
            },
            [&](frame::PathCidsBlocked& b) -> Result {
              if (!multipath_negotiated()) {
                return violation(
                    "received PATH_CIDS_BLOCKED frame when not multipath was not negotiated");
              }
              if (b.path_id.value > local_max_path_id_) {
                return violation("PATH_CIDS_BLOCKED path identifier was larger than local maximum");
              }
              if (auto st = local_cid_state_.find(b.path_id.value); st != local_cid_state_.end()) {
                // The peer cannot wait for a sequence number beyond the one after the highest
                // it may still use.
                const std::uint64_t highest = st->second.highest_active().value_or(0);
                // With 4 as the highest active number, 5 is accepted and 6 refused. If none is
                // active, the highest counts as 0, and anything up to 1 passes. A path within the
                // limit but without local state is not checked.
                if (b.next_seq > highest + 1) {
                  return violation(
                      "PATH_CIDS_BLOCKED next sequence number larger than in local state");
                }
              }
              BASE_LOG_DEBUG(kLog, "received PATH_CIDS_BLOCKED", kv("path_id", b.path_id.value),
                             kv("next_seq", b.next_seq));
              return {};
            },
            [&](frame::AddAddress&) -> Result { return on_nat_frame(now, f); },
            [&](frame::ReachOut&) -> Result { return on_nat_frame(now, f); },
            [&](frame::RemoveAddress&) -> Result { return on_nat_frame(now, f); },
        },
        f);
    if (!r) return r;
  }

  // Acknowledgement scheduling.
  PacketNumberSpace& pns = space_mut(SpaceId::Data).for_path(path_id);
  // A true result asks for the delay timer. On an abandoned path the acknowledgement is made
  // immediate instead, so that no `MaxAckDelay` timer is left running for a path that is being
  // taken down.
  if (pns.pending_acks.packet_received(now, number, ack_eliciting, pns.dedup)) {
    if (rs_.abandoned.contains(path_id.value)) {
      pns.pending_acks.immediate_ack_required = true;
    } else {
      timers_.set(Timer::path(path_id, PathTimer::MaxAckDelay),
                  saturating_add(now, max_ack_delay_));
    }
  }

  // Done once per packet, after all its frames, and before `close_streams` can run below.
  if (streams_) streams_->queue_stream_credit();

  if (close) {
    std::optional<ConnectionError> e;
    if (auto* cc = std::get_if<frame::ConnectionClose>(&close->v)) {
      e = ConnectionError::connection_closed(std::move(*cc));
    } else {
      e = ConnectionError::application_closed(
          std::get<frame::ApplicationClose>(std::move(close->v)));
    }
    // Runs after acknowledgement scheduling and before the address update. `send_close_` makes us
    // answer the peer's close with one of our own.
    state_.move_to_draining(std::move(e), endpoint_events_);
    close_streams();
    send_close_ = true;
  }

  // Comes last because it needs the packet's final `probing` value, which a single non-probing
  // frame at the end can still change, and the report that was held back in the loop.
  update_path_address(now, network_path, path_id, number, probing, deferred_observation);
  return {};
}

// ---- connection IDs ----

std::expected<void, TransportError> Connection::on_new_connection_id(
    Instant now, const NetworkPath& network_path, const frame::NewConnectionId& f) {
  const PathId path_id = f.path_id.value_or(PathId::ZERO);
  if (f.path_id) {
    if (!multipath_negotiated()) {
      return violation("received PATH_NEW_CONNECTION_ID frame when multipath was not negotiated");
    }
    if (path_id.value > local_max_path_id_) {
      return violation("PATH_NEW_CONNECTION_ID contains path_id exceeding current max");
    }
  }
  // Frames sent before the peer learned of the abandonment can still arrive. They are dropped
  // before `remote_cids_` is touched, so that an abandoned path does not get a new queue.
  if (rs_.abandoned.contains(path_id.value)) {
    BASE_LOG_TRACE(kLog, "ignoring issued CID for abandoned path", kv("path_id", path_id.value));
    return {};
  }
  auto q = remote_cids_.find(path_id.value);
  const bool first_of_path = q == remote_cids_.end();
  if (first_of_path) q = remote_cids_.emplace(path_id.value, CidQueue(f.id)).first;
  // An empty active identifier means that the peer chose zero-length ones, and it may not issue
  // others then.
  if (q->second.active().empty()) return violation("NEW_CONNECTION_ID when CIDs aren't in use");
  // A frame may retire everything before its own identifier but not that identifier or later ones:
  // sequence 5 with `retire_prior_to` 5 is valid, and 6 is refused.
  if (f.retire_prior_to > f.sequence) return violation("NEW_CONNECTION_ID retiring unissued CIDs");

  auto& retire = space_mut(SpaceId::Data).pending.retire_cids;
  const auto too_many = [] {
    return std::unexpected(TransportError(TransportErrorCode::CONNECTION_ID_LIMIT_ERROR,
                                          "queued too many retired CIDs"));
  };
  auto inserted = q->second.insert(f.sequence, f.retire_prior_to, f.id, f.reset_token);
  if (!inserted) {
    if (inserted.error() == InsertError::ExceedsLimit) {
      return std::unexpected(TransportError(TransportErrorCode::CONNECTION_ID_LIMIT_ERROR, ""));
    }
    BASE_LOG_TRACE(kLog, "discarding already-retired");
    // A repeated frame for a retired CID needs one answer, not one per copy; and however many
    // distinct ones the peer sends, the queue of answers stays bounded.
    const std::pair<PathId, std::uint64_t> entry{path_id, f.sequence};
    if (std::find(retire.begin(), retire.end(), entry) != retire.end()) return {};
    if (retire.size() + 1 > kMaxPendingRetirements) return too_many();
    queue_retire_cid(path_id, f.sequence);
    return {};
  }
  if (*inserted) {
    const CidQueue::Retirement& r = **inserted;
    const std::uint64_t n = r.retired.end - r.retired.start;
    // The bound is tested before anything is queued, so a huge range from the peer neither fills
    // the queue nor keeps the loop below busy. The addition saturates, as a wrapped sum could slip
    // under the limit. The range is half-open: start 2 and end 5 retire 2, 3 and 4.
    if (saturating_add(retire.size(), n) > kMaxPendingRetirements) return too_many();
    for (std::uint64_t seq = r.retired.start; seq < r.retired.end; ++seq)
      queue_retire_cid(path_id, seq);
    if (path_id == PathId::ZERO) peer_params_.stateless_reset_token = r.reset_token;
  }
  // Under the address of the path the CID is for, which need not be the one this frame came
  // over; a path that is not open yet registers it when it opens (`ensure_remote_path`).
  if (first_of_path || *inserted) register_path_reset_token(path_id);
  // Tried again whenever something it may depend on has changed: here a new identifier, in
  // `on_max_path_id` a higher limit, and in `on_path_response` an answered probe.
  open_nat_traversal_path(now);
  if (config_->cid_hook) {
    config_->cid_hook->record_event(network_path, path_id, f.sequence, f.retire_prior_to, f.id,
                                    f.reset_token);
  }
  // A server leaves the handshake's identifier, sequence 0, as soon as the client has supplied
  // another. If this frame already retired 0, the active sequence is higher and no rotation takes
  // place.
  if (!is_client() && path_id == PathId::ZERO && q->second.active_seq() == 0)
    rotate_remote_cid(PathId::ZERO);
  return {};
}

// ---- path validation ----

std::expected<void, TransportError> Connection::on_path_response(Instant now,
                                                                 const NetworkPath& network_path,
                                                                 PathId path_id,
                                                                 std::uint64_t token) {
  // Probes for NAT traversal are matched first, because their tokens belong to no path's list of
  // challenges. A match ends the handling of the frame.
  if (nat_traversal_.on_probe_response(token, network_path)) {
    open_nat_traversal_path(now);
    return {};
  }
  auto it = paths_.find(path_id);
  // The caller has already attributed the packet to this path, so a missing record is a broken
  // internal invariant and not something the peer did.
  if (it == paths_.end()) fatal(fmt::format("unknown path: {}", path_id.value));
  PathRecord& rec = it->second;
  PathData& d = rec.data;
  const PathValidation v = d.validation.on_path_response(now, token, d.recovery.rtt);
  switch (v.outcome) {
    case PathResponseOutcome::NoChallenge:
      BASE_LOG_DEBUG(kLog, "ignoring invalid PATH_RESPONSE", kv("response", token));
      return {};
    case PathResponseOutcome::OffPath:
      BASE_LOG_DEBUG(kLog, "ignoring valid PATH_RESPONSE",
                     kv("sent_on", v.challenge_path.to_string()),
                     kv("current_path", v.current_path.to_string()), kv("response", token));
      return {};
    case PathResponseOutcome::Validated:
      break;
  }
  if (rs_.abandoned.contains(path_id.value)) {
    BASE_LOG_TRACE(kLog, "ignoring PATH_RESPONSE received after path is abandoned",
                   kv("response", token));
    return {};
  }
  timers_.stop(Timer::path(path_id, PathTimer::PathValidationFailed));
  // Other challenges may still be in flight. The lost-challenge timer is moved to the earliest of
  // their deadlines, plus the acknowledgement delay, and `set_or_stop` stops it when none remain.
  std::optional<Instant> next = d.validation.earliest_challenge_deadline(d.recovery.rtt);
  if (next) next = saturating_add(*next, rs_.pto_max_ack_delay());
  timers_.set_or_stop(Timer::path(path_id, PathTimer::PathChallengeLost), next);
  // The path is announced once, on its first validation; later validations of the same path push
  // nothing. `Established` is queued ahead of the address report, so the owner learns of the path
  // before it gets an event about it.
  if (!d.announced) {
    if (multipath_negotiated())
      events_.push_back(Event{PathEvent{PathEvent::Established{path_id}}});
    d.announced = true;
    if (const auto& o = d.validation.last_observed_addr_report) {
      events_.push_back(
          Event{PathEvent{PathEvent::ObservedAddr{path_id, SocketAddr{o->ip, o->port}}}});
    }
  }
  // The new address works, so the earlier one needs no more challenges. The rest of the saved path
  // data is left in place.
  if (rec.prev) {
    rec.prev->validation.challenges.clear();
    rec.prev->validation.send_new_challenge = false;
  }
  return {};
}

// ---- multipath frames ----

std::expected<void, TransportError> Connection::on_path_abandon(Instant now,
                                                                const frame::PathAbandon& f) {
  // Handles the peer's abandonment, both when it comes first and when it confirms ours. Closing
  // the path may find it already closed, which is no error; draining starts in either case.
  const PathId path_id = f.path_id;
  auto r = close_path_inner(
      now, path_id,
      PathAbandonReason{PathAbandonReason::Kind::RemoteAbandoned, f.error_code.value()});
  if (!r) {
    switch (r.error()) {
      case ClosePathError::MultipathNotNegotiated:
        return violation("received PATH_ABANDON frame when multipath was not negotiated");
      case ClosePathError::ClosedPath:
        BASE_LOG_TRACE(kLog, "peer abandoned already closed path", kv("path_id", path_id.value));
        break;
      case ClosePathError::LastOpenPath:
        BASE_LOG_ERROR(kLog, "peer abandoned last path but close_path_inner returned LastOpenPath",
                       kv("path_id", path_id.value));
        break;
    }
  } else {
    BASE_LOG_TRACE(kLog, "peer abandoned path", kv("path_id", path_id.value));
  }
  // `drain_started` makes this block run once per path, so a repeated PATH_ABANDON neither extends
  // the drain nor raises the limit again. The state is kept for three probe timeouts to absorb
  // late packets, after which the `PathDrained` timer leads to `on_path_drained`, which erases it.
  if (auto it = paths_.find(path_id); it != paths_.end() && !it->second.data.drain_started) {
    PathData& d = it->second.data;
    d.drain_started = true;
    timers_.set(Timer::path(path_id, PathTimer::PathDrained), three_ptos_from(now, d.recovery.rtt));
    // Path identifiers are not reused, so each path lost this way is made up for by allowing one
    // higher identifier. At `UINT32_MAX` the limit stays where it is instead of wrapping to 0.
    const std::uint32_t next =
        local_max_path_id_ == UINT32_MAX ? UINT32_MAX : local_max_path_id_ + 1;
    raise_local_max_path_id(now, next);
  }
  return {};
}

std::expected<void, TransportError> Connection::on_max_path_id(Instant now, std::uint32_t value) {
  if (!multipath_negotiated())
    return violation("received MAX_PATH_ID frame when multipath was not negotiated");
  // The limit only grows, so an old frame that arrives late, or a repeated one, is ignored.
  if (value <= remote_max_path_id_) return {};
  remote_max_path_id_ = value;
  if (config_->max_concurrent_multipath_paths.value_or(0) != 0) {
    // A path needs permission from both ends, so identifiers are requested only up to the lower
    // limit. If paths up to 2 have them, ours is 5 and the peer raises its limit to 4, this asks
    // for 3 and 4.
    const std::uint32_t limit = std::min(local_max_path_id_, value);
    const std::uint64_t count =
        std::min<std::uint64_t>(peer_params_.active_connection_id_limit, 12);
    // The counter is 64 bits wide because with a limit of `UINT32_MAX` a 32-bit one would wrap to
    // 0 and the loop would not end.
    for (std::uint64_t id = std::uint64_t{max_path_id_with_cids_} + 1; id <= limit; ++id) {
      endpoint_events_.push_back(EndpointEvent{
          EndpointEvent::NeedIdentifiers{PathId{static_cast<std::uint32_t>(id)}, now, count}});
    }
    max_path_id_with_cids_ = std::max(max_path_id_with_cids_, limit);
  }
  open_nat_traversal_path(now);
  return {};
}

// ---- NAT traversal ----

std::expected<void, TransportError> Connection::on_nat_frame(Instant now, const Frame& f) {
  const char* name = std::holds_alternative<frame::AddAddress>(f) ? "ADD_ADDRESS"
                     : std::holds_alternative<frame::ReachOut>(f) ? "REACH_OUT"
                                                                  : "REMOVE_ADDRESS";
  const auto refuse = [&](NatExtensionError::Kind k) {
    return violation(
        fmt::format("Nat traversal({}): {}", name, NatExtensionError{k, {}}.to_string()));
  };
  // The roles are fixed: a server advertises and removes its addresses, so ADD_ADDRESS and
  // REMOVE_ADDRESS are valid only at a client, while REACH_OUT is valid only at a server.
  const bool wants_client = !std::holds_alternative<frame::ReachOut>(f);
  if (!nat_traversal_.negotiated()) return refuse(NatExtensionError::Kind::ExtensionNotNegotiated);
  if (nat_traversal_.is_client() != wants_client)
    return refuse(NatExtensionError::Kind::WrongConnectionSide);

  if (const auto* add = std::get_if<frame::AddAddress>(&f)) {
    // Trouble with an advertised address is logged and the connection goes on. The peer decides
    // how often this happens, so the log lines are rate-limited.
    if (!nat_traversal_.no_conflicting_candidate(*add)) {
      BASE_LOG_WARN_LIMITED(kLog, "server sent illegal ADD_ADDRESS frame",
                            kv("addr", quorel_proto::to_string(SocketAddr{add->ip, add->port})));
    }
    auto r = nat_traversal_.on_add_address(*add, nat_ipv6_capable());
    if (!r) {
      BASE_LOG_WARN_LIMITED(kLog, "failed to add remote address", kv("e", r.error().to_string()));
    } else if (*r) {
      events_.push_back(Event{**r});
    }
    return {};
  }
  if (const auto* rm = std::get_if<frame::RemoveAddress>(&f)) {
    auto r = nat_traversal_.on_remove_address(*rm);
    // An event is pushed only if the removal produced one; an error is dropped without closing the
    // connection.
    if (r && *r) events_.push_back(Event{**r});
    return {};
  }
  const auto& reach = std::get<frame::ReachOut>(f);
  auto r = nat_traversal_.on_reach_out(reach, nat_ipv6_capable());
  if (!r) return violation(fmt::format("Nat traversal(REACH_OUT): {}", r.error().to_string()));
  if (*r) {
    // Starts the retry cycle for the probes. The `NatTraversalProbeRetry` case in `handle_timeout`
    // requeues them and re-arms the timer for as long as `retry_delay` returns a value.
    if (auto delay = nat_traversal_.retry_delay(config_->initial_rtt)) {
      timers_.set(Timer::connection(ConnTimer::NatTraversalProbeRetry),
                  saturating_add(now, *delay));
    }
  }
  return {};
}

}  // namespace quorel_proto
