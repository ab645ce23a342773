// A peer's packets and the node's own replies through the datapath's checks, in the order a worker
// runs them: the header decode, the control-packet filter, then the firewall with its connection
// tracker, which keeps state from one packet to the next. A packet never passes from a peer that
// its route does not name, and a route without rules passes every packet from its own peer.
//
// Input: records of [control][length][packet bytes]. The control byte picks the direction, the
// sender, how far the clock moves, and whether the addresses are rewritten onto the tables' hosts
// (so that most packets reach the tracker instead of missing every route).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/control_packet.hpp"
#include "tavrine-agent/agent/firewall/userspace.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"

namespace {

namespace fw = tavrine_agent::agent::firewall;
namespace ipv4 = tavrine_agent::agent::netif::ipv4;
namespace cp = tavrine_agent::agent::control_packet;
using tavrine_agent::agent::components::test_key;
using tavrine_controller_api::ip::Ipv4Addr;
using tavrine_controller_api::ip::Ipv4Net;
using tavrine_controller_api::policy::Initiator;
using tavrine_controller_api::policy::PolicyProtocol;
using tavrine_controller_api::policy::PortSpec;

constexpr std::uint32_t kLocal = 0x64400002;  // 100.64.0.2
// Remote subnets 100.64.{1,2,3}.0/24, carried by peers 1, 2 and 3.
constexpr std::uint32_t remote(int k) {
  return 0x64400000u | static_cast<std::uint32_t>(k) << 8;
}
constexpr std::uint16_t kControlPort = 51820;

struct Tables {
  Tables() {
    const auto rules = fw::InboundRuleList::only({
        {Initiator::Source, PolicyProtocol::Tcp,
         std::vector{PortSpec::single(22), PortSpec::range(8000, 8080)}},
        {Initiator::Source, PolicyProtocol::Udp, std::vector{PortSpec::single(53)}},
        {Initiator::Source, PolicyProtocol::Icmp, std::nullopt},
    });
    const fw::InboundRuleList lists[] = {rules, fw::InboundRuleList::all(),
                                         fw::InboundRuleList::only({})};
    for (int k = 1; k <= 3; ++k) {
      const Ipv4Net far{Ipv4Addr::from_u32(remote(k)), 24}, near{Ipv4Addr::from_u32(kLocal), 32};
      const fw::RouteEntry entry{lists[k - 1], network, nullptr, std::nullopt,
                                 test_key(static_cast<std::uint8_t>(k))};
      fw::InnerTable in, out;
      in.insert(near, entry);
      out.insert(near, entry);
      rx.trie.v4.insert(far, std::move(in));
      tx.trie.v4.insert(far, std::move(out));
    }
  }
  std::shared_ptr<const std::string> network =
      std::make_shared<const std::string>("https://a.example/net");
  fw::RouteTable rx, tx;
};

void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tables tables;
  fw::UserspaceFirewall firewall;
  base::Instant now{};
  std::vector<std::uint8_t> packet;

  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::uint8_t control = in[0];
    const std::size_t len = std::min<std::size_t>(in[1], in.size() - 2);
    packet.assign(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    in = in.subspan(2 + len);

    const bool inbound = control & 0x01;
    const int sender = 1 + (control >> 1 & 0x03);   // 4: a peer no route names
    const int host = control >> 3 & 0x03;           // 0: the addresses as they came
    now += std::chrono::seconds(control >> 5) * 8;  // 0..56 s: conntrack entries expire
    if (host && packet.size() >= 20) {
      const std::uint32_t far = remote(host) | (packet.size() & 0xff);
      put32(packet, 12, inbound ? far : kLocal);
      put32(packet, 16, inbound ? kLocal : far);
    }

    const std::span<const std::uint8_t> p(packet);
    auto header = ipv4::decode(p);
    if (!header) continue;
    (void)cp::is_control_packet(p, header->header_len, kControlPort, cp::PortSide::Destination);
    (void)cp::is_control_packet(p, header->header_len, kControlPort, cp::PortSide::Source);
    if (!inbound) {
      (void)firewall.evaluate_outbound(tables.tx, p, header->header_len, now);
      continue;
    }
    const auto verdict =
        sender % 2
            ? firewall.evaluate_inbound(tables.rx, p, header->header_len,
                                        test_key(static_cast<std::uint8_t>(sender)), now)
            : firewall.evaluate_inbound_gateway(tables.rx, p, header->header_len,
                                                test_key(static_cast<std::uint8_t>(sender)), now);
    if (host && verdict.kind == fw::InboundVerdict::Kind::Allow && sender != host) std::abort();
    if (host == 2 && sender == 2 && verdict.kind != fw::InboundVerdict::Kind::Allow) std::abort();
  }
  return 0;
}
