// Fixtures for the MASQUE client tests: addresses, proxy capsules as bytes, tunnels in a known
// state, and the capsules a tunnel has queued, decoded.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "masque-proto/capsule.hpp"
#include "masque-proto/client/client.hpp"
#include "masque-proto/test_util.hpp"

namespace masque_proto::client::testing {

using masque_proto::testing::hex;
using masque_proto::testing::hex_bytes;
using masque_proto::testing::to_hex;

inline constexpr std::uint64_t kStream = 4;

inline base::SocketAddr addr(const char* ip, std::uint16_t port) {
  base::SocketAddr a;
  a.port = port;
  base::Ipv6Addr v6;
  if (::inet_pton(AF_INET6, ip, v6.octets.data()) == 1) {
    a.ip = v6;
    return a;
  }
  base::Ipv4Addr v4;
  EXPECT_EQ(::inet_pton(AF_INET, ip, v4.octets.data()), 1) << ip;
  a.ip = v4;
  return a;
}

inline TunnelDatagram datagram(const base::SocketAddr& to, std::size_t len, std::uint8_t ecn = 0,
                               std::uint8_t fill = 0xaa) {
  return {to, base::Bytes::copy_from(std::vector<std::uint8_t>(len, fill)), ecn};
}

// ---- proxy capsules -------------------------------------------------------------------------

inline Capsule decode(base::Bytes bytes) {
  base::Bytes b = std::move(bytes);
  auto c = read_capsule(b);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  EXPECT_TRUE(b.empty());
  return c ? std::move(*c) : Capsule{};
}
inline Capsule assign(std::uint64_t id, std::optional<base::SocketAddr> peer = std::nullopt) {
  const IpVersion v = !peer ? IpVersion::Any : peer->ip.is_v4() ? IpVersion::Ipv4 : IpVersion::Ipv6;
  return CompressionAssignCapsule{id, v, peer};
}
inline Capsule ack(std::uint64_t id) {
  return CompressionAckCapsule{id};
}
inline Capsule close(std::uint64_t id) {
  return CompressionCloseCapsule{id};
}

inline base::Bytes encoded(const Capsule& c) {
  base::BytesMut out;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, CompressionAssignCapsule>) {
          EXPECT_TRUE(encode_compression_assign(r, out));
        } else if constexpr (std::is_same_v<T, CompressionAckCapsule>) {
          EXPECT_TRUE(encode_compression_ack(r.context_id, out));
        } else if constexpr (std::is_same_v<T, CompressionCloseCapsule>) {
          EXPECT_TRUE(encode_compression_close(r.context_id, out));
        } else if constexpr (std::is_same_v<T, EcnDscpContextAssignCapsule>) {
          EXPECT_TRUE(
              encode_ecn_dscp_assignments(capsule_type::kEcnDscpContextAssign, r.assignments, out));
        } else if constexpr (std::is_same_v<T, EcnDscpContextAckCapsule>) {
          EXPECT_TRUE(
              encode_ecn_dscp_assignments(capsule_type::kEcnDscpContextAck, r.assignments, out));
        } else if constexpr (std::is_same_v<T, EcnDscpContextCloseCapsule>) {
          EXPECT_TRUE(encode_ecn_dscp_context_close(r.context_id, out));
        } else if constexpr (std::is_same_v<T, DatagramCapsule>) {
          write_capsule(out, capsule_type::kDatagram, r.payload);
        } else if constexpr (std::is_same_v<T, AckClientCidCapsule>) {
          base::BytesMut v;
          write_varint(v, r.connection_id.size());
          put_bytes(v, r.connection_id);
          write_varint(v, r.virtual_connection_id.size());
          put_bytes(v, r.virtual_connection_id);
          write_capsule(out, capsule_type::kAckClientCid, v.span());
        } else if constexpr (std::is_same_v<T, AckTargetCidCapsule> ||
                             std::is_same_v<T, AckClientVcidCapsule>) {
          auto v = encode_cid_pair_and_token(r.connection_id, r.virtual_connection_id,
                                             r.stateless_reset_token);
          write_capsule(out,
                        std::is_same_v<T, AckTargetCidCapsule> ? capsule_type::kAckTargetCid
                                                               : capsule_type::kAckClientVcid,
                        *v);
        } else if constexpr (std::is_same_v<T, MaxConnectionIdsCapsule>) {
          base::BytesMut v;
          write_varint(v, r.maximum);
          write_capsule(out, capsule_type::kMaxConnectionIds, v.span());
        } else {
          ADD_FAILURE() << "no encoder for this capsule in the fixture";
        }
      },
      c);
  return out.freeze();
}

// ---- tunnels --------------------------------------------------------------------------------

inline Instant t0() {
  return Instant{} + std::chrono::hours(1);
}

// A bound tunnel whose uncompressed context the proxy acknowledged.
inline MasqueClient active_bound(bool http_datagrams = true) {
  MasqueClient c(std::chrono::seconds(5), http_datagrams);
  EXPECT_TRUE(c.create_tunnel(kStream));
  EXPECT_TRUE(c.set_connected(kStream, t0()));
  c.set_active(kStream);
  return c;
}

inline MasqueClient fixed(bool http_datagrams = true,
                          const base::SocketAddr& target = addr("192.0.2.9", 4433)) {
  return MasqueClient::new_fixed_target(http_datagrams, kStream,
                                        ProxyTarget{target.ip, target.port}, std::nullopt);
}

// Everything the tunnel queued for its stream, one capsule per entry, without taking the send
// queue on HTTP/2 (only control capsules are taken).
inline std::vector<Capsule> take_control(MasqueClient& c, std::uint64_t stream = kStream) {
  std::vector<Capsule> out;
  MasqueTunnel* t = c.tunnel(stream);
  if (!t) return out;
  while (!t->control_queue.empty()) {
    out.push_back(decode(t->control_queue.front()));
    t->control_queue.pop_front();
  }
  return out;
}

// Feeds one proxy capsule through the answer path the stream reader uses.
inline void proxy_sends(MasqueClient& c, const Capsule& capsule, std::uint64_t stream = kStream) {
  if (auto answer = c.handle_capsule(stream, capsule)) c.queue_answer(stream, std::move(*answer));
}

}  // namespace masque_proto::client::testing
