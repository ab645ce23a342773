// The driver pass: a fixed sequence of steps over the locked state. Each step polls what it
// drives with the task's context, so a pass never waits; a pass that changed anything asks to
// run again at once.
#include "tavrine-p2p/super_peer/client/driver.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-p2p/super_peer/client/connection/mod.hpp"
#include "tavrine-p2p-proto/super_peer/client/client.hpp"

namespace tavrine_p2p::super_peer::client {

namespace {
constexpr std::string_view kLog = "tavrine_p2p::super_peer::client";
}  // namespace

using base::log::kv;
namespace proto = tavrine_p2p_proto::super_peer::client;

Duration h2_retry_delay(std::uint32_t n) {
  Duration d = std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(n, 8));
  return std::min<Duration>(d, std::chrono::seconds(10));
}

Duration connect_backoff_delay(std::uint32_t n) {
  if (n >= 5) return std::chrono::seconds(10);
  return std::chrono::milliseconds(500) * (1u << n);
}

SuperPeerClientError from_masque_driver_error(const masque::TunnelStreamError& e) {
  using K = masque::TunnelStreamError::Kind;
  switch (e.kind) {
    case K::Capsule:
      return CapsuleRead(e.message());
    case K::Stream:
      return TunnelClosed(fmt::format("MASQUE tunnel error: {}", e.io.message));
    case K::Ended:
      return TunnelClosed(fmt::format("MASQUE tunnel error: {}", e.message()));
    case K::Io:
      break;
  }
  return MasqueConnect(e.io.message);
}

bool SuperPeerDriver::poll() {
  bool progress = false;
  // 1. Lock and apply.
  if (handle_event()) progress = true;
  if (handle_handshake_outcome()) progress = true;
  // 2.-8.
  if (step_path_events()) progress = true;
  if (step_observed_addresses()) progress = true;
  if ((s_.h3_conn || s_.h3_masque) && (s_.h3_signal_stream || s_.h3_signal_send_fut)) {
    if (step_h3_offer_write()) progress = true;
    if (step_h3_signal_read()) progress = true;
  }
  bool h2_conn_ended = false;
  if (s_.h2_conn) {
    if (step_h2_connection()) {
      progress = true;
      h2_conn_ended = true;
    }
  }
  if (!h2_conn_ended && s_.h2_ready()) {
    if (step_h2_signal_read()) progress = true;
  }
  if (step_tunnel_pump()) progress = true;
  // 9. Timers.
  if (step_timers()) progress = true;
  // 10. Deliver state events.
  if (!s_.endpoint_outbox.empty()) {
    progress = true;
    for (auto& ev : s_.endpoint_outbox) (void)s_.endpoint_events.send(std::move(ev));
    s_.endpoint_outbox.clear();
  }
  // 11. Exit check.
  if (s_.ref_count == 0) {
    BASE_LOG_TRACE(kLog, "SuperPeerDriver exiting because ref_count reached zero",
                   kv("pk", s_.pk));
    if (auto conn = std::exchange(s_.h3_quic_conn, nullptr)) {
      static constexpr std::string_view kReason = "shutting down";
      conn->close(0, std::span(reinterpret_cast<const std::uint8_t*>(kReason.data()),
                               kReason.size()));
    }
    return true;
  }
  // 12. Park or yield.
  if (progress) {
    cx_.waker().wake_by_ref();
  } else {
    s_.driver_waker = cx_.waker();
  }
  return false;
}

// ---- 2. path events ---------------------------------------------------------------------------

void SuperPeerDriver::after_path_event() {
  if (s_.h3_quic_conn && s_.h3_established_paths.size() >= 2)
    s_.path_status_refresh_at = s_.now() + kPathStatusRefresh;
  else
    s_.path_status_refresh_at.reset();
  open_additional_paths();
  update_h3_path_status();
}

