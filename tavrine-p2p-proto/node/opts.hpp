// The node options: the one immutable record the peer endpoint and its TLS configurations are
// built from, and its builder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"
#include "tavrine-p2p-proto/node/node.hpp"

namespace tavrine_p2p_proto::node {

// An IPv4 or IPv6 address named for the UDP socket: the socket layer's own type.
using IpAddr = base::IpAddr;

// Port-mapping protocol codes.
inline constexpr std::uint8_t kPortmapUpnp = 0;
inline constexpr std::uint8_t kPortmapPcp = 1;
inline constexpr std::uint8_t kPortmapNatPmp = 2;

struct NodeOpts {
  identity::Identity id;
  std::vector<IpAddr> udp_addrs;
  std::vector<SuperPeerUrl> super_peers;
  std::vector<std::uint8_t> portmapping;
  std::uint64_t mtu = 1472;
  std::uint64_t housekeeping_interval = 5000;  // milliseconds; carried and shown, drives no timer
  std::optional<std::uint16_t> udp_port;
  bool super_peer_early_data = false;
  bool node_peer_early_data = false;
  bool super_peer_compressed_contexts = false;
  bool node_ecn_dscp = false;
  bool node_quic_forwarding = false;

  // `udp_port` when present (0 included), else the identity-derived port.
  std::uint16_t effective_udp_port() const;
};

struct NodeOptsBuilderError {
  std::string field;  // "id" or "super_peers"
  std::string message() const { return "`" + field + "` must be initialized"; }
};

// One optional slot per field; setters replace their slot. `build` copies, so the builder stays
// usable, and checks only that `id` and then `super_peers` were given.
class NodeOptsBuilder {
 public:
  NodeOptsBuilder& id(identity::Identity v) {
    id_ = std::move(v);
    return *this;
  }
  NodeOptsBuilder& udp_addrs(std::vector<IpAddr> v) {
    udp_addrs_ = std::move(v);
    return *this;
  }
  NodeOptsBuilder& super_peers(std::vector<SuperPeerUrl> v) {
    super_peers_ = std::move(v);
    return *this;
  }
  NodeOptsBuilder& portmapping(std::vector<std::uint8_t> v) {
    portmapping_ = std::move(v);
    return *this;
  }
  NodeOptsBuilder& mtu(std::uint64_t v) {
    mtu_ = v;
    return *this;
  }
  NodeOptsBuilder& housekeeping_interval(std::uint64_t v) {
    housekeeping_interval_ = v;
    return *this;
  }
  NodeOptsBuilder& udp_port(std::optional<std::uint16_t> v) {
    udp_port_ = v;
    return *this;
  }
  NodeOptsBuilder& super_peer_early_data(bool v) {
    super_peer_early_data_ = v;
    return *this;
  }
  NodeOptsBuilder& node_peer_early_data(bool v) {
    node_peer_early_data_ = v;
    return *this;
  }
  NodeOptsBuilder& super_peer_compressed_contexts(bool v) {
    super_peer_compressed_contexts_ = v;
    return *this;
  }
  NodeOptsBuilder& node_ecn_dscp(bool v) {
    node_ecn_dscp_ = v;
    return *this;
  }
  NodeOptsBuilder& node_quic_forwarding(bool v) {
    node_quic_forwarding_ = v;
    return *this;
  }

  std::expected<NodeOpts, NodeOptsBuilderError> build() const;

 private:
  std::optional<identity::Identity> id_;
  std::optional<std::vector<IpAddr>> udp_addrs_;
  std::optional<std::vector<SuperPeerUrl>> super_peers_;
  std::optional<std::vector<std::uint8_t>> portmapping_;
  std::optional<std::uint64_t> mtu_;
  std::optional<std::uint64_t> housekeeping_interval_;
  std::optional<std::optional<std::uint16_t>> udp_port_;
  std::optional<bool> super_peer_early_data_;
  std::optional<bool> node_peer_early_data_;
  std::optional<bool> super_peer_compressed_contexts_;
  std::optional<bool> node_ecn_dscp_;
  std::optional<bool> node_quic_forwarding_;
};

}  // namespace tavrine_p2p_proto::node
