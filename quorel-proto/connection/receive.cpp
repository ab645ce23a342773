// The receive side of the protocol connection: datagram admission, coalesced packets, packet
// protection and the drop rules, the bookkeeping of authenticated packets, what a decrypted
// packet means in each connection state (Retry, version negotiation, handshake completion), and
// the connection state a failed packet leaves behind.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
// Tag shared by the log lines below. migration.cpp logs under the same string, so one filter on it
// covers both sources.
constexpr std::string_view kLog = "quorel_proto::connection";
using base::log::kv;

// Remote socket addresses and, when both know it, the local IP.
bool same_network_path(const NetworkPath& a, const NetworkPath& b) {
  return a.remote == b.remote && a.local_ip == b.local_ip;
}

// Name for log lines. A header without a packet number space is a Retry or a Version Negotiation
// packet, so the fallback needs to tell just those two apart.
const char* space_name(const Packet& p) {
  if (auto s = p.header.space()) return to_string(*s);
  return std::holds_alternative<header::Retry>(p.header.get()) ? "Retry" : "VersionNegotiate";
}

// Points into the header, so the result is good only while that header lives. Null means a short
// header, which carries no source CID. process_retry dereferences the result unchecked because it
// is called for Retry headers alone.
const ConnectionId* src_cid_of(const Header& h) {
  return std::visit(
      Overloaded{
          [](const header::Initial& i) -> const ConnectionId* { return &i.src_cid; },
          [](const header::Long& l) -> const ConnectionId* { return &l.src_cid; },
          [](const header::Retry& r) -> const ConnectionId* { return &r.src_cid; },
          [](const header::VersionNegotiate& v) -> const ConnectionId* { return &v.src_cid; },
          [](const header::Short&) -> const ConnectionId* { return nullptr; }},
      h.get());
}

ConnectionError to_connection_error(TransportError e) {
  return ConnectionError::transport(std::move(e));
}

}  // namespace

// ---- events from the endpoint ----

void Connection::handle_event(ProtoConnectionEvent&& event) {
  // The datagram is moved out of the event, so its buffers pass down to decryption without a copy.
  // New identifiers are read in place.
  std::visit(
      Overloaded{[&](ProtoConnectionEvent::Datagram& d) { handle_datagram(std::move(d.datagram)); },
                 [&](ProtoConnectionEvent::NewIdentifiers& n) { handle_new_identifiers(n); }},
      event.v);
}

// Takes one batch of CIDs, made for a single path, from the endpoint. The first entry names the
// path for the whole batch; an empty batch counts as path zero. The CIDs are registered locally
// and then queued to be announced to the peer.
void Connection::handle_new_identifiers(const ProtoConnectionEvent::NewIdentifiers& n) {
  const PathId path_id = n.ids.empty() ? PathId::ZERO : n.ids.front().path_id;
  // The path may have been abandoned between asking for CIDs and getting them. Handing them back
  // as retired lets the endpoint release them, since nothing will announce them to the peer. A
  // drained connection skips even that.
  if (rs_.abandoned.contains(path_id.value)) {
    if (state_.is_drained()) return;
    for (const IssuedCid& c : n.ids) {
      endpoint_events_.push_back(
          EndpointEvent{EndpointEvent::RetireConnectionId{n.now, path_id, c.sequence, false}});
    }
    return;
  }
  // The first batch for a path creates its state from the length and lifetime in the event; later
  // batches extend that state and leave those two values unread.
  auto it = local_cid_state_.find(path_id.value);
  if (it == local_cid_state_.end()) {
    it = local_cid_state_.emplace(path_id.value, CidState(n.cid_len, n.cid_lifetime, n.now, 0))
             .first;
  }
  std::vector<CidState::IssuedCid> issued;
  issued.reserve(n.ids.size());
  for (const IssuedCid& c : n.ids) issued.push_back({c.sequence, c.id, c.reset_token});
  it->second.new_cids(issued, n.now);

  auto& pending = space_mut(SpaceId::Data).pending;
  // Queued back to front: a batch with sequences 1, 2, 3 is appended as 3, 2, 1, which leaves
  // sequence 1 at the back of the queue.
  for (auto c = n.ids.rbegin(); c != n.ids.rend(); ++c) {
    pending.new_cids.push_back(Retransmits::IssuedCid{path_id, c->sequence, c->id, c->reset_token});
  }

  // One timer serves the CIDs of every path, so it takes the earliest deadline among them. With
  // deadlines at 40 s and 25 s it is set to 25 s. When no path has a deadline, the timer is left
  // as it was.
  std::optional<Instant> earliest;
  for (const auto& [_, st] : local_cid_state_) {
    if (auto t = st.next_timeout(); t && (!earliest || *t < *earliest)) earliest = *t;
  }
  if (earliest) timers_.set(Timer::connection(ConnTimer::PushNewCid), *earliest);
}

// ---- datagrams ----

