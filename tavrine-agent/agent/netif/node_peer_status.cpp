#include "tavrine-agent/agent/netif/node_peer_status.hpp"

#include <algorithm>
#include <chrono>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/netif/node_peer.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using base::log::kv;
using status::NodePeerConnectionInfo;
using State = status::NodePeerConnectionState;

constexpr std::string_view kLog = "tavrine_agent::agent::netif::node_peer";

enum : std::uint8_t { kDialing = 0, kLive = 1, kLiveMarked = 2, kEnded = 3 };

std::optional<std::uint64_t> ms_since(const std::optional<base::Instant>& at, base::Instant now) {
  if (!at) return std::nullopt;
  return elapsed_ms(*at, now);
}

std::optional<status::CandidateKind> candidate_kind(std::uint8_t b) {
  switch (b) {
    case 0:
      return status::CandidateKind::Host;
    case 1:
      return status::CandidateKind::Relay;
    case 2:
      return status::CandidateKind::Reflexive;
    default:
      return std::nullopt;
  }
}

status::NodePeerConnectionErrorInfo error_info(const ConnectionCloseCause::Error& e) {
  return {static_cast<status::NodePeerConnectionErrorKind>(std::min<std::uint8_t>(e.kind, 5)),
          e.message};
}

State state_of(std::uint8_t state, bool has_error) {
  switch (state) {
    case kDialing:
      return State::Connecting;
    case kLive:
      return State::Connected;
    case kLiveMarked:
      return State::Closed;
    default:
      return has_error ? State::Errored : State::Closed;
  }
}

// The entry's own fields over what the view or reading carries.
NodePeerConnectionInfo entry(status::NodePeerConnectionInfo detail, std::uint8_t state,
                             bool preferred, std::optional<std::uint64_t> stable_id,
                             SocketAddr remote, std::optional<IpAddr> local_ip,
                             std::optional<bool> peer_opened, std::uint8_t kind,
                             std::optional<ConnectionCloseCause::Error> error) {
  NodePeerConnectionInfo e = std::move(detail);
  e.state = state_of(state, error.has_value());
  e.preferred = preferred;
  e.stable_id = stable_id;
  e.remote_addr = remote;
  e.local_ip = local_ip;
  e.side = peer_opened ? std::optional(*peer_opened ? status::Side::Server : status::Side::Client)
                       : std::nullopt;
  e.candidate_kind = candidate_kind(kind);
  e.last_error = error ? std::optional(error_info(*error)) : std::nullopt;
  return e;
}

int state_rank(State s) {
  // live, dialing, ended, live with its marker set
  switch (s) {
    case State::Connected:
      return 0;
    case State::Connecting:
      return 1;
    case State::Errored:
      return 2;
    case State::Closed:
      return 3;
  }
  return 4;
}

