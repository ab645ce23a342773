// The outgoing side of the protocol connection: which path is served, the traffic that leaves
// outside a path's packet flow, and the assembly of packets of one space on one path.
#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
using base::log::kv;
// Smallest datagram that proves a path carries QUIC.
constexpr std::size_t kMinDatagramSize = 1200;
// Smallest room worth a further coalesced packet.
constexpr std::size_t kMinPacketRoom = 87;
constexpr std::size_t kMinCoalesceRoom = 88;
// Our announced ack_delay_exponent.
constexpr unsigned kAckDelayExponent = 3;

std::size_t pn_len(std::uint64_t pn, std::optional<std::uint64_t> largest_acked) {
  const std::uint64_t d = 2 * (pn - std::min(pn, largest_acked.value_or(0)));
  if (d < (1u << 8)) return 1;
  if (d < (1u << 16)) return 2;
  if (d < (1u << 24)) return 3;
  if (d < (std::uint64_t{1} << 32)) return 4;
  fatal("packet number too large to encode");
}

std::uint64_t next_pn(const PacketNumberSpace& pns) {
  return pns.peek_tx_number();
}

// Empties a record without giving back its storage. Every packet clears its scratch record,
// which is nearly always empty: an empty container is left alone, as clearing some (a deque)
// costs a call even then.
void clear_retransmits(Retransmits& r) {
  r.max_data = false;
  r.max_stream_id = {};
  r.streams_blocked = {};
  if (!r.reset_stream.empty()) r.reset_stream.clear();
  if (!r.stop_sending.empty()) r.stop_sending.clear();
  if (!r.max_stream_data.empty()) r.max_stream_data.clear();
  if (!r.crypto.empty()) r.crypto.clear();
  if (!r.new_cids.empty()) r.new_cids.clear();
  if (!r.retire_cids.empty()) r.retire_cids.clear();
  r.ack_frequency = false;
  r.handshake_done = false;
  r.max_path_id = false;
  r.paths_blocked.reset();
  if (!r.path_abandon.empty()) r.path_abandon.clear();
  if (!r.path_status.empty()) r.path_status.clear();
  if (!r.path_cids_blocked.empty()) r.path_cids_blocked.clear();
  r.reach_out_round = 0;
  if (!r.reach_out.empty()) r.reach_out.clear();
  if (!r.add_address.empty()) r.add_address.clear();
  if (!r.remove_address.empty()) r.remove_address.clear();
  if (!r.new_tokens.empty()) r.new_tokens.clear();
}
}  // namespace

// ---- scheduling across paths ----

Connection::PathSendPermits Connection::send_permits(PathId path_id) const {
  auto usable = [&](PathId id, const PathRecord& r, bool any_status) {
    return remote_cids_.count(id.value) && !rs_.abandoned.contains(id.value) &&
           r.data.validation.validated && (any_status || r.data.status == PathStatus::Available);
  };
  bool some_usable = false, some_validated = false;
  for (auto& [id, rec] : paths_) {
    some_usable = some_usable || usable(id, rec, false);
    some_validated = some_validated || usable(id, rec, true);
  }
  PathSendPermits p;
  const auto& rec = paths_.at(path_id);
  const bool has_cids = remote_cids_.count(path_id.value) != 0;
  const bool validated = rec.data.validation.validated;
  p.abandoned = rs_.abandoned.contains(path_id.value);
  if (!p.abandoned && has_cids) {
    p.data_allowed = state_.is_handshake() ||
                     (validated && (rec.data.status == PathStatus::Available || !some_usable));
    p.close_allowed = validated || !some_usable;
  }
  p.last_resort = has_cids && validated && !some_validated;
  return p;
}

std::optional<Transmit> Connection::poll_transmit_datagrams(Instant now, std::size_t max_datagrams,
                                                            std::vector<std::uint8_t>& out) {
  const std::size_t limit0 =
      config_->enable_segmentation_offload ? std::max<std::size_t>(max_datagrams, 1) : 1;
  bool close_mode = false;
  auto mark_app_limited = [&] {
    for (auto& [_, rec] : paths_) rec.data.recovery.app_limited = true;
  };
  switch (state_.kind()) {
    case State::Kind::Drained:
      mark_app_limited();
      return std::nullopt;
    case State::Kind::Closed:
    case State::Kind::Draining:
      if (!send_close_) {
        mark_app_limited();
        return std::nullopt;
      }
      close_mode = true;
      break;
    default:
      break;
  }

  if (config_->ack_frequency && spaces_[idx(SpaceId::Data)]) {
    std::optional<Duration> rtt;
    for (auto& [_, rec] : paths_)
      rtt = std::min(rtt.value_or(Duration::max()), rec.data.recovery.rtt.get());
    const bool want = rtt && highest_space_ == SpaceId::Data && peer_params_.min_ack_delay &&
                      rs_.ack_frequency.should_send_ack_frequency(
                          *rtt, config_->ack_frequency->max_ack_delay, peer_params_.min_ack_delay);
    space_mut(SpaceId::Data).pending.ack_frequency = want;
  }

  // Most polls of a receiving connection find nothing to send. Decided here without the
  // per-path work below, with the outcome that work would have: nothing sent, every path
  // app-limited (none was blocked), the buffer emptied.
  if (!close_mode && nothing_to_send(now)) {
    out.clear();
    mark_app_limited();
    return std::nullopt;
  }

  std::optional<PathId> cur;
  if (!paths_.empty()) cur = paths_.begin()->first;
  // Round-robin would be fairer, but the order is part of the behaviour: lowest id first.
  while (cur) {
    const PathId pid = *cur;
    auto next_path = [&]() -> std::optional<PathId> {
      auto it = paths_.upper_bound(pid);
      if (it == paths_.end()) return std::nullopt;
      return it->first;
    };
    if (!paths_.count(pid)) fatal("path_id was iterated from self.paths above");
    if (!close_mode) {
      if (auto t = send_prev_path_challenge(now, pid, out)) return t;
      if (auto t = send_off_path_response(now, pid, out)) return t;
      if (auto t = send_nat_probe(now, pid, out)) return t;
    }
    const PathSendPermits permits = send_permits(pid);
    auto rc = remote_cids_.find(pid.value);
    if (rc == remote_cids_.end()) {
      if (!permits.abandoned)
        BASE_LOG_DEBUG(kLog, "no remote CIDs for path", kv("path_id", pid.value));
      cur = next_path();
      continue;
    }
    // A due probe goes ahead of the path's own packets: left for when the path has nothing else
    // to send, it never goes out while a bulk sender that no window or pacer stops keeps it busy,
    // and the path stays at the MTU it fell back to. One probe is in flight at a time.
    if (!close_mode && state_.is_established()) {
      if (auto t = send_mtu_probe(now, pid, out)) return t;
    }
    const ConnectionId dst = rc->second.active();
    PathData& path = path_data_mut(pid);
    const std::uint16_t mtu = path.current_mtu();
    std::size_t limit = limit0;
    if (mtu != 0)
      limit = std::min<std::size_t>(limit, std::max<std::size_t>(1, kMaxTransmitBytes / mtu));
    if (path.recovery.congestion) {
      if (auto q = path.recovery.congestion->metrics().send_quantum) {
        if (mtu == 0) fatal("path MTU is zero");
        limit = std::min<std::size_t>(limit, std::max<std::uint64_t>(1, *q / mtu));
      }
    }
    TransmitBuf buf(out, limit, mtu);
    bool blocked = false, congestion_blocked = false, wrote = false;
    std::uint64_t last_pn = 0;
    DatagramPadding padding = DatagramPadding::None;
    batching_path_ = pid;
    for (SpaceId space : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
      if (pid != PathId::ZERO && space != SpaceId::Data) continue;
      const SpaceOutcome o =
          poll_transmit_on_path(now, buf, pid, space, permits, dst, close_mode, padding);
      if (o.kind == SpaceOutcome::Kind::Nothing) {
        if (o.reason != BlockReason::NothingToSend) blocked = true;
        if (o.reason == BlockReason::CongestionControl) congestion_blocked = true;
        continue;
      }
      wrote = true;
      last_pn = o.last_packet_number;
      padding = o.padding;
      if (o.kind == SpaceOutcome::Kind::Filled) break;
    }
    batching_path_.reset();
    if (std::exchange(batch_loss_timer_due_, false)) set_loss_detection_timer(now, pid);
    if (!paths_.count(pid)) fatal("known path");
    PathData& p2 = path_data_mut(pid);
    p2.recovery.app_limited = !wrote && !blocked;
    if (congestion_blocked && p2.recovery.congestion) p2.recovery.congestion->on_window_limited();
    if (wrote && !buf.len()) wrote = false;
    if (wrote) {
      if (p2.recovery.congestion) p2.recovery.congestion->on_sent(now, buf.len(), last_pn);
      return make_transmit(pid, buf);
    }
    cur = next_path();
  }

  return std::nullopt;
}

