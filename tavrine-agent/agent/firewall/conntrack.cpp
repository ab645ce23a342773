/*
 * Decides whether an inbound IPv4 packet continues a flow already on record, keeping last-seen
 * times in one table per protocol. track_outbound and match_inbound are the entry points: each
 * first runs the rate-limited sweep, then dispatches on the protocol and reads, refreshes or adds
 * an entry. A TCP flow is keyed in the orientation of the SYN that opened it, so a segment is
 * tried both as it stands (Forward) and reversed (Reverse). advance_tcp_flow applies expiry and
 * removal, and leaves the other transitions to next_state.
 */
#include "tavrine-agent/agent/firewall/conntrack.hpp"

#include <optional>

#include "tavrine-agent/agent/firewall/packet.hpp"

namespace tavrine_agent::agent::firewall {
namespace {

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kAck = 0x10;

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kDestinationUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;

// 0 when `now` is earlier than `then`.
base::Duration elapsed(base::Instant then, base::Instant now) {
  return now > then ? now - then : base::Duration::zero();
}

bool is_bare_syn(std::uint8_t flags) {
  // The mask 0x17 keeps FIN, SYN, RST and ACK and ignores the other bits: 0xC2 (SYN with both ECN
  // bits) still counts, 0x12 (SYN-ACK) does not.
  return (flags & 0x17) == kSyn;
}

// The packet's sender comes first in the key. The ports are read at h and h + 2 without a length
// check here, so callers check the transport header beforehand.
FlowKey flow_key(std::span<const std::uint8_t> p, std::size_t h) {
  return {packet::source(p), packet::destination(p), packet::be16(p, h), packet::be16(p, h + 2)};
}

EchoKey echo_key(std::span<const std::uint8_t> p, std::size_t h) {
  return {packet::source(p), packet::destination(p), packet::be16(p, h + 4)};
}

using State = TcpFlowState;
using Dir = Conntrack::Direction;

// The state after an accepted segment, or none when the segment is rejected. RST is handled by
// the caller.
std::optional<State> next_state(State s, Dir dir, std::uint8_t flags) {
  bool fwd = dir == Dir::Forward;
  bool syn = flags & kSyn, fin = flags & kFin, ack = flags & kAck;
  switch (s) {
    case State::SynSent:
      // A retransmitted opening SYN keeps the flow waiting and, through the caller, renews its 60
      // s.
      if (fwd && syn && !fin && !ack) return State::SynSent;
      if (!fwd && syn && ack) return State::SynReceived;
      return std::nullopt;
    case State::SynReceived:
      if (fwd && ack && !syn) return State::Established;
      if (!fwd && syn && ack) return State::SynReceived;
      return std::nullopt;
    default:
      break;
  }
  // Both handshake states have returned by now, so a SYN here hits an open or closing flow: a
  // repeated SYN-ACK on an Established flow is refused and the state stays 4.
  if (syn) return std::nullopt;
  switch (s) {
    case State::Established:
      if (fin) return fwd ? State::FinCreator : State::FinAnswerer;
      return State::Established;
    case State::FinCreator:
      if (fwd) return State::FinCreator;
      // The answering side's FIN finishes the close only if it also carries an ACK; a lone FIN
      // goes to FinBoth, which waits for that ACK before Closing.
      if (fin && ack) return State::Closing;
      if (fin) return State::FinBoth;
      if (ack) return State::FinCreatorAcked;
      return State::FinCreator;
    case State::FinCreatorAcked:
      return !fwd && fin ? State::Closing : State::FinCreatorAcked;
    case State::FinAnswerer:
      return fwd && fin ? State::FinAnswererThenCreator : State::FinAnswerer;
    case State::FinBoth:
      return !fwd && ack ? State::Closing : State::FinBoth;
    case State::FinAnswererThenCreator:
      return State::FinAnswererThenCreator;  // the final ACK is handled by the caller
    default:
      return s;
  }
}

}  // namespace

// Half-closed states share the 1800 s of Established, since one side may go on sending after the
// other's FIN.
base::Duration tcp_state_timeout(TcpFlowState state) {
  using std::chrono::seconds;
  switch (state) {
    case State::SynSent:
    case State::SynReceived:
      return seconds(60);
    case State::Closing:
      return seconds(120);
    default:
      return seconds(1800);
  }
}

Conntrack::Conntrack()
    : Conntrack(base::SipKey::random(), base::SipKey::random(), base::SipKey::random()) {}

Conntrack::Conntrack(base::SipKey udp, base::SipKey icmp, base::SipKey tcp)
    : udp_(udp), icmp_(icmp), tcp_(tcp) {}

// 0 cannot be mistaken for a state, as the enumerators start at 2.
std::uint8_t Conntrack::tcp_state(const FlowKey& key) {
  const TcpFlow* f = tcp_.find(key);
  return f ? static_cast<std::uint8_t>(f->state) : 0;
}

void Conntrack::sweep(base::Instant now) {
  // The flag lets the first call through whatever the clock reads. Because later calls within a
  // second do nothing, an expired entry can outlive its timeout, so each lookup that admits a
  // packet checks the age again.
  if (swept_ && elapsed(last_sweep_, now) < std::chrono::seconds(1)) return;
  swept_ = true;
  last_sweep_ = now;
  auto stale = [&](base::Instant seen) { return elapsed(seen, now) > kConntrackUdpTimeout; };
  udp_.erase_if(stale);
  icmp_.erase_if(stale);
  tcp_.erase_if(
      [&](const TcpFlow& f) { return elapsed(f.seen, now) > tcp_state_timeout(f.state); });
}

// True means the segment belongs to the flow under this key. False means there is no live flow or
// the segment does not fit its state; callers then try the other orientation or a new flow.
bool Conntrack::advance_tcp_flow(const FlowKey& key, Direction dir, std::uint8_t flags,
                                 base::Instant now) {
  TcpFlow* f = tcp_.find(key);
  if (!f) return false;
  if (elapsed(f->seen, now) > tcp_state_timeout(f->state)) {
    tcp_.erase(key);
    return false;
  }
  // Handled before the state machine, so a reset from either side ends the flow in any state, yet
  // is itself accepted.
  if (flags & kRst) {
    tcp_.erase(key);
    return true;
  }
  // This ACK answers the creating side's FIN, the last one outstanding. It has to be caught before
  // next_state, which would keep the flow in this state.
  if (f->state == State::FinAnswererThenCreator && dir == Dir::Reverse && (flags & kAck) &&
      !(flags & kSyn)) {
    tcp_.erase(key);
    return true;
  }
  auto next = next_state(f->state, dir, flags);
  // A refused segment leaves `seen` alone, so it cannot prolong the flow.
  if (!next) return false;
  f->state = *next;
  f->seen = now;
  return true;
}

bool Conntrack::quotes_tracked_flow(std::span<const std::uint8_t> p, std::size_t h,
                                    base::Instant now) {
  // The error's own length decides what it quotes; the ICMP header is whole (checked).
  const std::size_t end = packet::be16(p, 2);
  // The quoted IPv4 header follows the 8-byte ICMP header. With two 20-byte IP headers the error
  // must be at least 20 + 8 + 20 + 8 = 56 bytes long; the last 8 hold the ports or the echo
  // identifier.
  const std::size_t q = h + 8;
  if (end < q + 20 || p[q] >> 4 != 4) return false;
  const std::size_t qh = std::size_t{p[q] & 0x0Fu} * 4;
  // A non-first fragment quotes no ports.
  if (qh < 20 || end < q + qh + 8 || (packet::be16(p, q + 6) & 0x1FFF) != 0) return false;
  auto quoted = p.subspan(q);
  // The quoted packet went from this node, the error's destination, to the far end.
  if (packet::source(quoted) != packet::destination(p)) return false;
  const std::uint32_t self = packet::source(quoted), far = packet::destination(quoted);
  const std::size_t t = q + qh;
  switch (packet::protocol(quoted)) {
    case packet::kTcp: {
      FlowKey k{self, far, packet::be16(p, t), packet::be16(p, t + 2)};
      // This node may have opened the flow or be answering one the peer opened, so both
      // orientations are tried.
      for (const FlowKey& key : {k, k.reversed()}) {
        const TcpFlow* f = tcp_.find(key);
        if (f && elapsed(f->seen, now) <= tcp_state_timeout(f->state)) return true;
      }
      return false;
    }
    case packet::kUdp: {
      FlowKey k{self, far, packet::be16(p, t), packet::be16(p, t + 2)};
      for (const FlowKey& key : {k, k.reversed()}) {
        const base::Instant* seen = udp_.find(key);
        if (seen && elapsed(*seen, now) <= kConntrackUdpTimeout) return true;
      }
      return false;
    }
    case packet::kIcmp: {
      // Only echo requests are matched; an error about an echo reply this node sent is left to the
      // rules.
      if (p[t] != kEchoRequest || p[t + 1] != 0) return false;
      const base::Instant* seen = icmp_.find(EchoKey{self, far, packet::be16(p, t + 4)});
      return seen && elapsed(*seen, now) <= kConntrackUdpTimeout;
    }
    default:
      return false;
  }
}

bool Conntrack::refresh_udp_flow(const FlowKey& key, base::Instant now) {
  base::Instant* seen = udp_.find(key);
  if (!seen) return false;
  if (elapsed(*seen, now) > kConntrackUdpTimeout) {
    udp_.erase(key);
    return false;
  }
  *seen = now;
  return true;
}

bool Conntrack::track_tcp_syn(const FlowKey& key, std::uint8_t flags, base::Instant now) {
  if (!is_bare_syn(flags)) return false;
  // The peer is the creating side, so the flow starts at SynReceived and its later segments count
  // as Forward. put replaces any flow still held under the key.
  tcp_.put(key, TcpFlow{now, State::SynReceived});
  return true;
}

void Conntrack::track_outbound(std::span<const std::uint8_t> p, std::size_t h, base::Instant now) {
  sweep(now);
  switch (packet::protocol(p)) {
    case packet::kTcp: {
      if (!packet::not_fragmented(p) || !packet::tcp_header_whole(p, h)) return;
      FlowKey k = flow_key(p, h);
      std::uint8_t flags = p[h + 13];
      if (advance_tcp_flow(k, Dir::Forward, flags, now)) return;
      if (advance_tcp_flow(k.reversed(), Dir::Reverse, flags, now)) return;
      // Reached when neither orientation accepted the segment. A bare SYN starts afresh, even over
      // an old flow on the same ports, say one in Closing; other segments without a flow record
      // nothing.
      if (is_bare_syn(flags)) tcp_.put(k, TcpFlow{now, State::SynSent});
      return;
    }
    case packet::kUdp:
      // Stored under the packet's own orientation even when it answers a peer's datagram, so one
      // exchange can occupy two entries.
      if (packet::udp_header_whole(p, h)) udp_.put(flow_key(p, h), now);
      return;
    case packet::kIcmp:
      if (packet::icmp_header_whole(p, h) && p[h] == kEchoRequest && p[h + 1] == 0)
        icmp_.put(echo_key(p, h), now);
      return;
    default:
      return;
  }
}

bool Conntrack::match_inbound(std::span<const std::uint8_t> p, std::size_t h, base::Instant now,
                              bool rules) {
  sweep(now);
  switch (packet::protocol(p)) {
    case packet::kTcp: {
      // Refused whatever the rules say, unlike incomplete UDP or ICMP headers, which get the
      // rules' verdict.
      if (!packet::not_fragmented(p) || !packet::tcp_header_whole(p, h)) return false;
      FlowKey k = flow_key(p, h);
      FlowKey reply = k.reversed();
      std::uint8_t flags = p[h + 13];
      // An entry under the packet's own key means the peer opened the flow, and its segments need
      // the rules' consent each time. Without it, only a flow in the opposite orientation can
      // admit the segment.
      if (tcp_.find(k)) {
        if (!rules) return advance_tcp_flow(reply, Dir::Reverse, flags, now);
        return advance_tcp_flow(k, Dir::Forward, flags, now) || track_tcp_syn(k, flags, now) ||
               advance_tcp_flow(reply, Dir::Reverse, flags, now);
      }
      if (advance_tcp_flow(reply, Dir::Reverse, flags, now)) return true;
      // The rules alone admit nothing but a bare SYN: a stray ACK with no flow is refused even
      // when `rules` is true.
      return rules && track_tcp_syn(k, flags, now);
    }
    case packet::kUdp: {
      if (!packet::udp_header_whole(p, h)) return rules;
      FlowKey k = flow_key(p, h);
      // An expired entry is dropped and the datagram treated as new. A live one is decided here,
      // without asking for the reversed key, so withdrawn rules take effect at once.
      if (base::Instant* seen = udp_.find(k)) {
        if (elapsed(*seen, now) > kConntrackUdpTimeout) {
          udp_.erase(k);
        } else {
          if (!rules) return false;
          *seen = now;
          return true;
        }
      }
      if (refresh_udp_flow(k.reversed(), now)) return true;
      if (!rules) return false;
      udp_.put(k, now);
      return true;
    }
    case packet::kIcmp: {
      if (!packet::icmp_header_whole(p, h)) return rules;
      std::uint8_t type = p[h], code = p[h + 1];
      // An error about a packet of one of this node's flows belongs to that flow as its reply
      // does: refusing it would break path MTU discovery and leave the sender waiting.
      if ((type == kDestinationUnreachable || type == kTimeExceeded) &&
          quotes_tracked_flow(p, h, now))
        return true;
      EchoKey k = echo_key(p, h);
      if (type == kEchoReply && code == 0) {
        // The request was stored with this node's address first, so the reply's addresses are
        // swapped: a reply from R to L with id 7 looks up {L, R, 7}.
        EchoKey request{k.second, k.first, k.id};
        if (base::Instant* seen = icmp_.find(request)) {
          if (elapsed(*seen, now) <= kConntrackUdpTimeout) {
            *seen = now;
            return true;
          }
          // An expired request no longer vouches for the reply; the rules decide.
          icmp_.erase(request);
        }
      }
      if (type == kEchoRequest && code == 0 && rules) icmp_.put(k, now);
      return rules;
    }
    default:
      return rules;
  }
}

}  // namespace tavrine_agent::agent::firewall
