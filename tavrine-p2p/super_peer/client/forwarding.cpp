#include "tavrine-p2p/super_peer/client/forwarding.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "h3-quorel/connection.hpp"
#include "masque-proto/client/forwarding.hpp"
#include "masque-proto/response.hpp"
#include "masque/client/h3/stream.hpp"
#include "tavrine-p2p/super_peer/client/connection/requests.hpp"

namespace tavrine_p2p::super_peer::client::forwarding {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::super_peer::client::forwarding";
namespace mp = masque_proto;
using base::log::kv;

std::string text(const SocketAddr& a) { return base::to_string(a); }

bool contains(const std::vector<base::Bytes>& list, std::span<const std::uint8_t> bytes) {
  return std::any_of(list.begin(), list.end(), [&](const base::Bytes& b) {
    return std::equal(b.span().begin(), b.span().end(), bytes.begin(), bytes.end());
  });
}

// Appends a copy unless an equal one is there or the list is full.
void note(std::vector<base::Bytes>& list, std::span<const std::uint8_t> bytes, std::size_t bound) {
  if (list.size() >= bound || contains(list, bytes)) return;
  list.push_back(base::Bytes::copy_from(bytes));
}

void register_client_cid(FixedTargetTunnel& t, base::Bytes cid) {
  (void)t.tunnel.client.register_forwarded_client_cid(t.tunnel_id, std::move(cid));
}

// The relay address a QUIC-side address stands for, when it is one of a live tunnel mapping.
std::optional<SocketAddr> tunnel_peer(endpoint::transport::TransportState& transport,
                                      const SocketAddr& remote) {
  auto m = transport.lookup_mapped_address(remote);
  if (auto* live = std::get_if<endpoint::transport::MappedLive>(&m)) return live->peer_addr;
  return std::nullopt;
}

}  // namespace

SocketAddr canonical_target(const SocketAddr& addr) {
  if (addr.ip.is_v4()) return addr;
  const auto& o = addr.ip.v6().octets;
  const bool mapped = std::all_of(o.begin(), o.begin() + 10, [](auto b) { return b == 0; }) &&
                      o[10] == 0xff && o[11] == 0xff;
  if (!mapped) return addr;
  return SocketAddr{base::Ipv4Addr{{o[12], o[13], o[14], o[15]}}, addr.port, 0, 0};
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  std::size_t h = std::hash<std::uint32_t>()(a.port) ^ (a.flowinfo * 31u) ^ (a.scope_id * 131u);
  if (a.ip.is_v4()) {
    for (auto b : a.ip.v4().octets) h = h * 131 + b;
  } else {
    for (auto b : a.ip.v6().octets) h = h * 131 + b;
  }
  return h;
}

bool FixedTargetState::claimed(const SocketAddr& canonical) const {
  return sessions.contains(canonical) ||
         std::find(queue.begin(), queue.end(), canonical) != queue.end();
}

// ---- the CONNECT-UDP exchange ---------------------------------------------------------------

std::unique_ptr<FixedTargetTunnel> open_fixed_target_tunnel(
    std::uint64_t tunnel_id, ::h3::client::Connection h3_connection,
    ::h3::client::SendRequest request_sender, std::unique_ptr<masque::H3TunnelIo> stream,
    quorel::Connection connection, const SocketAddr& target) {
  auto client = mp::client::MasqueClient::new_fixed_target(
      true, tunnel_id, mp::ProxyTarget{target.ip, target.port}, target);
  return std::make_unique<FixedTargetTunnel>(FixedTargetTunnel{
      std::move(h3_connection), std::move(request_sender),
      masque::TunnelStream::h3(masque::EstablishedTunnel{std::move(client), {}}, tunnel_id,
                               std::move(stream)),
      std::move(connection), tunnel_id, target});
}

bool arm_forwarded_mode(FixedTargetTunnel& tunnel) {
  if (!tunnel.tunnel.demux) {
    BASE_LOG_TRACE(kLog, "no demux wired onto this tunnel; not arming the forwarded mode");
    return false;
  }
  return tunnel.tunnel.client.enable_quic_forwarding(tunnel.tunnel_id).has_value();
}