std::vector<NodePeerConnectionInfo> connection_entries(const NodePeerShared& s,
                                                       const PeerStatusSnapshot& snap,
                                                       base::Instant now) {
  std::vector<NodePeerConnectionInfo> out;
  for (const auto& c : snap.live) {
    std::uint8_t kind = c.origin == 0 ? 0 : c.origin == 1 ? 1 : 255;
    auto e = entry(c.detail, c.marked ? kLiveMarked : kLive, c.selected, c.stable_id, c.remote,
                   c.local_ip, c.peer_opened, kind, std::nullopt);
    e.last_local_nat_traversal_initiated_ms = ms_since(c.local_nat_traversal_at, now);
    e.last_remote_nat_traversal_initiated_ms = ms_since(c.remote_nat_traversal_at, now);
    out.push_back(std::move(e));
  }
  if (out.size() >= 2)
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
      if (x.preferred != y.preferred) return x.preferred;
      int rx = state_rank(x.state), ry = state_rank(y.state);
      if (rx != ry) return rx < ry;
      if (x.stable_id != y.stable_id) return x.stable_id < y.stable_id;  // none first
      return x.remote_addr < y.remote_addr;
    });
  if (!out.empty()) return out;

  const PeerStatusSnapshot::DialEntry* dialing = nullptr;
  for (const auto& d : snap.dials) {
    if (!d.under_way) continue;
    if (!dialing || d.kind < dialing->kind ||
        (d.kind == dialing->kind && d.target < dialing->target))
      dialing = &d;
  }
  if (dialing) {
    out.push_back(entry({}, kDialing, false, std::nullopt, dialing->target, std::nullopt,
                        std::nullopt, dialing->kind, std::nullopt));
    return out;
  }
  if (s.last_connection) {
    const auto& r = s.last_connection->reading;
    out.push_back(entry(r.detail, kEnded, false, std::nullopt, r.remote, r.local_ip, r.peer_opened,
                        r.candidate_kind, s.last_connection->error));
    return out;
  }
  const PeerStatusSnapshot::DialEntry* failed = nullptr;
  for (const auto& d : snap.dials)
    if (d.last_failure && (!failed || d.failures >= failed->failures)) failed = &d;
  if (failed)
    out.push_back(entry({}, kEnded, false, std::nullopt, failed->target, std::nullopt, std::nullopt,
                        failed->kind, failed->last_failure->error()));
  return out;
}