bool SuperPeerDriver::step_path_events() {
  bool progress = false;
  while (s_.h3_path_events) {
    auto ev = s_.h3_path_events->poll_next(cx_);
    using K = PathEventPoll::Kind;
    if (ev.kind == K::Pending) break;
    if (ev.kind == K::Ended) {
      s_.h3_path_events.reset();
      break;
    }
    progress = true;
    if (ev.kind == K::Lagged) {
      BASE_LOG_TRACE(kLog, "Lagged while observing outer QUIC path events", kv("pk", s_.pk),
                     kv("skipped", ev.skipped));
      sync_h3_paths();
      open_additional_paths();
      update_h3_path_status();
      continue;
    }
    switch (ev.kind) {
      case K::Established:
        s_.h3_established_paths.insert(ev.path_id);
        break;
      case K::Abandoned:
      case K::Discarded:
        s_.h3_established_paths.erase(ev.path_id);
        s_.h3_path_status.erase(ev.path_id);
        break;
      case K::RemoteStatus:
        if (s_.h3_established_paths.contains(ev.path_id))
          s_.h3_path_status[ev.path_id] = ev.status;
        break;
      default:
        break;
    }
    after_path_event();
  }
  sync_h3_paths();
  update_h3_path_status();
  return progress;
}

// ---- 3. observed addresses ----------------------------------------------------------------------

bool SuperPeerDriver::step_observed_addresses() {
  std::vector<std::pair<std::uint32_t, SocketAddr>> updates;
  std::vector<std::uint32_t> ended;
  for (auto& [id, sub] : s_.observed_addr_streams) {
    auto r = sub->poll_next(cx_);
    if (r.kind == ObservedAddrPoll::Kind::Address) {
      BASE_LOG_TRACE(kLog, "SuperPeer observed public address updated", kv("pk", s_.pk),
                     kv("path_id", id), kv("observed_addr", base::to_string(r.addr)));
      updates.emplace_back(id, r.addr);
    } else if (r.kind == ObservedAddrPoll::Kind::Ended) {
      BASE_LOG_TRACE(kLog, "SuperPeer observed public address tracking ended", kv("pk", s_.pk),
                     kv("path_id", id));
      ended.push_back(id);
    }
  }
  if (!updates.empty()) {
    for (auto& [id, a] : updates) s_.observed_addrs[id] = a;
    publish_observed_addresses();
  }
  if (!ended.empty()) {
    for (auto id : ended) {
      s_.observed_addr_streams.erase(id);
      s_.observed_addrs.erase(id);
    }
    publish_observed_addresses();
  }
  return !updates.empty() || !ended.empty();
}

// ---- 4./5. HTTP/3 /signal ------------------------------------------------------------------------

bool SuperPeerDriver::step_h3_offer_write() {
  if (!s_.h3_signal_send_fut) return false;
  auto& op = *s_.h3_signal_send_fut;
  auto r = op.stream->poll_send(cx_, op.bytes);
  if (r.is_pending()) return false;
  if (r.value()) {
    s_.h3_signal_stream = std::move(op.stream);
    s_.h3_signal_send_fut.reset();
    return true;
  }
  auto error = r.value().error().message;
  BASE_LOG_TRACE(kLog, "signal stream Offer send failed", kv("pk", s_.pk), kv("error", error));
  s_.h3_signal_send_fut.reset();
  drop_h3_path_with_cooldown("signal stream offer send failed",
                             TunnelClosed(fmt::format("signal offer send failed: {}", error)));
  return true;
}

std::optional<std::string> SuperPeerDriver::handle_signal_items(std::vector<std::uint8_t>& buf,
                                                                std::uint64_t stream_id) {
  std::optional<proto::SuperPeerStreamId> expected;
  if (s_.expected_signal_stream_id) expected = proto::SuperPeerStreamId{*s_.expected_signal_stream_id};
  std::optional<proto::SignalCapsuleError> decode_error;
  auto items = proto::process_signal_stream(expected, proto::SuperPeerStreamId{stream_id}, buf,
                                            &decode_error);
  for (auto& item : items) {
    if (auto* o = std::get_if<proto::SignalStreamItem::ObservedAddress>(&item.v)) {
      on_observed_address(o->addr);
    } else {
      auto& p = std::get<proto::SignalingCapsulePayload>(item.v);
      StateEvent::SignalOffer offer;
      offer.session_id = p.session_id;
      offer.src = p.src_pk;
      offer.dst = p.dst_pk;
      for (auto& c : p.candidates) offer.candidates.push_back(c.socket_addr);
      s_.endpoint_outbox.push_back(StateEvent{s_.url, std::move(offer)});
    }
  }
  if (decode_error) return decode_error->message();
  return std::nullopt;
}