bool Connection::nothing_to_send(Instant now) const {
  // Each test mirrors a way poll_transmit could send; any doubt leaves the decision to it.
  // Queued datagrams and stream data first: a sending connection leaves here at once.
  if (datagrams_.outgoing_len() != 0 || (streams_ && streams_->can_send_stream_data()))
    return false;
  if (!state_.is_established()) return false;
  if (spaces_[idx(SpaceId::Initial)] || spaces_[idx(SpaceId::Handshake)]) return false;
  if (!spaces_[idx(SpaceId::Data)]) return false;
  if (nat_traversal_.negotiated() && nat_traversal_.pending_probe_count() != 0) return false;
  // 0-RTT limits what a packet may carry: left to space_can_send.
  if (!keys_.space(SpaceId::Data)) return false;
  const PacketSpace& data = *spaces_[idx(SpaceId::Data)];
  // What space_can_send finds for the Data space whichever path asks, tested once rather than
  // for every path: acknowledgements owed, stream control and other queued frames. With no
  // datagram queued, no close and no 0-RTT, the rest of its answer is the path's own below.
  for (const auto& [_, n] : data.number_spaces) {
    if (n.pending_acks.immediate_ack_required && !n.pending_acks.ranges.empty()) return false;
  }
  auto accepts = [&](StreamId id) {
    const RecvStream* rs = streams_ ? streams_->recv_record(id) : nullptr;
    return rs && rs->state == RecvStream::State::Recv && !rs->final_size && !rs->stopped;
  };
  if ((streams_ && has_stream_control(streams_->pending)) ||
      !retransmits_is_empty(data.pending, accepts))
    return false;
  for (const auto& [pid, rec] : paths_) {
    // A previous path's challenge, an off-path response, a loss probe, an MTU probe.
    if (rec.prev && rec.prev->validation.send_new_challenge) return false;
    if (!remote_cids_.count(pid.value) || rs_.abandoned.contains(pid.value)) return false;
    const PacketNumberSpace* pns = data.find(pid);
    if (!pns || !pns->path_responses.empty() || pns->loss_probes != 0) return false;
    if (rec.data.mtud.may_probe(now)) return false;
    // The path's own frames: a PING or IMMEDIATE_ACK, a challenge, an observed address.
    if (pns->ping_pending || pns->immediate_ack_pending) return false;
    const PathData& d = rec.data;
    if (d.validation.send_new_challenge || (d.recovery.observed_addr_due && !d.observed_addr_sent))
      return false;
  }
  return true;
}

Transmit Connection::make_transmit(PathId path_id, const TransmitBuf& buf) {
  PathData& path = path_data_mut(path_id);
  const std::size_t len = buf.len();
  const std::size_t seg = buf.segment_size();
  // An emptied last datagram is not sent.
  const std::size_t count = seg ? (len + seg - 1) / seg : buf.datagram_count();
  BASE_LOG_TRACE(kLog, "sending {} bytes in {} datagrams", len, count, kv("segment_size", seg),
                 kv("last_datagram_len", seg ? len % seg : len),
                 kv("network_path", path.network_path().to_string()));
  path.validation.spend_anti_amplification_budget(len);
  stats_.path_stats_entry(path_id).udp_tx.on_io(count, len);
  Transmit t;
  t.destination = path.network_path().remote;
  t.size = len;
  if (path.recovery.ecn_marking) t.ecn = EcnCodepoint::Ect0;
  if (count > 1) t.segment_size = seg;
  t.src_ip = path.network_path().local_ip;
  return t;
}

// ---- off-path traffic ----

std::optional<Transmit> Connection::send_prev_path_challenge(Instant now, PathId path_id,
                                                             std::vector<std::uint8_t>& out) {
  auto& rec = paths_.at(path_id);
  if (!rec.prev || !rec.prev->validation.send_new_challenge) return std::nullopt;
  if (!rec.prev_remote_cid) return std::nullopt;
  PathData& prev = *rec.prev;
  prev.validation.send_new_challenge = false;
  const std::uint64_t token = rng_.next_u64();
  prev.validation.challenges[token] = {prev.network_path(), now};
  TransmitBuf buf(out, 1, 1200);
  buf.start_new_datagram_with_size(1200);
  auto b = start_packet(now, SpaceId::Data, path_id, *rec.prev_remote_cid, buf);
  if (!b) return std::nullopt;
  BASE_LOG_TRACE(kLog, "validating previous path");
  b->write_frame(frame::PathChallenge{token}, stats_.path_stats_entry(path_id).frame_tx);
  b->pad_to(DatagramPadding::ToMinimum);
  (void)std::move(*b).finish(keys_);
  // The previous path's own budget: it is still unvalidated towards a new address.
  prev.validation.spend_anti_amplification_budget(buf.len());
  stats_.path_stats_entry(path_id).udp_tx.on_io(1, buf.len());
  BASE_LOG_TRACE(kLog, "sending prev_path off-path challenge",
                 kv("dst", to_string(prev.network_path().remote)), kv("len", buf.len()));
  Transmit t;
  t.destination = prev.network_path().remote;
  t.size = buf.len();
  t.src_ip = prev.network_path().local_ip;
  return t;
}

