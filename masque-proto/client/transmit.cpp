// What a tunnel sends on its request stream (its control capsules, and on HTTP/2 its datagrams
// as DATAGRAM capsules), and the operations that put the client's own capsules there: marking
// offers, compressed-context registrations and forwarded-mode registrations.
#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "masque-proto/client/client.hpp"

namespace masque_proto::client {
namespace {

constexpr std::string_view kLog = "masque_proto::client";
using base::log::kv;

}  // namespace

void MasqueClient::append_control(MasqueTunnel& t, base::Bytes capsule) {
  t.control_queue.push_back(std::move(capsule));
}

bool MasqueClient::poll_transmit(std::uint64_t stream_id, std::size_t room, base::BytesMut& out) {
  MasqueTunnel* t = find(stream_id);
  if (!t) return false;
  out.clear();
  if (room == 0) return false;
  if (t->remainder) {
    base::Bytes rest = std::move(*t->remainder);
    t->remainder.reset();
    t->write_piece(rest, room, out);
    return true;
  }
  if (!t->control_queue.empty()) {
    const base::Bytes& head = t->control_queue.front();
    if (head.size() > room) return false;
    put_bytes(out, head.span());
    t->control_queue.pop_front();
    return true;
  }
  if (http_datagrams_) return false;
  std::size_t written = 0;
  while (!t->send_queue.empty()) {
    const TunnelDatagram& head = t->send_queue.front();
    auto plan = t->plan_send(false, head);
    if (!plan) {
      t->pop_send();
      continue;
    }
    if (out.size() + plan->total <= room) {
      write_wrapped(out, *plan, head);
      t->pop_send();
      ++written;
      continue;
    }
    if (written == 0) {
      t->note_split(plan->total, room);
      base::BytesMut whole(plan->total);
      write_wrapped(whole, *plan, head);
      t->pop_send();
      t->write_piece(whole.freeze(), room, out);
    }
    return true;
  }
  return written != 0;
}

void MasqueClient::queue_answer(std::uint64_t stream_id, base::Bytes capsule) {
  MasqueTunnel* t = find(stream_id);
  if (!t) return;
  const auto& q = t->control_queue;
  if (std::any_of(q.begin(), q.end(), [&](const base::Bytes& c) { return c == capsule; })) {
    BASE_LOG_TRACE(kLog, "the same answer is already waiting; not queueing it twice",
                   kv("stream_id", stream_id));
    return;
  }
  // No answer is dropped for the bound: it changes what both sides hold. The reader holds back
  // the proxy's capsules while the bound is reached, so the queue grows past it only by the
  // answers of one capsule and by the client's own registrations.
  t->control_queue.push_back(std::move(capsule));
}

void MasqueClient::offer_marking_contexts(MasqueTunnel& tunnel, bool agreed) {
  if (!agreed || tunnel.marking_negotiated) {
    tunnel.marking_negotiated = agreed;
    return;
  }
  tunnel.marking_negotiated = true;
  const std::uint64_t e = tunnel.own_registrations.take_ids(3);
  if (!tunnel.marking) tunnel.marking = new_marking_registry(1);
  const std::uint64_t ids[3] = {e, e + 2, e + 4};
  const auto assignment = register_own_marking_assignment(*tunnel.marking, ids);
  BASE_LOG_TRACE(kLog, "offering this client's marking contexts",
                 kv("ids", fmt::format("[{}, {}, {}]", ids[0], ids[1], ids[2])));
  base::BytesMut out;
  if (!encode_ecn_dscp_assignments(capsule_type::kEcnDscpContextAssign, std::span(&assignment, 1),
                                   out)) {
    base::fatal("own marking ids are always encodable");
  }
  tunnel.control_queue.push_back(out.freeze());
}

RegisterContextOutcome MasqueClient::register_compressed_context(std::uint64_t stream_id,
                                                                 const base::SocketAddr& address) {
  MasqueTunnel* t = find(stream_id);
  if (!t || t->state != TunnelState::Active || !t->uncompressed_live) {
    return RegisterContextOutcome::NotEligible;
  }
  OwnRegistrations::Entry known;
  switch (t->own_registrations.check(address, &known)) {
    case OwnRegistrations::CheckOutcome::ClosedByProxy:
      return RegisterContextOutcome::ClosedByProxy;
    case OwnRegistrations::CheckOutcome::NoRoom:
      return RegisterContextOutcome::NoRoom;
    case OwnRegistrations::CheckOutcome::Known:
      return RegisterContextOutcome::AlreadyKnown;
    case OwnRegistrations::CheckOutcome::Free:
      break;
  }
  auto id = t->own_registrations.allocate(address);
  if (!id) return RegisterContextOutcome::NoRoom;
  BASE_LOG_TRACE(kLog, "registering a compressed context with the proxy",
                 kv("tuple", base::to_string(address)), kv("context_id", *id));
  base::BytesMut out;
  const IpVersion version = address.ip.is_v4() ? IpVersion::Ipv4 : IpVersion::Ipv6;
  if (!encode_compression_assign({*id, version, address}, out)) {
    base::fatal("an own context id is always encodable");
  }
  queue_answer(stream_id, out.freeze());
  return RegisterContextOutcome::ContextRegistered;
}

bool MasqueClient::retire_compressed_context(std::uint64_t stream_id,
                                             const base::SocketAddr& address) {
  MasqueTunnel* t = find(stream_id);
  if (!t) return false;
  auto id = t->own_registrations.retire(address);
  if (!id) return false;
  BASE_LOG_TRACE(kLog, "retiring a compressed context", kv("tuple", base::to_string(address)),
                 kv("context_id", *id));
  base::BytesMut out;
  if (!encode_compression_close(*id, out)) base::fatal("CompressionClose encode");
  queue_answer(stream_id, out.freeze());
  return true;
}

// ---- forwarded mode -------------------------------------------------------------------------

std::expected<void, MasqueClientError> MasqueClient::enable_quic_forwarding(
    std::uint64_t stream_id) {
  MasqueTunnel* t = find(stream_id);
  if (!t) {
    BASE_LOG_TRACE(kForwardingLog, "enable_quic_forwarding on an unknown tunnel; ignoring",
                   kv("stream_id", stream_id));
    return std::unexpected(MasqueClientError{MasqueClientError::Kind::UnknownTunnel, stream_id});
  }
  if (!http_datagrams_ || !t->fixed_target) {
    BASE_LOG_TRACE(
        kForwardingLog,
        "forwarded mode is the fixed-target HTTP/3 flavour's own; not arming this tunnel",
        kv("stream_id", stream_id),
        kv("protocol", std::string_view(http_datagrams_ ? "h3" : "h2")));
    return {};
  }
  if (t->forwarded) {
    BASE_LOG_DEBUG(kForwardingLog,
                   "forwarded mode already armed on this tunnel; ignoring the second offer");
    return {};
  }
  t->forwarded.emplace();
  return {};
}

std::expected<void, MasqueClientError> MasqueClient::register_forwarded_client_cid(
    std::uint64_t stream_id, base::Bytes cid) {
  MasqueTunnel* t = find(stream_id);
  if (!t) {
    BASE_LOG_TRACE(kForwardingLog, "register_forwarded_client_cid on an unknown tunnel; ignoring",
                   kv("stream_id", stream_id));
    return std::unexpected(MasqueClientError{MasqueClientError::Kind::UnknownTunnel, stream_id});
  }
  if (!t->forwarded) {
    BASE_LOG_TRACE(kForwardingLog,
                   "a CID registration on a tunnel that never negotiated; nothing rides",
                   kv("stream_id", stream_id));
    return {};
  }
  if (auto capsule = t->forwarded->register_client_cid(std::move(cid))) {
    append_control(*t, std::move(*capsule));
  }
  return {};
}

std::expected<void, MasqueClientError> MasqueClient::register_forwarded_target_cid(
    std::uint64_t stream_id, base::Bytes cid, base::Bytes token) {
  MasqueTunnel* t = find(stream_id);
  if (!t) {
    BASE_LOG_TRACE(kForwardingLog, "register_forwarded_target_cid on an unknown tunnel; ignoring",
                   kv("stream_id", stream_id));
    return std::unexpected(MasqueClientError{MasqueClientError::Kind::UnknownTunnel, stream_id});
  }
  if (!t->forwarded) {
    BASE_LOG_TRACE(kForwardingLog, "a target CID on a tunnel that never negotiated; nothing rides",
                   kv("stream_id", stream_id));
    return {};
  }
  if (auto capsule = t->forwarded->register_target_cid(std::move(cid), std::move(token))) {
    append_control(*t, std::move(*capsule));
  }
  return {};
}

void MasqueClient::follow_packet_cids(std::uint64_t stream_id,
                                      std::span<const std::uint8_t> packet) {
  MasqueTunnel* t = find(stream_id);
  if (!t || !t->forwarded) return;
  if (auto capsule = t->forwarded->observe_target_scid(packet)) {
    append_control(*t, std::move(*capsule));
  }
  if (auto capsule = t->forwarded->follow_receive_cid(packet)) {
    append_control(*t, std::move(*capsule));
  }
}

}  // namespace masque_proto::client
