/*
 * Connects the agent core's DNS interfaces to the DNS package's own functions and translates their
 * outcomes into the core's types. An apply reconciles through the server and the settings, while
 * the receiver task serves the requests that packet intake queues on that same server.
 * `exit_state_` is shared by the sink made in `attach_tun_events` and by `deliver_answer`, so both
 * work on one object.
 */
#include "tavrine-agent/agent/dns/service.hpp"

#include "tavrine-agent/agent/dns/intake.hpp"
#include "tavrine-agent/agent/dns/reconcile.hpp"

namespace tavrine_agent::agent::dns {

DnsService::DnsService(Config config)
    : node_(config.node),
      settings_(std::move(config.settings)),
      server_({}, std::move(config.interface_name)) {}

runtime::Task<void> DnsService::apply(components::ApplyPlan& plan) {
  auto reconcile = reconcile_dns(server_, *settings_, node_, exit_dns_, plan);
  co_await reconcile;
}

void DnsService::shutdown() {
  server_.shutdown();
}

void DnsService::attach_tun_events(
    runtime::mpsc::UnboundedSender<components::TunDeviceEvent> events) {
  // Until this runs, `apply` passes an empty `exit_dns_` to the reconciliation.
  exit_dns_ = ExitDnsSink{exit_state_, std::move(events)};
}

components::DnsIntakeAnswer DnsService::intake_packet(
    const std::set<network::Ipv4Addr>& dns_addresses, std::span<const std::uint8_t> packet,
    std::size_t header_len, const std::shared_ptr<netif::TunDevice>& device) {
  using Kind = components::DnsIntakeAnswer::Kind;
  auto outcome = intercept_dns_request(server_, dns_addresses, packet, header_len, device);
  switch (outcome.kind) {
    case DnsInterceptOutcome::Kind::NotIntercepted:
      return {};
    case DnsInterceptOutcome::Kind::Queued:
      return {Kind::Submitted, {}};
    case DnsInterceptOutcome::Kind::Reply:
      break;
  }
  // Only `Reply` gets here: the request was not queued, and the packet made in its place goes back
  // to the caller.
  return {Kind::Refused, std::move(outcome.packet)};
}

runtime::Task<void> DnsService::run_receiver() {
  auto parts = server_.take_receiver();
  // A second call finds the parts already taken and ends at once.
  if (!parts) co_return;
  auto receiver = dns_receiver::run_dns_server_receiver(
      std::move(parts->state), std::move(parts->requests), std::move(parts->shutdown));
  co_await receiver;
}

components::ExitDnsDelivery DnsService::deliver_answer(const network::PubKey& peer,
                                                       std::span<const std::uint8_t> packet,
                                                       std::size_t header_len) {
  using Kind = components::ExitDnsDelivery::Kind;
  // The `dns::` qualifier is needed because the member function hides the free one of the same
  // name.
  auto d = dns::deliver_answer(*exit_state_, peer, packet, header_len);
  switch (d.kind) {
    case DeliverKind::NotAnAnswer:
      return {};
    case DeliverKind::Dropped:
      return {Kind::Dropped, {}};
    case DeliverKind::Delivered:
      break;
  }
  return {Kind::Delivered, std::move(d.identity)};
}

}  // namespace tavrine_agent::agent::dns
