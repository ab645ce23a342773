// The upstream DNS servers the system itself uses, and the socket runtime the forwarding
// resolvers open their sockets through. For each socket the pinned runtime decides whether it is
// pinned to the node's primary physical interface: never while an exit node is selected, never
// for loopback, the unspecified address or a destination inside an overlay subnet.
//
// Sockets are the runtime's (non-blocking, readiness from its reactor); DNS over HTTPS runs on
// the blocking pool. A provider is built with each catalog and lives as long as that catalog.
// Log targets `tavrine_agent::agent::dns::common` (the blocking reader) and `...::windows`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrine-agent/agent/dns/forwarder.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::dns {

using tavrine_controller_api::ip::Ipv4Net;

// The name of the node's primary physical interface, or none.
using InterfaceNameProvider = std::function<std::optional<std::string>()>;

class PinnedRuntimeProvider final : public ResolverRuntime {
 public:
  PinnedRuntimeProvider(std::optional<InterfaceNameProvider> source,
                        std::vector<Ipv4Net> overlay_prefixes, bool exit_selected)
      : source_(std::move(source)),
        overlay_(std::move(overlay_prefixes)),
        exit_selected_(exit_selected) {}

  // The interface a socket towards `destination` is pinned to.
  std::optional<std::string> pin_interface_for(const IpAddr& destination) const;

  std::expected<std::unique_ptr<ResolverUdpSocket>, IoError> bind_udp(
      const SocketAddr& local, const SocketAddr& server) override;
  // "TCP connect timed out" (timed out) past `timeout`, 5 s when none is given.
  runtime::Task<std::expected<std::unique_ptr<ResolverTcpStream>, IoError>> connect_tcp(
      SocketAddr server, std::optional<SocketAddr> local,
      std::optional<runtime::Duration> timeout) override;
  runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>> https_exchange(
      SocketAddr server, std::string server_name, std::string path, std::vector<std::uint8_t> query,
      runtime::Duration timeout) override;

 private:
  std::optional<InterfaceNameProvider> source_;
  std::vector<Ipv4Net> overlay_;
  bool exit_selected_ = false;
};

// Sockets that follow the system's routes, pinned to nothing.
std::shared_ptr<ResolverRuntime> default_resolver_runtime();

// Drops, keeping the order of the rest, the servers at 127.0.0.0/8, ::1 and the service
// addresses.
std::vector<NameServerConfig> retain_foreign_name_servers(std::vector<NameServerConfig> servers,
                                                          const std::set<Ipv4Addr>& service);

// The "nameserver" lines of a resolver configuration text, as servers on UDP and TCP port 53.
std::vector<NameServerConfig> parse_resolv_conf(std::string_view text);

// Where the system's resolver configuration is read: systemd-resolved's list of the uplink
// servers when it runs, else /etc/resolv.conf.
std::vector<std::filesystem::path> system_resolver_files();

// Reads the first of `files` that exists; an unreadable configuration gives an empty list (TRACE
// "Unable to read system DNS servers for fallback forwarding").
std::vector<NameServerConfig> system_dns_servers_blocking(
    const std::set<Ipv4Addr>& service, const std::vector<std::filesystem::path>& files);
// On the blocking pool; a failed job gives an empty list (WARN).
runtime::Task<std::vector<NameServerConfig>> read_system_dns_servers(
    std::set<Ipv4Addr> service, std::vector<std::filesystem::path> files);

}  // namespace tavrine_agent::agent::dns
