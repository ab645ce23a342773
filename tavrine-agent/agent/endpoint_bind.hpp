// The agent start's half of the peer endpoint: the node options from the configuration and the
// `TAVRINE_` settings, and the node's UDP socket bound on the configured, environment or
// key-derived port. Only the key-derived port may fall back to an ephemeral one; a port that was
// asked for is bound exactly or the bind fails. Blocking but short; call from the start's task.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/error.hpp"
#include "tavrine-p2p-proto/node/opts.hpp"

namespace tavrine_agent::agent::endpoint_bind {

inline constexpr std::string_view kFailedToBuildOpts = "Failed to build endpoint opts";
inline constexpr std::string_view kFailedToBindEndpoint = "failed to bind p2p endpoint";
inline constexpr std::uint64_t kDefaultMtu = 1280;

// Errors: "Invalid udp addresses", "Failed to build endpoint opts".
std::expected<tavrine_p2p_proto::node::NodeOpts, std::string> build_node_opts(
    const config::AgentConfig& config);

// The node's UDP sockets: one per address of `udp_addrs`, or one wildcard socket (dual-stack
// IPv6, else IPv4, else IPv6-only unless the IPv4 port is the one taken) when none is named, each
// with 7 MiB buffers asked for. Closing happens when the value goes.
class BoundUdpSocket {
 public:
  BoundUdpSocket() = default;
  BoundUdpSocket(BoundUdpSocket&& other) noexcept;
  BoundUdpSocket& operator=(BoundUdpSocket&& other) noexcept;
  BoundUdpSocket(const BoundUdpSocket&) = delete;
  BoundUdpSocket& operator=(const BoundUdpSocket&) = delete;
  ~BoundUdpSocket();

  std::uint16_t port() const { return port_; }
  const std::vector<int>& fds() const { return fds_; }
  // Closes every socket now.
  void close();
  // Hands the descriptors to the caller, who closes them from then on.
  std::vector<int> release() {
    port_ = 0;
    return std::exchange(fds_, {});
  }

 private:
  friend std::expected<BoundUdpSocket, error::PeerNodeError> bind_udp_port(
      const std::vector<tavrine_p2p_proto::node::IpAddr>&, std::uint16_t, bool);
  std::vector<int> fds_;
  std::uint16_t port_ = 0;
};

// Binds `port` on every address; when it is in use and `allow_ephemeral`, binds a port the
// kernel picks instead (logged). Error: UdpBindError for the port asked for; nothing
// stays bound.
std::expected<BoundUdpSocket, error::PeerNodeError> bind_udp_port(
    const std::vector<tavrine_p2p_proto::node::IpAddr>& addrs, std::uint16_t port,
    bool allow_ephemeral);

// The options' effective port, with the fallback allowed only when the options set no port.
// Error: "failed to bind p2p endpoint" with the bind error as its cause.
std::expected<BoundUdpSocket, error::ContextError> bind_endpoint_socket(
    const tavrine_p2p_proto::node::NodeOpts& opts);

}  // namespace tavrine_agent::agent::endpoint_bind
