// The connection strategy: which path becomes the control path, which is closed as redundant,
// and which retries, cooldowns and backoffs follow each result.
#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-p2p/super_peer/client/driver.hpp"
#include "tavrine-p2p/super_peer/client/h2_path.hpp"

namespace tavrine_p2p::super_peer::client {

namespace {
constexpr std::string_view kLog = "tavrine_p2p::super_peer::client";
}  // namespace

using base::log::kv;

void SuperPeerDriver::arm_h3_upgrade_retry(std::uint16_t port) {
  s_.retry_port = port;
  s_.h3_upgrade_retry_at = s_.now() + kUpgradeRetry;
}

std::optional<std::uint16_t> SuperPeerDriver::upgrade_port() const {
  if (s_.advertised_h3_port) return s_.advertised_h3_port;
  return s_.url.port();
}

bool SuperPeerDriver::handle_handshake_outcome() {
  bool progress = false;
  // 1. The HTTP/2 operation.
  if (s_.h2_handshake_op) {
    auto r = s_.h2_handshake_op->poll(cx_);
    if (r.is_ready()) {
      auto outcome = std::move(r).value();
      s_.h2_handshake_op.reset();
      handle_h2_outcome(std::move(outcome));
      progress = true;
    }
  }
  // 2.
  if (s_.h3_race_legs.empty() && start_parallel_h3()) progress = true;
  // 3., 4.
  if (s_.h3_control_active()) return progress;
  if (s_.signal_only_mode && s_.h3_ready()) return progress;
  if (s_.signal_only_mode && !s_.h3_ready() && s_.h2_ready()) return progress;
  // 5.
  if (!s_.h2_handshake_op && !s_.h2_retry_at && !s_.h3_head_start_until) {
    if (start_h2_control_path()) progress = true;
  }
  // 6. The HTTP/3 attempts, in list order.
  for (std::size_t i = 0; i < s_.h3_race_legs.size();) {
    auto r = s_.h3_race_legs[i]->poll(cx_);
    if (r.kind == H3AttemptPoll::Kind::Pending) {
      ++i;
      continue;
    }
    progress = true;
    if (r.kind == H3AttemptPoll::Kind::QuicEstablished) {
      if (s_.h3_ready()) {
        BASE_LOG_TRACE(kLog,
                       "SuperPeer handshake: H3 control already claimed; abandoning redundant "
                       "connect race",
                       kv("pk", s_.pk));
        cancel_losing_legs();
        return progress;
      }
      auto winner = std::move(s_.h3_race_legs[i]);
      std::size_t canceled = s_.h3_race_legs.size() - 1;
      s_.h3_race_legs.clear();
      s_.h3_race_legs.push_back(std::move(winner));
      if (canceled > 0) {
        BASE_LOG_TRACE(kLog,
                       "SuperPeer handshake: won H3 QUIC connect race; canceling losing legs "
                       "before handshake",
                       kv("pk", s_.pk), kv("canceled", canceled));
      }
      s_.h3_race_active = false;
      s_.h3_race_next = s_.resolved_addrs.size();
      s_.h3_connect_deadline.reset();
      s_.h3_next_leg_at.reset();
      s_.h3_race_legs.front()->start_h3_handshake();
      i = 0;
      continue;
    }
    // Finished: the last attempt moves into its place.
    auto outcome = std::move(*r.outcome);
    std::swap(s_.h3_race_legs[i], s_.h3_race_legs.back());
    s_.h3_race_legs.pop_back();
    handle_h3_outcome(std::move(outcome));
    return progress;
  }
  return progress;
}

bool SuperPeerDriver::handle_h2_outcome(H2HandshakeOutcome o) {
  using K = H2HandshakeOutcome::Kind;
  auto adv = [&] { return o.parts.advertised_h3_port.value_or(0); };
  if (o.kind == K::Failed) {
    auto error = o.error.value_or(SignalConnect("no outcome"));
    if (s_.h3_ready() || s_.h2_ready()) {
      BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake failed", kv("pk", s_.pk),
                     kv("addr", s_.authority), kv("error", error.message()));
      record_h2_error(error);
      drop_h2_path("h2 handshake failed");
      return true;
    }
    BASE_LOG_WARN(kLog, "SuperPeer H2 handshake failed", kv("pk", s_.pk), kv("addr", s_.authority),
                  kv("error", error.message()));
    record_h2_error(error);
    drop_h2_path("h2 handshake failed; scheduling retry");
    auto n = s_.connect_failures;
    if (s_.connect_failures != UINT32_MAX) ++s_.connect_failures;
    s_.h2_retry_at = s_.now() + h2_retry_delay(n);
    s_.direct_h3_fallback = true;
    start_parallel_h3();
    return true;
  }
  if (o.kind == K::SignalOnly) {
    auto cause = o.error.value_or(MasqueUnsupported());
    if (!s_.h3_ready()) {
      BASE_LOG_TRACE(kLog, "SuperPeer H2 handshake completed in signal-only mode", kv("pk", s_.pk),
                     kv("addr", s_.authority), kv("advertised_h3_port", adv()),
                     kv("error", cause.message()));
      auto id = o.parts.signal_stream_id;
      install_h2_path(std::move(o.parts));
      s_.connect_backoff_until.reset();
      if (id) s_.expected_signal_stream_id = id;
      record_h2_error(cause);
      return true;
    }
    BASE_LOG_TRACE(kLog,
                   "SuperPeer H2 signal-only handshake completed after H3 was already active; "
                   "closing redundant H2 path",
                   kv("pk", s_.pk), kv("addr", s_.authority));
    install_h2_path(std::move(o.parts));
    s_.transport_note = "H3 already active";
    drop_h2_path("h3 already active before h2 signal-only handshake completed");
    return true;
  }
  // Tunnel.
  if (!s_.h3_control_active()) {
    BASE_LOG_TRACE(kLog, "SuperPeer H2 handshake completed", kv("pk", s_.pk),
                   kv("addr", s_.authority), kv("advertised_h3_port", adv()),
                   kv("relay_public_addresses", o.relay_public_addresses.size()));
    auto id = o.parts.signal_stream_id;
    install_h2_path(std::move(o.parts));
    s_.connect_backoff_until.reset();
    if (id) s_.expected_signal_stream_id = id;
    if (s_.h2_masque) {
      s_.control_path = ControlPath::H2;
      s_.last_error.reset();
      s_.endpoint_outbox.push_back(
          StateEvent{s_.url, StateEvent::RelayTargets{std::move(o.relay_public_addresses)}});
    } else {
      record_h2_error(MasqueConnect("missing H2 MASQUE connection after successful handshake"));
      drop_h2_path("h2 handshake connected outcome missing MASQUE connection");
    }
    return true;
  }
  BASE_LOG_TRACE(kLog,
                 "SuperPeer H2 handshake completed after H3 was already active; closing "
                 "redundant H2 path",
                 kv("pk", s_.pk), kv("addr", s_.authority));
  install_h2_path(std::move(o.parts));
  s_.transport_note = "H3 already active";
  drop_h2_path("h3 already active before h2 handshake completed");
  return true;
}

