#include "tavrine-agent/agent/gateway/gateway.hpp"

#include "tavrine-agent/agent/gateway/userspace/icmp/worker.hpp"
#include "tavrine-agent/agent/gateway/userspace/tcp/worker.hpp"
#include "tavrine-agent/agent/gateway/userspace/udp/worker.hpp"

namespace tavrine_agent::agent::gateway {

std::shared_ptr<components::Gateway> select_gateway_backend(userspace::TunEvents tun_events) {
  userspace::WorkerStarts starts;
  starts.tcp = [](userspace::TunEvents tun, std::uint16_t mtu) {
    return userspace::tcp::start_tcp_worker(std::move(tun), mtu);
  };
  starts.udp = [](userspace::TunEvents tun, std::uint16_t mtu) {
    return userspace::udp::start_udp_worker(std::move(tun), mtu);
  };
  starts.icmp = [](userspace::TunEvents tun) {
    return userspace::icmp::start_icmp_worker(std::move(tun));
  };
  return userspace::select_gateway_backend(std::move(tun_events), std::move(starts));
}

}  // namespace tavrine_agent::agent::gateway
