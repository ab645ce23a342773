// The transmit loop's DNS step: a UDP packet to port 53 of one of the node's DNS service
// addresses becomes a request in the DNS server's queue; when the queue refuses it (256 waiting,
// or closed) the query is answered with SERVFAIL on the spot. Runs on the TUN device driver's
// task, never waits, and allocates nothing for packets that are not such queries.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "tavrine-agent/agent/dns/io.hpp"
#include "tavrine-agent/agent/dns/server.hpp"

namespace tavrine_agent::agent::dns {

struct DnsInterceptOutcome {
  enum class Kind { NotIntercepted, Queued, Reply };
  Kind kind = Kind::NotIntercepted;
  std::vector<std::uint8_t> packet;  // for Reply: the whole IPv4/UDP answer
};

// The payload (everything after the 8-byte UDP header; the UDP length is not read), the source
// address and port, the service address and port 53 make the request.
DnsInterceptOutcome intercept_dns_request(DnsServer& server, const std::set<Ipv4Addr>& service,
                                          std::span<const std::uint8_t> packet,
                                          std::size_t header_len,
                                          std::shared_ptr<netif::TunDevice> device);

// The SERVFAIL answer to a request (its ID and question, QR set, opcode and RD kept), from the
// service address and port to the client.
std::expected<std::vector<std::uint8_t>, IoError> build_servfail_packet(
    const dns_receiver::DnsServerRequest& request);

}  // namespace tavrine_agent::agent::dns