void SuperPeerDriver::handle_h3_outcome(H3HandshakeOutcome o) {
  using K = H3HandshakeOutcome::Kind;
  auto now = [&] { return s_.now(); };
  if (o.kind == K::Tunnel) {
    cancel_losing_legs();
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: tunnel resources installed; finalizing protocol state",
                   kv("pk", s_.pk), kv("addr", s_.authority),
                   kv("relay_public_addresses", o.relay_public_addresses.size()));
    if (s_.control_path == ControlPath::H2) {
      s_.transport_note = "upgraded to H3";
      drop_h2_path("h3 upgrade succeeded; replacing active h2 masque path");
    }
    install_h3_parts(std::move(o.parts));
    if (!s_.h3_masque) {
      BASE_LOG_TRACE(kLog, "SuperPeer handshake: connected outcome missing MASQUE connection",
                     kv("pk", s_.pk), kv("addr", s_.authority));
      record_h3_error(MasqueConnect("missing MASQUE connection after successful handshake"));
      drop_h3_path("handshake connected outcome missing MASQUE connection");
      o.quic.reset();
      return;
    }
    release_masque_tunnel(ControlPath::H2);
    s_.control_path = ControlPath::H3;
    s_.last_error.reset();
    if (s_.signal_stream_id) s_.expected_signal_stream_id = s_.signal_stream_id;
    adopt_h3_connection(std::move(o.quic));
    s_.endpoint_outbox.push_back(
        StateEvent{s_.url, StateEvent::RelayTargets{std::move(o.relay_public_addresses)}});
    s_.connect_failures = 0;
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake completed", kv("pk", s_.pk), kv("addr", s_.authority),
                   kv("signal_channel", s_.signal_stream_id.has_value()),
                   kv("masque_tunnel", s_.h3_masque != nullptr));
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: CONNECT-UDP tunnel ready; session cleared",
                   kv("pk", s_.pk), kv("addr", s_.authority));
    s_.transport_note = "upgraded to H3";
    drop_h2_path("h3 upgrade succeeded; closing H2 control path");
    s_.signal_only_mode = false;
    s_.direct_h3_fallback = false;
    s_.connect_failures = 0;
    return;
  }
  if (o.kind == K::SignalOnly) {
    auto cause = o.error.value_or(MasqueUnsupported());
    cancel_losing_legs();
    if (s_.h2_ready()) {
      BASE_LOG_TRACE(kLog,
                     "SuperPeer handshake: opportunistic H3 upgrade reached signal-only mode; "
                     "returning to H2",
                     kv("pk", s_.pk), kv("addr", s_.authority), kv("error", cause.message()));
      record_h3_error_text(cause);
      if (auto p = upgrade_port()) arm_h3_upgrade_retry(*p);
      install_h3_parts(std::move(o.parts));
      drop_h3_path("opportunistic h3 upgrade reached signal-only mode");
      o.quic.reset();
      start_h2_control_path();
      return;
    }
    if (s_.direct_h3_fallback) {
      BASE_LOG_DEBUG(kLog,
                     "SuperPeer handshake: direct H3 fallback reached signal-only mode; backing "
                     "off and restarting with H2",
                     kv("pk", s_.pk), kv("addr", s_.authority));
      install_h3_parts(std::move(o.parts));
      drop_h3_path("direct h3 fallback reached signal-only mode");
      s_.direct_h3_fallback = false;
      record_h3_error(cause);
      s_.connect_backoff_until = now() + kFallbackBackoff;
      o.quic.reset();
      return;
    }
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: using signal-only mode (no MASQUE tunnel)",
                   kv("pk", s_.pk), kv("addr", s_.authority), kv("error", cause.message()));
    install_h3_parts(std::move(o.parts));
    adopt_h3_connection(std::move(o.quic));
    if (s_.signal_stream_id) s_.expected_signal_stream_id = s_.signal_stream_id;
    record_h3_error(cause);
    s_.connect_backoff_until.reset();
    s_.signal_only_mode = true;
    bool retry = cause.kind == SuperPeerClientError::Kind::TunnelLimitReached;
    if (retry) s_.tunnel_limit_retry_at = now() + kTunnelLimitRetry;
    s_.connect_failures = 0;
    BASE_LOG_INFO(kLog, "SuperPeer handshake completed", kv("pk", s_.pk), kv("addr", s_.authority),
                  kv("signal_channel", s_.signal_stream_id.has_value()),
                  kv("masque_tunnel", s_.h3_masque != nullptr),
                  kv("tunnel_retry_scheduled", retry));
    return;
  }
  // Failed.
  auto error = o.error.value_or(QuicConnect("no outcome"));
  bool more = s_.h3_race_next < s_.resolved_addrs.size() || !s_.h3_race_legs.empty() ||
              s_.h3_next_leg_at.has_value();
  if (!s_.h2_ready() && !more && !s_.h3_ready()) {
    BASE_LOG_WARN(kLog, "SuperPeer handshake failed", kv("pk", s_.pk), kv("addr", s_.authority),
                  kv("error", error.message()));
  } else {
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake failed", kv("pk", s_.pk), kv("addr", s_.authority),
                   kv("error", error.message()));
  }
  if (more) {
    record_h3_error_text(error);
    return;
  }
  cancel_losing_legs();
  install_h3_parts(std::move(o.parts));
  drop_h3_path("handshake failed");
  o.quic.reset();
  if (s_.direct_h3_fallback) {
    s_.direct_h3_fallback = false;
    record_h3_error(error);
    s_.connect_backoff_until = now() + kFallbackBackoff;
    return;
  }
  record_h3_error_text(error);
  if (s_.h2_ready()) {
    if (auto p = upgrade_port()) arm_h3_upgrade_retry(*p);
  } else {
    record_h3_error(error);
    if (error.kind == SuperPeerClientError::Kind::MasqueServiceUnavailable)
      s_.connect_backoff_until = now() + kFallbackBackoff;
  }
  start_h2_control_path();
}