bool SuperPeerDriver::step_h3_signal_read() {
  bool progress = false;
  for (std::size_t i = 0; i < kSignalChunksPerPass; ++i) {
    auto stream = std::move(s_.h3_signal_stream);
    if (!stream) break;
    auto r = stream->poll_recv(cx_);
    if (r.is_pending()) {
      s_.h3_signal_stream = std::move(stream);
      break;
    }
    progress = true;
    if (!r.value()) {
      auto error = r.value().error().message;
      BASE_LOG_TRACE(kLog, "signal stream read error", kv("pk", s_.pk), kv("error", error));
      stream.reset();
      drop_h3_path_with_cooldown("signal stream read error",
                                 TunnelClosed(fmt::format("signal stream read error: {}", error)));
      break;
    }
    if (!*r.value()) {
      BASE_LOG_TRACE(kLog, "signal stream closed by peer", kv("pk", s_.pk));
      stream.reset();
      drop_h3_path_with_cooldown("signal stream closed by peer",
                                 TunnelClosed("signal stream closed by peer"));
      break;
    }
    if (!s_.signal_stream_id) base::fatal("signal_stream_id set with signal_stream");
    auto data = std::move(**r.value());
    s_.h3_signal_buf.insert(s_.h3_signal_buf.end(), data.begin(), data.end());
    if (auto bad = handle_signal_items(s_.h3_signal_buf, *s_.signal_stream_id)) {
      // The stream's framing went with the bad capsule: nothing it carries next reads true.
      BASE_LOG_TRACE(kLog, "signal stream capsule decode error", kv("pk", s_.pk),
                     kv("error", *bad));
      stream.reset();
      drop_h3_path_with_cooldown(
          "signal stream capsule decode error",
          TunnelClosed(fmt::format("signal stream capsule decode error: {}", *bad)));
      break;
    }
    s_.h3_signal_stream = std::move(stream);
  }
  return progress;
}

// ---- 6./7. HTTP/2 --------------------------------------------------------------------------------

void SuperPeerDriver::drop_h2_after_failure(bool mid_upgrade, std::string_view upgrade_reason,
                                            SuperPeerClientError error,
                                            std::string_view reason) {
  const auto installed_at = s_.h2_installed_at;
  if (mid_upgrade) {
    drop_h2_path(upgrade_reason);
  } else {
    record_h2_error(error);
    drop_h2_path(reason);
  }
  // An installed path that drops waits out the retry delay before the next connect, so a super
  // peer that accepts and then closes at once is not hammered; such short-lived paths count as
  // consecutive failures, and only one that stood a while starts the delays over.
  if (installed_at && s_.now() - *installed_at >= kH2StablePath) s_.connect_failures = 0;
  auto n = s_.connect_failures;
  if (s_.connect_failures != UINT32_MAX) ++s_.connect_failures;
  s_.h2_retry_at = s_.now() + h2_retry_delay(n);
}

bool SuperPeerDriver::step_h2_connection() {
  auto r = s_.h2_conn->poll_drive(cx_);
  if (r.is_pending()) return false;
  bool mid_upgrade =
      s_.h2_signal_send_stream && s_.h2_signal_recv_stream && s_.h3_attempt_under_way();
  if (r.value()) {
    drop_h2_after_failure(mid_upgrade, "h2 signal connection closed during h3 upgrade",
                          TunnelClosed("h2 signal connection closed"),
                          "h2 signal connection closed");
  } else {
    drop_h2_after_failure(
        mid_upgrade, "h2 signal connection errored during h3 upgrade",
        TunnelClosed(fmt::format("h2 signal connection error: {}", r.value().error().message)),
        "h2 signal connection errored");
  }
  return true;
}