void Connection::handle_datagram(ConnectionDatagram&& dg) {
  BASE_LOG_SPAN(pkt_span, base::log::Level::Trace, kLog, "pkt", kv("path_id", dg.path_id.value));
  const Instant now = dg.now;
  const PathId path_id = dg.path_id;

  // Path ids other than zero depend on multipath, which is negotiated by the handshake itself, so
  // before that ends such a packet has no meaning yet.
  if (path_id != PathId::ZERO && state_.is_handshake()) {
    BASE_LOG_DEBUG(kLog, "discarding multipath packet during handshake",
                   kv("network_path", dg.network_path.to_string()), kv("path_id", path_id.value));
    return;
  }

  // Read before the packet is processed and used at the end: if the budget was what kept the path
  // silent, the bytes just received may free it, and the loss timer has to be worked out again.
  bool blocked = false;
  // From another address than the path's: what it sends bounds an answer sent back there.
  bool off_path = false;
  // An id that is neither known nor abandoned passes through: on a server receive_authenticated
  // may open the path, but not before the packet has been authenticated. An abandoned id stops
  // here, so late packets cannot bring the path back.
  if (auto it = paths_.find(path_id); it == paths_.end()) {
    if (rs_.abandoned.contains(path_id.value)) {
      BASE_LOG_TRACE(kLog, "discarding packet for discarded path", kv("path_id", path_id.value));
      return;
    }
  } else {
    const PathData& known = it->second.data;
    // Handshake keys outlive the handshake state for a while on a client. An address may change
    // after both are gone, which is what settled stands for.
    const bool handshake_keys = keys_.space(SpaceId::Handshake).has_value();
    const bool settled = !state_.is_handshake() && !handshake_keys;
    bool remote_may_move = false;
    bool local_may_change = false;
    // On a server the peer may move if migration is configured or NAT traversal was negotiated.
    // Our own address may change only under NAT traversal, because a client is expected to keep
    // sending to the address it connected to.
    if (const auto* server = std::get_if<ServerSide>(&side_)) {
      const bool migration = server->server_config && server->server_config->migration;
      remote_may_move = settled && (migration || nat_traversal_.negotiated());
      local_may_change = settled && nat_traversal_.negotiated();
    } else {
      // During the handshake a client follows the server to another address only while
      // allow_server_migration holds; record_received_packet clears it on the first Handshake
      // packet. Afterwards a move of the server needs NAT traversal.
      if (const auto* hs = state_.as_handshake()) {
        remote_may_move = hs->allow_server_migration;
      } else {
        remote_may_move = !handshake_keys && nat_traversal_.negotiated();
      }
      local_may_change = settled;
    }
    // A reference into the path record, which processing may replace when the peer migrates.
    // Everything needed from it later is therefore reduced to the two flags before handle_packet
    // runs.
    const NetworkPath& kp = known.network_path();
    const bool remote_moved = dg.network_path.remote != kp.remote;
    // These address rules run before any decryption, so a stray datagram costs a few compares and
    // changes neither statistics nor budget.
    if (remote_moved && !remote_may_move) {
      BASE_LOG_TRACE(kLog, "discarding packet from unrecognized peer", kv("path_id", path_id.value),
                     kv("network_path", dg.network_path.to_string()),
                     kv("known_path.network_path", kp.to_string()));
      return;
    }
    // The local address is compared only when both sides of the comparison are known. A path that
    // has not learned its local IP yet accepts a datagram on any of them.
    if (kp.local_ip && dg.network_path.local_ip && *kp.local_ip != *dg.network_path.local_ip &&
        !local_may_change) {
      BASE_LOG_TRACE(kLog, "discarding packet sent to incorrect interface",
                     kv("path_id", path_id.value), kv("network_path", dg.network_path.to_string()),
                     kv("known_path.network_path", kp.to_string()));
      return;
    }
    blocked = known.validation.anti_amplification_blocked(0);
    // The remotes were compared above: every datagram comes through here.
    off_path = remote_moved || kp.local_ip != dg.network_path.local_ip;
  }

  // Both lengths in this function are taken before the buffer they describe is moved away; read
  // later they would describe an emptied object.
  const std::size_t first_len = dg.first_packet.len();
  PathStats& stats = stats_.path_stats_entry(path_id);
  stats.udp_rx.datagrams = saturating_add(stats.udp_rx.datagrams, std::uint64_t{1});
  stats.udp_rx.bytes = saturating_add(stats.udp_rx.bytes, first_len);

  handle_packet(now, dg.network_path, path_id, dg.ecn, std::move(dg.first_packet));

  // Credit after processing: a packet that created or validated the path counts for it.
  if (auto it = paths_.find(path_id); it != paths_.end()) {
    it->second.data.validation.grant_anti_amplification_budget(first_len);
  }
  // A 1200-byte datagram with a first packet of 300 bytes counts as one datagram. It adds 300 and
  // then 900 to the byte count, and the budget grows by the same two amounts, the 900 inside
  // handle_coalesced.
  const std::size_t rest_len = dg.rest ? dg.rest->size() : 0;
  if (dg.rest) {
    PathStats& s = stats_.path_stats_entry(path_id);
    s.udp_rx.bytes = saturating_add(s.udp_rx.bytes, rest_len);
    handle_coalesced(now, dg.network_path, path_id, dg.ecn, std::move(*dg.rest));
  }
  // Counted after processing, so that the datagram carrying the challenge counts.
  if (off_path && spaces_[idx(SpaceId::Data)]) {
    // The credit covers the whole datagram, 1200 bytes in the example above, and goes to the
    // address it came from, not to the address of the path. With no response waiting there is
    // nothing to credit.
    if (PacketNumberSpace* data = spaces_[idx(SpaceId::Data)]->find(path_id);
        data && !data->path_responses.empty())
      data->path_responses.credit(dg.network_path, first_len + rest_len);
  }
  // The path is looked up once more because processing may have removed it.
  if (blocked && has_path(path_id)) set_loss_detection_timer(now, path_id);
}

void Connection::handle_coalesced(Instant now, const NetworkPath& network_path, PathId path_id,
                                  std::optional<EcnCodepoint> ecn, std::vector<std::uint8_t> data) {
  // Reached when the first packet did not open a path, for example because it failed
  // authentication. The tail has no budget or statistics to be charged to, so it is dropped whole.
  auto it = paths_.find(path_id);
  if (it == paths_.end()) {
    BASE_LOG_TRACE(kLog, "discarding coalesced datagram tail for unknown path",
                   kv("path_id", path_id.value));
    return;
  }
  // Credits the whole tail once, up front, so the loop must not credit its packets one by one. It
  // also lets an answer to the first of them use the full amount.
  it->second.data.validation.grant_anti_amplification_budget(data.size());
  // A short header does not say how long its destination CID is, so the decoder has to be told.
  // Before any CIDs are registered, the length the connection was created with applies.
  const std::size_t cid_len =
      local_cid_state_.empty() ? cid_len_ : local_cid_state_.begin()->second.cid_len();
  const std::array<std::uint32_t, 1> versions{version_};
  const bool grease = endpoint_config_ ? endpoint_config_->grease_quic_bit : true;
  // Each round splits one packet off the front and takes the remainder as the new data. A header
  // that cannot be decoded ends the loop, because the start of the next packet is then unknown. A
  // packet that merely fails to decrypt does not: its length was readable, and the packets behind
  // it still get their turn.
  while (!data.empty()) {
    auto decoded = PartialDecode::create(std::move(data), cid_len, versions, grease);
    if (!decoded) {
      BASE_LOG_TRACE(kLog, "malformed header: {}", decoded.error().to_string());
      return;
    }
    auto [partial, rest] = std::move(*decoded);
    handle_packet(now, network_path, path_id, ecn, std::move(partial));
    if (!rest) return;
    data = std::move(*rest);
  }
}