// ---- the HTTP/3 race -------------------------------------------------------------------------------

std::optional<std::string> SuperPeerDriver::h3_connect_addr() const {
  auto p = upgrade_port();
  if (!p) return std::nullopt;
  auto u = s_.url.port();
  if (*p == u && !s_.advertised_h3_port) return s_.authority;
  std::string host(s_.url.url().hostname());
  return fmt::format("{}:{}", host, *p);
}

bool SuperPeerDriver::start_parallel_h3() {
  if (!s_.h2_ready()) {
    if (s_.connect_backoff_until || !s_.h3_race_legs.empty() || s_.h3_race_active ||
        s_.h3_ready() || s_.dropped_h3_retry_at)
      return false;
    auto connect_addr = h3_connect_addr();
    if (!connect_addr) return false;
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: starting parallel H3 connect attempt",
                   kv("pk", s_.pk), kv("connect_addr", *connect_addr),
                   kv("advertised_h3_port", s_.advertised_h3_port.value_or(0)));
    arm_h3_race(*connect_addr,
                "SuperPeer handshake: dropping parallel H3 resolve result because driver is gone");
    return true;
  }
  auto p = upgrade_port();
  if (s_.connect_backoff_until || s_.dropped_h3_retry_at || !p) return false;
  if (s_.h3_upgrade_retry_at && s_.retry_port == p) return false;
  if (!s_.h3_race_legs.empty() || s_.h3_race_active) return false;
  // An upgrade beside H3 signalling would never have its legs polled: the outcome handling
  // returns early while the H3 signal-only path is ready.
  if (s_.h3_ready()) return false;
  auto connect_addr = h3_connect_addr();
  if (!connect_addr) return false;
  BASE_LOG_TRACE(kLog,
                 "SuperPeer handshake: starting opportunistic H3 upgrade from active H2 control path",
                 kv("pk", s_.pk), kv("connect_addr", *connect_addr), kv("effective_h3_port", *p),
                 kv("advertised_h3_port", s_.advertised_h3_port.value_or(0)));
  arm_h3_race(*connect_addr,
              "SuperPeer handshake: dropping H3 upgrade resolve result because driver is gone");
  return true;
}

