// The runtime binding's socket tables over the in-memory network (`runtime/sim_net.hpp`), so
// that endpoints and connections run under `ManualRuntime` exactly as over real sockets. The
// network has no ECN: received messages carry no ECN bits; a segmented transmit is sent as
// separate datagrams, which the receiving socket may coalesce again as receive offload does.
#pragma once

#include <cstddef>
#include <memory>

#include "quorel/runtime.hpp"
#include "runtime/sim_net.hpp"

namespace quorel {

struct SimSocketOptions {
  // What the senders report; segmented transmits are split before they reach the network.
  std::size_t max_transmit_segments = 1;
  // Above 1, datagrams already queued from one source, all of one size but the last, which may
  // be shorter, are received as one message of up to this many.
  std::size_t max_receive_segments = 1;
  bool may_fragment = false;
};

std::unique_ptr<RuntimeUdpSocket> wrap_sim_socket(runtime::SimUdpSocket socket,
                                                  SimSocketOptions options = {});

quorel_udp::SocketAddr from_sim(const runtime::SimEndpoint& e);
runtime::SimEndpoint to_sim(const quorel_udp::SocketAddr& a);

}  // namespace quorel