// ---- packets ----

void Connection::handle_packet(Instant now, const NetworkPath& network_path, PathId path_id,
                               std::optional<EcnCodepoint> ecn, PartialDecode&& partial) {
  // Removes header protection and compares the datagram with the peer's stateless reset token for
  // this path. No result means nothing could be made of the packet, and it is dropped without a
  // trace in the state.
  std::optional<UnprotectResult> unprotected =
      decrypt_packet(std::move(partial), keys_, remote_reset_token(path_id));
  if (!unprotected) return;

  // Kept to detect transitions at the end, whether they come from an error here or from a frame
  // handled deeper down.
  const State::Kind before = state_.kind();
  // Boxed: only a packet that ends the connection fills it, and an empty optional of it costs a
  // zero-fill of the whole error on every packet.
  std::unique_ptr<ConnectionError> error;
  std::optional<std::uint64_t> number;
  bool dropped = false;

  if (unprotected->packet) {
    Packet& packet = *unprotected->packet;
    BASE_LOG_TRACE(kLog, "got {} packet ({} bytes) from {} using id {}", space_name(packet),
                   packet.buf.size(), network_path.to_string(),
                   packet.header.dst_cid().to_string());
    // Packet numbers travel truncated, and the largest one received on this path and space serves
    // to restore them. With 1000 as the largest, a one-byte number 0xEA is read as 1002 (0x3EA).
    // Each path counts for itself, so the lookup goes by path as well as by space.
    std::optional<std::uint64_t> largest;
    const std::optional<SpaceId> packet_space_id = packet.header.space();
    if (const auto s = packet_space_id) {
      if (const PacketSpace* sp = packet_space(*s)) {
        if (const PacketNumberSpace* pns = sp->find(path_id)) largest = pns->rx_packet_number;
      }
    }
    auto opened = decrypt_packet_body(packet, keys_, path_id, largest);
    if (!opened) {
      // An error without an inner error means the tag did not match, which can happen to any stray
      // packet and normally costs just that packet. An inner error means the packet was authentic
      // but illegal, and that closes the connection.
      if (!opened.error().error) {
        BASE_LOG_DEBUG(kLog, "failed to authenticate packet");
        keys_.authentication_failures =
            saturating_add(keys_.authentication_failures, std::uint64_t{1});
        const auto& k = keys_.space(highest_space_);
        // With a limit of L, failure number L is still dropped and number L + 1 ends the
        // connection. The counter belongs to the connection, while the limit comes from the keys
        // of the highest space reached.
        if (k && keys_.authentication_failures > k->packet.local->integrity_limit()) {
          error = std::make_unique<ConnectionError>(ConnectionError::transport(
              TransportError(TransportErrorCode::AEAD_LIMIT_REACHED, "integrity limit violated")));
        } else {
          // Not a return yet: a stateless reset looks like a packet that fails authentication, so
          // the check further down must still run and may clear this flag.
          dropped = true;
        }
      } else {
        BASE_LOG_WARN(kLog, "illegal packet: {}", opened.error().error->to_string());
        error =
            std::make_unique<ConnectionError>(ConnectionError::transport(*opened.error().error));
      }
    } else if (*opened) {
      // Read in place: a copy reloads the flags just written, in one word.
      const DecryptResult& r = **opened;
      number = r.number;
      const SpaceId space = *packet_space_id;
      // The peer has acknowledged a packet sent under our new keys. This packet number marks where
      // the previous keys end, and the timer keeps them a little longer for packets that were
      // reordered.
      if (r.outgoing_key_update_acked && keys_.previous_keys) {
        keys_.previous_keys->end = std::pair{r.number, now};
        set_key_discard_timer(now, space);
      }
      // The keys move on only after the packet has been opened with the next ones. Acting on the
      // key phase bit alone would let a damaged packet put both sides out of step.
      if (r.incoming_key_update) {
        BASE_LOG_TRACE(kLog, "key update authenticated");
        update_keys(std::pair{r.number, now}, true);
        set_key_discard_timer(now, space);
      }
    }
  }
  if (unprotected->stateless_reset) {
    // The peer lost its state: whatever the bytes decrypted to, the connection is over.
    BASE_LOG_DEBUG(kLog, "got stateless reset");
    // Replaces any error set above, so a reset takes precedence over an exceeded integrity limit
    // or an illegal packet.
    error = std::make_unique<ConnectionError>(ConnectionError::reset());
    dropped = false;
  }
  if (dropped) return;

  if (!error && unprotected->packet) {
    Packet& packet = *unprotected->packet;
    // Taken before the packet is moved into receive_authenticated. The name is a static string, so
    // it outlives the move.
    const char* space = space_name(packet);
    // Initialized from the call, not default-built and assigned over: the outcome is large.
    const auto receive = [&]() -> std::optional<std::expected<void, ConnectionError>> {
      // Two separate returns, so that the log span of either form stays open for the duration of
      // the call.
      if (number) {
        BASE_LOG_SPAN(recv_span, base::log::Level::Trace, kLog, "recv", kv("space", space),
                      kv("pn", *number));
        return receive_authenticated(now, network_path, path_id, ecn, number, std::move(packet));
      }
      BASE_LOG_SPAN(recv_span, base::log::Level::Trace, kLog, "recv", kv("space", space));
      return receive_authenticated(now, network_path, path_id, ecn, number, std::move(packet));
    };
    std::optional<std::expected<void, ConnectionError>> outcome = receive();
    // No outcome means a receive rule discarded the packet. Returning here skips the close
    // handling below, so a duplicate, for instance, does not trigger another close.
    if (!outcome) return;
    if (!*outcome) error = std::make_unique<ConnectionError>(std::move(outcome->error()));
  }

  if (error) on_packet_error(std::move(*error));

  const bool was_live = before == State::Kind::Handshake || before == State::Kind::Established;
  // A live connection has just ended. Its other timers have no purpose any more, and the Close
  // timer bounds how long late packets are still answered or absorbed: with a PTO of 100 ms it
  // fires after 300 ms. A drained connection has nothing to wait for and gets no timer.
  if (was_live && state_.is_closed()) {
    stop_all_timers();
    if (!state_.is_drained()) {
      timers_.set(Timer::connection(ConnTimer::Close),
                  saturating_add(now, saturating_mul(pto(highest_space_), 3)));
    }
  }
  // Covers a connection that was already closing when, say, a stateless reset arrived: the Close
  // timer set earlier would otherwise fire on a drained connection.
  if (before != State::Kind::Drained && state_.is_drained()) {
    timers_.stop(Timer::connection(ConnTimer::Close));
  }
  // Tested on every packet that gets this far, not just on the transition: a peer that keeps
  // sending has probably missed our close, so it is sent again. Draining and drained states send
  // nothing.
  if (state_.kind() == State::Kind::Closed) {
    if (auto it = paths_.find(path_id); it != paths_.end()) {
      const PathData& d = it->second.data;
      // An unvalidated path gets its close too: a server that fails on the client's first
      // flight would otherwise leave the client waiting for its idle timeout. The transmit
      // path keeps such a close within the anti-amplification budget.
      if (same_network_path(d.network_path(), network_path)) send_close_ = true;
    }
  }
}