namespace {

// Resolves for a race and reports one event to the driver.
runtime::Task<void> h3_resolve_task(std::string connect_addr, std::string pk,
                                    std::shared_ptr<FailoverResolver> failover,
                                    std::shared_ptr<HostResolver> system, NodeSocketMode mode,
                                    runtime::mpsc::UnboundedSender<DriverEvent> tx,
                                    std::string driver_gone_message) {
  auto outcome = resolve_with_last_known(
      connect_addr, co_await resolve_super_peer_host(connect_addr, failover, system));
  DriverEvent ev;
  if (outcome) {
    auto list = filter_by_socket_mode(*outcome, mode);
    if (!list.empty()) {
      ev.v = DriverEvent::ResolvedAddresses{std::move(list)};
    } else {
      ev.v = DriverEvent::ConnectRequestFailed{
          MasqueConnect("resolved no usable address matching node socket mode")};
    }
  } else {
    ev.v = DriverEvent::ConnectRequestFailed{MasqueConnect(outcome.error().text)};
  }
  if (!tx.send(std::move(ev))) {
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: dropping H3 resolve result because driver is gone",
                   kv("pk", pk), kv("message", driver_gone_message));
  }
}

}  // namespace

void SuperPeerDriver::arm_h3_race(std::string connect_addr, std::string_view driver_gone_message) {
  s_.h3_race_active = true;
  s_.h3_race_early_data_used = false;
  s_.h3_head_start_until = s_.now() + kHeadStart;
  s_.resolved_addrs.clear();
  s_.h3_race_next = 0;
  s_.h3_race_legs.clear();
  s_.pending_additional_paths.clear();
  s_.h3_next_leg_at.reset();
  s_.additional_paths_retry_at.reset();
  s_.h3_connect_deadline = s_.now() + kConnectDeadline;
  s_.runtime.spawn(h3_resolve_task(std::move(connect_addr), s_.pk, s_.failover_resolver,
                                   s_.resolver, s_.socket_mode, s_.driver_events_tx,
                                   std::string(driver_gone_message)));
}

