// Test and benchmark access to the protocol endpoint's tables: registers the endpoint's record
// of a connection without building the connection, so that routing can be exercised alone.
#pragma once

#include <optional>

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