// Applies the receive rules in order: address, duplicates, state, then bookkeeping, then the
// frames. An empty result means the packet was discarded, an error means the connection has
// failed. Retry and Version Negotiation packets come through here too, without a number.
std::optional<std::expected<void, ConnectionError>> Connection::receive_authenticated(
    Instant now, const NetworkPath& network_path, PathId path_id, std::optional<EcnCodepoint> ecn,
    const std::optional<std::uint64_t>& number, Packet&& packet) {
  if (auto* hs = state_.as_handshake()) {
    if (auto it = paths_.find(path_id); it != paths_.end()) {
      NetworkPath& known = it->second.data.validation.network_path;
      // The path takes over the new address here, after decryption, and not in handle_datagram,
      // which lets the packet pass but leaves the record alone.
      if (!on_current_network_path(known, network_path)) {
        if (hs->allow_server_migration) {
          BASE_LOG_TRACE(kLog, "server migrated to new remote",
                         kv("network_path", network_path.to_string()),
                         kv("prev", known.to_string()));
          known = network_path;
        } else {
          BASE_LOG_DEBUG(kLog, "discarding packet with unexpected remote during handshake",
                         kv("recv_path", network_path.to_string()),
                         kv("expected_path", known.to_string()));
          return std::nullopt;
        }
      }
    }
  }

  const std::optional<SpaceId> space = packet.header.space();
  if (number && space) {
    if (PacketSpace* sp = packet_space(*space)) {
      // The insertion both tests and records the number, so it has to come before any frame is
      // applied: a repeated packet must not take effect twice. A path without a number space yet
      // has nothing to compare with.
      if (PacketNumberSpace* pns = sp->find(path_id); pns && !pns->dedup.insert(*number)) {
        BASE_LOG_DEBUG(kLog, "discarding possible duplicate packet");
        return std::nullopt;
      }
    }
  }

  // Reordering can bring 1-RTT packets in before the handshake ends. The drop comes before the
  // bookkeeping, so the packet is not acknowledged and the peer will send its contents again.
  if (packet.header.is_short() && state_.is_handshake()) {
    BASE_LOG_TRACE(kLog, "dropping short packet during handshake");
    return std::nullopt;
  }

  if (!is_client() && state_.is_handshake()) {
    if (const auto* init = std::get_if<header::Initial>(&packet.header.get())) {
      // handle_first_packet stored the token of the Initial that opened the connection, and later
      // Initials must repeat it byte for byte. If the first one had no token, a later one that
      // carries a token is dropped.
      const auto& expected = state_.as_handshake()->expected_token;
      if (!std::equal(expected.begin(), expected.end(), init->token.data(),
                      init->token.data() + init->token.size()) ||
          expected.size() != init->token.size()) {
        BASE_LOG_WARN_LIMITED(kLog, "discarding Initial with invalid retry token");
        return std::nullopt;
      }
    }
  }

  // Once closed, the packet skips timers, acknowledgements and path creation, but still goes on to
  // processing, where a close from the peer is looked for.
  if (!state_.is_closed()) {
    bool spin = false;
    if (const auto* s = std::get_if<header::Short>(&packet.header.get())) spin = s->spin;
    if (!is_client() && !rs_.abandoned.contains(path_id.value)) {
      // Has to be read before ensure_remote_path, which creates the record: afterwards a new path
      // could not be told from an old one.
      const bool known = has_path(path_id);
      PathData& d = ensure_remote_path(path_id, network_path, now, number);
      // A path the client opened to an address we never validated (a NAT-traversal path to
      // another of our interfaces, say) is challenged as a migrated one is: until then nothing
      // but probes may leave on it.
      if (!known && !d.validation.validated) d.validation.send_new_challenge = true;
    }
    // False on a client for a path id it did not open. Such a packet goes unrecorded, and
    // process_decrypted_packet discards it.
    if (has_path(path_id)) {
      // Retry and Version Negotiation packets have no space and are booked under Initial. They
      // raise total_authed_packets_ as well, before they are processed, which is why the checks on
      // them later compare with 1 and not with 0.
      record_received_packet(now, space.value_or(SpaceId::Initial), path_id, ecn, number, spin,
                             packet.header.is_short(), network_path);
    }
  }
  return process_decrypted_packet(now, network_path, path_id, number, std::move(packet));
}

