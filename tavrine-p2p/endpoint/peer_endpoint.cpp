/*
 * Turns a dial candidate into a watched connection in two stages.
 * PeerEndpointCandidateAttempt::connect hands its endpoint to a ConnectFuture, whose poll either
 * waits for the handshake and then adopts the connection, or, with early data, adopts at the first
 * poll and then waits for the acceptance. A filled endpoint_ marks the object responsible for the
 * attempt, and settled_ records that the attempt was already adopted or ended, so that a
 * destructor does not end it a second time.
 */
#include "tavrine-p2p/endpoint/peer_endpoint.hpp"

#include "base/fatal.hpp"

namespace tavrine_p2p::endpoint {

WatchedConnection adopt_connection(const PeerEndpoint& endpoint, quorel::Connection conn,
                                   const AttemptKey& key, RelayContext relay, std::uint8_t origin,
                                   bool complete) {
  // Copied out first because relay is moved into watch below, before the flag is needed.
  const bool relayed = relay.remote_is_relay;
  auto transport = endpoint.transport();
  // A dial through a tunnel face knows the peer by the face's mapped address; the connection
  // records the peer's own address behind it.
  auto path0 = conn.path(quorel_proto::PathId{0});
  const auto quic_remote = path0 ? path0->remote_address() : std::nullopt;
  // Without a path 0 address the dialled candidate stands in, so a remote address is recorded
  // either way.
  const SocketAddr remote =
      PeerEndpoint::map_boundary_remote_addr(transport.get(), quic_remote.value_or(key.candidate))
          .addr;
  auto w = WatchedConnection::watch(std::move(conn), key.peer, remote, std::move(relay),
                                    endpoint.now(), endpoint.connectivity(), std::move(transport));
  const bool indirect = endpoint.inner()->on_connection_adopted(key, relayed, complete);
  std::uint8_t kind = origin;
  // Only Host is rewritten: an indirect Host dial is recorded as Relay, while other origins keep
  // their kind.
  if (indirect && kind == static_cast<std::uint8_t>(CandidateKind::Host))
    kind = static_cast<std::uint8_t>(CandidateKind::Relay);
  endpoint.record_connection(key.peer, w, kind);
  return w;
}

ConnectFuture::ConnectFuture(CandidateConnect connect, AttemptKey key, RelayContext relay,
                             PeerEndpoint endpoint, CandidateKind origin, bool early_data_enabled)
    : state_(Done{}),
      key_(std::move(key)),
      relay_(std::move(relay)),
      endpoint_(std::move(endpoint)),
      origin_(origin),
      early_data_enabled_(early_data_enabled) {
  if (auto* c = std::get_if<quorel::Connecting>(&connect.v))
    state_.emplace<quorel::Connecting>(std::move(*c));
  else {
    auto& p = std::get<1>(connect.v);
    state_.emplace<EarlyData>(EarlyData{std::move(p.first), std::move(p.second)});
  }
}

ConnectFuture::ConnectFuture(ConnectFuture&& other) noexcept
    : state_(std::move(other.state_)),
      key_(other.key_),
      relay_(std::move(other.relay_)),
      adopted_(std::move(other.adopted_)),
      endpoint_(std::move(other.endpoint_)),
      origin_(other.origin_),
      settled_(other.settled_),
      early_data_enabled_(other.early_data_enabled_) {
  // A moved-from variant or optional still holds its alternative, so the source is emptied by
  // hand. With endpoint_ reset its destructor returns at once and neither closes the connection
  // nor ends the attempt.
  other.state_.emplace<Done>();
  other.settled_ = true;
  other.endpoint_.reset();
}

ConnectFuture::~ConnectFuture() {
  if (!endpoint_) return;
  // EarlyData is still the state only while the acceptance is pending, because poll switches to
  // Done once it resolves. A connection already handed to the caller is therefore not closed here.
  if (auto* e = std::get_if<EarlyData>(&state_)) {
    auto r = kDialGivenUpReason;
    e->connection.close(quorel::VarInt::from_u64_or_die(0),
                        std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
  }
  state_.emplace<Done>();
  // An early-data dial that was polled at least once is settled by its adoption, so it is closed
  // above but not ended here. One that was never polled gets both.
  if (!settled_) endpoint_->inner()->end_candidate_attempt_on_drop(key_);
}

void ConnectFuture::end_unanswered() {
  // Does nothing after adoption or an earlier end. The dial state itself stays in place and is
  // released by the destructor.
  if (settled_ || !endpoint_) return;
  endpoint_->inner()->end_candidate_attempt(key_, /*unanswered=*/true);
  settled_ = true;
}

ConnectFuture::Output ConnectFuture::fail_identity(quorel::Connection& c) {
  auto r = kIdentityMissingReason;
  // Closed explicitly because poll has already moved the state to Done, which leaves the
  // destructor no connection to close.
  c.close(quorel::VarInt::from_u64_or_die(kCloseIdentityMissing),
          std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
  endpoint_->inner()->end_candidate_attempt(key_);
  settled_ = true;
  return std::unexpected(PeerIdentityError{PeerIdentityError::Kind::PeerIdentityMissing, {}});
}

runtime::Poll<ConnectFuture::Output> ConnectFuture::poll(runtime::Context& cx) {
  if (std::holds_alternative<Done>(state_)) base::fatal("ConnectFuture polled after completion");
  if (auto* e = std::get_if<EarlyData>(&state_)) {
    // Adoption happens once, on the first poll, so the connection is recorded before the
    // acceptance resolves; later polls find adopted_ filled and skip it. The connection and relay_
    // are passed as copies, since the state still needs its own handle.
    if (!adopted_) {
      adopted_ = adopt_connection(*endpoint_, e->connection, key_, relay_,
                                  static_cast<std::uint8_t>(origin_), /*complete=*/false);
      settled_ = true;
    }
    // Only readiness matters here; the acceptance result is not looked at. Success or failure is
    // decided by whether the connection has a close reason.
    if (e->acceptance.poll(cx).is_pending()) return runtime::pending;
    // Must be read before the state becomes Done, which destroys the EarlyData that e points to.
    auto err = e->connection.close_reason();
    state_.emplace<Done>();
    if (err)
      return Output(std::unexpected(PeerIdentityError{PeerIdentityError::Kind::Connection,
                                                      close_reason_from_connection_error(*err)}));
    if (!adopted_) base::fatal("registered at the first poll above");
    auto w = std::move(*adopted_);
    adopted_.reset();
    return Output(std::move(w));
  }
  auto& connecting = std::get<quorel::Connecting>(state_);
  auto r = connecting.poll(cx);
  if (r.is_pending()) return runtime::pending;
  auto result = std::move(r).value();
  state_.emplace<Done>();
  if (!result) {
    // A timeout counts as unanswered, while any other connection error ends the attempt with that
    // flag false.
    endpoint_->inner()->end_candidate_attempt(
        key_, /*unanswered=*/result.error().kind() == quorel::ConnectionError::Kind::TimedOut);
    settled_ = true;
    return Output(std::unexpected(PeerIdentityError{PeerIdentityError::Kind::Connection,
                                                    close_reason_from_connection_error(result.error())}));
  }
  auto id = peer_identity(*result);
  // A proven identity must equal the dialled key, whatever the early data setting. An absent
  // identity is accepted only with early data enabled, and the remaining cases go to
  // fail_identity.
  if ((id && *id == key_.peer) || (!id && early_data_enabled_)) {
    auto w = adopt_connection(*endpoint_, std::move(*result), key_, relay_,
                              static_cast<std::uint8_t>(origin_), /*complete=*/true);
    settled_ = true;
    return Output(std::move(w));
  }
  return fail_identity(*result);
}

PeerEndpointCandidateAttempt::PeerEndpointCandidateAttempt(PeerEndpointCandidateAttempt&& other) noexcept
    : relay_addrs_(std::move(other.relay_addrs_)),
      candidate_(other.candidate_),
      peer_(other.peer_),
      endpoint_(std::move(other.endpoint_)),
      kind_(other.kind_) {
  // Leaves the source without an endpoint, so its destructor does not end the attempt that this
  // object now carries.
  other.endpoint_.reset();
}

PeerEndpointCandidateAttempt::~PeerEndpointCandidateAttempt() {
  if (endpoint_) endpoint_->inner()->end_candidate_attempt_on_drop(key());
}

std::expected<ConnectFuture, PeerEndpointError> PeerEndpointCandidateAttempt::connect() {
  if (!endpoint_) base::fatal("PeerEndpointCandidateAttempt endpoint missing");
  // Taking the endpoint out passes on the duty to end the attempt: from here this object's
  // destructor does nothing, and a second connect() is fatal.
  PeerEndpoint endpoint = std::move(*endpoint_);
  endpoint_.reset();
  auto started = endpoint.inner()->connect_candidate(key(), kind_);
  if (!started) return std::unexpected(started.error());
  RelayContext relay;
  // The set drops duplicate relay addresses.
  relay.relay_addrs = std::set<SocketAddr>(relay_addrs_.begin(), relay_addrs_.end());
  relay.remote_is_relay = kind_ == CandidateKind::Relay;
  // The state lock is a temporary that is released at the end of this statement, before the
  // endpoint is moved into the future.
  const bool early = endpoint.inner()->lock()->tls.node_peer_early_data;
  return ConnectFuture(std::move(*started), key(), std::move(relay), std::move(endpoint), kind_, early);
}

}  // namespace tavrine_p2p::endpoint
