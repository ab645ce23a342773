// Test and benchmark access to the protocol endpoint's tables: registers the endpoint's record
// of a connection without building the connection, so that routing can be exercised alone, and a
// server crypto configuration that gives Initial keys and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/crypto/session.hpp"
#include "quorel-proto/endpoint.hpp"

namespace quorel_proto {

struct EndpointTesting {
  // Registers a connection record under the next free handle, as accept or connect would.
  static ConnectionHandle add(Endpoint& ep, crypto::Side side, const ConnectionId& loc_cid,
                              const NetworkPath& path, const ConnectionId& init_cid = {},
                              const std::optional<ConnectionId>& pref_addr_cid = {}) {
    const ConnectionHandle ch = ep.next_handle();
    ep.register_connection(ch, init_cid, loc_cid, pref_addr_cid, path, side);
    return ch;
  }
  // A fresh local CID routed to the connection, as accept and connect draw them.
  static ConnectionId draw_cid(Endpoint& ep, ConnectionHandle ch) {
    return ep.new_cid(ch, PathId::ZERO);
  }
  static ConnectionHandle next_handle(const Endpoint& ep) { return ep.next_handle(); }
  static std::size_t local_routes(const Endpoint& ep) { return ep.local_cid_routes_.size(); }
  static std::size_t initial_routes(const Endpoint& ep) { return ep.initial_dcid_routes_.size(); }
  static std::size_t token_addresses(const Endpoint& ep) { return ep.reset_token_routes_.size(); }
};

}  // namespace quorel_proto

namespace quorel_proto::testing {

// Initial keys only: enough for routing and admission; sessions are not started here.
class InitialKeysOnly final : public crypto::ServerConfig {
 public:
  std::expected<crypto::Keys, crypto::UnsupportedVersion> initial_keys(
      std::uint32_t version, const ConnectionId& dst_cid) const override {
    auto schedule = crypto::key_schedule_for(version);
    if (!schedule) return std::unexpected(crypto::UnsupportedVersion{});
    return crypto::initial_keys(*schedule, dst_cid, crypto::Side::Server);
  }
  std::array<std::uint8_t, 16> retry_tag(std::uint32_t, const ConnectionId&,
                                         std::span<const std::uint8_t>) const override {
    return {};
  }
  std::unique_ptr<crypto::Session> start_session(std::uint32_t,
                                                 const TransportParameters&) const override {
    return nullptr;
  }
};

}  // namespace quorel_proto::testing
