// What the super-peer drivers and the endpoint tell each other. A driver sends `StateEvent`s
// into the endpoint's one unbounded event channel; the endpoint answers a driver's connect
// requests on that driver's own command channel (`SuperPeerDriverEvent`) and hands it offers and
// fixed-target tunnel requests through its `SuperPeerHandle`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorel/connection.hpp"
#include "runtime/mpsc.hpp"
#include "tavrine-p2p/endpoint/types.hpp"

namespace tavrine_p2p::endpoint {

struct StateEvent {
  struct SuperPeerQuicConnect {
    SocketAddr address;
    bool allow_early_data = false;
  };
  struct FixedTargetQuicConnect {
    SocketAddr address;
    SocketAddr target;
  };
  struct RelayTargets {
    std::vector<SocketAddr> addresses;
  };
  struct SuperPeerLost {};
  struct ObservedAddresses {
    std::vector<SocketAddr> addresses;
  };
  struct ObservedPublicIp {
    std::optional<IpAddr> ip;
  };
  struct SignalOffer {
    std::vector<SocketAddr> candidates;
    std::uint64_t session_id = 0;
    PubKey src;
    PubKey dst;
  };
  // The offer queue that was found full has room again.
  struct OfferRoom {};
  SuperPeerUrl url;
  std::variant<SuperPeerQuicConnect, FixedTargetQuicConnect, RelayTargets, SuperPeerLost,
               ObservedAddresses, ObservedPublicIp, SignalOffer, OfferRoom>
      v;
};

struct SuperPeerDriverEvent {
  struct QuicConnecting {
    quorel::Connecting attempt;
    SocketAddr address;
  };
  struct QuicConnectingEarly {
    quorel::Connection connection;
    quorel::ZeroRttAcceptance acceptance;
    SocketAddr address;
  };
  struct QuicConnectFailed {
    std::string error;
  };
  struct FixedTargetConnecting {
    quorel::Connecting attempt;
    SocketAddr address;
    SocketAddr target;
  };
  struct FixedTargetConnectFailed {
    SocketAddr target;
  };
  std::variant<QuicConnecting, QuicConnectingEarly, QuicConnectFailed, FixedTargetConnecting,
               FixedTargetConnectFailed>
      v;
};

using StateEventSender = runtime::mpsc::UnboundedSender<StateEvent>;
using DriverEventSender = runtime::mpsc::UnboundedSender<SuperPeerDriverEvent>;

// One offer for a super peer to relay.
struct OfferRequest {
  std::vector<SocketAddr> candidates;
  std::uint64_t session_id = 0;
  PubKey src;
  PubKey dst;
};

// The endpoint's side of one super-peer driver. The super-peer client implements it; releasing
// the last reference lets the driver end. Calls never block and never take the endpoint state
// lock, so they may be made under it.
class SuperPeerHandle {
 public:
  virtual ~SuperPeerHandle() = default;
  // Queues the offer for the driver; dropped (and logged there) when the driver is gone.
  virtual void send_offer(OfferRequest offer) = 0;
  // Whether an offer would be queued without pushing an older one out. A false answer is
  // remembered: the driver reports `StateEvent::OfferRoom` once the queue has drained far enough.
  virtual bool has_offer_room() { return true; }
  // Asks for a fixed-target tunnel towards a peer's relay candidate.
  virtual void request_fixed_target_tunnel(const SocketAddr& target) = 0;
};

}  // namespace tavrine_p2p::endpoint
