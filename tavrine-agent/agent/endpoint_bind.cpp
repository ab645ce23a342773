#include "tavrine-agent/agent/endpoint_bind.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/env.hpp"

namespace tavrine_agent::agent::endpoint_bind {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent";
constexpr std::string_view kEndpointLog = "tavrine_p2p::endpoint";

std::vector<tavrine_p2p_proto::node::IpAddr> to_node_addrs(
    const std::vector<tavrine_controller_api::ip::IpAddr>& addrs) {
  std::vector<tavrine_p2p_proto::node::IpAddr> out;
  for (const auto& a : addrs) {
    tavrine_p2p_proto::node::IpAddr n;
    if (a.is_v4()) {
      auto v = a.v4().value;
      n.bytes = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    } else {
      n.v6 = true;
      n.bytes = a.v6().bytes;
    }
    out.push_back(n);
  }
  return out;
}

std::vector<std::uint8_t> portmapping_codes(const config::AgentConfig& c) {
  using tavrine_p2p_proto::node::kPortmapNatPmp;
  using tavrine_p2p_proto::node::kPortmapPcp;
  using tavrine_p2p_proto::node::kPortmapUpnp;
  if (!c.portmapping) return {kPortmapPcp, kPortmapNatPmp, kPortmapUpnp};
  std::vector<std::uint8_t> out;
  for (auto p : *c.portmapping) {
    switch (p) {
      case config::PortmappingProtocol::Upnp:
        out.push_back(kPortmapUpnp);
        break;
      case config::PortmappingProtocol::Pcp:
        out.push_back(kPortmapPcp);
        break;
      case config::PortmappingProtocol::NatPmp:
        out.push_back(kPortmapNatPmp);
        break;
    }
  }
  return out;
}

// One socket on `addr` (absent: the wildcard) and `port`; the errno on failure.
std::expected<int, int> bind_one(const tavrine_p2p_proto::node::IpAddr* addr, std::uint16_t port) {
  bool v6 = addr == nullptr || addr->v6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && addr == nullptr && errno == EAFNOSUPPORT) {
    v6 = false;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return std::unexpected(errno);
  int rc;
  if (v6) {
    int only = addr == nullptr ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (addr) std::memcpy(&sa.sin6_addr, addr->bytes.data(), 16);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (addr) std::memcpy(&sa.sin_addr, addr->bytes.data(), 4);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Every address on one port; the first socket fixes the port when `port` is 0.
std::expected<std::vector<int>, int> bind_all(
    const std::vector<tavrine_p2p_proto::node::IpAddr>& addrs, std::uint16_t& port) {
  std::vector<int> fds;
  auto fail = [&](int e) {
    for (int fd : fds) ::close(fd);
    return std::unexpected(e);
  };
  if (addrs.empty()) {
    auto fd = bind_one(nullptr, port);
    if (!fd) return fail(fd.error());
    fds.push_back(*fd);
  }
  for (const auto& a : addrs) {
    auto fd = bind_one(&a, port);
    if (!fd) return fail(fd.error());
    fds.push_back(*fd);
    if (port == 0) port = local_port(*fd);
  }
  if (port == 0 && !fds.empty()) port = local_port(fds.front());
  return fds;
}

}  // namespace

std::expected<tavrine_p2p_proto::node::NodeOpts, std::string> build_node_opts(
    const config::AgentConfig& config) {
  auto mtu = config.mtu ? static_cast<std::uint64_t>(*config.mtu) : kDefaultMtu;
  auto addrs_text = env::env_string("UDP_ADDRS", "");
  auto port_text = env::env_string("UDP_PORT", "");
  auto housekeeping = env::env_u64("HOUSEKEEPING_INTERVAL", 5000);
  bool sp_early = env::env_flag("SUPER_PEER_EARLY_DATA", false);
  bool np_early = env::env_flag("NODE_PEER_EARLY_DATA", false);
  bool compressed = env::env_flag("SUPER_PEER_COMPRESSED_CONTEXTS", false);
  bool ecn = env::env_flag("NODE_ECN_DSCP", false);
  bool quic_fwd = env::env_flag("NODE_QUIC_FORWARDING", false);

  tavrine_p2p_proto::node::NodeOptsBuilder b;
  b.id(config.identity);
  auto addrs = env::parse_udp_addrs(addrs_text);
  if (!addrs) return std::unexpected(std::string(addrs.error()));
  b.udp_addrs(to_node_addrs(*addrs));
  b.udp_port(config.udp_port ? config.udp_port : env::parse_udp_port(port_text));
  b.super_peers({});
  b.housekeeping_interval(housekeeping);
  b.portmapping(portmapping_codes(config));
  b.mtu(mtu)
      .super_peer_early_data(sp_early)
      .node_peer_early_data(np_early)
      .super_peer_compressed_contexts(compressed)
      .node_ecn_dscp(ecn)
      .node_quic_forwarding(quic_fwd);
  auto opts = b.build();
  if (!opts) return std::unexpected(std::string(kFailedToBuildOpts));
  return std::move(*opts);
}

BoundUdpSocket::BoundUdpSocket(BoundUdpSocket&& other) noexcept
    : fds_(std::move(other.fds_)), port_(other.port_) {
  other.fds_.clear();
}

BoundUdpSocket& BoundUdpSocket::operator=(BoundUdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fds_ = std::move(other.fds_);
    other.fds_.clear();
    port_ = other.port_;
  }
  return *this;
}

BoundUdpSocket::~BoundUdpSocket() {
  close();
}

void BoundUdpSocket::close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

std::expected<BoundUdpSocket, error::PeerNodeError> bind_udp_port(
    const std::vector<tavrine_p2p_proto::node::IpAddr>& addrs, std::uint16_t port,
    bool allow_ephemeral) {
  std::uint16_t bound = port;
  auto fds = bind_all(addrs, bound);
  if (!fds && fds.error() == EADDRINUSE && allow_ephemeral && port != 0) {
    BASE_LOG_WARN(kLog, "UDP port {} is in use; falling back to an ephemeral port", port);
    bound = 0;
    fds = bind_all(addrs, bound);
  }
  if (!fds) {
    error::PeerNodeError e;
    e.kind = error::PeerNodeError::Kind::UdpBindError;
    e.port = port;
    e.detail = std::strerror(fds.error());
    return std::unexpected(std::move(e));
  }
  BoundUdpSocket s;
  s.fds_ = std::move(*fds);
  s.port_ = bound;
  return s;
}

std::expected<BoundUdpSocket, error::ContextError> bind_endpoint_socket(
    const tavrine_p2p_proto::node::NodeOpts& opts) {
  auto port = opts.effective_udp_port();
  BASE_LOG_TRACE(kEndpointLog, "UDP port: {}", port);
  auto bound = bind_udp_port(opts.udp_addrs, port, !opts.udp_port.has_value());
  if (!bound)
    return std::unexpected(
        error::ContextError{std::string(kFailedToBindEndpoint), bound.error().to_string()});
  BASE_LOG_DEBUG(kEndpointLog, "UDP socket bound", base::log::kv("udp_port", port),
                 base::log::kv("bound_udp_port", bound->port()));
  return std::move(*bound);
}

}  // namespace tavrine_agent::agent::endpoint_bind
