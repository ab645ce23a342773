/*
 * Builds the DNS catalog from networks, zones, forward zones and upstream servers, and hands each
 * new one to the receiver. update_catalog and set_upstream_servers compare their input with what
 * DnsServerState holds and call build_dns_catalog only on a difference. Both then store the new
 * pointer in the receiver's state under its own mutex, while the state lock is still held. A build
 * ends by recording its inputs, which the next comparison or rebuild reads.
 */
#include "tavrine-agent/agent/dns/server.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/agent/firewall/tries.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::server";
using base::log::kv;
namespace ip = tavrine_controller_api::ip;

// The built-in fallback resolvers, used when the system names no usable server.
constexpr std::string_view kFallbackIpv4 = "9.9.9.9";
constexpr std::string_view kFallbackIpv6 = "2620:fe::fe";

NameServerConfig plain_server(IpAddr ip) {
  return NameServerConfig{
      ip, {{Protocol::Udp, 53, std::nullopt, {}}, {Protocol::Tcp, 53, std::nullopt, {}}}, true};
}

// fe80::/10 fixes the first ten bits: 0xfe, then binary 10 at the top of the second byte. So fe80
// to febf match, and fec0 does not, as 0xc0 & 0xc0 is 0xc0.
bool is_link_local_v6(const IpAddr& a) {
  if (a.is_v4()) return false;
  const auto& b = a.v6().octets;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// The URL as logs may show it (credentials masked).
std::string shown_url(const std::string& href) {
  auto url = base::Url::parse(href);
  return url ? network::credentials::mask_url_credentials(*url) : href;
}

bool hostnames_equal(const SettingsPart<HostnameTable>& a, const SettingsPart<HostnameTable>& b) {
  return a.value == b.value && a.error == b.error;
}

// Must give the same map as build_local_zones, whose result is stored as network_domains and
// compared with this one in update_catalog; if the two differed for the same networks, each update
// would rebuild. A network without a host name table has no entry.
std::map<std::string, std::string> hostname_domains(const Networks& networks) {
  std::map<std::string, std::string> out;
  for (const auto& [url, st] : networks) {
    if (!st.desired_state.hostnames.value) continue;
    out.emplace(std::string(url.href()),
                st.domain.value_or(std::string(network_state::kDefaultNodeDomain)));
  }
  return out;
}

// Compares position by position, so the same zones or records in another order count as a change
// and lead to a rebuild.
bool zones_equal(const std::vector<NetworkDnsZone>& a, const std::vector<NetworkDnsZone>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].groups != b[i].groups ||
        a[i].search_domain != b[i].search_domain || a[i].records.size() != b[i].records.size())
      return false;
    for (std::size_t k = 0; k < a[i].records.size(); ++k) {
      const auto &x = a[i].records[k], &y = b[i].records[k];
      if (x.name != y.name || !(x.value == y.value) || x.ttl != y.ttl) return false;
    }
  }
  return true;
}

// Silent when the selection is unchanged or absent on both sides, so a rebuild for another reason
// does not repeat the message.
void log_exit_transition(const std::optional<ExitSelection>& previous,
                         const std::optional<ExitSelection>& next) {
  if (!previous && next) {
    BASE_LOG_INFO(
        kLog,
        "Exit node active: non-overlay DNS queries are resolved through the tunnel by the "
        "exit node",
        kv("network", shown_url(next->network)), kv("gateway", next->gateway.to_string()),
        kv("gateway_ip", next->gateway_ip.to_string()));
  } else if (previous && !next) {
    BASE_LOG_INFO(kLog, "Exit node deselected: derived upstream DNS forwarding restored",
                  kv("gateway", previous->gateway.to_string()));
  } else if (previous && next && !(*previous == *next)) {
    BASE_LOG_INFO(kLog, "Exit node DNS forwarding moved to another gateway",
                  kv("gateway", next->gateway.to_string()),
                  kv("gateway_ip", next->gateway_ip.to_string()),
                  kv("was", previous->gateway.to_string()));
  }
}