bool SuperPeerDriver::step_h2_signal_read() {
  bool progress = false;
  for (std::size_t i = 0; i < kSignalChunksPerPass; ++i) {
    auto stream = std::move(s_.h2_signal_recv_stream);
    if (!stream) break;
    bool mid_upgrade = s_.h2_signal_send_stream && s_.h3_attempt_under_way();
    if (!s_.h2_signal_stream_id) {
      stream.reset();
      record_h2_error(TunnelClosed("missing H2 signal stream id"));
      drop_h2_path("h2 signal stream id missing");
      return true;
    }
    auto r = stream->poll_data(cx_);
    if (r.is_pending()) {
      s_.h2_signal_recv_stream = std::move(stream);
      break;
    }
    progress = true;
    if (!r.value()) {
      stream.reset();
      drop_h2_after_failure(
          mid_upgrade, "h2 signal stream read error during h3 upgrade",
          TunnelClosed(fmt::format("h2 signal stream read error: {}", r.value().error().message)),
          "h2 signal stream read error");
      break;
    }
    if (!*r.value()) {
      stream.reset();
      drop_h2_after_failure(mid_upgrade, "h2 signal stream closed by peer during h3 upgrade",
                            TunnelClosed("h2 signal stream closed by peer"),
                            "h2 signal stream closed by peer");
      break;
    }
    auto data = std::move(**r.value());
    if (auto rel = stream->release_capacity(data.size()); !rel) {
      stream.reset();
      drop_h2_after_failure(
          mid_upgrade, "h2 signal flow control release failed during h3 upgrade",
          TunnelClosed(fmt::format("h2 signal flow control release failed: {}", rel.error().message)),
          "h2 signal flow control release failed");
      break;
    }
    s_.h2_signal_buf.insert(s_.h2_signal_buf.end(), data.begin(), data.end());
    if (auto bad = handle_signal_items(s_.h2_signal_buf, *s_.h2_signal_stream_id)) {
      stream.reset();
      drop_h2_after_failure(
          mid_upgrade, "h2 signal stream capsule decode error during h3 upgrade",
          TunnelClosed(fmt::format("h2 signal stream capsule decode error: {}", *bad)),
          "h2 signal stream capsule decode error");
      break;
    }
    s_.h2_signal_recv_stream = std::move(stream);
  }
  return progress;
}

// ---- 8. tunnel pump -------------------------------------------------------------------------------

bool SuperPeerDriver::pump_face(MasqueTunnel& tunnel, TunnelFace& face, bool h3,
                                std::optional<masque::IoError>& face_failure) {
  bool progress = false;
  for (const auto& target : face.take_retired_notes())
    tunnel.client.retire_compressed_context(tunnel.tunnel_id, target);
  bool skip_receive = false;
  for (;;) {
    auto t = face.poll_next_transmit(cx_);
    if (t.is_pending()) break;
    if (!t.value() || !*t.value()) {
      face_failure = masque::IoError{masque::IoError::Kind::BrokenPipe,
                                     t.value() ? std::string("the node closed its end of the MASQUE tunnel")
                                               : std::string(t.value().error().message)};
      skip_receive = true;
      break;
    }
    auto& tx = **t.value();
    masque_proto::client::TunnelDatagram dg = connection::tunnel_datagram(tx);
    bool session = false;
    if (h3) {
      s_.fixed_target->observe_own_cid(tx.peer_addr, tx.payload.span());
      bool taken = false;
      auto back = s_.fixed_target->offer_to_session(std::move(dg), taken);
      if (taken) {
        progress = true;
        continue;
      }
      if (!back) {
        session = true;
      } else {
        dg = std::move(*back);
      }
    }
    if (!session) {
      if (s_.compressed_contexts_enabled)
        tunnel.client.register_compressed_context(tunnel.tunnel_id, dg.addr);
      if (tunnel.client.push_datagram(tunnel.tunnel_id, std::move(dg))) {
        progress = true;
        continue;
      }
    }
    if (session) {
      BASE_LOG_TRACE(kLog, "the fixed-target tunnel is holding all it will; shedding a datagram",
                     kv("pk", s_.pk));
    } else {
      BASE_LOG_TRACE(kLog, "the MASQUE tunnel is holding all it will; shedding a datagram",
                     kv("pk", s_.pk));
    }
    break;
  }
  if (skip_receive) return progress;
  for (;;) {
    auto d = tunnel.client.pop_received(tunnel.tunnel_id);
    if (!d) break;
    if (h3) s_.fixed_target->note_first_flight(d->addr, d->payload.span());
    auto source = d->addr;
    auto bytes = d->payload.size();
    auto out = face.deliver_datagram(endpoint::transport::TunnelRecvDatagram{d->addr, std::move(d->payload),
                                                                  d->ecn});
    if (out.kind == endpoint::transport::DeliveryKind::Accepted) {
      progress = true;
      continue;
    }
    if (out.kind == endpoint::transport::DeliveryKind::FaceClosed) {
      face_failure = masque::IoError{masque::IoError::Kind::BrokenPipe,
                                     "the node closed its end of the MASQUE tunnel"};
      break;
    }
    BASE_LOG_TRACE(kLog, "the node is holding all it will; shedding a relayed datagram",
                   kv("pk", s_.pk), kv("source", base::to_string(source)), kv("bytes", bytes));
    face.register_waker(cx_);
    break;
  }
  return progress;
}

