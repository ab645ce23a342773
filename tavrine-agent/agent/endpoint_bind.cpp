/*
 * Turns the agent's configuration and environment into node options, then opens the node's UDP
 * sockets for them. bind_endpoint_socket takes the port from the options and calls bind_udp_port,
 * which has bind_all open one socket per address, or a single wildcard one, on a shared port.
 * Inside the anonymous namespace a bind failure travels as an errno with text, since the errno
 * decides whether a kernel-chosen port is tried next. The descriptors end up in a BoundUdpSocket,
 * which owns them.
 */
#include "tavrine-agent/agent/endpoint_bind.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-p2p/endpoint/bind.hpp"
#include "tavrine-p2p/udp_buffers.hpp"

namespace tavrine_agent::agent::endpoint_bind {
namespace {

constexpr std::string_view kEndpointLog = "tavrine_p2p::endpoint";

// An absent list means all three protocols, while a list that is present but empty gives none. A
// given list is passed on in its own order.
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

// Why a bind failed: the errno (EADDRINUSE when the port is taken) and its text.
struct BindFailure {
  int code = 0;
  std::string text;
};

BindFailure errno_failure(int e) {
  return BindFailure{e, std::strerror(e)};
}

// The wildcard socket with its family fallbacks (dual-stack, IPv4, IPv6-only; never IPv6-only
// when the IPv4 port is taken), buffers sized.
std::expected<int, BindFailure> bind_wildcard(std::uint16_t port) {
  auto opened = tavrine_p2p::endpoint::bind_udp_socket_with_fallbacks(port);
  if (!opened) {
    const auto& e = opened.error();
    // The helper reports a taken port by kind, so it is turned back into EADDRINUSE, the code
    // bind_udp_port tests before it retries.
    const bool in_use = e.kind == tavrine_p2p::endpoint::UdpBindError::Kind::AddrInUse;
    return std::unexpected(BindFailure{in_use ? EADDRINUSE : e.error.value(), e.text});
  }
  // bind_one sets non-blocking mode when it creates the socket; here the socket comes ready-made,
  // so the mode is added to the flags it already has.
  const int fl = ::fcntl(opened->fd, F_GETFL);
  if (fl < 0 || ::fcntl(opened->fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(opened->fd);
    return std::unexpected(errno_failure(e));
  }
  return opened->fd;
}

// One socket on `addr` (absent: the wildcard) and `port`.
std::expected<int, BindFailure> bind_one(const tavrine_p2p_proto::node::IpAddr* addr,
                                         std::uint16_t port) {
  if (addr == nullptr) return bind_wildcard(port);
  const bool v6 = !addr->is_v4();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_failure(errno));
  int rc;
  if (v6) {
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, addr->v6().octets.data(), 16);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, addr->v4().octets.data(), 4);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_failure(e));
  }
  tavrine_p2p::udp_buffers::size_udp_socket_buffers(fd,
                                                    tavrine_p2p::udp_buffers::kEndpointBufferSize,
                                                    tavrine_p2p::udp_buffers::kEndpointBufferSize);
  return fd;
}

// Returns 0 when the lookup fails; a bound UDP socket has a nonzero port.
std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Every address on one port; the first socket fixes the port when `port` is 0.
std::expected<std::vector<int>, BindFailure> bind_all(
    const std::vector<tavrine_p2p_proto::node::IpAddr>& addrs, std::uint16_t& port) {
  std::vector<int> fds;
  // Closes what earlier addresses opened, so a failed call leaves no descriptor behind and
  // bind_udp_port can start again from nothing.
  auto fail = [&](BindFailure e) {
    for (int fd : fds) ::close(fd);
    return std::unexpected(std::move(e));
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
    // With port 0 and two addresses, the kernel might give the first 40000; storing it makes the
    // second ask for 40000 too, not for a port of its own.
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
  b.udp_addrs(std::move(*addrs));
  // The configuration wins over the environment. With neither, the port stays unset, which
  // bind_endpoint_socket reads as leave to fall back.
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
  // Leaves `other` owning nothing, so its destructor cannot close the descriptors that moved.
  other.fds_.clear();
}

BoundUdpSocket& BoundUdpSocket::operator=(BoundUdpSocket&& other) noexcept {
  // Self-assignment would otherwise close the very sockets it is meant to keep.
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
  // A later call, such as the destructor's, then closes nothing; the kernel may have reused these
  // numbers for other files by that time.
  fds_.clear();
}

std::expected<BoundUdpSocket, error::PeerNodeError> bind_udp_port(
    const std::vector<tavrine_p2p_proto::node::IpAddr>& addrs, std::uint16_t port,
    bool allow_ephemeral) {
  // bind_all writes the port it got into `bound`, while `port` keeps the one asked for, for the
  // logs and the error.
  std::uint16_t bound = port;
  auto fds = bind_all(addrs, bound);
  // EADDRINUSE alone earns a second try; other errors are returned as they are. Port 0 is left out
  // because it already asked for a kernel-chosen port.
  const bool retry = !fds && fds.error().code == EADDRINUSE && allow_ephemeral && port != 0;
  if (retry) {
    BASE_LOG_DEBUG(kEndpointLog, "Identity-derived UDP port refused, retrying on an ephemeral port",
                   base::log::kv("udp_port", port), base::log::kv("error", fds.error().text));
    bound = 0;
    fds = bind_all(addrs, bound);
  }
  // After a failed retry the text is from the second attempt, but the port reported is still the
  // one asked for.
  if (!fds) {
    error::PeerNodeError e;
    e.kind = error::PeerNodeError::Kind::UdpBindError;
    e.port = port;
    e.detail = fds.error().text;
    return std::unexpected(std::move(e));
  }
  // Logged once the second attempt has succeeded, when `bound` holds the real port: say 40000
  // refused and 51000 obtained.
  if (retry) {
    BASE_LOG_INFO(kEndpointLog,
                  "The UDP port derived from this node's identity is already in use, so an "
                  "ephemeral port was bound instead. The node is reachable, but this port is drawn "
                  "afresh on every restart: a NAT mapping, a port forwarding or a firewall rule "
                  "pinned to the derived port no longer applies.",
                  base::log::kv("refused_udp_port", port), base::log::kv("bound_udp_port", bound));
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
  // The two values differ when the fallback was taken.
  BASE_LOG_DEBUG(kEndpointLog, "UDP socket bound", base::log::kv("udp_port", port),
                 base::log::kv("bound_udp_port", bound->port()));
  return std::move(*bound);
}

}  // namespace tavrine_agent::agent::endpoint_bind