// The root handler while an exit node is selected and a sink is stored: the exit node's address
// through the tunnel, or none (with the reason logged).
std::optional<std::shared_ptr<ZoneHandler>> exit_forwarder(const Networks& networks,
                                                           const ExitSelection& selection,
                                                           const ExitDnsSink& sink) {
  const NetworkState* network = nullptr;
  for (const auto& [url, st] : networks)
    if (url.href() == selection.network) network = &st;
  if (!network) {
    BASE_LOG_WARN(
        kLog, "Skipping exit-node DNS handler: the selection's network is gone",
        kv("network", to_string(ExitSelection{shown_url(selection.network), selection.gateway,
                                              selection.gateway_ip, selection.local_ip})));
    return std::nullopt;
  }
  NetworkIdentity identity;
  identity.network = std::make_shared<const std::string>(selection.network);
  if (auto url = base::Url::parse(selection.network))
    identity.network_id = firewall::network_id_of(*url);
  auto runtime = std::make_shared<ExitDnsRuntimeProvider>(
      selection.gateway, selection.gateway_ip, selection.local_ip, std::move(identity), sink);
  NameServerConfig server{
      IpAddr{selection.gateway_ip}, {{Protocol::Udp, 53, std::nullopt, {}}}, true};
  auto handler = ForwardZoneHandler::create(Name::root(), {server}, ResolverOptions{}, runtime);
  // On failure the root stays without a handler; the caller does not turn to the upstream servers,
  // which would take queries outside the tunnel.
  if (!handler) {
    BASE_LOG_WARN(kLog, "Skipping exit-node DNS handler", kv("error", handler.error()));
    return std::nullopt;
  }
  BASE_LOG_TRACE(kLog, "Added exit-node tunnel ForwardZoneHandler for the root zone",
                 kv("gateway", selection.gateway.to_string()),
                 kv("gateway_ip", selection.gateway_ip.to_string()));
  return std::shared_ptr<ZoneHandler>(std::move(*handler));
}

}  // namespace

// The filter runs before the empty check, so a system list of only fe80::1 also ends in the
// built-in pair. The flag matters later: build_dns_catalog picks the resolver runtime by it.
UpstreamServers upstream_server_list(std::vector<NameServerConfig> system) {
  std::erase_if(system, [](const NameServerConfig& s) { return is_link_local_v6(s.ip); });
  if (!system.empty()) return UpstreamServers{std::move(system), false};
  return UpstreamServers{
      {plain_server(*ip::parse_ip(kFallbackIpv4)), plain_server(*ip::parse_ip(kFallbackIpv6))},
      true};
}

// set_upstream_servers rebuilds from this copy. A field that the build starts to read must be
// added here too, or that rebuild would see it empty while update_catalog sees it filled.
Networks catalog_inputs(const Networks& networks) {
  Networks out;
  for (const auto& [url, st] : networks) {
    NetworkState kept;
    kept.domain = st.domain;
    kept.desired_state.address = st.desired_state.address;
    kept.desired_state.routes = st.desired_state.routes;
    kept.desired_state.hostnames = st.desired_state.hostnames;
    out.emplace(url, std::move(kept));
  }
  return out;
}

