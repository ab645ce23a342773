#include "tavrine-agent/agent/netif/agent_datapath.hpp"

#include "tavrine-agent/agent/netif/node_peer.hpp"
#include "tavrine-agent/agent/netif/tun_device.hpp"

namespace tavrine_agent::agent::netif {

void start_datapath(AgentInner& inner, const EventSender& events, std::uint16_t control_port,
                    std::shared_ptr<DatapathEndpoint> endpoint, TunEventChannel channel) {
  runtime::Handle rt = runtime::Handle::current();
  auto [tx, rx] = std::move(channel);
  // Setting up and ending peers, and the bursts the driver gives back once quiet, leave free
  // pages behind; they go back once the peers settle.
  auto trim = std::make_shared<MemoryTrim>();
  (void)rt.spawn(MemoryTrim::run(trim));
  TunDeviceDriverConfig config;
  config.memory_trim = trim;
  config.firewall = inner.firewall;
  config.outbound_routes = inner.firewall_tries.tx;
  config.mtu = inner.mtu;
  config.control_port = control_port;
  config.events = std::move(rx);
  config.agent_events = std::make_shared<AgentNotifier>(events);
  config.endpoint = endpoint;
  // The DNS server's queries to an exit node leave through the same channel.
  auto dns = std::dynamic_pointer_cast<components::DnsDatapath>(inner.dns_server);
  if (dns) dns->attach_tun_events(tx);
  config.dns_server = dns;
  inner.tun_driver =
      std::make_shared<TunDeviceHandle>(TunDeviceDriver::create(rt, std::move(config)));
  inner.tun_event_tx = std::move(tx);
  // An endpoint that can also show a peer's connections gives the workers' status entries.
  auto status = std::dynamic_pointer_cast<PeerStatusReader>(endpoint);
  inner.node_peer_factory = std::make_shared<NodePeerWorkers>(
      rt, std::move(endpoint), std::move(status), std::move(dns), std::move(trim));
}

}  // namespace tavrine_agent::agent::netif