// Turns a failure into the state the connection is left in. Closed still sends our close to the
// peer; draining and drained do not.
void Connection::on_packet_error(ConnectionError error) {
  using Kind = ConnectionError::Kind;
  const State::Kind k = state_.kind();
  // A draining or drained connection has nothing left to say; a bad packet changes nothing.
  const bool can_close =
      k == State::Kind::Handshake || k == State::Kind::Established || k == State::Kind::Closed;
  switch (error.kind()) {
    case Kind::TransportError:
      // Straight to drained, without a close: past the limit the keys must not be used any
      // further.
      if (error.transport_error().code == TransportErrorCode::AEAD_LIMIT_REACHED) {
        if (!state_.is_drained()) state_.move_to_drained(std::move(error), endpoint_events_);
        break;
      }
      BASE_LOG_DEBUG(kLog, "closing connection due to transport error: {}",
                     error.transport_error().to_string());
      if (can_close) state_.move_to_closed(error.transport_error());
      break;
    case Kind::Reset:
      if (!state_.is_drained()) state_.move_to_drained(std::move(error), endpoint_events_);
      break;
    case Kind::ConnectionClosed:
      if (can_close) state_.move_to_closed(CloseReason{error.connection_close()});
      break;
    case Kind::ApplicationClosed:
      if (can_close) state_.move_to_closed(CloseReason{error.application_close()});
      break;
    // A peer that does not speak our version could not read a close, so the connection drains
    // without sending one.
    case Kind::VersionMismatch:
      if (can_close) state_.move_to_draining(std::move(error), endpoint_events_);
      break;
    // The remaining kinds, a timeout for example, do not arise from a packet, so meeting one here
    // is a programming error.
    default:
      fatal(fmt::format("packet processing produced {}", error.debug()));
  }
  if (state_.is_closed()) close_streams();
}

// Entry for the packet that creates a server connection. It arrives already decrypted, so it
// bypasses handle_packet and receive_authenticated, and their essential steps are repeated here.
// An error goes back to the caller and leaves the coalesced rest unread.
std::expected<void, ConnectionError> Connection::handle_first_packet(
    Instant now, const NetworkPath& network_path, std::optional<EcnCodepoint> ecn,
    std::uint64_t packet_number, Packet packet, std::optional<std::vector<std::uint8_t>> rest) {
  BASE_LOG_SPAN(first_span, base::log::Level::Trace, kLog, "first recv");
  // Assigned, not added: this is the first receipt on the path. The coalesced rest is credited by
  // handle_coalesced.
  path_data_mut(PathId::ZERO).validation.total_recvd = packet.buf.size();
  auto* hs = state_.as_handshake();
  if (!hs) fatal("first packet outside the handshake");
  // Must be saved before the packet is moved into processing, and before the coalesced rest, whose
  // Initials are already compared with it.
  if (const auto* init = std::get_if<header::Initial>(&packet.header.get())) {
    hs->expected_token.assign(init->token.data(), init->token.data() + init->token.size());
  }
  record_received_packet(now, SpaceId::Initial, PathId::ZERO, ecn, packet_number, false, false,
                         network_path);
  if (auto r = process_decrypted_packet(now, network_path, PathId::ZERO, packet_number,
                                        std::move(packet));
      !r) {
    return r;
  }
  if (rest) handle_coalesced(now, network_path, PathId::ZERO, ecn, std::move(*rest));
  return {};
}

// ---- received-packet bookkeeping ----

void Connection::record_received_packet(Instant now, SpaceId space, PathId path_id,
                                        std::optional<EcnCodepoint> ecn,
                                        std::optional<std::uint64_t> pn, bool spin, bool is_1rtt,
                                        const NetworkPath& network_path) {
  // Callers make sure the path exists: receive_authenticated tests has_path, and
  // handle_first_packet has just used path zero.
  auto it = paths_.find(path_id);
  if (it == paths_.end()) fatal("known path");
  PathData& path = it->second.data;
  const bool on_current = on_current_network_path(path.network_path(), network_path);
  total_authed_packets_ = saturating_add(total_authed_packets_, std::uint64_t{1});
  reset_keep_alive(path_id, now);
  reset_idle_timeout(now, space, path_id);
  // QUIC lets a packet we send restart the idle timeout too, but only the first ack-eliciting one
  // after a receipt. This notes that there has been a receipt.
  path.recovery.idle_reset_permitted = true;
  if (on_current && ecn) receiving_ecn_ = true;

  if (!pn) {
    // ECN marks still count for the packet's space.
    if (PacketSpace* sp = packet_space(space)) {
      if (PacketNumberSpace* pns = sp->find(path_id))
        record_received(*pns, now, ecn, on_current, std::nullopt);
    }
    return;
  }

  if (!is_client()) {
    // A Handshake packet shows that the client holds the Handshake keys and needs no more Initials
    // from us. The key check makes this happen once.
    if (space == SpaceId::Handshake && keys_.space(SpaceId::Initial))
      discard_space(now, SpaceId::Initial);
    // A 1-RTT packet means the client has stopped sending 0-RTT. Those keys go by timer and not at
    // once, so that 0-RTT packets overtaken on the way can still be opened.
    if (is_1rtt && keys_.zero_rtt_keys) set_key_discard_timer(now, space);
  } else if (space == SpaceId::Handshake) {
    if (auto* hs = state_.as_handshake()) hs->allow_server_migration = false;
  }

  PacketSpace* sp = packet_space(space);
  if (!sp) fatal(fmt::format("PacketNumberSpace missing for {}", path_id.value));
  const ReceiptOutcome r = record_received(sp->for_path(path_id), now, ecn, on_current, pn);
  // A server copies the spin bit and a client inverts it: a received 1 makes a client send 0 and a
  // server send 1. That yields one flip per round trip. A reordered packet, not being the highest,
  // must not flip it back.
  if (r.highest && on_current) spin_ = spin != is_client();
}

