// The DNS service as the agent core holds it: the DNS server with its system settings behind the
// core's DNS backend interface (reconcile on apply, shutdown), the datapath's DNS intake, and the
// agent's one shared exit DNS state that the peer workers offer packets to.
//
// `apply` runs on the apply's task, one at a time; `intake_packet` on the TUN device driver's
// task; `deliver_answer` on the peer workers' tasks; `attach_tun_events` once at start.
#pragma once

#include <memory>
#include <optional>

#include "runtime/cancellation.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/components/dns_intake.hpp"
#include "tavrine-agent/agent/dns/exit_forward.hpp"
#include "tavrine-agent/agent/dns/server.hpp"
#include "tavrine-agent/agent/dns/settings.hpp"

namespace tavrine_agent::agent::dns {

class DnsService final : public components::DnsServerBackend, public components::DnsDatapath {
 public:
  struct Config {
    PubKey node;
    std::optional<InterfaceNameProvider> interface_name;
    std::shared_ptr<SystemDnsSettings> settings;
  };
  explicit DnsService(Config config);

  runtime::Task<void> apply(components::ApplyPlan& plan) override;
  void shutdown() override;
  components::DnsIntakeAnswer intake_packet(
      const std::set<network::Ipv4Addr>& dns_addresses, std::span<const std::uint8_t> packet,
      std::size_t header_len, const std::shared_ptr<netif::TunDevice>& device) override;

  components::ExitDnsDelivery deliver_answer(const network::PubKey& peer,
                                             std::span<const std::uint8_t> packet,
                                             std::size_t header_len) override;
  // Makes the exit-node DNS sink that each reconciliation hands the DNS server.
  void attach_tun_events(
      runtime::mpsc::UnboundedSender<components::TunDeviceEvent> events) override;
  DnsServer& server() { return server_; }

  // The receiver task: runs the request loop until the server is shut down. Only once.
  runtime::Task<void> run_receiver();

 private:
  PubKey node_;
  std::shared_ptr<SystemDnsSettings> settings_;
  DnsServer server_;
  std::shared_ptr<ExitDnsState> exit_state_ = std::make_shared<ExitDnsState>();
  std::optional<ExitDnsSink> exit_dns_;  // written at start, before any apply
};

}  // namespace tavrine_agent::agent::dns