std::optional<Transmit> Connection::send_off_path_response(Instant now, PathId path_id,
                                                           std::vector<std::uint8_t>& out) {
  auto rc = remote_cids_.find(path_id.value);
  if (rc == remote_cids_.end()) return std::nullopt;
  auto* data = spaces_[idx(SpaceId::Data)] ? spaces_[idx(SpaceId::Data)]->find(path_id) : nullptr;
  if (!data || data->path_responses.empty()) return std::nullopt;
  PathData& path = path_data_mut(path_id);
  const auto& entries = data->path_responses.entries();
  if (on_current_network_path(path.network_path(), entries.back().network_path))
    return std::nullopt;
  const PathResponses::Entry* next = data->path_responses.next_off_path(path.network_path());
  if (!next) return std::nullopt;
  const ConnectionId dst = rc->second.active();
  // Whether a validated path already uses the address: then nothing limits the answer, and
  // no NAT-traversal challenge rides along.
  bool known = false;
  for (auto& [id, r] : paths_) {
    if (r.data.validation.validated && !rs_.abandoned.contains(id.value) &&
        next->network_path.matches(r.data.network_path()))
      known = true;
  }
  // An address nobody validated gets at most three times what it sent; the answer shrinks to
  // that rather than being expanded to 1200 bytes. The floor holds a short header with the
  // longest packet number, the response and the tag.
  std::size_t size = kMinDatagramSize;
  if (!known) {
    const std::uint64_t budget = saturating_mul(next->received, 3);
    const std::size_t floor = 1 + dst.size() + 4 + 9 + 16;
    if (budget < floor) {
      BASE_LOG_TRACE(kLog, "off-path PATH_RESPONSE blocked by anti-amplification",
                     kv("dst", to_string(next->network_path.remote)), kv("budget", budget));
      return std::nullopt;
    }
    size = static_cast<std::size_t>(std::min<std::uint64_t>(budget, kMinDatagramSize));
  }
  auto entry = data->path_responses.pop_off_path(path.network_path());
  if (!entry) return std::nullopt;
  TransmitBuf buf(out, 1, size);
  buf.start_new_datagram_with_size(size);
  if (!keys_.space(SpaceId::Data)) return std::nullopt;
  auto b = start_packet(now, SpaceId::Data, path_id, dst, buf);
  if (!b) return std::nullopt;
  BASE_LOG_TRACE(kLog, "(off-path)");
  FrameStats& fs = stats_.path_stats_entry(path_id).frame_tx;
  b->write_frame(frame::PathResponse{entry->token}, fs);
  if (nat_traversal_.negotiated() && !known && b->frame_space() >= 9 &&
      nat_traversal_.take_riding_probe(entry->network_path.remote)) {
    const std::uint64_t token = rng_.next_u64();
    b->write_frame(frame::PathChallenge{token}, fs);
    nat_traversal_.record_probe(token, entry->network_path.remote);
  }
  if (size >= kMinDatagramSize) b->pad_to(DatagramPadding::ToMinimum);
  (void)std::move(*b).finish(keys_);
  stats_.path_stats_entry(path_id).udp_tx.on_io(1, buf.len());
  BASE_LOG_TRACE(kLog, "sending off-path PATH_RESPONSE",
                 kv("dst", to_string(entry->network_path.remote)), kv("len", buf.len()));
  Transmit t;
  t.destination = entry->network_path.remote;
  t.size = buf.len();
  t.src_ip = entry->network_path.local_ip;
  return t;
}

std::optional<Transmit> Connection::send_nat_probe(Instant now, PathId path_id,
                                                   std::vector<std::uint8_t>& out) {
  if (!nat_traversal_.negotiated() || nat_traversal_.pending_probe_count() == 0)
    return std::nullopt;
  const PathData& path = path_data(path_id);
  if (!path.validation.validated) return std::nullopt;
  auto rc = remote_cids_.find(path_id.value);
  if (rc == remote_cids_.end()) {
    BASE_LOG_TRACE(kLog, "Not sending NAT traversal probe for path with no CIDs",
                   kv("path_id", path_id.value));
    return std::nullopt;
  }
  if (!keys_.space(SpaceId::Data)) return std::nullopt;
  auto probe = nat_traversal_.next_probe();
  if (!probe) return std::nullopt;
  const SocketAddr* addr = &probe->destination;
  const std::uint64_t token = rng_.next_u64();
  TransmitBuf buf(out, 1, 1200);
  buf.start_new_datagram_with_size(1200);
  auto b = start_packet(now, SpaceId::Data, path_id, rc->second.active(), buf);
  if (!b) return std::nullopt;
  BASE_LOG_TRACE(kLog, "(nat-traversal)");
  b->write_frame(frame::PathChallenge{token}, stats_.path_stats_entry(path_id).frame_tx);
  (void)std::move(*b).finish(keys_);
  // An opener is not meant to arrive; one that does (no NAT on the way) proves nothing the full
  // probe behind it does not.
  if (!probe->hop_limit) nat_traversal_.record_probe(token, *addr);
  stats_.path_stats_entry(path_id).udp_tx.on_io(1, buf.len());
  BASE_LOG_TRACE(kLog, "sending off-path NAT probe", kv("dst", to_string(*addr)),
                 kv("len", buf.len()), kv("hop_limit", probe->hop_limit.value_or(0)));
  Transmit t;
  t.destination = *addr;
  t.size = buf.len();
  t.hop_limit = probe->hop_limit;
  return t;
}

std::optional<Transmit> Connection::send_mtu_probe(Instant now, PathId pid,
                                                   std::vector<std::uint8_t>& out) {
  auto rc = remote_cids_.find(pid.value);
  if (rc == remote_cids_.end()) return std::nullopt;
  PathData& path = path_data_mut(pid);
  if (!path.validation.validated || !path.validation.challenges.empty() ||
      path.validation.send_new_challenge || rs_.abandoned.contains(pid.value))
    return std::nullopt;
  auto& data = space_mut(SpaceId::Data);
  auto* pns = data.find(pid);
  if (!pns) return std::nullopt;
  auto size = path.mtud.poll_probe(now, next_pn(*pns));
  if (!size) return std::nullopt;
  TransmitBuf buf(out, 1, *size);
  buf.start_new_datagram_with_size(*size);
  auto b = start_packet(now, SpaceId::Data, pid, rc->second.active(), buf);
  if (!b) return std::nullopt;
  BASE_LOG_TRACE(kLog, "writing MTUD probe", kv("probe_size", *size));
  FrameStats& fs = stats_.path_stats_entry(pid).frame_tx;
  b->write_frame(frame::Ping{}, fs);
  if (peer_params_.min_ack_delay) b->write_frame(frame::ImmediateAck{}, fs);
  finish_and_track(std::move(*b), now, SpaceId::Data, pid, DatagramPadding::ToSegmentSize, false,
                   {}, nullptr);
  auto& st = stats_.path_stats_entry(pid);
  st.sent_plpmtud_probes = saturating_add(st.sent_plpmtud_probes, std::uint64_t{1});
  return make_transmit(pid, buf);
}

// ---- packets ----