// ---- decrypted packets ----

std::expected<void, ConnectionError> Connection::process_decrypted_packet(
    Instant now, const NetworkPath& network_path, PathId path_id,
    std::optional<std::uint64_t> number, Packet&& packet) {
  if (!has_path(path_id)) {
    BASE_LOG_TRACE(kLog, "discarding packet for unknown path", kv("path_id", path_id.value),
                   kv("number", number.value_or(0)));
    return {};
  }
  // Closed connections only watch for the peer's close, the handshake has rules of its own, and
  // the established case continues below the switch.
  switch (state_.kind()) {
    case State::Kind::Draining:
    case State::Kind::Drained:
      return {};
    case State::Kind::Closed:
      return process_closed_packet(path_id, packet);
    case State::Kind::Handshake:
      return process_handshake_packet(now, network_path, path_id, number, packet);
    case State::Kind::Established:
      break;
  }
  // Each branch keeps its own outcome: a default-built one assigned over costs a fill per packet.
  if (packet.header.is_short() || packet.header.is_0rtt()) {
    auto r = process_payload(now, network_path, path_id, number.value_or(0), packet);
    if (!r) return std::unexpected(to_connection_error(std::move(r.error())));
    return {};
  }
  // Initial or Handshake packets that arrive after the handshake, such as retransmissions from a
  // peer still waiting for an acknowledgement.
  if (packet.header.space()) {
    auto r = process_early_payload(now, path_id, packet);
    if (!r) return std::unexpected(to_connection_error(std::move(r.error())));
    return {};
  }
  BASE_LOG_TRACE(kLog, "discarding unexpected pre-handshake packet");
  return {};
}

std::expected<void, ConnectionError> Connection::process_closed_packet(PathId path_id,
                                                                       Packet& packet) {
  // QUIC requires at least one frame in a packet, so an empty payload is a violation even now.
  if (packet.payload().empty()) {
    return std::unexpected(to_connection_error(
        TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "packet payload is empty")));
  }
  // Takes the buffer out of the packet; the header length stays readable. A 100-byte buffer with a
  // 20-byte header leaves frames in the 80 bytes from offset 20.
  Bytes all(std::move(packet.buf));
  frame::Iter it(all.slice(packet.header_len, all.size() - packet.header_len));
  while (auto next = it.next()) {
    // The connection is closing anyway, so a malformed frame is logged and does not become a new
    // error.
    if (!*next) {
      BASE_LOG_DEBUG(kLog, "frame decoding error: {}",
                     next->error().to_transport_error().to_string());
      continue;
    }
    const Frame& f = **next;
    if (std::holds_alternative<frame::Padding>(f)) continue;
    BASE_LOG_TRACE(kLog, "processing frame in closed state", kv("frame", to_string(f)));
    stats_.path_stats_entry(path_id).frame_rx.record(frame_ty(f));
    if (std::holds_alternative<frame::Close>(f)) {
      // The peer has closed too, so neither side needs to send more. No reason is passed, as one
      // was recorded when we closed.
      state_.move_to_draining(std::nullopt, endpoint_events_);
      break;
    }
  }
  return {};
}

