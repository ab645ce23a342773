// The forwarding zone: answers the names of its origin by sending each query to its name servers
// over their connections (UDP, TCP after a truncated UDP answer, or DNS over HTTPS) and returning
// what they answer, the intermediate records (a CNAME chain) included. Its sockets come from a
// runtime provider, so that a resolver can be pinned to an interface or run through the tunnel
// to an exit node.
//
// Queries of one handler may run concurrently, each in the task of its request; the provider's
// operations are called from those tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/poll.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/dns/catalog.hpp"
#include "tavrine-agent/agent/dns/io.hpp"

namespace tavrine_agent::agent::dns {

enum class Protocol { Udp, Tcp, Https };

struct NameServerConnection {
  Protocol protocol = Protocol::Udp;
  std::uint16_t port = 53;
  // DNS over HTTPS only.
  std::optional<std::string> server_name;
  std::string path;
  friend bool operator==(const NameServerConnection&, const NameServerConnection&) = default;
};

// One name server: its address, its connections in the order they are tried, and whether its
// negative answers are taken as final.
struct NameServerConfig {
  IpAddr ip;
  std::vector<NameServerConnection> connections;
  bool trust_negative = true;
  friend bool operator==(const NameServerConfig&, const NameServerConfig&) = default;
};
// "8.8.8.8:53/udp, 8.8.8.8:53/tcp" for one server; a list in square brackets for several.
std::string to_string(const NameServerConfig& server);
std::string to_string(const std::vector<NameServerConfig>& servers);

// The datagram socket a resolver sends its queries on.
class ResolverUdpSocket {
 public:
  virtual ~ResolverUdpSocket() = default;
  // Never waits.
  virtual std::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> payload,
                                                      const SocketAddr& target) = 0;
  virtual runtime::Poll<std::expected<std::pair<std::size_t, SocketAddr>, IoError>> poll_recv_from(
      runtime::Context& cx, std::span<std::uint8_t> buffer) = 0;
};

class ResolverTcpStream {
 public:
  virtual ~ResolverTcpStream() = default;
  virtual runtime::Poll<std::expected<std::size_t, IoError>> poll_write(
      runtime::Context& cx, std::span<const std::uint8_t> data) = 0;
  virtual runtime::Poll<std::expected<std::size_t, IoError>> poll_read(
      runtime::Context& cx, std::span<std::uint8_t> buffer) = 0;
};

// Where a resolver's sockets come from.
class ResolverRuntime {
 public:
  virtual ~ResolverRuntime() = default;
  virtual std::expected<std::unique_ptr<ResolverUdpSocket>, IoError> bind_udp(
      const SocketAddr& local, const SocketAddr& server) = 0;
  virtual runtime::Task<std::expected<std::unique_ptr<ResolverTcpStream>, IoError>> connect_tcp(
      SocketAddr server, std::optional<SocketAddr> local,
      std::optional<runtime::Duration> timeout) = 0;
  // One DNS-over-HTTPS exchange: POST of the query to https://{server_name}:{port}{path} at
  // `server`. The default refuses it.
  virtual runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>> https_exchange(
      SocketAddr server, std::string server_name, std::string path, std::vector<std::uint8_t> query,
      runtime::Duration timeout);
};

struct ResolverOptions {
  // Per exchange with one server over one connection.
  runtime::Duration timeout = std::chrono::seconds(5);
  // Rounds over the whole server list.
  int attempts = 2;
};

class ForwardZoneHandler final : public ZoneHandler {
 public:
  // "no name servers" when `servers` is empty or none has a connection.
  static std::expected<std::shared_ptr<ForwardZoneHandler>, std::string> create(
      Name origin, std::vector<NameServerConfig> servers, ResolverOptions options,
      std::shared_ptr<ResolverRuntime> runtime);

  ZoneType zone_type() const override { return ZoneType::External; }
  const Name& origin() const override { return origin_; }
  runtime::Task<LookupOutcome> lookup(const Name& name, std::uint16_t type,
                                      LookupOptions options) override;
  runtime::Task<LookupOutcome> search(const Request& request, LookupOptions options) override;

  const std::vector<NameServerConfig>& servers() const { return servers_; }
  const std::shared_ptr<ResolverRuntime>& runtime() const { return runtime_; }

 private:
  ForwardZoneHandler(Name origin, std::vector<NameServerConfig> servers, ResolverOptions options,
                     std::shared_ptr<ResolverRuntime> runtime)
      : origin_(std::move(origin)),
        servers_(std::move(servers)),
        options_(options),
        runtime_(std::move(runtime)) {}
  // Sends `query` (its ID replaced) to the servers in turn until one answers for good.
  runtime::Task<LookupOutcome> forward(PktPtr query, Name name, std::uint16_t type);

  Name origin_;
  std::vector<NameServerConfig> servers_;
  ResolverOptions options_;
  std::shared_ptr<ResolverRuntime> runtime_;
};

// One exchange over UDP: sends `query` to `server` through a socket of `runtime` and waits for
// the answer with the same ID from that server. Exposed for the exit-node path's tests.
runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>> udp_exchange(
    ResolverRuntime& runtime, SocketAddr server, std::vector<std::uint8_t> query,
    runtime::Duration timeout);

}  // namespace tavrine_agent::agent::dns