// zones and forward_zones are taken by value, so a caller may pass the state's own last_zones: the
// build works on copies and moves them back in at the end.
void build_dns_catalog(DnsServerState& state, const Networks& networks,
                       std::vector<NetworkDnsZone> zones,
                       std::vector<ForwardZoneSpec> forward_zones) {
  BASE_LOG_TRACE(kLog, "Building DNS catalog");
  Catalog catalog;
  auto selection = static_split_destination(networks);
  std::vector<Ipv4Net> prefixes;
  for (const auto& [url, st] : networks)
    if (auto subnet = overlay_subnet(st)) prefixes.push_back(*subnet);
  auto pinned = std::make_shared<PinnedRuntimeProvider>(state.interface_name, std::move(prefixes),
                                                        selection.has_value());

  // The root: a forward zone for ".", else the exit node, else the upstream servers.
  auto root_zone = std::find_if(forward_zones.begin(), forward_zones.end(),
                                [](const ForwardZoneSpec& z) { return z.domain == "."; });
  if (root_zone != forward_zones.end()) {
    add_forward_zone(catalog, *root_zone, pinned);
  } else if (selection && !state.exit_dns) {
    BASE_LOG_WARN(kLog,
                  "Exit node active but no exit-DNS sink is wired; public DNS stays unanswered "
                  "rather than leaving the tunnel");
  } else if (selection) {
    if (auto handler = exit_forwarder(networks, *selection, *state.exit_dns))
      catalog.upsert(Name::root(), {std::move(*handler)});
  } else {
    const auto& upstream = state.upstream;
    BASE_LOG_TRACE(kLog, "Using upstream servers: {}", to_string(upstream.servers));
    if (upstream.servers.empty()) {
      BASE_LOG_TRACE(kLog,
                     "No upstream servers configured, skipping ForwardZoneHandler for root zone");
    } else {
      // The fallback servers use the default runtime; other servers go through the provider that
      // was given the interface name and overlay prefixes.
      std::shared_ptr<ResolverRuntime> runtime =
          upstream.fallback ? default_resolver_runtime() : std::shared_ptr<ResolverRuntime>(pinned);
      auto handler =
          ForwardZoneHandler::create(Name::root(), upstream.servers, ResolverOptions{}, runtime);
      if (!handler) base::fatal("Failed to create ForwardZoneHandler");
      catalog.upsert(Name::root(), {std::move(*handler)});
      BASE_LOG_TRACE(kLog,
                     "Added ForwardZoneHandler for root zone with upstream DNS forwarding: {}",
                     to_string(upstream.servers));
    }
  }
  for (const auto& zone : forward_zones)
    if (zone.domain != ".") add_forward_zone(catalog, zone, pinned);
  auto domains = build_local_zones(catalog, networks, zones);

  // The new object also starts with an empty ReplyMemo, so a reply remembered under the old
  // catalog cannot answer for this one.
  state.catalog = std::make_shared<ServedCatalog>(std::move(catalog));
  // Logged before last_exit_selection is overwritten, or both sides would be equal and no
  // transition would show.
  log_exit_transition(state.last_exit_selection, selection);
  state.last_exit_selection = std::move(selection);
  state.last_networks = catalog_inputs(networks);
  state.last_zones = std::move(zones);
  state.last_forward_zones = std::move(forward_zones);
  state.network_domains = std::move(domains);
}

// ---- the handle -----------------------------------------------------------------------------

DnsServer::DnsServer(std::vector<NameServerConfig> upstream,
                     std::optional<InterfaceNameProvider> provider)
    : DnsServer(std::move(upstream), std::move(provider), dns_receiver::make_channels()) {}

DnsServer::DnsServer(std::vector<NameServerConfig> upstream,
                     std::optional<InterfaceNameProvider> provider,
                     dns_receiver::ReceiverChannels channels)
    : state_(std::make_shared<base::PoisonMutex<DnsServerState>>("DNS server state")),
      receiver_state_(std::make_shared<dns_receiver::DnsServerState>()),
      requests_(std::move(channels.requests)) {
  {
    auto s = state_->lock_ignoring_poison();
    s->upstream = UpstreamServers{std::move(upstream), false};
    s->interface_name = std::move(provider);
    s->shutdown = std::move(channels.shutdown);
    // Until the first build both states share the empty default catalog, so the receiver does not
    // start with a null one. No other thread has receiver_state_ yet, so its mutex is not taken.
    receiver_state_->catalog = s->catalog;
  }
  receiver_.emplace(ReceiverParts{receiver_state_, std::move(channels.request_rx),
                                  std::move(channels.shutdown_rx)});
}

// The plain auto return type drops references, so what f returns leaves the lock as a value of its
// own. A poisoned lock is fatal here; update_catalog locks by itself to return an error instead.
template <typename F>
auto DnsServer::with_state(std::string_view what, F&& f) {
  auto g = state_->lock();
  if (!g) base::fatal(std::string(what));
  auto& s = **g;
  return f(s);
}