std::expected<void, ConnectionError> Connection::process_handshake_packet(
    Instant now, const NetworkPath& network_path, PathId path_id,
    std::optional<std::uint64_t> number, Packet& packet) {
  const Header::Variant& h = packet.header.get();

  if (const auto* init = std::get_if<header::Initial>(&h)) {
    const ConnectionId s = init->src_cid;
    auto* hs = state_.as_handshake();
    // The peer chooses its own CID, and its first Initial reveals it. From then on packets go to
    // that CID, and Initial or Handshake packets from a different one are ignored. A Retry clears
    // rem_cid_set, so the choice is then made once more.
    if (!hs->rem_cid_set) {
      BASE_LOG_TRACE(kLog, "switching remote CID to {}", s.to_string());
      auto q = remote_cids_.find(path_id.value);
      if (q == remote_cids_.end()) fatal(fmt::format("no remote CIDs for path {}", path_id.value));
      q->second.update_initial_cid(s);
      remote_handshake_cid_ = s;
      // Kept apart from remote_handshake_cid_, which a Retry also sets: validate_peer_params
      // compares this one with the CID the peer states in its transport parameters.
      peer_handshake_cid_ = s;
      State::Handshake next = *hs;
      next.rem_cid_set = true;
      state_.move_to_handshake(std::move(next));
    } else if (s != remote_handshake_cid_) {
      BASE_LOG_DEBUG(kLog, "discarding packet with mismatched remote CID: {} != {}",
                     remote_handshake_cid_.to_string(), s.to_string());
      return {};
    }
    // A server has read the ClientHello once the highest space rises above Initial. Comparing
    // before and after makes the block below run once, at that step, when the client's parameters
    // become available.
    const SpaceId before = highest_space_;
    if (auto r = process_early_payload(now, path_id, packet); !r) {
      return std::unexpected(to_connection_error(std::move(r.error())));
    }
    if (!is_client() && before == SpaceId::Initial && highest_space_ > SpaceId::Initial &&
        !state_.is_closed()) {
      auto params = crypto_->transport_parameters();
      if (!params) return std::unexpected(to_connection_error(std::move(params.error())));
      if (!*params) {
        return std::unexpected(to_connection_error(
            TransportError(TransportErrorCode::crypto(109), "transport parameters missing")));
      }
      // Success also stores the parameters, so the CIDs and 0-RTT set up next already work with
      // the peer's values.
      if (auto r = validate_peer_params(**params, packet.header.dst_cid(), s); !r) {
        return std::unexpected(to_connection_error(std::move(r.error())));
      }
      issue_first_cids(now);
      init_0rtt();
    }
    return {};
  }

  if (const auto* l = std::get_if<header::Long>(&h)) {
    // 0-RTT uses a long header but carries application data, so it takes the same route as 1-RTT
    // packets.
    if (l->ty == LongType::ZeroRtt) {
      if (auto r = process_payload(now, network_path, path_id, number.value_or(0), packet); !r) {
        return std::unexpected(to_connection_error(std::move(r.error())));
      }
      return {};
    }
    const ConnectionId s = l->src_cid;
    if (s != remote_handshake_cid_) {
      BASE_LOG_DEBUG(kLog, "discarding packet with mismatched remote CID: {} != {}",
                     remote_handshake_cid_.to_string(), s.to_string());
      return {};
    }
    // To send a Handshake packet the peer must have received our Initial, which proves that it can
    // be reached at its address.
    on_path_validated(path_id);
    if (auto r = process_early_payload(now, path_id, packet); !r) {
      return std::unexpected(to_connection_error(std::move(r.error())));
    }
    // A frame in this packet may have closed the connection; completing the handshake now would
    // move it back to established.
    if (state_.is_closed()) return {};
    if (crypto_->is_handshaking()) {
      BASE_LOG_TRACE(kLog, "handshake ongoing");
      return {};
    }
    // For a server the handshake is confirmed as soon as it completes, so the Handshake space goes
    // at once and HANDSHAKE_DONE is queued to tell the client. HandshakeConfirmed is therefore
    // reported ahead of Connected.
    if (!is_client()) {
      space_mut(SpaceId::Data).pending.handshake_done = true;
      discard_space(now, SpaceId::Handshake);
      handshake_confirmed_ = true;
      events_.push_back(Event{Event::HandshakeConfirmed{}});
      BASE_LOG_TRACE(kLog, "handshake confirmed");
    } else {
      auto got = crypto_->transport_parameters();
      if (!got) return std::unexpected(to_connection_error(std::move(got.error())));
      if (!*got) {
        return std::unexpected(to_connection_error(
            TransportError(TransportErrorCode::crypto(109), "transport parameters missing")));
      }
      const TransportParameters params = std::move(**got);
      if (zero_rtt_enabled_) {
        // No answer from the crypto layer counts as a rejection.
        if (crypto_->early_data_accepted().value_or(false)) {
          accepted_0rtt_ = true;
          // peer_params_ still holds the values remembered for 0-RTT. The comparison has to come
          // before validate_peer_params, which overwrites them.
          if (auto r = check_0rtt_params_compatible(params, peer_params_); !r) {
            return std::unexpected(to_connection_error(std::move(r.error())));
          }
        } else {
          BASE_LOG_DEBUG(kLog, "0-RTT rejected");
          accepted_0rtt_ = false;
          if (streams_) streams_->zero_rtt_rejected();
          // The server discarded these packets, so neither their frames nor their bytes may
          // linger: pending data is cleared and the packets leave the in-flight count without
          // being reported as lost. The numbers are collected first because take removes entries
          // from the map being walked.
          PacketSpace& data = space_mut(SpaceId::Data);
          data.pending = Retransmits{};
          if (PacketNumberSpace* pns = data.find(path_id)) {
            RecoveryPath& rp = path_data_mut(path_id).recovery;
            std::vector<std::uint64_t> numbers;
            pns->sent_packets.for_each_mut(
                [&](std::uint64_t pn, SentPacket&) { numbers.push_back(pn); });
            for (std::uint64_t pn : numbers) {
              if (auto p = pns->take(pn)) remove_in_flight(rp.in_flight, rp.previous_ptr(), *p);
            }
          }
        }
      }
      // A stateless reset does not carry a CID the endpoint could look up, so the endpoint has to
      // know the token together with the address it would come from.
      if (params.stateless_reset_token) {
        endpoint_events_.push_back(EndpointEvent{EndpointEvent::ResetToken{
            path_id, path_data(path_id).network_path().remote, *params.stateless_reset_token}});
      }
      if (auto r = validate_peer_params(params, packet.header.dst_cid(), s); !r) {
        return std::unexpected(to_connection_error(std::move(r.error())));
      }
      issue_first_cids(now);
    }
    events_.push_back(Event{Event::Connected{}});
    // Must precede issue_cids_for_new_paths, which returns without doing anything while the state
    // is still handshake.
    state_.move_to_established();
    BASE_LOG_TRACE(kLog, "established");
    issue_cids_for_new_paths(now);
    reset_path_idle_timeout(now, highest_space_, path_id);
    return {};
  }

  if (std::holds_alternative<header::Retry>(h)) return process_retry(now, path_id, packet);

  if (std::holds_alternative<header::VersionNegotiate>(h)) {
    // This packet has been counted already, so more than 1 means the server has answered before
    // and evidently speaks our version.
    if (total_authed_packets_ > 1) return {};
    const auto payload = packet.payload();
    // The payload is a list of 32-bit versions in network byte order. A trailing fragment is
    // ignored: 10 bytes yield two versions. If ours is listed, the packet contradicts itself and
    // is dropped.
    for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
      const std::uint32_t v = std::uint32_t{payload[i]} << 24 |
                              std::uint32_t{payload[i + 1]} << 16 |
                              std::uint32_t{payload[i + 2]} << 8 | std::uint32_t{payload[i + 3]};
      if (v == version_) return {};
    }
    BASE_LOG_DEBUG(kLog, "remote doesn't support our version");
    return std::unexpected(ConnectionError::version_mismatch());
  }

  // Short headers never get here during the handshake: the receive rules drop them.
  return {};
}