runtime::Task<FixedTargetOutcome> fixed_target_connect_udp(quorel::Connecting connecting,
                                                           std::string authority,
                                                           SocketAddr target,
                                                           SocketAddr super_peer_addr,
                                                           std::optional<ShimHandle> shim) {
  using O = FixedTargetOutcome;
  auto failed = [](SuperPeerClientError e) { return O{O::Failed{std::move(e)}}; };
  auto conn = co_await connecting;
  if (!conn) co_return failed(QuicConnect("fixed-target dial failed: " + conn.error().to_string()));
  quorel::Connection connection = std::move(*conn);
  auto built =
      co_await ::h3::client::build(std::make_unique<h3_quorel::H3Connection>(connection));
  if (!built) co_return failed(H3Build(built.error().to_string()));
  ::h3::client::Connection h3 = std::move(built->first);
  ::h3::client::SendRequest sender = std::move(built->second);
  auto request = connection::build_fixed_target_request(authority, target);
  if (!request) co_return failed(std::move(request.error()));

  // The HTTP/3 connection's own streams move while the request waits.
  auto driving = [&h3](auto& step) {
    return runtime::poll_fn([&h3, &step](runtime::Context& cx) {
      auto r = step.poll(cx);
      if (r.is_pending()) (void)h3.poll_drive(cx);
      return r;
    });
  };
  auto send = sender.send_request(std::move(*request));
  auto sent = co_await driving(send);
  if (!sent) {
    co_return failed(MasqueConnect("fixed-target CONNECT-UDP send failed: " + sent.error().to_string()));
  }
  ::h3::client::RequestStream stream = std::move(*sent);
  auto recv = stream.recv_response();
  auto response = co_await driving(recv);
  if (!response) {
    co_return failed(
        MasqueConnect("fixed-target CONNECT-UDP recv failed: " + response.error().to_string()));
  }
  const mp::ResponseHead head = std::move(*response);
  if (head.status < 200 || head.status > 299) co_return O{O::Refused{head.status}};
  if (!mp::header_is_true(head, "capsule-protocol")) co_return failed(InvalidConnectUdpResponse());
  bool negotiated = false;
  switch (mp::forwarding_acceptance(head)) {
    case mp::ForwardingAcceptance::Identity:
      negotiated = true;
      break;
    case mp::ForwardingAcceptance::OtherTransform:
      co_return failed(MasqueConnect(
          std::string(tavrine_p2p_proto::super_peer::client::kUnofferedQuicForwardingTransform)));
    case mp::ForwardingAcceptance::NotAccepted:
      break;
  }
  const std::uint64_t id = stream.id();
  auto io = masque::h3_tunnel_io(std::move(stream), h3.datagram_reader(), h3.datagram_sender());
  auto tunnel = open_fixed_target_tunnel(id, std::move(h3), std::move(sender), std::move(io),
                                         connection, target);
  if (negotiated && shim) {
    tunnel->tunnel.attach_forwarding_demux(std::move(*shim), super_peer_addr);
    const bool armed = arm_forwarded_mode(*tunnel);
    BASE_LOG_INFO(kLog, "SuperPeer: fixed-target tunnel armed the forwarded mode",
                  kv("target", text(target)), kv("armed", armed));
  }
  co_return O{O::Established{std::move(tunnel), negotiated}};
}

// ---- requests and dialling ------------------------------------------------------------------

void queue_fixed_target_tunnel(FixedTargetState& state, const SocketAddr& target) {
  const SocketAddr t = canonical_target(target);
  if (state.refused.contains(t) || state.claimed(t)) return;
  if (state.queue.size() + state.sessions.size() >= kMaxFixedTargets) {
    BASE_LOG_DEBUG(kLog, "fixed-target tunnels at their limit; the peer stays on the bound path",
                   kv("target", text(t)), kv("limit", kMaxFixedTargets));
    return;
  }
  BASE_LOG_DEBUG(kLog, "queuing a fixed-target tunnel for a peer's relay endpoint",
                 kv("target", text(t)));
  state.queue.push_back(t);
}

