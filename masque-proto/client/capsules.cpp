// Capsule handling: applies one proxy capsule to its tunnel and decides the client's answer.
// A contradiction the client cannot repair ends the tunnel without an answer; a well-formed
// assignment the client does not want is declined with the matching CLOSE; other capsule types
// are ignored.
#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "masque-proto/client/client.hpp"

namespace masque_proto::client {
namespace {

constexpr std::string_view kLog = "masque_proto::client";
using base::log::kv;

// Callers pass either 2 or an id taken from a received assignment, which already fitted a varint.
// A failed encode therefore means a broken invariant, not bad input, and stops the process.
base::Bytes compression_ack(std::uint64_t context_id) {
  base::BytesMut out;
  if (!encode_compression_ack(context_id, out)) base::fatal("CompressionAck encode");
  return out.freeze();
}

base::Bytes compression_close(std::uint64_t context_id) {
  base::BytesMut out;
  if (!encode_compression_close(context_id, out)) base::fatal("CompressionClose encode");
  return out.freeze();
}

}  // namespace

// Only a COMPRESSION_ASSIGN gives its answer through the return value. The marking and
// forwarded-mode handlers queue theirs through queue_answer or append_control and yield nullopt
// here, so an empty result does not mean that nothing will be sent.
std::optional<base::Bytes> MasqueClient::handle_capsule(std::uint64_t stream_id, Capsule capsule) {
  return std::visit(
      [&](auto& c) -> std::optional<base::Bytes> {
        using T = std::decay_t<decltype(c)>;
        // Each branch is compiled for its own type alone, which lets it use fields the other
        // capsules lack. A capsule type added without a branch compiles too and ends in the trace
        // at the bottom.
        if constexpr (std::is_same_v<T, CompressionAssignCapsule>) {
          return handle_compression_assign(stream_id, c);
        } else if constexpr (std::is_same_v<T, CompressionAckCapsule>) {
          handle_compression_ack(stream_id, c.context_id);
        } else if constexpr (std::is_same_v<T, CompressionCloseCapsule>) {
          handle_compression_close(stream_id, c.context_id);
        } else if constexpr (std::is_same_v<T, EcnDscpContextAssignCapsule>) {
          handle_marking_assign(stream_id, c);
        } else if constexpr (std::is_same_v<T, EcnDscpContextAckCapsule>) {
          handle_marking_ack(stream_id, c);
        } else if constexpr (std::is_same_v<T, EcnDscpContextCloseCapsule>) {
          handle_marking_close(stream_id, c.context_id);
        } else if constexpr (std::is_same_v<T, AckClientCidCapsule>) {
          // This handler takes the tunnel by reference, so the lookup happens here and an unknown
          // stream is dropped. Handlers that receive just the stream id do their own lookup, since
          // some react even when there is no tunnel.
          if (MasqueTunnel* t = find(stream_id)) handle_ack_client_cid(*t, stream_id, c);
        } else if constexpr (std::is_same_v<T, AckTargetCidCapsule>) {
          if (MasqueTunnel* t = find(stream_id)) handle_ack_target_cid(*t, c);
        } else if constexpr (std::is_same_v<T, MaxConnectionIdsCapsule>) {
          if (MasqueTunnel* t = find(stream_id))
            handle_max_connection_ids(*t, stream_id, c.maximum);
        } else if constexpr (std::is_same_v<T, RejectClientCidCapsule>) {
          handle_reject(stream_id, Arm::Client, c.reason, c.connection_id);
        } else if constexpr (std::is_same_v<T, RejectTargetCidCapsule>) {
          handle_reject(stream_id, Arm::Target, c.reason, c.connection_id);
        } else {
          BASE_LOG_TRACE(kLog, "unexpected MASQUE tunnel capsule; ignore");
        }
        return std::nullopt;
      },
      capsule);
}

std::optional<base::Bytes> MasqueClient::handle_compression_assign(
    std::uint64_t stream_id, const CompressionAssignCapsule& c) {
  MasqueTunnel* t = find(stream_id);
  if (!t) return std::nullopt;
  const std::uint64_t id = c.context_id;
  // Tested before the tunnel's kind, so id 0 ends a fixed-target tunnel too instead of being
  // declined.
  if (id == 0) {
    end_tunnel(stream_id, "the proxy assigned the reserved context id");
    return std::nullopt;
  }
  if (t->fixed_target) {
    BASE_LOG_TRACE(kLog, "declining a COMPRESSION_ASSIGN on a fixed-target tunnel",
                   kv("context_id", id));
    return compression_close(id);
  }
  if (id == 2) {
    // A CLOSE for 2 would name the tunnel's own uncompressed context, so an assignment that does
    // not fit gets no answer at all.
    if (c.ip_version != IpVersion::Any || t->state == TunnelState::Connecting) {
      BASE_LOG_TRACE(kLog, "not declining an assignment that names the context this tunnel holds",
                     kv("context_id", id));
      return std::nullopt;
    }
    BASE_LOG_TRACE(kLog, "CompressionAssign received on MASQUE tunnel stream");
    // These fields change together before the ACK is built. uncompressed_live also matters later:
    // handle_marking_assign counts id 2 as taken only while it is set.
    t->state = TunnelState::Active;
    t->ever_active = true;
    t->uncompressed_live = true;
    t->ack_deadline.reset();
    return compression_ack(2);
  }
  // Odd ids are the proxy's and even ones the client's, the same split handle_compression_close
  // uses. Id 5 with an IPv4 peer is registered here; id 5 with version Any falls through to the
  // CLOSE at the end.
  if (id % 2 == 1 && c.ip_version != IpVersion::Any) {
    // handle_compression_close sets this flag when the proxy closes context 2. New compressed
    // contexts are refused from then on, while those already registered stay.
    if (t->uncompressed_closed) {
      BASE_LOG_TRACE(kLog, "declining a registration that re-opens a firewall the client closed",
                     kv("context_id", id));
      return compression_close(id);
    }
    // The decoder refuses version 4 or 6 without address and port, so a missing peer cannot come
    // from the wire. The check must stay ahead of the dereference below.
    if (!c.peer) base::fatal("a compressed assignment carries a peer");
    // Reusing an id or a tuple contradicts what both sides already agreed and ends the tunnel; a
    // full table costs only this one context. Every case returns, so an outcome added without its
    // own case would drop to the decline below.
    switch (t->proxy_contexts.register_context(id, *c.peer)) {
      case ProxyContexts::RegisterOutcome::RepeatedId:
        end_tunnel(stream_id, "the proxy repeated a context id it had assigned");
        return std::nullopt;
      case ProxyContexts::RegisterOutcome::RepeatedAddress:
        end_tunnel(stream_id, "the proxy registered a tuple it had already registered");
        return std::nullopt;
      case ProxyContexts::RegisterOutcome::NoRoom:
        BASE_LOG_TRACE(kLog, "no room for another compressed context; declining",
                       kv("context_id", id));
        return compression_close(id);
      case ProxyContexts::RegisterOutcome::Registered:
        BASE_LOG_TRACE(kLog, "the proxy's context registered", kv("context_id", id),
                       kv("tuple", base::to_string(*c.peer)));
        return compression_ack(id);
    }
  }
  // What arrives here is an even id other than 2, or an odd id with version Any. Assignment 4 and
  // assignment 7 with Any are both answered with a CLOSE, and the tunnel goes on.
  BASE_LOG_TRACE(kLog, "declining a COMPRESSION_ASSIGN this tunnel will not carry",
                 kv("context_id", id));
  return compression_close(id);
}

void MasqueClient::handle_compression_ack(std::uint64_t stream_id, std::uint64_t context_id) {
  MasqueTunnel* t = find(stream_id);
  if (!t) {
    // An ACK for 2 is tolerated after the tunnel is gone, but any other id still calls end_tunnel
    // for the stream.
    if (context_id != 2) {
      end_tunnel(stream_id, "the proxy acknowledged a context this client never assigned");
    }
    return;
  }
  // Comes before the exception for 2, so on a fixed-target tunnel even that ACK ends it.
  if (t->fixed_target) {
    end_tunnel(stream_id, "the proxy acknowledged a context a fixed-target tunnel never assigns");
    return;
  }
  // Called for id 2 as well, so the registrations see every ACK that gets this far. The result
  // counts only for other ids, where false means there was nothing to acknowledge.
  const bool accepted = t->own_registrations.acknowledge(context_id);
  if (context_id != 2 && !accepted) {
    end_tunnel(stream_id, "the proxy acknowledged a context this client never assigned");
  }
}

void MasqueClient::handle_compression_close(std::uint64_t stream_id, std::uint64_t context_id) {
  // Runs ahead of the lookup, so closing id 0 leads to end_tunnel even when no tunnel is found for
  // the stream.
  if (context_id == 0) {
    end_tunnel(stream_id, "the proxy closed the reserved context id");
    return;
  }
  MasqueTunnel* t = find(stream_id);
  if (!t) return;
  if (t->fixed_target) {
    BASE_LOG_TRACE(kLog,
                   "COMPRESSION_CLOSE on a fixed-target tunnel, which holds nothing it could close",
                   kv("context_id", context_id));
    return;
  }
  if (context_id == 2) {
    // The flags and the send queue are dealt with before asking what else the tunnel holds, so all
    // three outcomes below share them.
    t->uncompressed_live = false;
    t->uncompressed_closed = true;
    t->clear_send_queue();
    // One remaining compressed registration, from either side, is enough to keep the tunnel going
    // without context 2.
    if (!t->proxy_contexts.empty() || !t->own_registrations.empty()) {
      BASE_LOG_DEBUG(kLog,
                     "the proxy retired the uncompressed context; the tunnel carries on by its "
                     "compressed registrations",
                     kv("context_id", context_id));
    } else if (t->state == TunnelState::Active) {
      BASE_LOG_WARN(kLog, "the proxy retired this tunnel's context; it carries nothing further",
                    kv("context_id", context_id));
      // Reached only when the tunnel was Active and both registration tables are empty. In another
      // state the flags above are the whole effect.
      t->retire_uncompressed();
    } else {
      BASE_LOG_TRACE(kLog, "CompressionClose received on MASQUE tunnel stream",
                     kv("context_id", context_id));
    }
    return;
  }
  if (context_id % 2 == 1) {
    // An unknown odd id is ignored and skips the exhaustion check, since nothing was removed that
    // could have been the last context.
    if (!t->proxy_contexts.remove(context_id)) {
      BASE_LOG_TRACE(kLog, "COMPRESSION_CLOSE for a context that is not registered; ignore",
                     kv("context_id", context_id));
      return;
    }
    BASE_LOG_DEBUG(kLog, "the proxy retired a context it had registered",
                   kv("context_id", context_id));
    t->check_contexts_exhausted();
    return;
  }
  // Even ids other than 2 belong to this client. The CLOSE may decline a pending registration or
  // retire one in use; either can leave the tunnel without contexts, so the check always follows.
  t->own_registrations.close_by_proxy(context_id);
  BASE_LOG_TRACE(kLog, "the proxy declined or retired one of this tunnel's own registrations",
                 kv("context_id", context_id));
  t->check_contexts_exhausted();
}

void MasqueClient::handle_marking_assign(std::uint64_t stream_id,
                                         const EcnDscpContextAssignCapsule& c) {
  MasqueTunnel* t = find(stream_id);
  if (!t || !t->marking_negotiated) {
    BASE_LOG_TRACE(kLog, "ECN/DSCP ASSIGN on a tunnel that never negotiated it; ignore");
    return;
  }
  // Unlike the case above, the extension was negotiated, so a missing marking state is a
  // contradiction and ends the tunnel.
  if (!t->marking) {
    end_tunnel(stream_id, "an ECN_DSCP_CONTEXT_ASSIGN with no registration machine");
    return;
  }
  // A marking context must not take an id already used for something else. Id 2 is tested through
  // its flag, separately from the two registration tables.
  auto in_use = [t](std::uint64_t id) {
    return (id == 2 && t->uncompressed_live) || t->proxy_contexts.holds(id) ||
           t->own_registrations.holds(id);
  };
  // Answers are collected and queued only after the whole capsule has been checked. If the third
  // assignment is malformed, the tunnel ends without an ACK for the first two.
  std::vector<EcnDscpContextAssignment> accepted;
  std::vector<std::uint64_t> declined;
  for (const auto& a : c.assignments) {
    auto checked = check_marking_assignment(*t->marking, a, in_use);
    if (!checked) {
      if (checked.error().kind == MarkingAssignmentError::Kind::Malformed) {
        BASE_LOG_DEBUG(kLog, "the proxy's marking assignment was malformed",
                       kv("reason", checked.error().reason));
        end_tunnel(stream_id, "the proxy's ECN_DSCP_CONTEXT_ASSIGN was malformed");
        return;
      }
      const std::uint64_t id = checked.error().context_id;
      BASE_LOG_TRACE(kLog, "declining an ECN/DSCP assignment this tunnel will not carry",
                     kv("context_id", id));
      // The refused context is closed on this side as well, and its id kept for the CLOSE sent
      // after the loop. The other assignments are still considered.
      close_marking_context(*t->marking, id);
      declined.push_back(id);
      continue;
    }
    // One assignment can add several mappings, so their number is added before comparing. With one
    // place left, an assignment that brings two ends the tunnel. Mappings recorded earlier in this
    // same capsule already count.
    if (t->marking->peer_contexts.size() + checked->size() > kMaxMarkingMappings) {
      BASE_LOG_DEBUG(kLog, "ending the tunnel: more than {} marking mappings from the proxy",
                     kMaxMarkingMappings);
      end_tunnel(stream_id, "the proxy registered more marking mappings than the tunnel holds");
      return;
    }
    // Recording inside the loop lets the next assignment be checked against this one, so a clash
    // within one capsule can be seen.
    record_marking_contexts(*t->marking, *checked);
    accepted.push_back(a);
  }
  // All accepted assignments go back unchanged in a single ACK. With none accepted no ACK is sent,
  // although an empty one could be encoded.
  if (!accepted.empty()) {
    BASE_LOG_TRACE(kLog, "the proxy's marking contexts registered", kv("tuples", accepted.size()));
    base::BytesMut out;
    if (!encode_ecn_dscp_assignments(capsule_type::kEcnDscpContextAck, accepted, out)) {
      base::fatal("echoing what arrived is always encodable");
    }
    queue_answer(stream_id, out.freeze());
  }
  // Each refused id gets its own CLOSE, queued after the ACK.
  for (std::uint64_t id : declined) {
    base::BytesMut out;
    if (!encode_ecn_dscp_context_close(id, out)) base::fatal("an own refusal is always encodable");
    queue_answer(stream_id, out.freeze());
  }
}

void MasqueClient::handle_marking_ack(std::uint64_t stream_id, const EcnDscpContextAckCapsule& c) {
  MasqueTunnel* t = find(stream_id);
  if (!t || !t->marking_negotiated) {
    BASE_LOG_TRACE(kLog, "ECN/DSCP ACK on a tunnel that never negotiated it; ignore");
    return;
  }
  if (!t->marking) {
    end_tunnel(stream_id, "the proxy acknowledged a marking assignment this client never sent");
    return;
  }
  for (const auto& a : c.assignments) {
    // Every entry must match an assignment this side has outstanding. The first that does not ends
    // the tunnel, and entries before it have already been removed.
    if (!remove_marking_assignment(*t->marking, a)) {
      end_tunnel(stream_id, "the proxy acknowledged a marking assignment this client never sent");
      return;
    }
  }
}

void MasqueClient::handle_marking_close(std::uint64_t stream_id, std::uint64_t context_id) {
  MasqueTunnel* t = find(stream_id);
  if (!t || !t->marking_negotiated) {
    BASE_LOG_TRACE(kLog, "ECN/DSCP CLOSE on a tunnel that never negotiated it; ignore");
    return;
  }
  // Follows the negotiation check, so a tunnel without the extension ignores id 0 here, whereas
  // COMPRESSION_CLOSE for id 0 ends the tunnel regardless.
  if (context_id == 0) {
    end_tunnel(stream_id, "the proxy closed the reserved context id");
    return;
  }
  if (!t->marking) {
    end_tunnel(stream_id, "an ECN_DSCP_CONTEXT_CLOSE with no registration machine");
    return;
  }
  // No result is examined and no answer is sent, whichever id was named.
  close_marking_context(*t->marking, context_id);
  BASE_LOG_TRACE(kLog, "a marking context closed by the proxy", kv("context_id", context_id));
}

// ---- forwarded-mode answers -----------------------------------------------------------------

void MasqueClient::handle_ack_client_cid(MasqueTunnel& t, std::uint64_t stream_id,
                                         const AckClientCidCapsule& c) {
  if (!t.forwarded) {
    BASE_LOG_TRACE(kForwardingLog, "ACK_CLIENT_CID on a tunnel that never negotiated; ignoring");
    return;
  }
  // An ACK that on_ack does not accept stops here, before any reply and before the previous
  // registration is touched.
  auto registered = t.forwarded->on_ack(Arm::Client, c.connection_id, c.virtual_connection_id);
  if (!registered) return;
  // Takes the old registration and clears the slot in one step, so its CLOSE is issued once even
  // if another ACK follows.
  auto previous = std::exchange(t.forwarded->previous_client, std::nullopt);
  // The reply repeats both ids with an empty token, which encodes as a zero length: aabb and ccdd
  // give 02aabb02ccdd00.
  auto value = encode_cid_pair_and_token(c.connection_id, c.virtual_connection_id, {});
  if (!value) base::fatal("echoing what arrived is always encodable");
  base::BytesMut reply;
  write_capsule(reply, capsule_type::kAckClientVcid, *value);
  queue_answer(stream_id, reply.freeze());
  // The old id is closed only now that its replacement is acknowledged, and after the reply for
  // the new one.
  if (previous) append_control(t, encode_close_cid(Arm::Client, previous->first));
}

void MasqueClient::handle_ack_target_cid(MasqueTunnel& t, const AckTargetCidCapsule& c) {
  if (!t.forwarded) {
    BASE_LOG_TRACE(kForwardingLog, "ACK_TARGET_CID on a tunnel that never negotiated; ignoring");
    return;
  }
  // The target side sends no reply to its ACK; an accepted one only releases the previous id, if
  // there was one.
  if (!t.forwarded->on_ack(Arm::Target, c.connection_id, c.virtual_connection_id)) return;
  if (auto previous = std::exchange(t.forwarded->previous_target, std::nullopt)) {
    append_control(t, encode_close_cid(Arm::Target, *previous));
  }
}

void MasqueClient::handle_max_connection_ids(MasqueTunnel& t, std::uint64_t stream_id,
                                             std::uint64_t maximum) {
  if (!t.forwarded) {
    BASE_LOG_TRACE(kForwardingLog,
                   "MAX_CONNECTION_IDS on a tunnel that never negotiated; ignoring");
    return;
  }
  // False means the maximum was too low to accept, which ends the tunnel before any registration
  // is tried.
  if (!t.forwarded->raise_budget(maximum)) {
    end_tunnel(stream_id, "MAX_CONNECTION_IDS below the draft's floor of 3");
    return;
  }
  ForwardedMode& f = *t.forwarded;
  for (Arm arm : {Arm::Client, Arm::Target}) {
    CidArm& a = arm == Arm::Client ? f.client : f.target;
    // Only a registration still waiting to be sent is tried. One in flight must not be sent twice,
    // and a refused one is Dead and stays so.
    if (a.state != CidArm::State::Pending) continue;
    // No capsule means the registration cannot go out yet; while the arm remains Pending, a later
    // MAX_CONNECTION_IDS tries it again.
    if (auto capsule = f.send_registration(arm, a.cid, a.token)) {
      append_control(t, std::move(*capsule));
    }
  }
}

void MasqueClient::handle_reject(std::uint64_t stream_id, Arm arm, std::uint64_t reason,
                                 const base::Bytes& cid) {
  MasqueTunnel* t = find(stream_id);
  if (!t) return;
  if (!t->forwarded) {
    BASE_LOG_TRACE(kForwardingLog, "a REJECT on a tunnel that never negotiated; ignoring");
    return;
  }
  CidArm& a = arm == Arm::Client ? t->forwarded->client : t->forwarded->target;
  // Both conditions are needed: a late REJECT for an earlier id must not kill the registration now
  // in flight, and one for an id already acknowledged changes nothing.
  if (a.state != CidArm::State::InFlight || a.cid != cid) {
    BASE_LOG_TRACE(kForwardingLog, "a REJECT naming nothing this side waits on; ignoring");
    return;
  }
  BASE_LOG_TRACE(kForwardingLog,
                 "the proxy refused the registration; this CID tunnels for the tunnel's life",
                 kv("reason", reason), kv("arm", to_string(arm)));
  // Dead keeps the id but resets the remaining fields. handle_max_connection_ids passes over this
  // state, so a larger budget does not revive the registration.
  a = CidArm{CidArm::State::Dead, cid, {}, {}};
  // cid refers to the capsule's own bytes, not to the arm just overwritten. Only the client arm
  // adds its id to this list.
  if (arm == Arm::Client) t->forwarded->announce_ready.push_back(cid);
}

}  // namespace masque_proto::client