// Restarts the client's handshake with the token and CID the server supplied: the old Initial
// space is dropped, a new one is built with new keys, and the same ClientHello is queued in it
// again.
std::expected<void, ConnectionError> Connection::process_retry(Instant now, PathId path_id,
                                                               Packet& packet) {
  if (!is_client()) {
    return std::unexpected(to_connection_error(
        TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "client sent Retry")));
  }
  const ConnectionId s = *src_cid_of(packet.header);
  const auto payload = packet.payload();
  auto q = remote_cids_.find(path_id.value);
  // A Retry counts only as the first packet from the server. Its payload is a token followed by a
  // 16-byte integrity tag, so 16 bytes or fewer would mean no token. The tag is checked against
  // the CID we first sent to, so this must come before that CID is replaced below.
  if (q == remote_cids_.end() || total_authed_packets_ > 1 || payload.size() <= 16 ||
      !crypto_->is_valid_retry(q->second.active(), packet.header_data(), payload)) {
    BASE_LOG_TRACE(kLog, "discarding invalid Retry");
    return {};
  }
  BASE_LOG_TRACE(kLog, "retrying with CID {}", s.to_string());
  auto* hs = state_.as_handshake();
  if (!hs || !hs->client_hello) fatal("a client holds its ClientHello until a Retry");
  const Bytes client_hello = std::move(*hs->client_hello);
  hs->client_hello.reset();

  // Remembered for validate_peer_params: the server has to repeat this CID in its transport
  // parameters.
  retry_source_cid_ = s;
  q->second.update_initial_cid(s);
  remote_handshake_cid_ = s;

  // Packet numbers continue across a Retry. If packet 0 was sent, the new space starts at 1. The
  // value must be saved before the old space is discarded.
  std::uint64_t next_pn = 0;
  if (PacketSpace* init = packet_space(SpaceId::Initial)) {
    PacketNumberSpace& pns = init->for_path(PathId::ZERO);
    next_pn = pns.next_packet_number;
    // The Retry proves that the first Initial arrived, so it is settled as acknowledged and not
    // left to be declared lost.
    if (auto p = pns.take(0)) quorel_proto::on_packet_acked(*this, now, PathId::ZERO, 0, *p);
  }
  discard_space(now, SpaceId::Initial);

  // Initial keys are derived from the destination CID, which has just changed.
  keys_.space(SpaceId::Initial) = crypto_->initial_keys(s, side());
  // The ClientHello fills the stream from offset 0, so a hello of 300 bytes puts the next
  // handshake byte at 300.
  crypto_offset_[idx(SpaceId::Initial)] = client_hello.size();
  spaces_[idx(SpaceId::Initial)].emplace(now, SpaceId::Initial, rng_);
  spaces_[idx(SpaceId::Initial)]->for_path(PathId::ZERO).next_packet_number = next_pn;
  spaces_[idx(SpaceId::Initial)]->pending.crypto.push_back(frame::Crypto{0, client_hello});

  // 0-RTT packets already sent go again in the new flight.
  PacketSpace& data = space_mut(SpaceId::Data);
  if (PacketNumberSpace* pns = data.find(PathId::ZERO)) {
    std::vector<std::uint64_t> numbers;
    pns->sent_packets.for_each_mut([&](std::uint64_t pn, SentPacket&) { numbers.push_back(pn); });
    // Each packet leaves the in-flight count before its frames are queued again; otherwise its
    // bytes would be counted twice once they are resent.
    for (std::uint64_t pn : numbers) {
      auto p = pns->take(pn);
      if (!p) continue;
      if (auto it = paths_.find(PathId::ZERO); it != paths_.end()) {
        remove_in_flight(it->second.data.recovery.in_flight,
                         it->second.data.recovery.previous_ptr(), *p);
      }
      if (p->retransmits) merge_retransmits(data.pending, std::move(*p->retransmits));
    }
  }
  if (streams_) streams_->retransmit_all_for_retry();

  if (auto* client = std::get_if<ClientSide>(&side_)) {
    // Everything but the 16-byte tag: a payload of 66 bytes gives a token of 50, which is kept for
    // the Initials that follow.
    client->token.assign(payload.begin(), payload.end() - 16);
  }
  // Back to the start: the next Initial may set the remote CID again, and no ClientHello is held,
  // so a second one cannot be taken from here.
  state_.reset_handshake(
      State::Handshake{false, {}, std::nullopt, config_->allow_server_migration});
  return {};
}

// ---- the peer's transport parameters ----

std::expected<void, TransportError> Connection::validate_peer_params(
    const TransportParameters& params, const ConnectionId& dst_cid, const ConnectionId& src_cid) {
  const auto fail = [] {
    return std::unexpected(TransportError(TransportErrorCode::TRANSPORT_PARAMETER_ERROR,
                                          "CID authentication failure"));
  };
  // Packet headers of the handshake are not covered by TLS, the parameters are. Comparing the two
  // shows that the CIDs were not altered on the way.
  if (!params.initial_src_cid || *params.initial_src_cid != peer_handshake_cid_) return fail();
  if (is_client()) {
    if (!params.original_dst_cid || *params.original_dst_cid != original_destination_cid_)
      return fail();
    // Checked in both directions: after a Retry the server must name its CID, and without one it
    // must not claim to have sent any.
    if (retry_source_cid_) {
      if (!params.retry_src_cid || *params.retry_src_cid != *retry_source_cid_) return fail();
    } else if (params.retry_src_cid) {
      return fail();
    }
  }
  // Multipath tells paths apart by CID, so neither side may use an empty one.
  if (params.initial_max_path_id && (dst_cid.empty() || src_cid.empty())) {
    return std::unexpected(TransportError(TransportErrorCode::PROTOCOL_VIOLATION,
                                          "multipath must not use zero-length CIDs"));
  }
  // Last on purpose: parameters that fail a check leave the stored ones untouched.
  set_peer_params(params);
  return {};
}

}  // namespace quorel_proto