bool dial_fixed_target_tunnel(FixedTargetState& state, std::optional<SocketAddr> super_peer_addr,
                              const endpoint::SuperPeerUrl& url,
                              std::vector<endpoint::StateEvent>& outbox) {
  if (!super_peer_addr) return false;
  bool sent = false;
  while (!state.queue.empty()) {
    const SocketAddr t = state.queue.front();
    state.queue.pop_front();
    if (state.sessions.contains(t)) continue;
    BASE_LOG_DEBUG(kLog, "SuperPeer: dialling for a fixed-target tunnel", kv("target", text(t)),
                   kv("addr", text(*super_peer_addr)));
    outbox.push_back(endpoint::StateEvent{
        url, endpoint::StateEvent::FixedTargetQuicConnect{*super_peer_addr, t}});
    std::vector<base::Bytes> observed;
    if (auto it = state.early_own_cids.find(t); it != state.early_own_cids.end()) {
      observed = std::move(it->second);
      state.early_own_cids.erase(it);
    }
    state.sessions.emplace(t, FixedSession{FixedSession::Dialling{std::move(observed)}});
    sent = true;
  }
  return sent;
}

bool on_fixed_connecting(FixedTargetState& state, quorel::Connecting connecting,
                         const SocketAddr& addr, const SocketAddr& target,
                         const std::string& authority, std::optional<ShimHandle> shim) {
  const SocketAddr t = canonical_target(target);
  auto it = state.sessions.find(t);
  if (it == state.sessions.end()) {
    BASE_LOG_TRACE(kLog, "FixedConnecting for a session that is gone", kv("target", text(t)));
    return false;
  }
  auto* dialling = std::get_if<FixedSession::Dialling>(&it->second.v);
  if (!dialling) {
    BASE_LOG_TRACE(kLog, "duplicate FixedConnecting; dropping the later leg", kv("target", text(t)));
    return false;
  }
  auto observed = std::move(dialling->observed_cids);
  it->second.v = FixedSession::Opening{
      std::move(observed),
      fixed_target_connect_udp(std::move(connecting), authority, t, addr, std::move(shim))};
  return true;
}

FixedTargetTunnel* find_fixed_target_session(FixedTargetState& state, const SocketAddr& addr) {
  auto it = state.sessions.find(canonical_target(addr));
  if (it == state.sessions.end()) return nullptr;
  auto* e = std::get_if<FixedSession::Established>(&it->second.v);
  return e ? e->tunnel.get() : nullptr;
}

namespace {

// A target without a session keeps nothing: what was noted for it waited for a tunnel that will
// not stand, and a later request notes afresh.
void end_fixed_target_session(FixedTargetState& state, const SocketAddr& t) {
  state.sessions.erase(t);
  state.settled.erase(t);
  state.first_flights.erase(t);
  state.held_announcements.erase(t);
}

}  // namespace

void remove_fixed_target_session(FixedTargetState& state, const SocketAddr& target) {
  end_fixed_target_session(state, canonical_target(target));
}

void drop_fixed_target_sessions(FixedTargetState& state) {
  if (state.queue.empty() && state.sessions.empty() && state.refused.empty()) return;
  BASE_LOG_DEBUG(kLog, "SuperPeer: dropping every fixed-target session with the H3 path",
                 kv("sessions", state.sessions.size()));
  state.sessions.clear();
  state.queue.clear();
  state.refused.clear();
  state.settled.clear();
  state.early_own_cids.clear();
  state.first_flights.clear();
  state.held_announcements.clear();
}

// ---- sessions -------------------------------------------------------------------------------

