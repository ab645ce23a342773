/*
 * Plays the proxy by decoding the client's capsules and datagrams, keeping a table of contexts for
 * each side, and buffering replies until the caller takes them. Stream bytes are cut into
 * capsules, and DATAGRAM capsules join HTTP datagrams in on_datagram, which resolves the context
 * id to a target. From there echo queues the datagram for its target, sends it back through
 * wrap_for_client, or leaves it merely counted.
 */
#include "masque/testing/test_proxy.hpp"

#include <cstring>

namespace masque::testing {
namespace {

namespace mp = masque_proto;
namespace mc = masque_proto::client;

}  // namespace

void TestProxy::feed_stream(base::Bytes bytes) {
  recv_.extend(std::move(bytes));
  // One call may complete several capsules or none. A partial capsule ends in UnexpectedEnd and
  // waits for the next call, while another decode error sets stream_error, after which no further
  // capsule is decoded.
  while (!recv_.empty() && !stream_error) {
    auto capsule = mp::read_capsule(recv_);
    if (!capsule) {
      if (capsule.error().kind != mp::CapsuleDecodeError::Kind::UnexpectedEnd) {
        stream_error = capsule.error();
      }
      return;
    }
    if (auto* d = std::get_if<mp::DatagramCapsule>(&*capsule)) {
      on_datagram(std::move(d->payload));
    } else {
      on_capsule(std::move(*capsule));
    }
  }
}

void TestProxy::feed_datagram(base::Bytes payload) {
  on_datagram(std::move(payload));
}

base::Bytes TestProxy::take_stream_output() {
  return stream_out_.freeze();
}

void TestProxy::send_raw(std::span<const std::uint8_t> bytes) {
  mp::put_bytes(stream_out_, bytes);
}

void TestProxy::send_capsule_bytes(base::Bytes capsule) {
  send_raw(capsule.span());
}

// Ids run 1, 3, 5 and so never meet context 2. The address entry takes effect at once:
// wrap_for_client uses the new id without waiting for the client's acknowledgement.
std::uint64_t TestProxy::assign_context(const base::SocketAddr& target) {
  const std::uint64_t id = next_own_id_;
  next_own_id_ += 2;
  own_contexts_[id] = target;
  own_by_address_[target] = id;
  const auto version = target.ip.is_v4() ? mp::IpVersion::Ipv4 : mp::IpVersion::Ipv6;
  (void)mp::encode_compression_assign({id, version, target}, stream_out_);
  return id;
}

void TestProxy::close_context(std::uint64_t context_id) {
  // The address entry goes first because its key is read through the iterator that the second
  // erase invalidates. Later datagrams from that target are then wrapped with no compressed
  // context.
  if (auto it = own_contexts_.find(context_id); it != own_contexts_.end()) {
    own_by_address_.erase(it->second);
    own_contexts_.erase(it);
  }
  client_contexts_.erase(context_id);
  (void)mp::encode_compression_close(context_id, stream_out_);
}

void TestProxy::on_capsule(mp::Capsule capsule) {
  if (options_.record) capsules_in.push_back(capsule);
  if (auto* a = std::get_if<mp::CompressionAssignCapsule>(&capsule)) {
    if (a->context_id == 2 && a->ip_version == mp::IpVersion::Any) {
      switch (options_.uncompressed) {
        case Answer::Ack:
          uncompressed_acked = true;
          (void)mp::encode_compression_ack(2, stream_out_);
          send_raw(options_.after_uncompressed_ack.span());
          break;
        case Answer::Close:
          (void)mp::encode_compression_close(2, stream_out_);
          break;
        case Answer::Silence:
          break;
      }
    } else if (a->peer) {
      // The limit applies to new ids only. With 256 contexts held, a 257th id is answered with
      // CLOSE, but assigning a held id again replaces its peer and is acknowledged.
      if (!client_contexts_.contains(a->context_id) &&
          client_contexts_.size() >= options_.max_client_contexts) {
        ++contexts_refused;
        (void)mp::encode_compression_close(a->context_id, stream_out_);
        return;
      }
      client_contexts_[a->context_id] = *a->peer;
      (void)mp::encode_compression_ack(a->context_id, stream_out_);
    }
  } else if (auto* c = std::get_if<mp::CompressionCloseCapsule>(&capsule)) {
    client_contexts_.erase(c->context_id);
  } else if (auto* e = std::get_if<mp::EcnDscpContextAssignCapsule>(&capsule)) {
    for (const auto& x : e->assignments) {
      // Checked before each group of three ids, this bounds the map: at the default of 256
      // contexts, no group is added once 768 ids are held.
      if (client_marking_.size() >= 3 * options_.max_client_contexts) break;
      // The values are the IP header's ECN codepoints: ECT(1) is 1, ECT(0) is 2 and CE is 3.
      client_marking_[x.ect_1_context] = 1;
      client_marking_[x.ect_0_context] = 2;
      client_marking_[x.ce_context] = 3;
    }
    (void)mp::encode_ecn_dscp_assignments(mp::capsule_type::kEcnDscpContextAck, e->assignments,
                                          stream_out_);
  }
}

void TestProxy::on_datagram(base::Bytes payload) {
  ++datagrams_in;
  std::span<const std::uint8_t> in = payload.span();
  auto context = mp::read_varint(in);
  if (!context) {
    ++datagrams_unreadable;
    return;
  }
  if (options_.record) ++datagrams_by_context[*context];
  // read_varint shortened only the view, so the size difference is the length of the id. For a
  // 10-byte datagram with a one-byte id, in has 9 bytes left and payload advances by 1.
  payload.advance(payload.size() - in.size());
  mc::TunnelDatagram d;
  // Datagrams on context 2 and on marking contexts carry the target address in the payload itself.
  // On a compressed context the address comes from client_contexts_ instead, and an unknown id
  // counts as unreadable.
  if (*context == 2 || client_marking_.contains(*context)) {
    auto parsed = mc::parse_bound_udp_payload(std::move(payload), 0);
    if (!parsed) {
      ++datagrams_unreadable;
      return;
    }
    d = std::move(*parsed);
  } else if (auto it = client_contexts_.find(*context); it != client_contexts_.end()) {
    d = mc::TunnelDatagram{it->second, std::move(payload), 0};
  } else {
    ++datagrams_unreadable;
    return;
  }
  echo(d);
}

void TestProxy::from_target(const base::SocketAddr& from, base::Bytes payload) {
  wrap_for_client(mc::TunnelDatagram{from, std::move(payload), 0});
}

void TestProxy::echo(const mc::TunnelDatagram& d) {
  // Relay mode takes precedence over echo. A full queue drops the newcomer and keeps what is
  // already waiting.
  if (options_.relay) {
    if (to_targets_.size() >= options_.max_queued) {
      ++datagrams_dropped;
      return;
    }
    to_targets_.push_back(d);
    return;
  }
  if (!options_.echo) return;
  wrap_for_client(d);
}

void TestProxy::wrap_for_client(const mc::TunnelDatagram& d) {
  std::optional<std::uint64_t> target;
  if (auto it = own_by_address_.find(d.addr); it != own_by_address_.end()) target = it->second;
  auto wrapped = mc::wrap_datagram_for_proxy(options_.http_datagrams, d, std::nullopt, target);
  if (!wrapped) return;
  if (options_.http_datagrams) {
    datagrams_out_.push_back(std::move(*wrapped));
  } else {
    // In capsule mode the datagram shares stream_out_ with the control capsules, so the client
    // sees both in the order they were produced.
    send_raw(wrapped->span());
  }
}

}  // namespace masque::testing
