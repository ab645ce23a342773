// Driver event handling: what the driver's spawned operations and the peer endpoint report back,
// then at most one queued offer onto the /signal stream of the ready path.
#include <algorithm>

#include "base/log/log.hpp"
#include "tavrine-p2p-proto/super_peer/client/client.hpp"
#include "tavrine-p2p/super_peer/client/driver.hpp"

namespace tavrine_p2p::super_peer::client {

namespace {
constexpr std::string_view kLog = "tavrine_p2p::super_peer::client";
}  // namespace

using base::log::kv;
namespace proto = tavrine_p2p_proto::super_peer::client;

namespace {

// Native IPv6 first, then IPv4 and IPv4-mapped; each group in ascending order, IPv4 before
// mapped IPv6.
std::vector<SocketAddr> sort_resolved(std::vector<SocketAddr> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::pair(counts_as_ipv4(a), a) < std::pair(counts_as_ipv4(b), b);
  });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

}  // namespace

bool SuperPeerDriver::handle_event() {
  bool progress = false;
  std::size_t applied = 0;
  // The endpoint's replies and the driver's own events come on two channels; both are drained in
  // turn within the one bound.
  bool endpoint_open = true, own_open = true;
  while (applied < kEventsPerPass && (endpoint_open || own_open)) {
    if (endpoint_open) {
      auto r = s_.endpoint_driver_events_rx.poll_recv(cx_);
      if (r.is_pending() || !r.value()) {
        endpoint_open = false;
      } else {
        apply_endpoint_event(std::move(*r.value()), progress);
        ++applied;
        progress = true;
        continue;
      }
    }
    if (own_open && applied < kEventsPerPass) {
      auto r = s_.driver_events_rx.poll_recv(cx_);
      if (r.is_pending() || !r.value()) {
        own_open = false;
      } else {
        apply_driver_event(std::move(*r.value()), progress);
        ++applied;
        progress = true;
        endpoint_open = true;
      }
    }
  }
  dispatch_offer(progress);
  return progress;
}

void SuperPeerDriver::on_connect_request_failed(SuperPeerClientError error) {
  bool more = s_.more_legs_remain() || s_.h3_next_leg_at.has_value();
  if (more || s_.h3_ready() || s_.h2_ready()) {
    BASE_LOG_DEBUG(kLog, "SuperPeer handshake: outbound QUIC connect request failed",
                   kv("pk", s_.pk), kv("addr", s_.authority), kv("error", error.message()));
  } else {
    BASE_LOG_WARN(kLog, "SuperPeer handshake: outbound QUIC connect request failed",
                  kv("pk", s_.pk), kv("addr", s_.authority), kv("error", error.message()));
  }
  if (more) {
    record_h3_error_text(error);
    return;
  }
  abandon_h3_attempt(std::move(error));
}

void SuperPeerDriver::apply_driver_event(DriverEvent ev, bool& /*progress*/) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DriverEvent::ResolvedAddresses>) {
          auto list = sort_resolved(std::move(e.addrs));
          if (list.empty()) return;
          s_.resolved_addrs = std::move(list);
          s_.h3_race_next = 0;
          if (s_.h3_race_active) {
            request_h3_connect(s_.now());
          } else if (!s_.h3_control_active() && !s_.h2_ready()) {
            BASE_LOG_TRACE(kLog, "SuperPeer handshake: ignoring stale resolved address",
                           kv("pk", s_.pk));
          } else {
            BASE_LOG_TRACE(kLog,
                           "SuperPeer handshake: ignoring resolved address (control path already "
                           "ready)",
                           kv("pk", s_.pk));
          }
        } else if constexpr (std::is_same_v<T, DriverEvent::AdditionalPathOpened>) {
          s_.pending_additional_paths.erase(e.addr);
          if (!s_.h3_quic_conn || !s_.h3_quic_conn->path(e.path_id)) return;
          s_.h3_established_paths.insert(e.path_id);
          track_observed_address(e.path_id);
          update_h3_path_status();
          if (s_.h3_quic_conn && s_.h3_established_paths.size() >= 2)
            s_.path_status_refresh_at = s_.now() + kPathStatusRefresh;
          else
            s_.path_status_refresh_at.reset();
          open_additional_paths();
        } else if constexpr (std::is_same_v<T, DriverEvent::AdditionalPathFailed>) {
          s_.pending_additional_paths.erase(e.addr);
          BASE_LOG_DEBUG(kLog, "SuperPeer H3 additional QUIC path open failed; retrying later",
                         kv("pk", s_.pk), kv("addr", base::to_string(e.addr)),
                         kv("error", e.error));
          if (s_.h3_quic_conn) {
            auto at = s_.now() + kAdditionalPathsRetry;
            if (!s_.additional_paths_retry_at || at < *s_.additional_paths_retry_at)
              s_.additional_paths_retry_at = at;
          }
        } else {
          on_connect_request_failed(std::move(e.error));
        }
      },
      ev.v);
}