std::optional<PacketBuilder> Connection::start_packet(Instant now, SpaceId space, PathId path_id,
                                                      const ConnectionId& dst_cid,
                                                      TransmitBuf& buf) {
  const bool use_zero_rtt = space == SpaceId::Data && !keys_.space(SpaceId::Data);
  if (space != SpaceId::Data && !keys_.space(space)) return std::nullopt;
  if (use_zero_rtt && (!keys_.zero_rtt_keys || !is_client())) return std::nullopt;
  switch (confidentiality_check(keys_, space, use_zero_rtt)) {
    case LimitAction::Drain:
      stop_all_timers();
      if (!state_.is_drained()) {
        state_.move_to_drained(
            ConnectionError::transport(TransportError(TransportErrorCode::AEAD_LIMIT_REACHED,
                                                      "confidentiality limit reached")),
            endpoint_events_);
      }
      return std::nullopt;
    case LimitAction::CloseInThisPacket:
      close_inner(now, frame::Close{frame::ConnectionClose{
                           TransportErrorCode::AEAD_LIMIT_REACHED,
                           {},
                           Bytes::copy_from("confidentiality limit reached")}});
      break;
    case LimitAction::KeyUpdateDue:
      BASE_LOG_DEBUG(kLog, "routine key update due to phase exhaustion");
      force_key_update();
      break;
    case LimitAction::Proceed:
      break;
  }
  PacketNumberSpace& pns = space_mut(space).for_path(path_id);
  PacketBuilder::Params p;
  p.space = space;
  p.use_zero_rtt = use_zero_rtt;
  p.path_id = path_id;
  p.number = pns.next_tx_number(rng_);
  p.largest_acked = pns.largest_acked_packet.value_or(0);
  p.dst_cid = dst_cid;
  p.src_cid = handshake_cid_;
  if (auto* c = std::get_if<ClientSide>(&side_); c && space == SpaceId::Initial) {
    p.token = Bytes::copy_from(c->token);
  }
  p.version = version_;
  p.spin = spin_enabled_ ? spin_ : (rng_.next_u32() & 1) != 0;
  p.grease_fixed_bit = peer_params_.grease_quic_bit;
  return std::optional<PacketBuilder>(std::in_place, buf, keys_, p, rng_);
}

void Connection::finish_and_track(PacketBuilder&& builder, Instant now, SpaceId space,
                                  PathId path_id, DatagramPadding padding, bool extra_ack_eliciting,
                                  std::vector<StreamMeta>&& streams,
                                  Retransmits* extra_retransmits) {
  // `streams` and `extra_retransmits` are the caller's scratch records: their contents are
  // copied out, their storage stays with the caller.
  const std::uint64_t pn = builder.number();
  const bool ack_eliciting = builder.ack_eliciting() || extra_ack_eliciting;
  builder.pad_to(padding);
  auto fin = std::move(builder).finish(keys_);
  const std::uint16_t size =
      (ack_eliciting || fin.padded)
          ? static_cast<std::uint16_t>(std::min<std::size_t>(fin.size, UINT16_MAX))
          : 0;
  PathData& path = path_data_mut(path_id);
  PacketNumberSpace& pns = space_mut(space).for_path(path_id);
  // Written where it stays: built aside and moved in, the record cost a copy and a destruction
  // on every packet.
  SentPacket& sp = PacketSpace::record_sent(path.recovery.in_flight, path.first_packet, pn, size,
                                            ack_eliciting, pns);
  sp.time_sent = now;
  sp.path_generation = path.generation();
  sp.largest_acked.append(fin.frames.largest_acked_all().begin(),
                          fin.frames.largest_acked_all().end());
  sp.retransmits = fin.frames.take_retransmits();
  // An empty record is left as it is: clearing its twenty containers was 1% of a sender.
  if (extra_retransmits &&
      !retransmits_is_empty(*extra_retransmits, [](StreamId) { return true; })) {
    if (!sp.retransmits) sp.retransmits = std::make_unique<Retransmits>();
    merge_retransmits(*sp.retransmits, std::move(*extra_retransmits));
    clear_retransmits(*extra_retransmits);
  }
  fin.frames.for_each_stream_frame([&](const StreamMeta& m) { sp.stream_frames.push_back(m); });
  sp.stream_frames.append(streams.begin(), streams.end());
  streams.clear();
  sp.observed_addr = fin.frames.observed_addr;
  // Only a packet that asks for an answer does a keep-alive's work: one that carries nothing but
  // acknowledgements brings nothing back, and the path it went out on would hear nothing until
  // it timed out. (Most connections keep neither path alive: the call would only find that out.)
  if (ack_eliciting && (config_->keep_alive_interval || path.keep_alive))
    reset_keep_alive(path_id, now);
  if (size != 0) {
    if (ack_eliciting) {
      pns.time_of_last_ack_eliciting_packet = now;
      if (!path.recovery.unanswered_since) path.recovery.unanswered_since = now;
      if (path.recovery.idle_reset_permitted) {
        reset_idle_timeout(now, space, path_id);
        path.recovery.idle_reset_permitted = false;
      }
    }
    if (batching_path_ == path_id) {
      batch_loss_timer_due_ = true;
    } else {
      set_loss_detection_timer(now, path_id);
    }
    // The timers above add and remove no path: `path` still holds.
    path.pacer.on_transmit(size);
  }
}

void Connection::write_ack_frames(Instant now, PacketBuilder& b, SpaceId space, PathId,
                                  FrameStats& stats) {
  auto& sp = space_mut(space);
  bool due = false;
  for (auto& [_, pns] : sp.number_spaces)
    due = due || (pns.pending_acks.immediate_ack_required && !pns.pending_acks.ranges.empty());
  if (!due) return;
  for (auto& [pid, pns] : sp.number_spaces) {
    auto& pa = pns.pending_acks;
    // A packet that carries one path's due acknowledgement takes along the others' that would
    // fall due shortly after: the peer's pings of several paths are answered in one packet.
    if (pa.ranges.empty() ||
        (!pa.immediate_ack_required && pa.ack_eliciting_since_last_ack_sent == 0))
      continue;
    // Only for an acknowledgement that goes out: most packets carry none.
    const bool mp = space == SpaceId::Data && multipath_negotiated();
    std::uint64_t delay = 0;
    if (pns.largest_packet && now >= pns.largest_packet->second) {
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(now - pns.largest_packet->second)
              .count();
      delay = static_cast<std::uint64_t>(us) >> kAckDelayExponent;
    }
    std::optional<EcnCounts> ecn;
    if (receiving_ecn_) ecn = pns.ecn_counters;
    // Worst case: type, largest, delay, count, first range, 2 x varint per range, ECN counts.
    const std::size_t need = 1 + (mp ? 4 : 0) + 8 * 4 + pa.ranges.size() * 16 + (ecn ? 24 : 0);
    if (b.frame_space() < need) continue;
    if (mp) {
      b.write_frame(frame::PathAckOut{pid, &pa.ranges, delay, ecn}, stats);
    } else {
      b.write_frame(frame::AckOut{&pa.ranges, delay, ecn}, stats);
    }
    pa.immediate_ack_required = false;
    pa.ack_eliciting_since_last_ack_sent = 0;
    pa.non_ack_eliciting_since_last_ack_sent = 0;
    pa.earliest_ack_eliciting_since_last_ack_sent.reset();
    pa.largest_acked = pa.ranges.max() - 1;
    timers_.stop(Timer::path(pid, PathTimer::MaxAckDelay));
  }
}

