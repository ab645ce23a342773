// The agent's DNS server: the handle the rest of the agent reaches it through, and the catalog it
// answers from. The catalog holds one in-memory zone per node host-name domain and per configured
// DNS zone, a forwarding zone per forward zone, and at most one root handler: the upstream
// servers, or the exit node through the tunnel while one is selected. It is built afresh whenever
// its inputs change and replaced in one step; requests already being answered keep the catalog
// they started with. Log target `tavrine_agent::agent::dns::server`.
//
// Flow: the TUN device driver enqueues requests without waiting (a full queue of 256 is answered
// with SERVFAIL on the spot); the receiver task takes each and runs one request task with the
// catalog of that moment; the DNS reconciliation feeds upstream servers, the exit-DNS sink and
// the networks. Every build and every catalog lookup runs under the one "DNS server state" lock,
// a blocking lock held for the whole build.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/mpsc.hpp"
#include "tavrine-agent/agent/dns/catalog.hpp"
#include "tavrine-agent/agent/dns/exit_forward.hpp"
#include "tavrine-agent/agent/dns/forward_zones.hpp"
#include "tavrine-agent/agent/dns/networks.hpp"
#include "tavrine-agent/agent/dns/pinned_runtime.hpp"
#include "tavrine-agent/agent/dns/request.hpp"
#include "tavrine-agent/agent/dns_receiver.hpp"

namespace tavrine_agent::agent::dns {

inline constexpr std::uint32_t kNodeRecordTtl = 10;

struct UpstreamServers {
  std::vector<NameServerConfig> servers;
  // The built-in fallback list, not one derived from the system's servers.
  bool fallback = false;
  friend bool operator==(const UpstreamServers&, const UpstreamServers&) = default;
};
// The system's servers without IPv6 link-local ones (fe80::/10); the built-in fallback list (one
// public IPv4 and one public IPv6 resolver, UDP and TCP on port 53) when none remain.
UpstreamServers upstream_server_list(std::vector<NameServerConfig> system);

// What a request task answers from: the catalog of one build.
class ServedCatalog final : public dns_receiver::DnsCatalog,
                            public std::enable_shared_from_this<ServedCatalog> {
 public:
  explicit ServedCatalog(Catalog catalog) : catalog_(std::move(catalog)) {}
  const Catalog& catalog() const { return catalog_; }
  // The request task: decode, answer through the catalog, chase a CNAME chain that left the
  // answering zone, write the reply packet to the request's device.
  runtime::Task<void> handle_request(dns_receiver::DnsServerRequest request) override;
  bool answer_now(dns_receiver::DnsServerRequest& request) override;

 private:
  Catalog catalog_;
  ReplyMemo memo_;
};

struct DnsServerState {
  // What the catalog was built from, for a rebuild when the upstream servers change: of each
  // network only what the catalog reads (`catalog_inputs`).
  std::optional<Networks> last_networks;
  UpstreamServers upstream;
  std::vector<NetworkDnsZone> last_zones;
  std::vector<ForwardZoneSpec> last_forward_zones;
  std::optional<ExitSelection> last_exit_selection;
  std::shared_ptr<ServedCatalog> catalog = std::make_shared<ServedCatalog>(Catalog{});
  std::optional<InterfaceNameProvider> interface_name;
  std::optional<ExitDnsSink> exit_dns;
  std::map<std::string, std::string> network_domains;  // network URL -> host-name domain
  std::optional<runtime::mpsc::Sender<dns_receiver::Shutdown>> shutdown;
};

// The part of each network the catalog is built from: its address, routes (an exit node's),
// host names and domain, of the desired state. The rest, the access rules above all (an entry for
// every peer) and the applied state, is left empty.
Networks catalog_inputs(const Networks& networks);

// Builds the catalog from `networks`, the node's zones and forward zones into `state` (the lock
// held by the caller), and records the inputs for the next change check.
void build_dns_catalog(DnsServerState& state, const Networks& networks,
                       std::vector<NetworkDnsZone> zones,
                       std::vector<ForwardZoneSpec> forward_zones);

// The local zones of the catalog (node host names and configured zones), inserted after the root
// handler and forward zones; returns the network URL -> host-name domain map.
std::map<std::string, std::string> build_local_zones(Catalog& catalog, const Networks& networks,
                                                     const std::vector<NetworkDnsZone>& zones);

enum class CatalogUpdate { Changed, Unchanged };

class DnsServer {
 public:
  struct ReceiverParts {
    std::shared_ptr<dns_receiver::DnsServerState> state;
    runtime::mpsc::Receiver<dns_receiver::DnsServerRequest> requests;
    runtime::mpsc::Receiver<dns_receiver::Shutdown> shutdown;
  };

  // The initial upstream list (kept as given, fallback flag cleared) and the interface source of
  // the pinned sockets.
  DnsServer(std::vector<NameServerConfig> upstream, std::optional<InterfaceNameProvider> provider);

  // What the receiver task takes, once.
  std::optional<ReceiverParts> take_receiver();

  // Queues a request without waiting; hands it back when the queue is full or closed.
  std::expected<void, dns_receiver::DnsServerRequest> enqueue(
      dns_receiver::DnsServerRequest request);

  void set_exit_dns(std::optional<ExitDnsSink> sink);
  // Rebuilds the catalog at once when the list changed and a catalog was built before.
  void set_upstream_servers(std::vector<NameServerConfig> system);
  // Rebuilds the catalog when the networks' host names, the node's zones, forward zones,
  // host-name domains or exit selection changed since the last build; then marks each network's
  // host names as applied. Error: "poisoned lock: another task failed inside".
  std::expected<CatalogUpdate, std::string> update_catalog(const PubKey& node, Networks& networks);
  // Ends the receiver: one stop signal, then the queue closes. A second call does nothing.
  void shutdown();

  // The current catalog (for tests and the request loop's readers).
  std::shared_ptr<ServedCatalog> catalog();
  UpstreamServers upstream();

 private:
  DnsServer(std::vector<NameServerConfig> upstream, std::optional<InterfaceNameProvider> provider,
            dns_receiver::ReceiverChannels channels);
  template <typename F>
  auto with_state(std::string_view what, F&& f);

  std::shared_ptr<base::PoisonMutex<DnsServerState>> state_;
  std::shared_ptr<dns_receiver::DnsServerState> receiver_state_;
  runtime::mpsc::Sender<dns_receiver::DnsServerRequest> requests_;
  std::optional<ReceiverParts> receiver_;
};

}  // namespace tavrine_agent::agent::dns
