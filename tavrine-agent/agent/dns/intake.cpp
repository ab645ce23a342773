/*
 * Sorts raw IPv4 packets into DNS queries for the node and everything else, and hands each query
 * to the DNS server's queue. The header checks all come before the payload is copied. A request
 * the queue refuses comes back as the error of the enqueue, and its answer packet is built from
 * that.
 */
#include "tavrine-agent/agent/dns/intake.hpp"

#include "base/log/log.hpp"
#include "tavrine-agent/agent/dns/reply_packet.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::server";
using base::log::kv;

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> build_servfail_packet(
    const dns_receiver::DnsServerRequest& request) {
  // The request's destination becomes the answer's source, so the client sees the reply come from
  // the address and port it asked.
  auto reply = build_error_reply(request.message, kRcodeServFail);
  return build_ipv4_udp_packet(request.destination, request.source, reply);
}

DnsInterceptOutcome intercept_dns_request(DnsServer& server, const std::set<Ipv4Addr>& service,
                                          std::span<const std::uint8_t> packet,
                                          std::size_t header_len,
                                          std::shared_ptr<netif::TunDevice> device) {
  using Kind = DnsInterceptOutcome::Kind;
  // 20 bytes is the shortest IPv4 header, so the fixed offsets 9, 12 and 16 read below are in
  // range from here on.
  if (service.empty() || packet.size() < 20) return {};
  const Ipv4Addr destination = read_ipv4(packet, 16);
  if (!service.contains(destination)) return {};
  // Protocol 17 is UDP. With a 20-byte header the packet needs at least 28 bytes; a query of
  // exactly 28 has an empty payload and is still queued.
  if (packet[9] != 17 || packet.size() < header_len + 8) return {};
  const std::size_t udp = header_len;
  if ((packet[udp + 2] << 8 | packet[udp + 3]) != 53) return {};
  const Ipv4Addr source = read_ipv4(packet, 12);
  const auto source_port = static_cast<std::uint16_t>(packet[udp] << 8 | packet[udp + 1]);
  auto payload = packet.subspan(udp + 8);
  dns_receiver::DnsServerRequest request{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                         SocketAddr{IpAddr{source}, source_port},
                                         SocketAddr{IpAddr{destination}, 53}, std::move(device)};
  BASE_LOG_TRACE(kLog, "Got potential DNS request: {} -> {}", source.to_string(),
                 destination.to_string());
  auto queued = server.enqueue(std::move(request));
  if (queued) return {Kind::Queued, {}};
  // `request` was moved into the call above; the refused one is read from the error instead.
  auto reply = build_servfail_packet(queued.error());
  if (!reply) {
    BASE_LOG_TRACE(kLog, "Failed to build DNS SERVFAIL response", kv("error", reply.error().text));
    return {};
  }
  return {Kind::Reply, std::move(*reply)};
}

}  // namespace tavrine_agent::agent::dns