bool SuperPeerDriver::step_tunnel_pump() {
  bool progress = false;
  if (s_.control_path == ControlPath::H3) {
    if (!s_.h3_masque) return false;
    std::optional<masque::IoError> face_failure;
    if (s_.h3_face && pump_face(*s_.h3_masque, *s_.h3_face, true, face_failure)) progress = true;
    if (masque::poll_tunnel_capsule_stream(*s_.h3_masque, cx_)) progress = true;
    if (s_.quic_forwarding_enabled) {
      if (s_.transport && s_.transport->cid_hook() && s_.fixed_target->on_cid_hook_event())
        progress = true;
      std::optional<SocketAddr> path0;
      if (s_.h3_quic_conn) {
        if (auto p = s_.h3_quic_conn->path(0)) path0 = p->remote;
      }
      if (s_.fixed_target->dial(path0, s_.endpoint_outbox)) progress = true;
      if (s_.fixed_target->on_outcome(cx_)) progress = true;
      auto reg = s_.fixed_target->on_registrations(s_.h3_face ? &*s_.h3_face : nullptr);
      if (!reg) {
        BASE_LOG_DEBUG(kLog, "the fixed-target sessions lost the tunnel face", kv("pk", s_.pk),
                       kv("error", reg.error()));
      } else if (*reg) {
        progress = true;
      }
    }
    auto slot = std::exchange(s_.h3_masque->error, std::nullopt);
    if (slot || face_failure) {
      auto error = slot ? from_masque_driver_error(*slot)
                        : from_masque_driver_error(masque::TunnelStreamError::plain(*face_failure));
      drop_h3_path_with_cooldown("h3 masque client driver failed", std::move(error));
      progress = true;
    }
  } else if (s_.control_path == ControlPath::H2) {
    if (!s_.h2_masque) return false;
    std::optional<masque::IoError> face_failure;
    if (s_.h2_face && pump_face(*s_.h2_masque, *s_.h2_face, false, face_failure)) progress = true;
    if (masque::poll_tunnel_capsule_stream(*s_.h2_masque, cx_)) progress = true;
    auto slot = std::exchange(s_.h2_masque->error, std::nullopt);
    if (slot || face_failure) {
      auto error = slot ? from_masque_driver_error(*slot)
                        : from_masque_driver_error(masque::TunnelStreamError::plain(*face_failure));
      record_h2_error(error);
      drop_h2_path("h2 masque client driver failed");
      progress = true;
    }
  } else if (s_.quic_forwarding_enabled) {
    if (s_.transport && s_.transport->cid_hook() && s_.fixed_target->on_cid_hook_event())
      progress = true;
    if (s_.fixed_target->on_outcome(cx_)) progress = true;
  }
  return progress;
}

// ---- 9. timers ------------------------------------------------------------------------------------

