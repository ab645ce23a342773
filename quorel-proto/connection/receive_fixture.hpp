// Test support for the receive side: a connection built without a handshake, around a TLS
// session stand-in, put into the state a case needs, and decrypted packets made from frames.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "quorel-proto/coding.hpp"
#include "quorel-proto/config.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/token.hpp"

namespace quorel_proto::testing {

// What the connection asks of TLS, answered from fields the test sets.
class StubSession final : public crypto::Session {
 public:
  bool handshaking = true;
  std::optional<TransportParameters> params;
  bool valid_retry = true;
  std::optional<bool> early_accepted;
  std::vector<std::vector<std::uint8_t>> fed;

  crypto::Keys initial_keys(const ConnectionId& dst_cid, crypto::Side side) const override {
    return crypto::initial_keys(crypto::KeySchedule::V1, dst_cid, side);
  }
  std::optional<crypto::HandshakeData> handshake_data() const override { return std::nullopt; }
  std::optional<crypto::PeerIdentity> peer_identity() const override { return std::nullopt; }
  std::optional<std::pair<std::unique_ptr<crypto::HeaderKey>, std::unique_ptr<crypto::PacketKey>>>
  early_crypto() const override {
    return std::nullopt;
  }
  std::optional<bool> early_data_accepted() const override { return early_accepted; }
  bool is_handshaking() const override { return handshaking; }
  std::expected<bool, TransportError> read_handshake(std::span<const std::uint8_t> data) override {
    fed.emplace_back(data.begin(), data.end());
    return false;
  }
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters()
      const override {
    return params;
  }
  std::optional<crypto::Keys> write_handshake(std::vector<std::uint8_t>&) override {
    return std::nullopt;
  }
  std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
    return std::nullopt;
  }
  bool is_valid_retry(const ConnectionId&, std::span<const std::uint8_t>,
                      std::span<const std::uint8_t>) const override {
    return valid_retry;
  }
  std::expected<void, crypto::ExportKeyingMaterialError> export_keying_material(
      std::span<std::uint8_t>, std::span<const std::uint8_t>,
      std::span<const std::uint8_t>) const override {
    return std::unexpected(crypto::ExportKeyingMaterialError{});
  }
};

inline const SocketAddr kPeerAddr{Ipv4Addr{{192, 0, 2, 7}}, 4433};
inline const SocketAddr kPeerPortMoved{Ipv4Addr{{192, 0, 2, 7}}, 5555};
inline const SocketAddr kPeerElsewhere{Ipv4Addr{{198, 51, 100, 9}}, 4433};

struct ConnOptions {
  crypto::Side side = crypto::Side::Server;
  bool established = true;
  bool multipath = false;
  bool nat_traversal = false;
  bool server_migration = true;
  bool observed_addresses = false;
};

// One connection with a stub session. Established means: past the handshake, handshake keys
// gone, the peer's parameters in place (with multipath, NAT traversal and observed addresses as
// asked).
struct TestConn {
  Instant now = Instant{} + std::chrono::hours(1);
  StubSession* session = nullptr;
  std::shared_ptr<TransportConfig> transport;
  std::shared_ptr<ServerConfig> server_config;
  std::unique_ptr<Connection> conn;
  ConnectionId local_cid{std::array<std::uint8_t, 8>{1, 1, 1, 1, 1, 1, 1, 1}};
  ConnectionId remote_cid{std::array<std::uint8_t, 8>{2, 2, 2, 2, 2, 2, 2, 2}};
  std::uint64_t next_pn = 0;

  explicit TestConn(ConnOptions o = {}) {
    transport = std::make_shared<TransportConfig>(TransportConfig::make_default());
    if (o.multipath) transport->max_concurrent_multipath_paths = 4;
    if (o.nat_traversal) transport->max_remote_nat_traversal_addresses = 4;
    if (o.observed_addresses) transport->address_discovery_role = {true, true};
    auto s = std::make_unique<StubSession>();
    session = s.get();
    auto endpoint = std::make_shared<EndpointConfig>(EndpointConfig::with_random_reset_key());
    const HashedConnectionIdGenerator gen(7);
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 42;
    SideArgs args;
    if (o.side == crypto::Side::Server) {
      server_config = std::make_shared<ServerConfig>();
      server_config->migration = o.server_migration;
      server_config->validation_token.sent = 0;
      args = ServerSideArgs{server_config, std::nullopt, true};
    } else {
      args = ClientSideArgs{"server.test", nullptr};
    }
    conn = Connection::create(endpoint, transport, remote_cid, local_cid, remote_cid,
                              NetworkPath::from_remote(kPeerAddr), std::move(s), gen, now, 1, false,
                              seed, std::move(args));
    if (o.established) establish(o);
  }

