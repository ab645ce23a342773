/*
 * Builds the options record from the builder's slots, putting a default wherever a setter was not
 * called, and picks the UDP port to use.
 */
#include "tavrine-p2p-proto/node/opts.hpp"

namespace tavrine_p2p_proto::node {

std::uint16_t NodeOpts::effective_udp_port() const {
  // Tests for presence, not for a nonzero value, so an explicit 0 is returned as 0.
  if (udp_port) return *udp_port;
  return identity::derive_udp_port(id.pk);
}

std::expected<NodeOpts, NodeOptsBuilderError> NodeOptsBuilder::build() const {
  // With both required fields missing, only id is reported, since it is checked first.
  if (!id_) return std::unexpected(NodeOptsBuilderError{"id"});
  if (!super_peers_) return std::unexpected(NodeOptsBuilderError{"super_peers"});
  NodeOpts opts;
  opts.id = *id_;
  opts.super_peers = *super_peers_;
  opts.udp_addrs = udp_addrs_.value_or(std::vector<IpAddr>{});
  opts.portmapping =
      portmapping_.value_or(std::vector<std::uint8_t>{kPortmapPcp, kPortmapNatPmp, kPortmapUpnp});
  opts.mtu = mtu_.value_or(1472);
  opts.housekeeping_interval = housekeeping_interval_.value_or(5000);
  // The slot is an optional inside an optional: a setter never called and one called with nullopt
  // both end as no port.
  opts.udp_port = udp_port_.value_or(std::nullopt);
  opts.super_peer_early_data = super_peer_early_data_.value_or(false);
  opts.node_peer_early_data = node_peer_early_data_.value_or(false);
  opts.super_peer_compressed_contexts = super_peer_compressed_contexts_.value_or(false);
  opts.node_ecn_dscp = node_ecn_dscp_.value_or(false);
  opts.node_quic_forwarding = node_quic_forwarding_.value_or(false);
  return opts;
}

}  // namespace tavrine_p2p_proto::node