bool SuperPeerDriver::step_timers() {
  std::optional<Instant>* table[] = {
      &s_.connect_backoff_until, &s_.h3_upgrade_retry_at,      &s_.dropped_h3_retry_at,
      &s_.tunnel_limit_retry_at, &s_.h3_next_leg_at,           &s_.additional_paths_retry_at,
      &s_.path_status_refresh_at, &s_.h3_connect_deadline,     &s_.h3_head_start_until,
      &s_.h2_retry_at};
  std::optional<Instant> earliest;
  for (auto* t : table)
    if (*t && (!earliest || **t < *earliest)) earliest = **t;
  if (!earliest) {
    s_.timer_deadline.reset();
    return false;
  }
  if (!s_.timer) {
    s_.timer.emplace(s_.runtime, *earliest);
  } else if (s_.timer_deadline != earliest) {
    s_.timer->reset(*earliest);
  }
  s_.timer_deadline = earliest;
  if (s_.timer->poll(cx_).is_pending()) return false;

  auto now = s_.now();
  auto due = [&](std::optional<Instant>& t) {
    if (!t || *t > now) return false;
    t.reset();
    return true;
  };
  if (due(s_.connect_backoff_until)) {
    BASE_LOG_TRACE(kLog,
                   "SuperPeer handshake: connect backoff elapsed; retrying with H2-first strategy",
                   kv("pk", s_.pk), kv("addr", s_.authority));
    s_.direct_h3_fallback = false;
  }
  if (due(s_.h3_upgrade_retry_at)) {
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: H3 upgrade retry cooldown elapsed", kv("pk", s_.pk),
                   kv("addr", s_.authority),
                   kv("advertised_h3_port", s_.advertised_h3_port.value_or(0)),
                   kv("retry_port", s_.retry_port.value_or(0)));
    s_.retry_port.reset();
  }
  if (due(s_.dropped_h3_retry_at)) {
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: dropped H3 tunnel retry cooldown elapsed",
                   kv("pk", s_.pk), kv("addr", s_.authority));
  }
  if (due(s_.tunnel_limit_retry_at) && s_.signal_only_mode && !s_.h3_masque) {
    BASE_LOG_TRACE(kLog,
                   "SuperPeer handshake: tunnel-limit retry delay elapsed; dropping signal-only H3 "
                   "path to re-attempt tunnel",
                   kv("pk", s_.pk), kv("addr", s_.authority));
    drop_h3_path("re-attempting masque tunnel after transient tunnel-limit degrade");
  }
  if (due(s_.h3_next_leg_at)) request_h3_connect(now);
  if (due(s_.additional_paths_retry_at)) {
    sync_h3_paths();
    open_additional_paths();
    update_h3_path_status();
  }
  if (due(s_.path_status_refresh_at)) {
    sync_h3_paths();
    update_h3_path_status();
    if (s_.h3_quic_conn && s_.h3_established_paths.size() >= 2)
      s_.path_status_refresh_at = s_.now() + kPathStatusRefresh;
  }
  if (due(s_.h3_connect_deadline) && s_.h3_race_active && s_.h3_race_legs.empty() &&
      s_.h3_race_next >= s_.resolved_addrs.size()) {
    auto error = QuicConnect("H3 connect request timed out before QUIC handshake started");
    bool signal_up = s_.h3_ready() || s_.h2_ready();
    if (signal_up) {
      BASE_LOG_DEBUG(kLog,
                     "SuperPeer handshake: outbound QUIC connect request timed out before "
                     "handshake started",
                     kv("pk", s_.pk), kv("addr", s_.authority), kv("error", error.message()));
    } else {
      BASE_LOG_WARN(kLog,
                    "SuperPeer handshake: outbound QUIC connect request timed out before "
                    "handshake started",
                    kv("pk", s_.pk), kv("addr", s_.authority), kv("error", error.message()));
    }
    abandon_h3_attempt(std::move(error));
  }
  if (due(s_.h3_head_start_until)) {
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: H3 head start elapsed, starting H2 beside it",
                   kv("pk", s_.pk), kv("addr", s_.authority));
  }
  if (due(s_.h2_retry_at)) {
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: H2 retry cooldown elapsed", kv("pk", s_.pk),
                   kv("addr", s_.authority));
  }
  s_.timer_deadline.reset();
  return true;
}

}  // namespace tavrine_p2p::super_peer::client
