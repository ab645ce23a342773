#include "masque/client/tunnel_stream.hpp"

#include <limits>

#include "base/log/log.hpp"

namespace masque {
namespace {

namespace mc = masque_proto::client;
using mc::ReadStop;

constexpr std::size_t kChunkBudget = 64;
constexpr std::size_t kDatagramBudget = 160;
constexpr std::size_t kWriteBudget = 160;
constexpr std::size_t kForwardBudget = 64;
constexpr std::size_t kH2SendWindow = 262144;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

IoError proxy_closed() {
  return {IoError::Kind::UnexpectedEof, "the proxy closed the tunnel's stream"};
}

// One stream write: true when accepted, false when pending; a failure is recorded (and true is
// returned, the caller stops on `error`).
runtime::Poll<IoResult<void>> send_on_stream(TunnelStream& t, runtime::Context& cx,
                                             const base::Bytes& bytes) {
  if (t.h3_stream) return t.h3_stream->poll_send(cx, bytes);
  return t.h2_send->send_data(bytes);
}

runtime::Poll<IoResult<std::optional<base::Bytes>>> recv_on_stream(TunnelStream& t,
                                                                   runtime::Context& cx) {
  if (t.h3_stream) return t.h3_stream->poll_recv(cx);
  return t.h2_recv->poll_data(cx);
}

void stop_receiving(TunnelStream& t, TunnelStreamError e) {
  t.record(std::move(e));
  t.recv_finished = true;
  t.recv.clear();
  t.carried_credit = 0;
}

// Feeds nothing new when the buffer holds capsules waiting for room (a parked datagram, or the
// answer queue): true when everything was consumed and reading may go on.
bool retry_backlog(TunnelStream& t, runtime::Context& cx, bool& progress) {
  if (!t.client.tunnel(t.tunnel_id)) return true;
  if (t.answers_waiting) {
    flush_tunnel_capsules(t, cx);
    if (t.error) return false;
  }
  // Also once the owner took the parked datagram itself: the capsules behind it are due now,
  // not when the next chunk happens to arrive.
  if (!t.client.has_parked(t.tunnel_id) && !t.answers_waiting && !t.receive_blocked) return true;
  auto fed = feed_tunnel_stream(t, {});
  if (fed.consumed > 0) progress = true;
  return fed.stop == ReadStop::Drained;
}

void forward_phase(TunnelStream& t, runtime::Context& cx, bool& progress) {
  forwarding::ShimDemux& demux = *t.demux;
  std::size_t taken = 0;
  for (; taken < kForwardBudget; ++taken) {
    auto d = demux.poll_diverted(cx);
    if (d.is_pending() || !d.value()) break;
    t.client.accept_forwarded_packet(t.tunnel_id, std::move(d.value()->bytes), d.value()->ecn);
    progress = true;
  }
  if (taken == kForwardBudget) progress = true;
  if (mc::MasqueTunnel* tunnel = t.client.tunnel(t.tunnel_id); tunnel && tunnel->forwarded) {
    while (auto e = tunnel->forwarded->pop_shim_event()) {
      if (e->kind == mc::ShimEvent::Kind::Claim) {
        demux.claim(e->vcid);
      } else {
        demux.release(e->vcid);
      }
    }
  }
  for (;;) {
    if (!t.pending_forward) {
      mc::MasqueTunnel* tunnel = t.client.tunnel(t.tunnel_id);
      if (!tunnel || tunnel->forward_queue.empty()) return;
      t.pending_forward = std::move(tunnel->forward_queue.front());
      tunnel->forward_queue.pop_front();
    }
    quorel::Transmit transmit{demux.proxy(), std::nullopt,
                              quorel_udp::ecn_from_bits(t.pending_forward->ecn),
                              t.pending_forward->packet.span(), std::nullopt};
    auto sent = demux.sender().poll_send(transmit, cx);
    if (sent.is_pending()) return;
    if (!sent.value()) {
      t.record(TunnelStreamError::plain({IoError::Kind::Other, sent.value().error().message()}));
      return;
    }
    t.pending_forward.reset();
    progress = true;
  }
}

}  // namespace

TunnelStream TunnelStream::h3(EstablishedTunnel established, std::uint64_t tunnel_id,
                              std::unique_ptr<H3TunnelIo> stream) {
  TunnelStream t{std::move(established.client)};
  t.tunnel_id = tunnel_id;
  t.h3_stream = std::move(stream);
  t.recv = masque_proto::RecvBuffer(std::move(established.leftover));
  return t;
}

TunnelStream TunnelStream::h2(EstablishedTunnel established, std::uint64_t tunnel_id,
                              std::unique_ptr<H2SendStream> send,
                              std::unique_ptr<H2RecvStream> recv, std::size_t carried_credit) {
  TunnelStream t{std::move(established.client)};
  t.tunnel_id = tunnel_id;
  t.h2_send = std::move(send);
  t.h2_recv = std::move(recv);
  t.recv = masque_proto::RecvBuffer(std::move(established.leftover));
  t.carried_credit = carried_credit;
  return t;
}

runtime::Poll<IoResult<std::size_t>> h2_tunnel_send_capacity(H2SendStream& send,
                                                             runtime::Context& cx) {
  const std::size_t cap = send.capacity();
  if (cap >= kH2SendWindow) return IoResult<std::size_t>(cap);
  send.reserve_capacity(kH2SendWindow);
  auto grant = send.poll_capacity(cx);
  if (grant.is_pending()) return IoResult<std::size_t>(cap);
  if (!grant.value()) return IoResult<std::size_t>(std::unexpected(grant.value().error()));
  if (!*grant.value()) {
    return IoResult<std::size_t>(
        std::unexpected(IoError{IoError::Kind::BrokenPipe, "MASQUE tunnel send stream closed"}));
  }
  cx.waker().wake_by_ref();
  return IoResult<std::size_t>(**grant.value());
}

FeedOutcome feed_tunnel_stream(TunnelStream& t, base::Bytes bytes) {
  const std::size_t before = t.recv.size() + bytes.size();
  t.recv.extend(std::move(bytes));
  auto read = t.client.read_relayed_datagram(t.tunnel_id, t.recv);
  const std::size_t consumed = before - t.recv.size();
  const std::size_t carried = std::min(consumed, t.carried_credit);
  t.carried_credit -= carried;
  if (t.h2_recv && consumed > carried) {
    if (auto released = t.h2_recv->release_capacity(consumed - carried); !released) {
      stop_receiving(t, TunnelStreamError::stream(released.error()));
      return {std::nullopt, consumed};
    }
  }
  if (!read) {
    stop_receiving(t, TunnelStreamError{TunnelStreamError::Kind::Capsule, read.error(), {}, {}});
    return {std::nullopt, consumed};
  }
  t.answers_waiting = *read == ReadStop::AnswersWaiting;
  t.receive_blocked = *read == ReadStop::ReceiveQueueFull;
  return {*read, consumed};
}

bool flush_tunnel_capsules(TunnelStream& t, runtime::Context& cx) {
  bool progress = false;
  if (t.pending_write) {
    auto sent = send_on_stream(t, cx, *t.pending_write);
    if (sent.is_pending()) return progress;
    if (!sent.value()) {
      t.record(TunnelStreamError::stream(sent.value().error()));
      return progress;
    }
    t.pending_write.reset();
    progress = true;
  }
  for (std::size_t writes = 0; writes < kWriteBudget; ++writes) {
    std::size_t room = kNoLimit;
    if (t.h2_send) {
      auto cap = h2_tunnel_send_capacity(*t.h2_send, cx);
      if (!cap.value()) {
        t.record(TunnelStreamError::stream(cap.value().error()));
        return progress;
      }
      room = *cap.value();
      if (room == 0) return progress;
    }
    // One allocation per write, not one per doubling while datagram capsules go in.
    if (!t.client.http_datagrams()) t.send_buffer.reserve(std::min(room, kH2SendWindow));
    if (!t.client.poll_transmit(t.tunnel_id, room, t.send_buffer)) return progress;
    base::Bytes bytes = t.send_buffer.freeze();
    auto sent = send_on_stream(t, cx, bytes);
    if (sent.is_pending()) {
      t.pending_write = std::move(bytes);
      return progress;
    }
    if (!sent.value()) {
      t.record(TunnelStreamError::stream(sent.value().error()));
      return progress;
    }
    progress = true;
  }
  return true;
}

bool poll_tunnel_capsule_stream(TunnelStream& t, runtime::Context& cx) {
  if (t.error) return false;
  bool progress = false;

  // Receive capsules.
  if (!t.recv_finished) {
    bool read = true;
    if (!t.leftover_processed) {
      t.leftover_processed = true;
      if (!t.recv.empty()) {
        progress = true;
        read = feed_tunnel_stream(t, {}).stop == ReadStop::Drained;
      }
    }
    if (read && !t.error) read = retry_backlog(t, cx, progress);
    for (std::size_t chunks = 0; read && !t.error; ++chunks) {
      if (chunks == kChunkBudget) {
        progress = true;
        break;
      }
      auto r = recv_on_stream(t, cx);
      if (r.is_pending()) break;
      if (!r.value()) {
        stop_receiving(t, TunnelStreamError::stream(r.value().error()));
        break;
      }
      if (!*r.value()) {
        stop_receiving(t, TunnelStreamError::stream(proxy_closed()));
        break;
      }
      progress = true;
      auto fed = feed_tunnel_stream(t, std::move(**r.value()));
      if (!fed.stop) break;
      flush_tunnel_capsules(t, cx);
      if (t.error) break;
      if (*fed.stop != ReadStop::Drained) break;
    }
  }
  if (t.error) return progress;

  // Received HTTP datagrams.
  if (t.h3_stream) {
    std::size_t n = 0;
    for (; n < kDatagramBudget; ++n) {
      auto d = t.h3_stream->poll_datagram(cx);
      if (d.is_pending()) break;
      if (!d.value()) {
        t.record(TunnelStreamError::plain(d.value().error()));
        return progress;
      }
      t.client.handle_datagram(t.tunnel_id, std::move(*d.value()));
      progress = true;
    }
    if (n == kDatagramBudget) progress = true;
  }

  progress = flush_tunnel_capsules(t, cx) || progress;
  if (t.error) return progress;

  // Outgoing HTTP datagrams.
  if (t.h3_stream) {
    std::size_t n = 0;
    for (; n < kDatagramBudget; ++n) {
      if (!t.client.queue_datagram_into(t.tunnel_id, kNoLimit, t.datagram_buffer)) break;
      if (auto sent = t.h3_stream->send_relayed_datagram(t.datagram_buffer.span()); !sent) {
        t.record(TunnelStreamError::plain(sent.error()));
        return progress;
      }
      progress = true;
    }
    if (n == kDatagramBudget) progress = true;
  } else {
    // HTTP/2 carries datagrams as capsules; this client's queue yields none here.
    while (t.client.queue_datagram_into(t.tunnel_id, kNoLimit, t.datagram_buffer)) {
    }
  }

  if (t.demux) forward_phase(t, cx, progress);

  if (!t.error) {
    if (auto why = t.client.tunnel_failure(t.tunnel_id)) {
      t.record(TunnelStreamError{TunnelStreamError::Kind::Ended, {}, {}, std::string(*why)});
    }
  }
  return progress;
}

}  // namespace masque