void Connection::write_close_frame(PacketBuilder& b, SpaceId space, FrameStats& stats,
                                   bool& wrote) {
  wrote = false;
  if (b.frame_space() <= 25) return;
  frame::Close close;
  if (const auto* c = state_.as_closed()) {
    close = c->remote_reason.to_frame();
    if (std::holds_alternative<frame::ApplicationClose>(close.v) && space != SpaceId::Data) {
      close = frame::Close{frame::ConnectionClose{TransportErrorCode::APPLICATION_ERROR, {}, {}}};
    }
  } else if (state_.kind() == State::Kind::Draining) {
    close = frame::Close{frame::ConnectionClose{TransportErrorCode::NO_ERROR, {}, {}}};
  } else {
    fatal(
        "internal error: entered unreachable code: tried to make a close packet when the "
        "connection wasn't closed");
  }
  const std::size_t room = b.frame_space();
  b.write_frame(frame::CloseOut{std::move(close), room}, stats);
  wrote = true;
}

Connection::SendReadiness Connection::space_can_send(SpaceId space, PathId path_id,
                                                     std::size_t packet_size, bool close) const {
  SendReadiness r;
  const bool has_keys = keys_.space(space).has_value();
  if (!has_keys) {
    if (space != SpaceId::Data || !keys_.zero_rtt_keys || !is_client()) return r;
  }
  const auto& spo = spaces_[idx(space)];
  if (!spo) return r;
  const PacketSpace& sp = *spo;
  const PacketNumberSpace* pns = sp.find(path_id);
  for (auto& [_, n] : sp.number_spaces) {
    if (n.pending_acks.immediate_ack_required && !n.pending_acks.ranges.empty()) r.acks = true;
  }
  if (pns) r.path_only = pns->ping_pending || pns->immediate_ack_pending;
  auto accepts = [&](StreamId id) {
    const RecvStream* rs = streams_ ? streams_->recv_record(id) : nullptr;
    return rs && rs->state == RecvStream::State::Recv && !rs->final_size && !rs->stopped;
  };
  // Stream work owed makes the Data space ready whatever its queued frames hold: a bulk sender
  // asks this for every packet, and the record's twenty containers are then left unread.
  const bool stream_work =
      space == SpaceId::Data && streams_ &&
      (streams_->can_send_stream_data() || has_stream_control(streams_->pending));
  r.other = stream_work || !retransmits_is_empty(sp.pending, accepts);
  if (space == SpaceId::Data) {
    if (sp.pending.path_abandon.count(path_id)) r.path_only = true;
    if (auto it = paths_.find(path_id); it != paths_.end()) {
      const PathData& d = it->second.data;
      if (d.validation.send_new_challenge ||
          (d.recovery.observed_addr_due && !d.observed_addr_sent))
        r.path_only = true;
      if (pns && !pns->path_responses.empty() &&
          on_current_network_path(d.network_path(),
                                  pns->path_responses.entries().back().network_path))
        r.path_only = true;
    }
    // 0-RTT packets carry no HANDSHAKE_DONE or CRYPTO; do not count those as sendable then.
    if (r.other && !has_keys && !stream_work) {
      Retransmits copy;
      copy.max_data = sp.pending.max_data;
      copy.max_stream_id = sp.pending.max_stream_id;
      copy.streams_blocked = sp.pending.streams_blocked;
      copy.reset_stream = sp.pending.reset_stream;
      copy.stop_sending = sp.pending.stop_sending;
      copy.max_stream_data = sp.pending.max_stream_data;
      r.other = !retransmits_is_empty(copy, accepts);
    }
    if (datagrams_.outgoing_len() != 0 && pns) {
      std::size_t cid = 20;
      if (auto q = remote_cids_.find(path_id.value); q != remote_cids_.end())
        cid = q->second.active().size();
      std::size_t tag = 16;
      if (keys_.space(SpaceId::Data)) {
        tag = keys_.space(SpaceId::Data)->packet.local->tag_len();
      } else if (keys_.zero_rtt_keys) {
        tag = keys_.zero_rtt_keys->packet->tag_len();
      }
      const std::size_t overhead = pn_len(next_pn(*pns), pns->largest_acked_packet) + 1 + cid + tag;
      const std::size_t room = packet_size > overhead ? packet_size - overhead : 0;
      if (room > 0) r.other = true;
    }
  }
  r.close = close && has_keys;
  return r;
}