void SuperPeerDriver::apply_endpoint_event(EndpointDriverEvent ev, bool& progress) {
  AttemptInputs in{s_.url.authority(), s_.url, s_.transport, s_.marking_enabled};
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        using E = EndpointDriverEvent;
        if constexpr (std::is_same_v<T, E::QuicConnecting>) {
          if (s_.h3_race_active) {
            BASE_LOG_TRACE(kLog,
                           "SuperPeer handshake: received quorel Connecting, starting MASQUE "
                           "handshake session",
                           kv("pk", s_.pk), kv("remote_addr", base::to_string(e.address)),
                           kv("authority", in.authority));
            if (s_.connector)
              s_.h3_race_legs.push_back(
                  s_.connector->h3_attempt(std::move(e.attempt), e.address, in));
          } else if (!s_.h3_control_active()) {
            BASE_LOG_TRACE(kLog,
                           "SuperPeer handshake: ignoring duplicate Connecting (session already "
                           "active)",
                           kv("pk", s_.pk));
            s_.h3_connect_deadline.reset();
            BASE_LOG_TRACE(kLog, "SuperPeer: ignoring Connecting event while handshake session is active",
                           kv("pk", s_.pk));
          } else {
            s_.h3_connect_deadline.reset();
            BASE_LOG_TRACE(kLog,
                           "SuperPeer handshake: ignoring Connecting event (fallback control path "
                           "active)",
                           kv("pk", s_.pk));
          }
        } else if constexpr (std::is_same_v<T, E::QuicConnectingEarly>) {
          bool duplicate = std::any_of(s_.h3_race_legs.begin(), s_.h3_race_legs.end(),
                                       [](const auto& l) { return l->is_early_data(); });
          if (!duplicate && s_.h3_race_active) {
            BASE_LOG_TRACE(kLog,
                           "SuperPeer handshake: 0-RTT keys available; starting MASQUE handshake "
                           "session as early data",
                           kv("pk", s_.pk), kv("remote_addr", base::to_string(e.address)),
                           kv("authority", in.authority));
            if (s_.connector)
              s_.h3_race_legs.push_back(s_.connector->h3_attempt_early_data(
                  std::move(e.connection), std::move(e.acceptance), e.address, in));
            return;
          }
          if (!s_.h3_control_active()) {
            BASE_LOG_TRACE(kLog,
                           "SuperPeer handshake: ignoring duplicate 0-RTT Connecting (session "
                           "already active)",
                           kv("pk", s_.pk));
          } else {
            s_.h3_connect_deadline.reset();
            s_.h3_race_active = false;
            BASE_LOG_TRACE(kLog,
                           "SuperPeer handshake: ignoring 0-RTT Connecting event (fallback control "
                           "path active)",
                           kv("pk", s_.pk));
          }
        } else if constexpr (std::is_same_v<T, E::QuicConnectFailed>) {
          on_connect_request_failed(QuicConnect(e.error));
        } else if constexpr (std::is_same_v<T, E::FixedTargetConnecting>) {
          if (s_.fixed_target->on_fixed_connecting(std::move(e.attempt), e.address, e.target))
            progress = true;
        } else {
          BASE_LOG_DEBUG(kLog, "SuperPeer: fixed-target dial failed before a connection existed",
                         kv("pk", s_.pk), kv("target", base::to_string(e.target)));
          s_.fixed_target->remove_session(e.target);
        }
      },
      ev.v);
}

