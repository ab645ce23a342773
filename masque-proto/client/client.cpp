/*
 * Keeps the client's tunnels, one record per stream id, and moves each through Connecting,
 * Connected and Active. For a bound tunnel, set_connected starts a deadline that set_active
 * clears; if it passes first, poll_timeouts erases the tunnel. A fixed-target tunnel waits for no
 * acknowledgement and leaves new_fixed_target already active. The record's methods decide what may
 * be sent from the contexts still held, and keep the queue byte counts in step with the queues.
 * When a tunnel is erased its reason goes to ended_, where tunnel_failure finds it.
 */
#include "masque-proto/client/client.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"

namespace masque_proto::client {
namespace {

// The tests open their log captures under this same name, so the two must change together.
constexpr std::string_view kLog = "masque_proto::client";
using base::log::kv;

}  // namespace

std::string_view to_string(TunnelState state) {
  switch (state) {
    case TunnelState::Connecting:
      return "Connecting";
    case TunnelState::Connected:
      return "Connected";
    case TunnelState::Active:
      return "Active";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new state lacks a case.
  return "Connecting";
}

// The meaning of value depends on the kind: the limit itself for TunnelLimitReached, a stream id
// for UnknownTunnel and NotFixedTarget.
std::string MasqueClientError::message() const {
  switch (kind) {
    case Kind::InvalidConnectUdpResponse:
      return "invalid connect-udp response";
    case Kind::UnknownTunnel:
      return fmt::format("unknown tunnel stream id {}", value);
    case Kind::TunnelLimitReached:
      return fmt::format("MASQUE tunnel limit reached: {}", value);
    case Kind::NotFixedTarget:
      return fmt::format("tunnel {} is a bound one, not fixed-target", value);
  }
  return {};
}

std::string QueueDatagramError::message() const {
  return kind == Kind::NoTunnel ? "there is no tunnel carrying traffic for this stream"
                                : "the tunnel's queue is full";
}

// ---- the tunnel record ----------------------------------------------------------------------

void MasqueTunnel::check_contexts_exhausted() {
  // One remaining context of any sort is enough to keep the tunnel as it is, even a proxy context
  // that serves only for receiving.
  if (uncompressed_live || !proxy_contexts.empty() || !own_registrations.empty()) return;
  BASE_LOG_DEBUG(kLog, "the last of this tunnel's contexts is gone; it carries nothing further");
  // ever_active is left set, which is how tunnel_failure tells this Connected from that of a
  // tunnel still waiting for its first acknowledgement. Datagrams already received stay queued.
  state = TunnelState::Connected;
  ack_deadline.reset();
  clear_send_queue();
}

void MasqueTunnel::retire_uncompressed() {
  state = TunnelState::Connected;
  ack_deadline.reset();
  clear_send_queue();
}

// Queue and byte count must be reset together. The remainder is not touched: it belongs to a
// capsule whose first bytes are already written.
void MasqueTunnel::clear_send_queue() {
  send_queue.clear();
  send_bytes = 0;
}

std::optional<std::uint64_t> MasqueTunnel::marking_context(std::uint8_t ecn) const {
  // ECN 0 means Not-ECT, which needs no marking, so such datagrams take the ordinary contexts even
  // after marking is negotiated.
  if (ecn == 0 || !marking_negotiated || !marking) return std::nullopt;
  auto it = marking->own_context_by_class.find(ecn);
  if (it == marking->own_context_by_class.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> MasqueTunnel::payload_context(
    const base::SocketAddr& destination) const {
  // Context 0 is the plain UDP payload context of connect-udp. The empty optional returned for a
  // bound tunnel means no acknowledged registration names the destination, so 0 and empty must not
  // be confused.
  if (fixed_target) return 0;
  return own_registrations.registered_context(destination);
}

std::optional<WrapPlan> MasqueTunnel::plan_send(bool as_http_datagram,
                                                const TunnelDatagram& datagram) const {
  const auto marking = marking_context(datagram.ecn);
  const auto payload = payload_context(datagram.addr);
  // Empty means that no context can carry this datagram. A fixed target and a live uncompressed
  // context each suffice without a marking or compressed id.
  if (!fixed_target && !uncompressed_live && !marking && !payload) return std::nullopt;
  return plan_wrap(as_http_datagram, datagram, marking, payload);
}

bool MasqueTunnel::may_send_to(const base::SocketAddr& destination) const {
  if (state != TunnelState::Active) return false;
  if (fixed_target || uncompressed_live) return true;
  // With the uncompressed context gone, the acknowledged own registrations still carry.
  return own_registrations.registered_context(destination).has_value();
}

// Asks whether any destination at all is still reachable, where may_send_to asks about one.
// tunnel_failure relies on this wider question.
bool MasqueTunnel::can_send() const {
  if (state != TunnelState::Active) return false;
  return fixed_target || uncompressed_live || own_registrations.any_registered();
}

bool MasqueTunnel::swap_outgoing_target_cid(std::span<std::uint8_t> packet) const {
  // A first byte of 0x80 or above is a QUIC long header, which is left alone. In a short header
  // the connection id starts right after the first byte, hence the offset of 1 below.
  if (!forwarded || packet.empty() || packet[0] >= 0x80) return false;
  const CidArm& arm = forwarded->target;
  if (arm.state != CidArm::State::Registered) return false;
  const std::size_t n = arm.cid.size();
  // The size test must come first so that the comparison stays inside the packet. For an 8-byte id
  // the packet needs at least 9 bytes. On each false return the packet is unchanged.
  if (packet.size() < n + 1 || !std::equal(arm.cid.begin(), arm.cid.end(), packet.begin() + 1)) {
    return false;
  }
  std::copy(arm.vcid.begin(), arm.vcid.end(), packet.begin() + 1);
  return true;
}

void MasqueTunnel::note_dropped_datagram() {
  // Counted before the early return, so the total includes the drops that are not logged.
  ++dropped_relayed;
  if (drop_warned) return;
  drop_warned = true;
  BASE_LOG_WARN(kLog,
                "a relayed datagram reached this tunnel and was dropped; further ones are counted "
                "rather than logged",
                kv("state", to_string(state)));
}

void MasqueTunnel::note_split(std::size_t capsule_len, std::size_t room) {
  if (split_warned) return;
  split_warned = true;
  BASE_LOG_DEBUG(kLog,
                 "the head of this tunnel's queue does not fit the room the transport reports and "
                 "is going in pieces; further ones are counted rather than logged",
                 kv("capsule", capsule_len), kv("budget", room));
}

bool MasqueTunnel::recv_has_room(std::size_t payload_len) const {
  // Both limits apply. A payload that brings the total exactly to kQueueMaxBytes still fits, and
  // an empty payload is still held to the datagram count.
  return recv_queue.size() < kQueueMaxDatagrams && recv_bytes + payload_len <= kQueueMaxBytes;
}

// Does not check the limits itself; recv_has_room is the test to make beforehand.
void MasqueTunnel::push_received(TunnelDatagram datagram) {
  recv_bytes += datagram.payload.size();
  recv_queue.push_back(std::move(datagram));
}

void MasqueTunnel::pop_send() {
  // The size has to be read before the front is removed. The queue must not be empty here.
  send_bytes -= send_queue.front().payload.size();
  send_queue.pop_front();
}

void MasqueTunnel::write_piece(const base::Bytes& capsule, std::size_t room, base::BytesMut& out) {
  // With a 1500-byte capsule and room for 1200, 1200 bytes go out and 300 become the remainder.
  // With no room, nothing is written and the whole capsule waits. The rest must follow before any
  // other capsule, or the stream's framing breaks.
  const std::size_t n = std::min(capsule.size(), room);
  put_bytes(out, capsule.span().first(n));
  if (n < capsule.size()) {
    remainder = capsule.slice_from(n);
  } else {
    remainder.reset();
  }
}

// ---- the client: tunnels and their lifecycle ------------------------------------------------

MasqueClient::MasqueClient(Duration handshake_timeout, bool http_datagrams)
    : handshake_timeout_(handshake_timeout), http_datagrams_(http_datagrams) {}

// The pointer refers to the record inside the table and owns nothing. It dangles once
// poll_timeouts or end_tunnel erases that tunnel.
MasqueTunnel* MasqueClient::find(std::uint64_t stream_id) {
  auto it = tunnels_.find(stream_id);
  return it == tunnels_.end() ? nullptr : &it->second;
}

MasqueTunnel* MasqueClient::tunnel(std::uint64_t stream_id) {
  return find(stream_id);
}

const MasqueTunnel* MasqueClient::tunnel(std::uint64_t stream_id) const {
  auto it = tunnels_.find(stream_id);
  return it == tunnels_.end() ? nullptr : &it->second;
}

std::expected<void, MasqueClientError> MasqueClient::reject_tunnel_over_limit(
    std::uint64_t stream_id) {
  // Checked before insertion, so the table can reach max_tunnels_ but not pass it through this
  // check.
  if (tunnels_.size() < max_tunnels_) return {};
  BASE_LOG_TRACE(kLog, "MASQUE tunnel rejected: tunnel limit reached", kv("stream_id", stream_id),
                 kv("max", max_tunnels_));
  return std::unexpected(
      MasqueClientError{MasqueClientError::Kind::TunnelLimitReached, max_tunnels_});
}

std::expected<void, MasqueClientError> MasqueClient::create_tunnel(std::uint64_t stream_id) {
  if (auto ok = reject_tunnel_over_limit(stream_id); !ok) return ok;
  tunnels_.emplace(stream_id, MasqueTunnel{});
  BASE_LOG_TRACE(kLog, "MASQUE tunnel created (state=Connecting)", kv("stream_id", stream_id));
  return {};
}

std::expected<void, MasqueClientError> MasqueClient::set_connected(std::uint64_t stream_id,
                                                                   Instant now) {
  MasqueTunnel* t = find(stream_id);
  if (!t) {
    BASE_LOG_TRACE(kLog, "MASQUE set_connected rejected: unknown tunnel",
                   kv("stream_id", stream_id));
    return std::unexpected(MasqueClientError{MasqueClientError::Kind::UnknownTunnel, stream_id});
  }
  // Compares by subtracting from the maximum, because adding first could already overflow.
  if (now > Instant::max() - handshake_timeout_)
    base::fatal("overflow when adding duration to instant");
  t->state = TunnelState::Connected;
  t->ack_deadline = now + handshake_timeout_;
  BASE_LOG_TRACE(kLog, "MASQUE tunnel state changed to Connected", kv("stream_id", stream_id));
  return {};
}

void MasqueClient::set_active(std::uint64_t stream_id) {
  MasqueTunnel* t = find(stream_id);
  if (!t) {
    BASE_LOG_TRACE(kLog, "MASQUE set_active rejected: unknown tunnel", kv("stream_id", stream_id));
    return;
  }
  t->state = TunnelState::Active;
  t->ever_active = true;
  // Only a bound tunnel has an uncompressed context. A fixed target keeps the flag unset and
  // can_send lets it through by its own test.
  if (!t->fixed_target) t->uncompressed_live = true;
  t->ack_deadline.reset();
  BASE_LOG_TRACE(kLog, "MASQUE tunnel state changed to Active", kv("stream_id", stream_id));
}

MasqueClient MasqueClient::new_fixed_target(bool http_datagrams, std::uint64_t stream_id,
                                            ProxyTarget target,
                                            std::optional<base::SocketAddr> resolved) {
  MasqueClient client(std::chrono::seconds(5), http_datagrams);
  if (!client.reject_tunnel_over_limit(stream_id)) {
    base::fatal("a fresh connection holds no tunnels; the first cannot reach the limit");
  }
  MasqueTunnel t;
  FixedTarget fixed{std::move(target), std::nullopt};
  // A target given as an IP address is already resolved; a host name stays unresolved until an
  // address is supplied. The pointer looks into fixed, so it must be used before fixed is moved
  // into the tunnel.
  if (const auto* ip = std::get_if<base::IpAddr>(&fixed.requested.host)) {
    fixed.resolved = base::SocketAddr{*ip, fixed.requested.port};
  }
  t.fixed_target = std::move(fixed);
  client.tunnels_.emplace(stream_id, std::move(t));
  BASE_LOG_TRACE(kLog, "MASQUE tunnel created (fixed target, state=Connecting)",
                 kv("stream_id", stream_id));
  // Runs after the tunnel is in the table, since the lookup goes by stream id. An address passed
  // by the caller replaces one taken from the target.
  if (resolved && !client.resolve_fixed_target(stream_id, *resolved)) {
    base::fatal("the tunnel was started on the lines above");
  }
  if (!client.activate_fixed(stream_id)) base::fatal("the tunnel was started on the lines above");
  return client;
}

std::expected<void, MasqueClientError> MasqueClient::resolve_fixed_target(
    std::uint64_t stream_id, const base::SocketAddr& address) {
  MasqueTunnel* t = find(stream_id);
  if (!t) {
    BASE_LOG_TRACE(kLog, "MASQUE resolve_fixed rejected: unknown tunnel",
                   kv("stream_id", stream_id));
    return std::unexpected(MasqueClientError{MasqueClientError::Kind::UnknownTunnel, stream_id});
  }
  if (!t->fixed_target) {
    BASE_LOG_DEBUG(kLog, "resolve_fixed_target on a bound tunnel; there is nothing to resolve",
                   kv("stream_id", stream_id), kv("resolved", base::to_string(address)));
    // A bound tunnel is not an error here: the call succeeds and changes nothing, whereas
    // activate_fixed refuses one.
    return {};
  }
  BASE_LOG_TRACE(kLog, "the fixed target's address is known", kv("stream_id", stream_id),
                 kv("resolved", base::to_string(address)));
  t->fixed_target->resolved = address;
  return {};
}

std::expected<void, MasqueClientError> MasqueClient::activate_fixed(std::uint64_t stream_id) {
  MasqueTunnel* t = find(stream_id);
  if (!t) {
    BASE_LOG_TRACE(kLog, "MASQUE activate_fixed rejected: unknown tunnel",
                   kv("stream_id", stream_id));
    return std::unexpected(MasqueClientError{MasqueClientError::Kind::UnknownTunnel, stream_id});
  }
  if (!t->fixed_target) {
    BASE_LOG_DEBUG(kLog, "MASQUE activate_fixed rejected: a bound tunnel is activated by its ACK",
                   kv("stream_id", stream_id));
    return std::unexpected(MasqueClientError{MasqueClientError::Kind::NotFixedTarget, stream_id});
  }
  t->state = TunnelState::Active;
  t->ever_active = true;
  t->ack_deadline.reset();
  BASE_LOG_TRACE(kLog, "MASQUE tunnel state changed to Active", kv("stream_id", stream_id));
  return {};
}

void MasqueClient::poll_timeouts(Instant now) {
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    // A deadline equal to now counts as expired. Tunnels without a deadline, such as active ones,
    // are passed over.
    if (it->second.ack_deadline && *it->second.ack_deadline <= now) {
      BASE_LOG_DEBUG(kLog, "ending the tunnel: no answer to its compression assignment",
                     kv("stream_id", it->first));
      // The reason is recorded before erase invalidates the iterator. ended_ holds a single entry,
      // so it describes the tunnel that ended last.
      ended_ = std::pair{it->first, std::string_view("no answer to its compression assignment")};
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
}

void MasqueClient::end_tunnel(std::uint64_t stream_id, std::string_view why) {
  BASE_LOG_DEBUG(kLog, "a malformed compression capsule ends the tunnel", kv("why", why));
  // Recorded only if a tunnel was really erased, so an unknown id does not overwrite an earlier
  // reason.
  if (tunnels_.erase(stream_id) != 0) ended_ = std::pair{stream_id, why};
}

std::optional<std::string_view> MasqueClient::tunnel_failure(std::uint64_t stream_id) const {
  const MasqueTunnel* t = tunnel(stream_id);
  if (!t) {
    // The stored reason is given only for the stream it belongs to; other absent ids get the
    // general text.
    if (ended_ && ended_->first == stream_id) return ended_->second;
    return "the client holds no such tunnel";
  }
  // Without ever_active, a tunnel still being set up would be reported as failed, since it cannot
  // send yet either.
  if (t->ever_active && !t->can_send()) {
    return "the proxy retired every context this tunnel could send under";
  }
  return std::nullopt;
}

std::optional<Instant> MasqueClient::earliest_deadline() const {
  std::optional<Instant> out;
  for (const auto& [id, t] : tunnels_) {
    // Empty when no tunnel waits for an acknowledgement, so there is then no timeout to wake up
    // for.
    if (t.ack_deadline && (!out || *t.ack_deadline < *out)) out = t.ack_deadline;
  }
  return out;
}

}  // namespace masque_proto::client
