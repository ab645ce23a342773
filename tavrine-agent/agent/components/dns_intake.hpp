// What the datapath asks of the agent's DNS server: the transmit loop hands it the queries sent
// to the node's DNS service addresses, and the peer workers offer it every packet from a peer
// first, for the answers of the exit node to the DNS queries sent through the tunnel. Both are
// called per packet on the datapath's tasks: they never wait, and allocate nothing for a packet
// that is not theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "runtime/mpsc.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/firewall/tries.hpp"
#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent::netif {
class TunDevice;  // netif/netif.hpp
}

namespace tavrine_agent::agent::components {

struct DnsIntakeAnswer {
  enum class Kind {
    Declined,   // not a DNS query for the node's DNS service
    Submitted,  // queued; the DNS server writes its answer to the device itself
    Refused,    // the queue is full or closed: `reply` is a SERVFAIL packet for the device
  };
  Kind kind = Kind::Declined;
  std::vector<std::uint8_t> reply;
};

class DnsIntake {
 public:
  virtual ~DnsIntake() = default;
  // `packet` is one IPv4 packet whose header (`header_len` bytes) lies within it.
  virtual DnsIntakeAnswer intake_packet(const std::set<network::Ipv4Addr>& dns_addresses,
                                        std::span<const std::uint8_t> packet,
                                        std::size_t header_len,
                                        const std::shared_ptr<netif::TunDevice>& device) = 0;
};

struct ExitDnsDelivery {
  enum class Kind {
    NotAnAnswer,  // the packet takes the ordinary receive path
    Dropped,      // consumed: no query waited on it
    Delivered,    // consumed: handed to the resolver; `network` is the query's network
  };
  Kind kind = Kind::NotAnAnswer;
  firewall::RouteContext network;
};

class ExitDnsAnswers {
 public:
  virtual ~ExitDnsAnswers() = default;
  virtual ExitDnsDelivery deliver_answer(const network::PubKey& peer,
                                         std::span<const std::uint8_t> packet,
                                         std::size_t header_len) = 0;
};

// Both datapath sides of the DNS server, and the channel its queries to an exit node leave by.
class DnsDatapath : public DnsIntake, public ExitDnsAnswers {
 public:
  // Called once at start, when the TUN device event channel exists, before the first apply.
  virtual void attach_tun_events(runtime::mpsc::UnboundedSender<TunDeviceEvent> events) = 0;
};

}  // namespace tavrine_agent::agent::components
