// The port-mapping client: asks the local gateway to forward the node's underlay UDP port, over
// PCP (RFC 6887 MAP, our own), NAT-PMP (libnatpmp) and UPnP IGD (miniupnpc), tried in that order
// among the enabled ones, and reports the external address it got as a watch value (none while
// there is no mapping).
//
// A worker thread does the blocking protocol exchanges in the network namespace of the thread
// that created the client; it renews a mapping at half its lifetime (a PCP or NAT-PMP one also
// whenever asked, which shows a gateway that restarted) and retries a failed attempt with a
// growing pause. A mapping belongs to the gateway and local address it was made with: once the
// host is elsewhere it is withdrawn. The UPnP library's own messages stay off the process's
// standard error. Dropping the client stops the worker, which deletes the mapping on its way out
// without the dropping thread waiting for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/ip_addr.hpp"
#include "runtime/watch.hpp"

namespace tavrine_p2p::util::portmapper {

struct Protocols {
  bool upnp = false;
  bool pcp = false;
  bool natpmp = false;
};

using ExternalAddress = std::optional<base::SocketAddr>;  // IPv4

class PortMappingClient {
 public:
  virtual ~PortMappingClient() = default;
  // A receiver on the external address; the current value counts as seen.
  virtual runtime::watch::Receiver<ExternalAddress> external_address() = 0;
  // The local UDP port to map (again after a change).
  virtual void set_local_port(std::uint16_t port) = 0;
  // Asks for a mapping now: a network that changed (another gateway, another local address)
  // withdraws the old external address at once and maps anew; a mapping that stands is renewed
  // where that is cheap; a failed one is tried again once its pause is over. Never blocks.
  virtual void request_mapping() = 0;
};

// The client of this host. Fails (throws) only where a thread cannot be started.
std::unique_ptr<PortMappingClient> make_port_mapper(Protocols protocols);

}  // namespace tavrine_p2p::util::portmapper