  void establish(const ConnOptions& o) {
    Connection& c = *conn;
    c.state_.move_to_established();
    c.highest_space_ = SpaceId::Data;
    c.keys_.space(SpaceId::Initial).reset();
    c.keys_.space(SpaceId::Handshake).reset();
    c.spaces_[0].reset();
    c.spaces_[1].reset();
    c.rs_.handshake_keys_discarded = true;
    TransportParameters p;
    p.active_connection_id_limit = 8;
    if (o.multipath) p.initial_max_path_id = 3;
    if (o.nat_traversal) p.max_remote_nat_traversal_addresses = 4;
    if (o.observed_addresses) p.address_discovery_role = {true, true};
    c.set_peer_params(p);
  }

  Connection* operator->() { return conn.get(); }
  Connection& operator*() { return *conn; }

  // A decrypted 1-RTT packet (or 0-RTT, long header) carrying `payload`.
  Packet packet(std::vector<std::uint8_t> payload, bool zero_rtt = false) {
    Packet p;
    if (zero_rtt) {
      p.header = Header(
          header::Long{LongType::ZeroRtt, local_cid, remote_cid, PacketNumber::from_wire(1, 0), 1});
    } else {
      p.header = Header(header::Short{false, false, local_cid, PacketNumber::from_wire(1, 0)});
    }
    p.buf = {0x40};
    p.header_len = 1;
    p.buf.insert(p.buf.end(), payload.begin(), payload.end());
    return p;
  }
  Packet long_packet(std::vector<std::uint8_t> payload, bool handshake) {
    Packet p;
    if (handshake) {
      p.header = Header(header::Long{LongType::Handshake, local_cid, remote_cid,
                                     PacketNumber::from_wire(1, 0), 1});
    } else {
      p.header =
          Header(header::Initial{local_cid, remote_cid, {}, PacketNumber::from_wire(1, 0), 1});
    }
    p.buf = {0xc0};
    p.header_len = 1;
    p.buf.insert(p.buf.end(), payload.begin(), payload.end());
    return p;
  }

  // The frames of one 1-RTT packet from `from` on `path`, recorded as received first, as the
  // receive path does before frame processing.
  std::expected<void, TransportError> receive(std::vector<std::uint8_t> payload,
                                              const SocketAddr& from = kPeerAddr,
                                              PathId path = PathId::ZERO, bool zero_rtt = false) {
    const NetworkPath np = NetworkPath::from_remote(from);
    const std::uint64_t pn = next_pn++;
    Connection& c = *conn;
    c.spaces_[2]->for_path(path).dedup.insert(pn);
    c.record_received_packet(now, SpaceId::Data, path, std::nullopt, pn, false, !zero_rtt, np);
    Packet p = packet(std::move(payload), zero_rtt);
    return c.process_payload(now, np, path, pn, p);
  }
};

// Frame bytes.
inline std::vector<std::uint8_t> frames(std::initializer_list<EncodableFrame> fs) {
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  for (const auto& f : fs) encode(f, w);
  return out;
}
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline std::vector<std::uint8_t> raw(std::initializer_list<std::uint64_t> varints) {
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  for (auto v : varints) write_var(w, v);
  return out;
}
inline std::vector<std::uint8_t> padding(std::size_t n) {
  return std::vector<std::uint8_t>(n, 0);
}

inline frame::CloseOut connection_close(std::uint64_t code, std::string_view reason = "") {
  return frame::CloseOut{frame::Close{frame::ConnectionClose{TransportErrorCode(code), MaybeFrame(),
                                                             Bytes::copy_from(reason)}},
                         1000};
}
inline frame::CloseOut application_close(std::uint64_t code, std::string_view reason = "") {
  return frame::CloseOut{frame::Close{frame::ApplicationClose{code, Bytes::copy_from(reason)}},
                         1000};
}
inline frame::NewConnectionId new_cid(std::uint64_t seq, std::uint64_t retire_prior_to,
                                      std::optional<PathId> path = std::nullopt) {
  std::array<std::uint8_t, 8> b{};
  b.fill(static_cast<std::uint8_t>(0x30 + seq));
  b[0] = static_cast<std::uint8_t>(path ? path->value : 0xee);
  std::array<std::uint8_t, 16> t{};
  t.fill(static_cast<std::uint8_t>(seq));
  t[15] = static_cast<std::uint8_t>(path ? path->value : 0xee);
  return frame::NewConnectionId{path, seq, retire_prior_to, ConnectionId(b), ResetToken(t)};
}

}  // namespace quorel_proto::testing