void SuperPeerDriver::request_h3_connect(Instant now) {
  if (!s_.h3_race_active) return;
  if (s_.h3_race_next >= s_.resolved_addrs.size()) {
    s_.h3_next_leg_at.reset();
    return;
  }
  auto addr = s_.resolved_addrs[s_.h3_race_next++];
  bool allow_early_data = !s_.h3_race_early_data_used;
  s_.h3_race_early_data_used = true;
  BASE_LOG_TRACE(kLog, "SuperPeer handshake: requesting outbound H3 QUIC connect", kv("pk", s_.pk),
                 kv("addr", base::to_string(addr)), kv("attempt", s_.h3_race_next),
                 kv("total", s_.resolved_addrs.size()), kv("allow_early_data", allow_early_data));
  (void)s_.endpoint_events.send(
      StateEvent{s_.url, StateEvent::SuperPeerQuicConnect{addr, allow_early_data}});
  if (s_.h3_race_next < s_.resolved_addrs.size())
    s_.h3_next_leg_at = now + kLegSpacing;
  else
    s_.h3_next_leg_at.reset();
}

void SuperPeerDriver::cancel_losing_legs() {
  if (!s_.h3_race_legs.empty()) {
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: canceling losing H3 connect race legs",
                   kv("pk", s_.pk), kv("canceled", s_.h3_race_legs.size()));
  }
  s_.h3_race_active = false;
  s_.h3_race_legs.clear();
  s_.h3_race_next = s_.resolved_addrs.size();
  s_.h3_connect_deadline.reset();
  s_.h3_next_leg_at.reset();
}

void SuperPeerDriver::abandon_h3_attempt(SuperPeerClientError error) {
  s_.h3_connect_deadline.reset();
  s_.h3_next_leg_at.reset();
  s_.h3_head_start_until.reset();
  if (s_.h2_ready()) {
    s_.h3_error_text = error.message();
    if (auto p = upgrade_port()) {
      s_.retry_port = *p;
      s_.h3_upgrade_retry_at = s_.now() + kUpgradeRetry;
    }
    s_.h3_race_active = false;
    return;
  }
  auto n = s_.connect_failures;
  if (s_.connect_failures != UINT32_MAX) ++s_.connect_failures;
  arm_connect_backoff(connect_backoff_delay(n), std::move(error), s_.now());
  s_.direct_h3_fallback = false;
}

void SuperPeerDriver::arm_connect_backoff(Duration delay, SuperPeerClientError error, Instant now) {
  s_.h3_race_active = false;
  s_.h3_error_text = error.message();
  s_.last_error = std::move(error);
  s_.connect_backoff_until = now + delay;
}