bool on_fixed_target_outcome(FixedTargetState& state, runtime::Context& cx) {
  std::vector<std::pair<SocketAddr, FixedTargetOutcome>> done;
  for (auto& [target, session] : state.sessions) {
    auto* opening = std::get_if<FixedSession::Opening>(&session.v);
    if (!opening) continue;
    if (auto r = opening->task.poll(cx); r.is_ready()) done.emplace_back(target, std::move(r).value());
  }
  for (auto& [t, outcome] : done) {
    auto it = state.sessions.find(t);
    if (auto* e = std::get_if<FixedTargetOutcome::Established>(&outcome.v)) {
      BASE_LOG_INFO(kLog, "SuperPeer: fixed-target tunnel established", kv("target", text(t)),
                    kv("negotiated", e->negotiated));
      FixedTargetTunnel& tunnel = *e->tunnel;
      auto observed = std::move(std::get<FixedSession::Opening>(it->second.v).observed_cids);
      BASE_LOG_DEBUG(kLog, "installing buffered own-CID observations", kv("target", text(t)),
                     kv("count", observed.size()));
      for (auto& cid : observed) register_client_cid(tunnel, std::move(cid));
      if (auto f = state.first_flights.find(t); f != state.first_flights.end()) {
        BASE_LOG_DEBUG(kLog, "replaying buffered first flights", kv("target", text(t)),
                       kv("count", f->second.size()));
        for (const auto& d : f->second) tunnel.tunnel.client.follow_packet_cids(tunnel.tunnel_id, d.span());
        state.first_flights.erase(f);
      }
      if (auto h = state.held_announcements.find(t); h != state.held_announcements.end()) {
        BASE_LOG_DEBUG(kLog, "registering held gated announcements", kv("target", text(t)),
                       kv("count", h->second.size()));
        for (auto& cid : h->second) register_client_cid(tunnel, std::move(cid));
        state.held_announcements.erase(h);
      }
      it->second.v = FixedSession::Established{std::move(e->tunnel)};
    } else if (auto* r = std::get_if<FixedTargetOutcome::Refused>(&outcome.v)) {
      BASE_LOG_DEBUG(kLog, "SuperPeer refused the fixed-target tunnel; the peer stays on the bound path",
                     kv("target", text(t)), kv("status", r->status));
      end_fixed_target_session(state, t);
      if (state.refused.size() < kMaxRefused) state.refused.insert(t);
    } else {
      auto& f = std::get<FixedTargetOutcome::Failed>(outcome.v);
      BASE_LOG_DEBUG(kLog,
                     "SuperPeer: fixed-target tunnel setup failed; the peer stays on the bound path",
                     kv("target", text(t)), kv("error", f.error.message()));
      end_fixed_target_session(state, t);
    }
  }
  return !done.empty();
}

void observe_own_cid(FixedTargetState& state, const SocketAddr& destination,
                     std::span<const std::uint8_t> packet) {
  auto cid = mp::client::observe_long_header_scid(packet);
  if (!cid) return;
  const SocketAddr t = canonical_target(destination);
  auto it = state.sessions.find(t);
  if (it == state.sessions.end()) {
    // Only a target that is asked for keeps what it will need once dialled.
    if (std::find(state.queue.begin(), state.queue.end(), t) == state.queue.end()) return;
    BASE_LOG_DEBUG(kLog, "observing an own-CID ahead of any session", kv("target", text(t)));
    note(state.early_own_cids[t], cid->span(), kMaxNotedCids);
    return;
  }
  if (auto* e = std::get_if<FixedSession::Established>(&it->second.v)) {
    BASE_LOG_DEBUG(kLog, "registering an observed own first-flight CID", kv("target", text(t)));
    register_client_cid(*e->tunnel, std::move(*cid));
    return;
  }
  auto& observed = std::holds_alternative<FixedSession::Dialling>(it->second.v)
                       ? std::get<FixedSession::Dialling>(it->second.v).observed_cids
                       : std::get<FixedSession::Opening>(it->second.v).observed_cids;
  if (contains(observed, cid->span()) || observed.size() >= kMaxNotedCids) return;
  BASE_LOG_DEBUG(kLog, "buffering an observed own-CID until the session stands",
                 kv("target", text(t)));
  observed.push_back(std::move(*cid));
}

void note_first_flight(FixedTargetState& state, const SocketAddr& source,
                       std::span<const std::uint8_t> payload) {
  const SocketAddr t = canonical_target(source);
  if (auto* tunnel = find_fixed_target_session(state, t)) {
    tunnel->tunnel.client.follow_packet_cids(tunnel->tunnel_id, payload);
    return;
  }
  if (!state.claimed(t)) return;
  note(state.first_flights[t], payload, kMaxFirstFlights);
}