std::vector<SocketAddr> relay_candidates(const PeerStatusSnapshot& snap) {
  std::vector<SocketAddr> all;
  for (const auto* v : {&snap.sent_offer, &snap.received_offer})
    if (*v) all.insert(all.end(), (*v)->relay_candidates.begin(), (*v)->relay_candidates.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

void clear_times(NodePeerShared& s) {
  s.last_incoming.reset();
  s.last_outgoing.reset();
  s.networks.clear();
}

}  // namespace

std::optional<ConnectionCloseCause::Error> ConnectionCloseCause::error() const {
  switch (kind) {
    case Kind::ClosedByPeer:
    case Kind::AbortedByPeer:
    case Kind::ClosedLocally:
      return std::nullopt;
    case Kind::TimedOut:
      return Error{0, "timed out"};
    case Kind::ResetByPeer:
      return Error{2, "reset by peer"};
    case Kind::TransportError:
      return Error{1, text};
    case Kind::OtherError:
      return Error{4, text};
  }
  return std::nullopt;
}

ConnectionCloseCause::Error DialOutcome::error() const {
  switch (kind) {
    case Kind::HandshakeTimeout:
      return {0,
              fmt::format("outgoing QUIC handshake timed out after {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
    case Kind::Closed:
      if (auto e = cause.error()) return *e;
      return {4, cause.text};
    case Kind::PeerIdentityMissing:
      return {3, text};
    case Kind::ConnectFailed:
      return {5, text};
    case Kind::Other:
      break;
  }
  return {4, text};
}

std::uint64_t elapsed_ms(base::Instant from, base::Instant to) {
  if (to <= from) return 0;
  // In unsigned ticks the difference of any two instants is exact; whole milliseconds of it
  // always fit, so the result never wraps.
  auto ticks = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
               static_cast<std::uint64_t>(from.time_since_epoch().count());
  using Period = base::Instant::period;
  static_assert(Period::num == 1 && Period::den % 1000 == 0);
  return ticks / static_cast<std::uint64_t>(Period::den / 1000);
}

void log_communication_state(const NodePeerShared& s, int side, bool present) {
  if (side == 2) return;
  if (side == 1)
    BASE_LOG_TRACE(kLog, "Node peer outgoing communication state changed",
                   kv("pk", s.pk.to_string()), kv("direction", "outgoing"),
                   kv("communication", present ? "Present" : "Absent"));
  else
    BASE_LOG_TRACE(kLog, "Node peer incoming communication state changed",
                   kv("pk", s.pk.to_string()), kv("direction", "incoming"),
                   kv("communication", present ? "Present" : "Absent"));
}

status::NodePeerStatusSource::Facts refresh_connections(NodePeerShared& s, PeerStatusReader* reader,
                                                        DatapathEndpoint* endpoint,
                                                        base::Instant now) {
  status::NodePeerStatusSource::Facts facts;
  if (!s.peer_handle) return facts;
  PeerStatusSnapshot snap =
      reader ? reader->peer_status_snapshot(*s.peer_handle) : PeerStatusSnapshot{};

  std::vector<const PeerStatusSnapshot::ClosedConnection*> fresh;
  for (const auto& c : snap.closed)
    if (std::find(s.seen_connection_ids.begin(), s.seen_connection_ids.end(), c.stable_id) ==
        s.seen_connection_ids.end())
      fresh.push_back(&c);
  s.seen_connection_ids.clear();
  for (const auto& c : snap.closed) s.seen_connection_ids.push_back(c.stable_id);

  const std::size_t remaining = snap.live.size();
  for (const auto* c : fresh) {
    auto error = c->cause.error();
    if (!c->marked && error) {
      if (c->reading)
        s.last_connection = std::make_unique<LastConnection>(LastConnection{*c->reading, error});
      else if (s.last_connection)
        s.last_connection->error = error;
    }
    if (c->reading) {
      std::optional<std::string> local;
      if (c->reading->local_ip) local = c->reading->local_ip->to_string();
      BASE_LOG_TRACE(kLog, "Node peer removed QUIC connection from active set",
                     kv("pk", s.pk.to_string()), kv("stable_id", c->stable_id),
                     kv("local_ip", local ? std::string_view(*local) : std::string_view("None")),
                     kv("remote", c->reading->remote.to_string()),
                     kv("remaining_connections", remaining));
    } else {
      BASE_LOG_TRACE(kLog, "Node peer connection closed but no reading came with it",
                     kv("pk", s.pk.to_string()), kv("stable_id", c->stable_id),
                     kv("remaining_connections", remaining));
    }
    bool was_active = s.incoming || s.outgoing;
    int side = 2;
    if (remaining == 0) {
      if (s.incoming) {
        s.incoming = false;
        side = 0;
      }
      if (!s.outgoing) clear_times(s);
    }
    log_communication_state(s, side, false);
    if (!s.incoming && !s.outgoing && was_active &&
        (!s.peer_handle || !endpoint || !endpoint->current_connection(*s.peer_handle)))
      clear_times(s);
  }

  facts.last_tx_ms = ms_since(s.last_outgoing, now);
  facts.last_rx_ms = ms_since(s.last_incoming, now);
  if (snap.sent_offer) facts.last_signal_offer_ms = elapsed_ms(snap.sent_offer->stored_at, now);
  if (snap.received_offer)
    facts.last_signal_offer_rx_ms = elapsed_ms(snap.received_offer->stored_at, now);
  facts.connections = connection_entries(s, snap, now);
  facts.relay_candidate_addresses = relay_candidates(snap);
  if (snap.sent_offer) facts.signal_offer_tx_candidate_addresses = snap.sent_offer->candidates;
  if (snap.received_offer)
    facts.signal_offer_rx_candidate_addresses = snap.received_offer->candidates;
  if (snap.next_offer) {
    status::NextSignalOfferInfo next;
    next.in_ms = elapsed_ms(now, snap.next_offer->at);
    if (snap.next_offer->cadence <= 1)
      next.cadence = static_cast<status::SignalOfferCadence>(snap.next_offer->cadence);
    facts.next_signal_offer = next;
  }
  for (const auto& [network, times] : s.networks)
    facts.network_activity[network] = status::PeerActivityInfo{ms_since(times.last_outgoing, now),
                                                               ms_since(times.last_incoming, now)};
  facts.wanted = snap.wanted;
  return facts;
}

}  // namespace tavrine_agent::agent::netif