void SuperPeerDriver::drop_h3_path_with_cooldown(std::string_view reason,
                                                 SuperPeerClientError error) {
  s_.h3_error_text = error.message();
  s_.last_error = std::move(error);
  drop_h3_path(reason);
  auto now = s_.now();
  s_.connect_backoff_until = now + kDroppedH3Retry;
  s_.dropped_h3_retry_at = now + kDroppedH3Retry;
}

// ---- control path -----------------------------------------------------------------------------------

void SuperPeerDriver::install_h2_path(H2PathParts parts) {
  s_.h2_error_text.reset();
  s_.transport_note.reset();
  if (s_.h2_conn) {
    s_.h2_conn->end_streams();
    s_.h2_conn.reset();
  }
  s_.h2_conn = std::move(parts.conn);
  s_.h2_signal_send_stream.reset();
  s_.h2_signal_recv_stream.reset();
  s_.h2_signal_send_stream = std::move(parts.signal_send);
  s_.h2_signal_recv_stream = std::move(parts.signal_recv);
  s_.h2_signal_stream_id = parts.signal_stream_id;
  s_.advertised_h3_port = parts.advertised_h3_port;
  s_.h2_masque.reset();
  s_.h2_masque = std::move(parts.masque);
  s_.h2_face.reset();
  if (parts.face) s_.h2_face.emplace(std::move(*parts.face));
  s_.retry_port.reset();
  s_.h3_upgrade_retry_at.reset();
  s_.direct_h3_fallback = false;
  // The failure count is kept: a path that ends at once is one more failure in a row
  // (`drop_h2_after_failure` starts the count over once a path stood a while).
  s_.h2_installed_at = s_.now();
}

void SuperPeerDriver::install_h3_parts(H3ConnectionParts parts) {
  s_.h3_error_text.reset();
  s_.h3_transport_note.reset();
  s_.h3_signal_stream.reset();
  s_.h3_signal_stream = std::move(parts.signal_stream);
  s_.signal_stream_id = parts.signal_stream_id;
  s_.h3_conn.reset();
  s_.h3_conn = std::move(parts.h3_conn);
  s_.h3_request_sender.reset();
  s_.h3_request_sender = std::move(parts.request_sender);
  s_.h3_masque.reset();
  s_.h3_masque = std::move(parts.masque);
  s_.h3_face.reset();
  if (parts.face) s_.h3_face.emplace(std::move(*parts.face));
}

void SuperPeerDriver::adopt_h3_connection(H3QuicHandle conn) {
  std::unique_ptr<PathEventSubscription> events;
  if (conn) events = conn->path_events();
  s_.h3_quic_conn = std::move(conn);
  s_.h3_established_paths = {0};
  s_.h3_selected_path.reset();
  s_.h3_path_events = std::move(events);
  s_.h3_path_status.clear();
  sync_h3_paths();
  update_h3_path_status();
  if (s_.h3_quic_conn && s_.h3_established_paths.size() >= 2)
    s_.path_status_refresh_at = s_.now() + kPathStatusRefresh;
  else
    s_.path_status_refresh_at.reset();
  open_additional_paths();
}

bool SuperPeerDriver::start_h2_control_path() {
  if (s_.h2_conn || s_.h2_handshake_op || s_.h3_ready()) return false;
  BASE_LOG_TRACE(kLog, "SuperPeer handshake: starting H2 control path", kv("pk", s_.pk),
                 kv("addr", s_.authority));
  s_.h2_handshake_op = make_h2_control_path(s_);
  return s_.h2_handshake_op != nullptr;
}