Connection::SpaceOutcome Connection::poll_transmit_on_path(Instant now, TransmitBuf& buf,
                                                           PathId path_id, SpaceId space,
                                                           const PathSendPermits& permits,
                                                           const ConnectionId& dst_cid, bool close,
                                                           DatagramPadding padding) {
  bool built = false;
  std::uint64_t last_pn = 0;
  auto wrote_or = [&](BlockReason reason) {
    SpaceOutcome o;
    if (built) {
      o.kind = SpaceOutcome::Kind::Wrote;
      o.last_packet_number = last_pn;
      o.padding = padding;
    } else {
      o.reason = reason;
    }
    return o;
  };
  for (;;) {
    if (!spaces_[idx(space)]) return wrote_or(BlockReason::NothingToSend);
    PacketSpace& sp = *spaces_[idx(space)];
    PacketNumberSpace* pns = sp.find(path_id);
    if (!pns) return wrote_or(BlockReason::NothingToSend);
    const bool open = buf.datagram_count() > 0 && buf.datagram_remaining() > 0;
    const std::size_t packet_size = open ? buf.datagram_remaining() : buf.segment_size();
    const SendReadiness rd = space_can_send(space, path_id, packet_size, close);
    bool eligible;
    if (permits.abandoned) {
      eligible =
          permits.last_resort && space == SpaceId::Data && sp.pending.path_abandon.count(path_id);
    } else {
      eligible = (rd.close && permits.close_allowed) || rd.path_only || pns->loss_probes != 0 ||
                 (rd.any() && permits.data_allowed);
    }
    if (!eligible) {
      if (!built && keys_.space(space))
        BASE_LOG_TRACE(kLog, "nothing to send in space", kv("space_id", to_string(space)),
                       kv("path_id", path_id.value));
      return wrote_or(BlockReason::NothingToSend);
    }
    if (open && buf.len() > buf.current_datagram_start() &&
        buf.datagram_remaining() < kMinPacketRoom) {
      BASE_LOG_TRACE(kLog, "datagram too small for another packet, finishing it",
                     kv("datagram_remaining", buf.datagram_remaining()));
      if (buf.datagram_count() == 1) {
        buf.clip_datagram_size();
      } else {
        // This datagram is the batch's last.
        SpaceOutcome o = wrote_or(BlockReason::NothingToSend);
        if (o.kind == SpaceOutcome::Kind::Wrote) o.kind = SpaceOutcome::Kind::Filled;
        return o;
      }
    }
    const bool loss_probe = pns->loss_probes != 0;
    PathData& path = path_data_mut(path_id);
    // The datagram was cut to what the anti-amplification budget has left.
    bool budget_short = false;
    if (buf.datagram_count() == 0 || buf.datagram_remaining() == 0) {
      std::size_t dgram =
          loss_probe ? std::min<std::size_t>(buf.segment_size(), 1200) : buf.segment_size();
      if (!is_client() && !path.validation.validated) {
        // What goes on the wire stays within the budget. Once the handshake is over, a 1-RTT
        // datagram is cut to the budget left rather than held back, so that a challenge to an
        // address heard from only a little still leaves; handshake datagrams keep their size.
        // The floor holds a short header with the longest packet number, a challenge and the
        // tag.
        const std::uint64_t budget = saturating_mul(path.validation.total_recvd, 3);
        const std::uint64_t used = saturating_add(path.validation.total_sent, buf.len());
        const std::uint64_t left = budget > used ? budget - used : 0;
        const bool may_cut = space == SpaceId::Data && !state_.is_handshake();
        const std::size_t floor = 1 + dst_cid.size() + 4 + 10 + 16;
        if (left < dgram && !(may_cut && left >= floor)) {
          BASE_LOG_TRACE(kLog, "blocked by anti-amplification", kv("space_id", to_string(space)),
                         kv("path_id", path_id.value));
          return wrote_or(BlockReason::AntiAmplification);
        }
        if (left < dgram) {
          budget_short = true;
          dgram = static_cast<std::size_t>(left);
        }
      }
      if (!loss_probe && rd.other && !rd.close && path.recovery.congestion) {
        const std::uint64_t cwnd = path.recovery.congestion->window();
        if (path.recovery.in_flight.bytes + buf.segment_size() >= cwnd) {
          BASE_LOG_TRACE(kLog, "blocked by congestion control", kv("space_id", to_string(space)),
                         kv("path_id", path_id.value),
                         kv("in_flight", path.recovery.in_flight.bytes),
                         kv("congestion_window", cwnd));
          return wrote_or(BlockReason::CongestionControl);
        }
      }
      if (path.recovery.congestion) {
        if (auto d =
                path.pacer.delay(path.recovery.rtt.get(), buf.segment_size(), path.current_mtu(),
                                 now, path.recovery.congestion->metrics())) {
          timers_.set(Timer::path(path_id, PathTimer::Pacing), saturating_add(now, *d));
          BASE_LOG_TRACE(kLog, "blocked by pacing", kv("space_id", to_string(space)),
                         kv("path_id", path_id.value));
          return wrote_or(BlockReason::Pacing);
        }
      }
      if (buf.datagram_count() >= buf.datagram_limit()) return wrote_or(BlockReason::NothingToSend);
      if (loss_probe) {
        auto accepts = [&](StreamId id) {
          const RecvStream* rs = streams_ ? streams_->recv_record(id) : nullptr;
          return rs && rs->state == RecvStream::State::Recv && !rs->final_size && !rs->stopped;
        };
        sp.maybe_queue_probe(
            path_id, space == SpaceId::Data && peer_params_.min_ack_delay.has_value(), accepts);
        --pns->loss_probes;
        buf.start_new_datagram_with_size(dgram);
      } else if (budget_short) {
        buf.start_new_datagram_with_size(dgram);
      } else {
        buf.start_new_datagram();
      }
      BASE_LOG_TRACE(kLog, "new datagram started", kv("count", buf.datagram_count()));
    }
    if (space == SpaceId::Handshake && is_client() && keys_.space(SpaceId::Initial)) {
      discard_space(now, SpaceId::Initial);
    }
    if (keys_.previous_keys) keys_.previous_keys->unsent_since_peer_update = false;
    const std::size_t packet_start = buf.len();
    auto bo = start_packet(now, space, path_id, dst_cid, buf);
    if (!bo) return wrote_or(BlockReason::NothingToSend);
    PacketBuilder& b = *bo;
    const std::size_t header_end = buf.len();
    if (space == SpaceId::Initial) {
      if (is_client() || ((rd.path_only || rd.other) && !rd.close) || loss_probe)
        padding = DatagramPadding::ToMinimum;
    } else if (space == SpaceId::Data && config_->pad_to_mtu && !budget_short &&
               padding != DatagramPadding::ToMinimum) {
      padding = DatagramPadding::ToSegmentSize;
    }
    FrameStats& fs = stats_.path_stats_entry(path_id).frame_tx;

    // start_packet may have closed the connection (confidentiality limit): the close goes now.
    const bool close_now = permits.close_allowed &&
                           (rd.close || (send_close_ && state_.is_closed() && keys_.space(space)));
    if (close_now) {
      BASE_LOG_TRACE(kLog, "sending CONNECTION_CLOSE");
      write_ack_frames(now, b, space, path_id, fs);
      bool wrote_close = false;
      if (state_.is_closed()) write_close_frame(b, space, fs, wrote_close);
      last_pn = b.number();
      finish_and_track(std::move(b), now, space, path_id, padding, false, {}, nullptr);
      built = true;
      // A close that did not fit stays owed: the next packet of this space carries it.
      if (wrote_close && space == highest_space_) send_close_ = false;
      if (!wrote_close) continue;
      return wrote_or(BlockReason::NothingToSend);
    }

    bool extra_elicit = false;
    // Reused across packets: a fresh record would allocate on every packet.
    std::vector<StreamMeta>& stream_frames = scratch_streams_;
    // Handed to finish_and_track only when control frames went into it (it then empties it):
    // for the packets that carry none, the record is neither cleared nor read.
    Retransmits* control_sent = nullptr;
    stream_frames.clear();
    const bool zero_rtt = space == SpaceId::Data && !keys_.space(SpaceId::Data);
    const bool data_space = space == SpaceId::Data;
    const bool mp = multipath_negotiated();

    if (!permits.abandoned) {
      if (pns->pending_acks.non_ack_eliciting_since_last_ack_sent >= 11)
        pns->pending_acks.immediate_ack_required = true;
      // 1 HANDSHAKE_DONE
      if (sp.pending.handshake_done && permits.data_allowed && !zero_rtt && b.frame_space() >= 1) {
        b.write_frame(frame::HandshakeDone{}, fs);
        sp.pending.handshake_done = false;
      }
      // 2 PING, 3 IMMEDIATE_ACK
      if (pns->ping_pending && b.frame_space() >= 1) {
        b.write_frame(frame::Ping{}, fs);
        pns->ping_pending = false;
      }
      if (pns->immediate_ack_pending && b.frame_space() >= 4) {
        b.write_frame(frame::ImmediateAck{}, fs);
        pns->immediate_ack_pending = false;
      }
      // 4 ACK / PATH_ACK
      if (permits.data_allowed) write_ack_frames(now, b, space, path_id, fs);
      // 5 ACK_FREQUENCY
      if (permits.data_allowed && sp.pending.ack_frequency && config_->ack_frequency &&
          b.frame_space() >= 40) {
        const Duration requested = rs_.ack_frequency.requested_max_ack_delay(
            path.recovery.rtt.get(), config_->ack_frequency->max_ack_delay,
            peer_params_.min_ack_delay);
        const auto us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(requested).count());
        const std::uint64_t seq = rs_.ack_frequency.on_sent(b.number(), path_id, requested);
        if (seq > VarInt::kMaxValue) fatal("ACK_FREQUENCY sequence number exhausted");
        const std::uint64_t threshold =
            config_->ack_frequency->ack_eliciting_threshold.into_inner();
        const std::uint64_t reordering = config_->ack_frequency->reordering_threshold.into_inner();
        b.write_frame(
            frame::AckFrequency{seq, threshold, std::min(us, VarInt::kMaxValue), reordering}, fs);
        sp.pending.ack_frequency = false;
        if (path.recovery.congestion)
          path.recovery.congestion->on_ack_frequency(threshold, requested, reordering);
      }
      // Challenges and responses are expanded to 1200 bytes unless the anti-amplification
      // limit cut the datagram shorter.
      const bool full_size =
          buf.current_datagram_end() - buf.current_datagram_start() >= kMinDatagramSize;
      // 6 PATH_CHALLENGE
      if (data_space && path.validation.send_new_challenge && b.frame_space() >= 10 &&
          buf.segment_size() >= 1200 && !state_.is_closed()) {
        path.validation.send_new_challenge = false;
        const std::uint64_t token = rng_.next_u64();
        path.validation.challenges[token] = {path.network_path(), now, full_size};
        b.write_frame(frame::PathChallenge{token}, fs);
        timers_.set(Timer::path(path_id, PathTimer::PathChallengeLost),
                    saturating_add(
                        now, pto_with_backoff(path.recovery.rtt, path.validation.challenges_lost)));
        path.recovery.observed_addr_due =
            config_->address_discovery_role.send && peer_params_.address_discovery_role.receive;
        path.observed_addr_sent = false;
        if (padding == DatagramPadding::None && full_size) padding = DatagramPadding::ToMinimum;
      }
      // 7 PATH_RESPONSE
      if (data_space && !pns->path_responses.empty() && b.frame_space() >= 10 &&
          buf.segment_size() >= 1200) {
        if (auto token = pns->path_responses.pop_on_path(path.network_path())) {
          b.write_frame(frame::PathResponse{*token}, fs);
          if (padding == DatagramPadding::None && full_size) padding = DatagramPadding::ToMinimum;
        }
      }
      if (data_space && permits.data_allowed) {
        // 8 ADD_ADDRESS, 9 REMOVE_ADDRESS
        while (!sp.pending.add_address.empty() && b.frame_space() >= 30) {
          auto it = std::prev(sp.pending.add_address.end());
          auto [seq, ip, port] = *it;
          sp.pending.add_address.erase(it);
          b.write_frame(frame::AddAddress{seq, ip, port}, fs);
        }
        while (!sp.pending.remove_address.empty() && b.frame_space() >= 12) {
          auto it = std::prev(sp.pending.remove_address.end());
          const std::uint64_t seq = *it;
          sp.pending.remove_address.erase(it);
          b.write_frame(frame::RemoveAddress{seq}, fs);
        }
      }
      // 10 REACH_OUT
      if (permits.data_allowed && data_space) {
        while (!sp.pending.reach_out.empty()) {
          const SocketAddr a = sp.pending.reach_out.back();
          const std::size_t need =
              4 + VarInt::size_of(sp.pending.reach_out_round) + (a.ip.is_v4() ? 4 : 16) + 2;
          if (b.frame_space() < need) break;
          sp.pending.reach_out.pop_back();
          b.write_frame(frame::ReachOut{sp.pending.reach_out_round, a.ip, a.port}, fs);
        }
      }
      // 11b PATH_ABANDON
      if (data_space && permits.data_allowed) {
        while (!sp.pending.path_abandon.empty() && b.frame_space() >= 18) {
          auto it = sp.pending.path_abandon.begin();
          const PathId abandoned = it->first;
          b.write_frame(frame::PathAbandon{abandoned, it->second}, fs);
          sp.pending.path_abandon.erase(it);
          remote_cids_.erase(abandoned.value);
        }
      }
      // 12 OBSERVED_ADDRESS
      if (data_space && path.recovery.observed_addr_due && !path.observed_addr_sent &&
          b.frame_space() >= 30) {
        const SocketAddr& r = path.network_path().remote;
        b.write_frame(frame::ObservedAddr{observed_addr_seq_, r.ip, r.port}, fs);
        observed_addr_seq_ = std::min(observed_addr_seq_ + 1, VarInt::kMaxValue);
        path.observed_addr_sent = true;
      }
      // 13 CRYPTO
      if (permits.data_allowed && !zero_rtt) {
        while (!sp.pending.crypto.empty() && b.frame_space() >= 18) {
          frame::Crypto c = std::move(sp.pending.crypto.front());
          sp.pending.crypto.pop_front();
          const std::size_t room = b.frame_space() - VarInt::size_of(c.offset) - 3;
          const std::size_t n = std::min<std::size_t>({room, c.data.size(), 16383});
          frame::Crypto part{c.offset, c.data.slice(0, n)};
          if (n < c.data.size()) {
            sp.pending.crypto.push_front(
                frame::Crypto{c.offset + n, c.data.slice(n, c.data.size() - n)});
          }
          b.write_frame(part, fs);
        }
      }
      if (data_space && permits.data_allowed) {
        // 14 PATH_STATUS
        while (!sp.pending.path_status.empty() && b.frame_space() >= 18) {
          const PathId id = *sp.pending.path_status.begin();
          sp.pending.path_status.erase(sp.pending.path_status.begin());
          auto it = paths_.find(id);
          if (it == paths_.end()) {
            BASE_LOG_TRACE(kLog, "discarding queued path status for unknown path",
                           kv("path_id", id.value));
            continue;
          }
          if (it->second.data.status == PathStatus::Available) {
            b.write_frame(frame::PathStatusAvailable{id, it->second.data.status_seq}, fs);
          } else {
            b.write_frame(frame::PathStatusBackup{id, it->second.data.status_seq}, fs);
          }
        }
        // 15 MAX_PATH_ID, 16 PATHS_BLOCKED
        if (sp.pending.max_path_id && b.frame_space() >= 10) {
          b.write_frame(frame::MaxPathId{PathId{local_max_path_id_}}, fs);
          sp.pending.max_path_id = false;
        }
        if (sp.pending.paths_blocked && b.frame_space() >= 10) {
          b.write_frame(frame::PathsBlocked{*sp.pending.paths_blocked}, fs);
          sp.pending.paths_blocked.reset();
        }
        // 17 PATH_CIDS_BLOCKED
        while (!sp.pending.path_cids_blocked.empty() && b.frame_space() >= 18) {
          auto it = sp.pending.path_cids_blocked.begin();
          b.write_frame(frame::PathCidsBlocked{it->first, it->second}, fs);
          sp.pending.path_cids_blocked.erase(it);
        }
      }
      // 18 stream control frames. Those of lost packets were merged into the space's record;
      // the streams layer writes them with the ones it owes now.
      // Nearly every packet has none: both calls are made only when there is something to move.
      if (data_space && permits.data_allowed) {
        if (has_stream_control(sp.pending)) streams_mut().requeue_lost(sp.pending);
        if (streams_ && streams_->owes_control_frames()) {
          if (!scratch_control_) scratch_control_ = std::make_unique<Retransmits>();
          LimitedWriter w(buf.buffer(), b.frame_space());
          const std::size_t before = w.len();
          streams_->write_control_frames(w, *scratch_control_, fs);
          if (w.len() != before) {
            extra_elicit = true;
            control_sent = scratch_control_.get();
          }
        }
      }
      // 19 NEW_CONNECTION_ID
      if (data_space && permits.data_allowed && !zero_rtt) {
        std::size_t max_cid = 0;
        for (auto& [_, cs] : local_cid_state_) max_cid = std::max(max_cid, cs.cid_len());
        if (local_cid_state_.empty()) fatal("some local CID state must exist");
        const std::size_t need = 34 + max_cid + (mp ? 9 : 0);
        auto& q = sp.pending.new_cids;
        // CIDs the hook held back wait outside the queue, so that they alone never make the
        // space look ready to send; each packet that does go out offers them again.
        if (!held_cids_.empty()) {
          for (auto& c : held_cids_) q.push_back(std::move(c));
          held_cids_.clear();
        }
        std::sort(q.begin(), q.end(), [](const auto& a, const auto& c) {
          return std::pair{a.path_id, a.sequence} < std::pair{c.path_id, c.sequence};
        });
        while (!q.empty() && b.frame_space() > need) {
          Retransmits::IssuedCid c = std::move(q.front());
          q.erase(q.begin());
          auto cs = local_cid_state_.find(c.path_id.value);
          if (cs == local_cid_state_.end()) {
            BASE_LOG_DEBUG(kLog, "dropping queued NEW_CONNECTION_ID for discarded path",
                           kv("path", c.path_id.value), kv("seq", c.sequence));
            continue;
          }
          if (config_->cid_hook && !config_->cid_hook->gate_announcement(
                                       path.network_path(), c.path_id, c.sequence, c.id)) {
            held_cids_.push_back(std::move(c));
            continue;
          }
          b.write_frame(
              frame::NewConnectionId{mp ? std::optional<PathId>(c.path_id) : std::nullopt,
                                     c.sequence, cs->second.retire_prior_to(), c.id, c.reset_token},
              fs);
        }
        // The queue fills at the start and on each new path (eight IDs a path, for every path
        // at once), and seldom after: its room goes once it is sent rather than staying for
        // the connection's life.
        if (q.empty() && q.capacity() != 0) std::vector<Retransmits::IssuedCid>().swap(q);
      }
      // 20 RETIRE_CONNECTION_ID
      if (data_space && permits.data_allowed) {
        auto& q = sp.pending.retire_cids;
        const std::size_t need = mp ? 18 : 9;
        while (!q.empty() && b.frame_space() > need) {
          auto [pid, seq] = q.back();
          q.pop_back();
          const bool path_form = mp || pid != PathId::ZERO;
          b.write_frame(
              frame::RetireConnectionId{path_form ? std::optional<PathId>(pid) : std::nullopt, seq},
              fs);
        }
      }
      // 21 DATAGRAM
      if (data_space && permits.data_allowed && datagrams_.outgoing_len() != 0) {
        bool any = false;
        while (b.frame_space() >= 10) {
          LimitedWriter w(buf.buffer(), b.frame_space());
          if (!write_datagram_frames(w, fs)) break;
          any = true;
        }
        if (any) {
          extra_elicit = true;
          if (datagrams_.take_unblocked()) events_.push_back(Event{Event::DatagramsUnblocked{}});
        }
      }
      // 22 NEW_TOKEN
      if (data_space && permits.data_allowed && !zero_rtt && !sp.pending.new_tokens.empty()) {
        auto* server = std::get_if<ServerSide>(&side_);
        if (!server) fatal("NEW_TOKEN frames should not be enqueued by clients");
        auto& q = sp.pending.new_tokens;
        while (!q.empty()) {
          const SocketAddr remote = q.back();
          if (remote != path.network_path().remote) {
            q.pop_back();
            continue;
          }
          if (!server->server_config || !server->server_config->token_key) {
            q.pop_back();
            continue;
          }
          const SystemTime t = server->server_config->time_source
                                   ? server->server_config->time_source()
                                   : std::chrono::system_clock::now();
          const Token token = Token::random(ValidationTokenPayload{remote.ip, t}, rng_);
          auto bytes = token.encode(*server->server_config->token_key);
          const std::size_t need = 1 + VarInt::size_of(bytes.size()) + bytes.size();
          if (b.frame_space() < need) break;
          q.pop_back();
          b.write_frame(frame::NewToken{Bytes(std::move(bytes))}, fs);
        }
      }
      // 23 STREAM
      if (data_space && streams_) {
        LimitedWriter w(buf.buffer(), b.frame_space());
        const std::size_t before = stream_frames.size();
        streams_->write_stream_frames(w, config_->send_fairness, stream_frames);
        for (std::size_t i = before; i < stream_frames.size(); ++i) fs.record(FrameType::stream(0));
        if (stream_frames.size() != before) extra_elicit = true;
      }
    } else if (data_space && permits.last_resort) {
      // 11a: an abandoned path carries nothing but its own PATH_ABANDON.
      if (auto it = sp.pending.path_abandon.find(path_id);
          it != sp.pending.path_abandon.end() && b.frame_space() >= 18) {
        b.write_frame(frame::PathAbandon{path_id, it->second}, fs);
        sp.pending.path_abandon.erase(it);
        remote_cids_.erase(path_id.value);
      }
    }

    // The space looked ready but nothing fitted (flow control, a datagram too large for the
    // room): an empty packet would only burn a number and, padded, sit in flight. Drop it and
    // end this space's work for the batch.
    if (buf.len() == header_end) {
      buf.buffer().resize(packet_start);
      SpaceOutcome o = wrote_or(BlockReason::NothingToSend);
      if (o.kind == SpaceOutcome::Kind::Wrote) o.kind = SpaceOutcome::Kind::Filled;
      return o;
    }

    // Finish: coalesce, pad, or go on with the next datagram.
    const std::size_t tag = 16;
    const std::size_t end = buf.current_datagram_end();
    const std::size_t left = end > buf.len() + tag ? end - buf.len() - tag : 0;
    last_pn = b.number();
    built = true;
    if (path_id == PathId::ZERO && b.long_header() && space != SpaceId::Data &&
        left >= kMinCoalesceRoom && !space_can_send(space, path_id, left, close).any()) {
      const SpaceId next = space == SpaceId::Initial ? SpaceId::Handshake : SpaceId::Data;
      bool more = space_can_send(next, path_id, left, close).any();
      if (!more && space == SpaceId::Initial)
        more = space_can_send(SpaceId::Data, path_id, left, close).any();
      if (more) {
        BASE_LOG_TRACE(kLog, "will coalesce with next packet");
        finish_and_track(std::move(b), now, space, path_id, DatagramPadding::None, extra_elicit,
                         std::move(stream_frames), control_sent);
        SpaceOutcome o;
        o.kind = SpaceOutcome::Kind::Wrote;
        o.last_packet_number = last_pn;
        o.padding = padding;
        return o;
      }
    }
    if (buf.datagram_count() < 2 || padding != DatagramPadding::None) {
      finish_and_track(std::move(b), now, space, path_id, padding, extra_elicit,
                       std::move(stream_frames), control_sent);
    } else {
      const std::size_t remaining = buf.datagram_remaining();
      if (remaining > 32 + tag) {
        BASE_LOG_TRACE(kLog, "GSO truncated by demand for {} padding bytes", remaining - tag);
        finish_and_track(std::move(b), now, space, path_id, DatagramPadding::None, extra_elicit,
                         std::move(stream_frames), control_sent);
        SpaceOutcome o;
        o.kind = SpaceOutcome::Kind::Filled;
        o.last_packet_number = last_pn;
        o.padding = padding;
        return o;
      }
      finish_and_track(std::move(b), now, space, path_id, DatagramPadding::ToSegmentSize,
                       extra_elicit, std::move(stream_frames), control_sent);
    }
    // Every later datagram of a batch has the first one's size, also a short one: equal
    // datagrams below the MTU (one DATAGRAM frame each) still leave in one offload batch.
    if (buf.datagram_count() == 1) buf.clip_datagram_size();
  }
}

}  // namespace quorel_proto
