// The TCP flow manager: one task that terminates the peers' TCP connections to forwarded
// destinations in our user-space TCP stack (answering in the name of the target) and relays each
// byte stream over a host TCP connection that it opens to the real target first.
//
// Flow: the manager task owns the stack, the flow table, the tuple index, the per-peer counts,
// the stray-reset budgets, the forwarding set and the buffer budget. The frame reaches it through
// the command queue (1024). Each flow has a connect task, then a target stream task; they report
// through the flow event queue (1024), and the manager feeds the stream task through the flow's
// target data channel (64 chunks) and credit channel (64 reads). Every flow task holds a child of
// the manager's token. Whatever the stack emits goes to the peer on the TUN device event channel.
#pragma once

#include <chrono>
#include <functional>

#include "tavrine-agent/agent/gateway/userspace/records.hpp"
#include "tavrine-agent/agent/netif/memory_trim.hpp"

namespace tavrine_agent::agent::gateway::userspace::tcp {

inline constexpr std::size_t kMaxTcpFlows = 1024;
inline constexpr std::size_t kMaxTcpFlowsPerPeer = 128;

struct TcpFlowConfig {
  std::uint64_t buffer_budget = 512ull << 20;
  base::Duration connect_timeout = std::chrono::seconds(30);
  base::Duration unestablished_idle_timeout = std::chrono::seconds(60);
  base::Duration established_idle_timeout = std::chrono::seconds(1800);
  base::Duration sweep_interval = std::chrono::seconds(30);
  // Run on a sweep after flows closed: the chunks a bulk flow moved through the heap stay with
  // the allocator once freed, tens of megabytes after a burst of downloads, until given back.
  std::function<void()> give_back = netif::give_back_free_pages;
};

// Spawns the manager on the current runtime ("Started TCP flow manager").
TcpWorker start_tcp_worker(TunEvents tun_events, std::uint16_t mtu, TcpFlowConfig config = {});

// RFC 7323 timestamps of the stack's sockets: a random base chosen at first use plus the whole
// milliseconds since then.
std::uint32_t tcp_timestamp_now();

}  // namespace tavrine_agent::agent::gateway::userspace::tcp