void SuperPeerDriver::drop_h2_path(std::string_view reason) {
  BASE_LOG_TRACE(kLog, "dropping SuperPeer H2 path and closing channels", kv("pk", s_.pk),
                 kv("reason", reason), kv("had_h2_conn", s_.h2_conn != nullptr),
                 kv("had_signal_send_stream", s_.h2_signal_send_stream != nullptr),
                 kv("had_signal_recv_stream", s_.h2_signal_recv_stream != nullptr),
                 kv("had_masque", s_.h2_masque != nullptr),
                 kv("advertised_h3_port", s_.advertised_h3_port.value_or(0)));
  s_.h2_handshake_op.reset();
  if (s_.h2_conn) {
    s_.h2_conn->end_streams();
    s_.h2_conn.reset();
  }
  s_.h2_signal_send_stream.reset();
  s_.h2_signal_recv_stream.reset();
  s_.h2_signal_stream_id.reset();
  s_.advertised_h3_port.reset();
  s_.retry_port.reset();
  s_.h3_upgrade_retry_at.reset();
  s_.h2_retry_at.reset();
  s_.h2_installed_at.reset();
  s_.h2_signal_buf.clear();
  release_masque_tunnel(ControlPath::H2);
  s_.h2_masque.reset();
  s_.h2_face.reset();
  if (!s_.h3_ready()) on_observed_address(std::nullopt);
}

void SuperPeerDriver::drop_h3_path(std::string_view reason) {
  BASE_LOG_TRACE(kLog, "dropping SuperPeer H3 path and closing channels", kv("pk", s_.pk),
                 kv("reason", reason), kv("had_h3_conn", s_.h3_conn != nullptr),
                 kv("had_request_sender", s_.h3_request_sender != nullptr),
                 kv("had_signal_stream", s_.h3_signal_stream != nullptr),
                 kv("had_signal_send_fut", s_.h3_signal_send_fut.has_value()),
                 kv("had_masque", s_.h3_masque != nullptr));
  if (auto conn = std::exchange(s_.h3_quic_conn, nullptr)) {
    s_.endpoint_outbox.push_back(StateEvent{s_.url, StateEvent::ObservedAddresses{}});
    conn->close(0, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  }
  s_.observed_addr_streams.clear();
  s_.observed_addrs.clear();
  s_.h3_established_paths.clear();
  s_.pending_additional_paths.clear();
  s_.h3_path_status.clear();
  s_.h3_selected_path.reset();
  s_.h3_path_events.reset();
  s_.resolved_addrs.clear();
  s_.h3_race_next = 0;
  s_.h3_race_legs.clear();
  s_.h3_race_active = false;
  s_.signal_only_mode = false;
  s_.connect_backoff_until.reset();
  s_.h3_connect_deadline.reset();
  s_.h3_next_leg_at.reset();
  s_.additional_paths_retry_at.reset();
  s_.path_status_refresh_at.reset();
  s_.tunnel_limit_retry_at.reset();
  s_.h3_signal_stream.reset();
  s_.h3_signal_send_fut.reset();
  release_masque_tunnel(ControlPath::H3);
  s_.h3_masque.reset();
  s_.h3_face.reset();
  s_.h3_conn.reset();
  s_.h3_request_sender.reset();
  s_.signal_stream_id.reset();
  s_.h3_signal_buf.clear();
  if (!s_.h3_ready() && !s_.h2_ready()) on_observed_address(std::nullopt);
}

void SuperPeerDriver::release_masque_tunnel(ControlPath path) {
  if (s_.control_path != path) return;
  bool had;
  if (path == ControlPath::H3) {
    had = std::exchange(s_.h3_masque, nullptr) != nullptr;
    s_.fixed_target->drop_sessions();
  } else {
    had = std::exchange(s_.h2_masque, nullptr) != nullptr;
  }
  if (had) s_.endpoint_outbox.push_back(StateEvent{s_.url, StateEvent::SuperPeerLost{}});
  s_.control_path = ControlPath::None;
}

void SuperPeerDriver::record_h2_error(const SuperPeerClientError& e) {
  s_.h2_error_text = e.message();
  s_.last_error = e;
}
void SuperPeerDriver::record_h3_error(const SuperPeerClientError& e) {
  s_.h3_error_text = e.message();
  s_.last_error = e;
}
void SuperPeerDriver::record_h3_error_text(const SuperPeerClientError& e) {
  s_.h3_error_text = e.message();
}

}  // namespace tavrine_p2p::super_peer::client