bool on_cid_hook_event(FixedTargetState& state, endpoint::cid_hook::NodePeerCidHook& hook,
                       endpoint::transport::TransportState& transport) {
  bool handled = false;
  while (auto event = hook.take_events()) {
    handled = true;
    if (auto* g = std::get_if<endpoint::cid_hook::Gated>(&*event)) {
      const auto peer = tunnel_peer(transport, g->remote);
      if (!peer) {
        BASE_LOG_TRACE(kLog, "cid hook: releasing a direct path's announcement",
                       kv("remote", text(g->remote)), kv("sequence", g->sequence));
        hook.release_gated(g->cid);
        continue;
      }
      const SocketAddr t = canonical_target(*peer);
      if (auto* tunnel = find_fixed_target_session(state, t)) {
        BASE_LOG_DEBUG(kLog, "cid hook: registering a gated own CID ahead of its announcement",
                       kv("peer", text(t)), kv("sequence", g->sequence));
        register_client_cid(*tunnel, base::Bytes::copy_from(g->cid.span()));
      } else if (!state.claimed(t)) {
        BASE_LOG_TRACE(kLog, "cid hook: releasing an announcement no tunnel here will claim",
                       kv("peer", text(t)), kv("sequence", g->sequence));
        hook.release_gated(g->cid);
      } else {
        BASE_LOG_TRACE(kLog, "cid hook: holding a gated announcement for a coming session",
                       kv("peer", text(t)), kv("sequence", g->sequence));
        note(state.held_announcements[t], g->cid.span(), kMaxNotedCids);
      }
      continue;
    }
    const auto& p = std::get<endpoint::cid_hook::PeerAnnounced>(*event);
    const auto peer = tunnel_peer(transport, p.remote);
    if (!peer) continue;
    const SocketAddr t = canonical_target(*peer);
    if (auto* tunnel = find_fixed_target_session(state, t)) {
      BASE_LOG_DEBUG(kLog, "cid hook: registering a peer-announced target CID, token and all",
                     kv("peer", text(t)));
      (void)tunnel->tunnel.client.register_forwarded_target_cid(
          tunnel->tunnel_id, base::Bytes::copy_from(p.cid.span()),
          base::Bytes::copy_from(p.reset_token.span()));
    }
  }
  for (auto& [t, session] : state.sessions) {
    auto* e = std::get_if<FixedSession::Established>(&session.v);
    if (!e) continue;
    auto* mt = e->tunnel->tunnel.client.tunnel(e->tunnel->tunnel_id);
    if (!mt || !mt->forwarded) continue;
    while (auto cid = mt->forwarded->pop_announce_ready()) {
      hook.release_gated(quorel_proto::ConnectionId(cid->span()));
      handled = true;
    }
  }
  return handled;
}

std::expected<bool, masque::IoError> on_fixed_target_registrations(
    FixedTargetState& state, endpoint::transport::TunnelFace* face, runtime::Context& cx) {
  bool moved = false;
  std::vector<SocketAddr> ended;
  for (auto& [t, session] : state.sessions) {
    auto* e = std::get_if<FixedSession::Established>(&session.v);
    if (!e) continue;
    FixedTargetTunnel& tunnel = *e->tunnel;
    auto* mt = tunnel.tunnel.client.tunnel(tunnel.tunnel_id);
    if (mt && !state.settled.contains(t) && mt->forwarded && mt->forwarded->settled_vcids()) {
      state.settled.insert(t);
      BASE_LOG_INFO(kLog,
                    "SuperPeer: fixed-target tunnel's registrations settled; short headers "
                    "forward raw",
                    kv("target", text(t)));
    }
    if (face) {
      while (auto d = tunnel.tunnel.client.pop_received(tunnel.tunnel_id)) {
        auto out = face->deliver_datagram({d->addr, std::move(d->payload), d->ecn});
        if (out.kind == endpoint::transport::DeliveryKind::Accepted) {
          moved = true;
          continue;
        }
        if (out.kind == endpoint::transport::DeliveryKind::FaceClosed) {
          return std::unexpected(masque::IoError{masque::IoError::Kind::BrokenPipe,
                                                 "the node closed its end of the MASQUE tunnel"});
        }
        face->register_waker(cx);
        break;
      }
    }
    for (int i = 0; i < 16 && masque::poll_tunnel_capsule_stream(tunnel.tunnel, cx); ++i) moved = true;
    if (auto d = tunnel.h3_connection.poll_drive(cx); d.is_ready() && !tunnel.tunnel.error) {
      tunnel.tunnel.record(masque::TunnelStreamError::plain(
          {masque::IoError::Kind::Other, "the tunnel's connection ended: " + d.value().to_string()}));
    }
    mt = tunnel.tunnel.client.tunnel(tunnel.tunnel_id);
    if (tunnel.tunnel.error || tunnel.capsule_failed() || !mt ||
        mt->state != mp::client::TunnelState::Active) {
      ended.push_back(t);
    }
  }
  for (const auto& t : ended) {
    BASE_LOG_DEBUG(kLog, "SuperPeer: fixed-target tunnel ended; the peer falls back to the bound path",
                   kv("target", text(t)));
    end_fixed_target_session(state, t);
    moved = true;
  }
  return moved;
}

}  // namespace tavrine_p2p::super_peer::client::forwarding
