// The datagram paths of a tunnel: outgoing datagrams through the send queue, received HTTP
// datagrams, the request stream's capsules and forwarded packets into the receive queue.
#include <algorithm>

#include "base/log/log.hpp"
#include "masque-proto/client/client.hpp"

namespace masque_proto::client {
namespace {

constexpr std::string_view kLog = "masque_proto::client";
using base::log::kv;

// The first varint of the payload reads as 0 (in any of its forms).
bool names_reserved_context(std::span<const std::uint8_t> payload) {
  auto id = read_varint(payload);
  return id && *id == 0;
}

std::optional<std::uint64_t> peek_capsule_type(std::span<const std::uint8_t> buffer) {
  return read_varint(buffer);
}

}  // namespace

std::expected<void, QueueDatagramError> MasqueClient::push_datagram(std::uint64_t stream_id,
                                                                    TunnelDatagram datagram) {
  MasqueTunnel* t = find(stream_id);
  if (!t || !t->may_send_to(datagram.addr)) {
    return std::unexpected(QueueDatagramError{QueueDatagramError::Kind::NoTunnel, std::nullopt});
  }
  const std::size_t len = datagram.payload.size();
  if (t->send_queue.size() < kQueueMaxDatagrams && t->send_bytes + len <= kQueueMaxBytes) {
    t->send_bytes += len;
    t->send_queue.push_back(std::move(datagram));
    return {};
  }
  return std::unexpected(
      QueueDatagramError{QueueDatagramError::Kind::QueueFull, std::move(datagram)});
}

bool MasqueClient::queue_datagram_into(std::uint64_t stream_id, std::size_t room,
                                       base::BytesMut& out) {
  MasqueTunnel* t = find(stream_id);
  if (!http_datagrams_ || !t) return false;
  while (!t->send_queue.empty()) {
    const TunnelDatagram& head = t->send_queue.front();
    if (t->forwarded) {
      const CidArm& arm = t->forwarded->target;
      const auto& p = head.payload;
      const bool swaps = arm.state == CidArm::State::Registered && !p.empty() && p[0] < 0x80 &&
                         p.size() >= arm.cid.size() + 1 &&
                         std::equal(arm.cid.begin(), arm.cid.end(), p.begin() + 1);
      if (swaps) {
        base::BytesMut copy(p.size());
        put_bytes(copy, p.span());
        t->swap_outgoing_target_cid(copy.span());
        const std::uint8_t ecn = head.ecn;
        t->pop_send();
        t->forward_queue.push_back({copy.freeze(), ecn});
        continue;
      }
      if (auto capsule = t->forwarded->follow_target_cid(p.span())) {
        append_control(*t, std::move(*capsule));
      }
    }
    auto plan = t->plan_send(true, head);
    if (!plan) {
      t->pop_send();
      continue;
    }
    if (plan->total > room) return false;
    out.clear();
    write_wrapped(out, *plan, head);
    t->pop_send();
    return true;
  }
  return false;
}

std::optional<base::Bytes> MasqueClient::queue_datagram(std::uint64_t stream_id, std::size_t room) {
  base::BytesMut out;
  if (!queue_datagram_into(stream_id, room, out)) return std::nullopt;
  return out.freeze();
}

std::optional<TunnelDatagram> MasqueClient::receive_payload(std::uint64_t stream_id,
                                                            base::Bytes payload) {
  MasqueTunnel* t = find(stream_id);
  if ((!t || !t->fixed_target) && names_reserved_context(payload.span())) {
    end_tunnel(stream_id, "a datagram named the reserved context id on a bound tunnel");
    return std::nullopt;
  }
  auto d = parse_relayed_datagram(stream_id, std::move(payload));
  if (!d) {
    if (d.error().kind == RelayedDatagramError::Kind::UnknownContext && t)
      t->note_dropped_datagram();
    BASE_LOG_TRACE(kLog, "dropping an unreadable relayed datagram", kv("stream_id", stream_id),
                   kv("error", d.error().message()));
    return std::nullopt;
  }
  follow_packet_cids(stream_id, d->payload.span());
  return std::move(*d);
}

void MasqueClient::handle_datagram(std::uint64_t stream_id, base::Bytes payload) {
  auto d = receive_payload(stream_id, std::move(payload));
  if (!d) return;
  MasqueTunnel* t = find(stream_id);
  if (t && t->state == TunnelState::Active && t->recv_has_room(d->payload.size())) {
    t->push_received(std::move(*d));
    return;
  }
  std::string_view why = !t                                ? "the client holds no such tunnel"
                         : t->state != TunnelState::Active ? "the tunnel is not active"
                                                           : "the receive queue is full";
  if (t) t->note_dropped_datagram();
  BASE_LOG_TRACE(kLog, "dropping a relayed datagram", kv("stream_id", stream_id), kv("error", why));
}

std::expected<ReadStop, CapsuleDecodeError> MasqueClient::read_relayed_datagram(
    std::uint64_t stream_id, RecvBuffer& buffer) {
  if (MasqueTunnel* t = find(stream_id); t && t->parked) {
    TunnelDatagram d = std::move(*t->parked);
    t->parked.reset();
    if (t->state != TunnelState::Active) {
      t->note_dropped_datagram();
    } else if (t->recv_has_room(d.payload.size())) {
      t->push_received(std::move(d));
    } else {
      t->parked = std::move(d);
      return ReadStop::ReceiveQueueFull;
    }
  }
  while (!buffer.empty()) {
    // Answers are never dropped: while the answer queue is at its bound, the proxy's next
    // capsule waits in the buffer until the owner has flushed.
    if (const MasqueTunnel* t = find(stream_id);
        t && t->control_queue.size() >= kAnswerQueueBound &&
        peek_capsule_type(buffer.view()).value_or(capsule_type::kDatagram) !=
            capsule_type::kDatagram) {
      return ReadStop::AnswersWaiting;
    }
    const std::size_t before = buffer.size();
    auto capsule = read_capsule(buffer);
    if (!capsule) {
      if (capsule.error().kind == CapsuleDecodeError::Kind::UnexpectedEnd) break;
      return std::unexpected(capsule.error());
    }
    if (auto* dc = std::get_if<DatagramCapsule>(&*capsule)) {
      auto d = receive_payload(stream_id, std::move(dc->payload));
      if (d) {
        MasqueTunnel* t = find(stream_id);
        if (!t) {
          BASE_LOG_TRACE(kLog, "dropping a relayed datagram: no live context",
                         kv("stream_id", stream_id));
        } else if (t->state != TunnelState::Active) {
          t->note_dropped_datagram();
          BASE_LOG_TRACE(kLog, "dropping a relayed datagram: no live context",
                         kv("stream_id", stream_id));
        } else if (t->recv_has_room(d->payload.size())) {
          t->push_received(std::move(*d));
        } else {
          park_received(stream_id, std::move(*d));
          return ReadStop::ReceiveQueueFull;
        }
      }
    } else if (auto answer = handle_capsule(stream_id, std::move(*capsule))) {
      queue_answer(stream_id, std::move(*answer));
    }
    if (buffer.size() == before) break;
  }
  return ReadStop::Drained;
}

void MasqueClient::accept_forwarded_packet(std::uint64_t stream_id, base::Bytes packet,
                                           std::uint8_t ecn) {
  MasqueTunnel* t = find(stream_id);
  if (!t) return;
  SwapOutcome outcome = SwapOutcome::NotClaimed;
  if (t->forwarded) {
    base::BytesMut copy(packet.size());
    put_bytes(copy, packet.span());
    outcome = t->forwarded->swap_in_place(copy.span());
    if (outcome == SwapOutcome::Swapped) packet = copy.freeze();
  }
  if (outcome == SwapOutcome::NotClaimed) {
    t->note_dropped_datagram();
    BASE_LOG_DEBUG(kLog, "the demux handed us a packet this tunnel never claimed",
                   kv("stream_id", stream_id));
    return;
  }
  if (outcome == SwapOutcome::RetiredVcid) {
    t->note_dropped_datagram();
    BASE_LOG_TRACE(kLog, "dropping a packet for a retired VCID", kv("stream_id", stream_id));
    return;
  }
  if (!t->fixed_target || !t->fixed_target->resolved) {
    t->note_dropped_datagram();
    BASE_LOG_TRACE(kLog, "dropping a forwarded packet: the target is not resolved",
                   kv("stream_id", stream_id));
    return;
  }
  TunnelDatagram d{*t->fixed_target->resolved, std::move(packet), ecn};
  if (t->state == TunnelState::Active && t->recv_has_room(d.payload.size())) {
    t->push_received(std::move(d));
    return;
  }
  t->note_dropped_datagram();
  BASE_LOG_TRACE(kLog, "dropping a forwarded packet: no room in the receive queue",
                 kv("stream_id", stream_id));
}

std::optional<TunnelDatagram> MasqueClient::pop_received(std::uint64_t stream_id) {
  MasqueTunnel* t = find(stream_id);
  if (!t) return std::nullopt;
  if (!t->recv_queue.empty()) {
    TunnelDatagram d = std::move(t->recv_queue.front());
    t->recv_queue.pop_front();
    t->recv_bytes -= d.payload.size();
    return d;
  }
  if (t->parked) {
    TunnelDatagram d = std::move(*t->parked);
    t->parked.reset();
    return d;
  }
  return std::nullopt;
}

void MasqueClient::park_received(std::uint64_t stream_id, TunnelDatagram datagram) {
  if (MasqueTunnel* t = find(stream_id)) t->parked = std::move(datagram);
}

bool MasqueClient::has_parked(std::uint64_t stream_id) const {
  const MasqueTunnel* t = tunnel(stream_id);
  return t && t->parked.has_value();
}

std::expected<TunnelDatagram, RelayedDatagramError> MasqueClient::parse_relayed_datagram(
    std::uint64_t stream_id, base::Bytes payload) {
  using Kind = RelayedDatagramError::Kind;
  std::span<const std::uint8_t> in = payload.span();
  auto context = read_varint(in);
  if (!context) return std::unexpected(RelayedDatagramError{Kind::UnexpectedEnd, {}, 0});
  const ContextUse use = context_for(stream_id, *context);
  payload.advance(payload.size() - in.size());
  switch (use.kind) {
    case ContextUse::Kind::None:
      return std::unexpected(RelayedDatagramError{Kind::UnknownContext, {}, *context});
    case ContextUse::Kind::Uncompressed:
      return parse_bound_udp_payload(std::move(payload), 0);
    case ContextUse::Kind::Marking:
      return parse_bound_udp_payload(std::move(payload), use.ecn);
    case ContextUse::Kind::Address:
      return TunnelDatagram{use.address, std::move(payload), 0};
  }
  return std::unexpected(RelayedDatagramError{Kind::UnknownContext, {}, *context});
}

ContextUse MasqueClient::context_for(std::uint64_t stream_id, std::uint64_t context_id) const {
  const MasqueTunnel* t = tunnel(stream_id);
  if (!t) return {};
  if (t->fixed_target) {
    if (context_id == 0 && t->fixed_target->resolved) {
      return {ContextUse::Kind::Address, *t->fixed_target->resolved, 0};
    }
    return {};
  }
  if (context_id == 2) {
    return t->uncompressed_live ? ContextUse{ContextUse::Kind::Uncompressed, {}, 0} : ContextUse{};
  }
  if (auto a = t->own_registrations.address_of(context_id))
    return {ContextUse::Kind::Address, *a, 0};
  if (auto a = t->proxy_contexts.address_of(context_id)) return {ContextUse::Kind::Address, *a, 0};
  if (t->marking_negotiated && t->marking) {
    if (auto m = lookup_marking_context(*t->marking, context_id)) {
      return {ContextUse::Kind::Marking, {}, m->ecn};
    }
  }
  return {};
}

}  // namespace masque_proto::client