void SuperPeerDriver::dispatch_offer(bool& progress) {
  bool use_h3;
  if (s_.h3_ready()) {
    if (s_.h3_signal_send_fut) return;
    use_h3 = true;
  } else if (s_.h2_ready()) {
    use_h3 = false;
  } else {
    return;
  }
  if (s_.outgoing_offers.empty()) return;
  auto offer = std::move(s_.outgoing_offers.front());
  s_.outgoing_offers.pop_front();
  progress = true;
  // Half the queue free: room for the refused offers without a round trip per offer.
  if (s_.offer_room_wanted && s_.outgoing_offers.size() <= kMaxOutgoingOffers / 2) {
    s_.offer_room_wanted = false;
    s_.endpoint_outbox.push_back(StateEvent{s_.url, StateEvent::OfferRoom{}});
  }
  auto src = offer.src.to_string();
  auto dst = offer.dst.to_string();
  BASE_LOG_TRACE(kLog, "Dispatching SuperPeer signal offer", kv("pk", s_.pk), kv("node_peer", dst),
                 kv("src_pk", src), kv("dst_pk", dst), kv("session_id", offer.session_id));
  proto::SignalingCapsulePayload payload;
  payload.session_id = offer.session_id;
  payload.src_pk = offer.src;
  payload.dst_pk = offer.dst;
  for (const auto& c : offer.candidates) payload.candidates.push_back({c});
  std::vector<std::uint8_t> buf;
  if (auto r = proto::write_offer_capsule(payload, buf, proto::kOfferCapsuleType); !r) {
    BASE_LOG_WARN(kLog, "SuperPeer offer capsule encoding failed", kv("pk", s_.pk),
                  kv("node_peer", dst), kv("src_pk", src), kv("dst_pk", dst),
                  kv("error", r.error().message()));
    return;
  }
  if (use_h3) {
    auto stream = std::move(s_.h3_signal_stream);
    BASE_LOG_DEBUG(kLog, "SuperPeer signalling: offer request sent", kv("pk", s_.pk),
                   kv("node_peer", dst), kv("session_id", offer.session_id));
    BASE_LOG_TRACE(kLog, "Sending SuperPeer offer capsule on /signal", kv("pk", s_.pk),
                   kv("node_peer", dst), kv("src_pk", src), kv("dst_pk", dst));
    s_.h3_signal_send_fut =
        SuperPeerState::H3SignalSend{std::move(stream), base::Bytes::adopt(std::move(buf))};
    return;
  }
  auto stream = std::move(s_.h2_signal_send_stream);
  auto r = stream->send_data(base::Bytes::adopt(std::move(buf)));
  if (r) {
    s_.h2_signal_send_stream = std::move(stream);
    BASE_LOG_DEBUG(kLog, "SuperPeer signalling: offer request sent", kv("pk", s_.pk),
                   kv("node_peer", dst), kv("session_id", offer.session_id));
    return;
  }
  BASE_LOG_TRACE(kLog, "H2 signal stream offer send failed", kv("pk", s_.pk),
                 kv("error", r.error().message));
  stream.reset();
  if (s_.h3_attempt_under_way()) {
    drop_h2_path("h2 signal stream offer send failed during h3 upgrade");
    return;
  }
  record_h2_error(TunnelClosed(fmt::format("h2 signal offer send failed: {}", r.error().message)));
  drop_h2_path("h2 signal stream offer send failed");
}

}  // namespace tavrine_p2p::super_peer::client