std::optional<DnsServer::ReceiverParts> DnsServer::take_receiver() {
  return std::exchange(receiver_, std::nullopt);
}

std::expected<void, dns_receiver::DnsServerRequest> DnsServer::enqueue(
    dns_receiver::DnsServerRequest request) {
  // A failed try_send gives the request back inside its error, so the caller still has the query
  // to answer.
  auto sent = requests_.try_send(std::move(request));
  if (sent) return {};
  return std::unexpected(std::move(sent.error().value));
}

void DnsServer::set_exit_dns(std::optional<ExitDnsSink> sink) {
  // Stores the sink without a rebuild; build_dns_catalog reads it the next time it runs.
  with_state("set_exit_dns", [&](DnsServerState& s) { s.exit_dns = std::move(sink); });
}

void DnsServer::set_upstream_servers(std::vector<NameServerConfig> system) {
  auto list = upstream_server_list(std::move(system));
  with_state("set_upstream_servers", [&](DnsServerState& s) {
    // Equality covers the fallback flag too, so a system that names the very servers of the
    // built-in list still counts as a change and moves them to the pinned runtime.
    if (s.upstream == list) return;
    s.upstream = std::move(list);
    // Takes the inputs out because the build reads them by reference and assigns last_networks
    // itself, which puts them back. With none recorded there was no build yet, and the new list
    // waits for the first one.
    auto networks = std::exchange(s.last_networks, std::nullopt);
    if (!networks) return;
    build_dns_catalog(s, *networks, s.last_zones, s.last_forward_zones);
    // The state lock comes first, then the receiver's mutex, as in update_catalog; the opposite
    // order elsewhere could deadlock.
    std::lock_guard lock(receiver_state_->mutex);
    receiver_state_->catalog = s.catalog;
  });
}

std::expected<CatalogUpdate, std::string> DnsServer::update_catalog(const PubKey& node,
                                                                    Networks& networks) {
  bool networks_unchanged = true;
  for (const auto& [url, st] : networks) {
    // Needed beside the domain comparison below: hostname_domains holds each network's domain but
    // not its names, so a changed table would go unnoticed there.
    if (!hostnames_equal(st.desired_state.hostnames, st.applied_state.hostnames)) {
      networks_unchanged = false;
      break;
    }
  }
  auto zones = dns_zone_entries(node, networks);
  auto forward = collect_forward_zones(node, networks);
  auto domains = hostname_domains(networks);
  auto selection = static_split_destination(networks);
  {
    auto g = state_->lock();
    if (!g) return std::unexpected(std::string("poisoned lock: another task failed inside"));
    auto& s = **g;
    if (networks_unchanged && zones_equal(zones, s.last_zones) &&
        forward_zones_equal(forward, s.last_forward_zones) && domains == s.network_domains &&
        selection == s.last_exit_selection)
      return CatalogUpdate::Unchanged;
    build_dns_catalog(s, networks, std::move(zones), std::move(forward));
    std::lock_guard lock(receiver_state_->mutex);
    receiver_state_->catalog = s.catalog;
  }
  // Reached only after a build: the error return above leaves the tables unapplied, so the next
  // call tries again. Once copied they compare equal, and a later call can report Unchanged.
  for (auto& [url, st] : networks) st.applied_state.hostnames = st.desired_state.hostnames;
  return CatalogUpdate::Changed;
}

void DnsServer::shutdown() {
  // The sender is moved out under the lock and used after its release, so a second call finds
  // none; it is dropped on return.
  std::optional<runtime::mpsc::Sender<dns_receiver::Shutdown>> sender;
  with_state("shutdown",
             [&](DnsServerState& s) { sender = std::exchange(s.shutdown, std::nullopt); });
  if (sender) (void)sender->try_send(dns_receiver::Shutdown{});
}

std::shared_ptr<ServedCatalog> DnsServer::catalog() {
  return with_state("catalog", [](DnsServerState& s) { return s.catalog; });
}

UpstreamServers DnsServer::upstream() {
  return with_state("upstream", [](DnsServerState& s) { return s.upstream; });
}

}  // namespace tavrine_agent::agent::dns
