// The node-peer connection-ID hook between the QUIC connections and the forwarding layer: it
// holds back the announcement of a connection's own connection ID until the forwarding layer
// has registered it with the super peer (at most two seconds: then it fails open), and passes
// the connection IDs peers announce on to the forwarding layer as events.
//
// One hook per node, installed in the node-peer QUIC configuration only where forwarded QUIC is
// on (`for_forwarding`). Called from the QUIC connection drivers (any worker) and from the
// forwarding layer's task; one mutex guards everything and nothing blocks under it. Memory is
// bounded: 1024 queued events, 1024 released IDs, and held IDs are trimmed once the queue has
// been drained and their two seconds are over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "base/poison_mutex.hpp"
#include "quorel-proto/config.hpp"
#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/frame.hpp"

namespace tavrine_p2p::endpoint::cid_hook {

using quorel_proto::ConnectionId;
using quorel_proto::ResetToken;

inline constexpr std::size_t CID_HOOK_EVENT_LIMIT = 1024;
inline constexpr std::size_t kReleasedLimit = 1024;
inline constexpr std::chrono::seconds kGateHold{2};

struct PeerAnnounced {
  base::SocketAddr remote;
  ConnectionId cid;
  ResetToken reset_token;
};
struct Gated {
  base::SocketAddr remote;
  ConnectionId cid;
  std::uint64_t sequence = 0;
};
using CidEvent = std::variant<PeerAnnounced, Gated>;

struct CidHookState {
  std::deque<CidEvent> events;
  std::map<ConnectionId, base::Instant> gated;
  std::set<ConnectionId> released;
};

class NodePeerCidHook final : public quorel_proto::CidHook {
 public:
  // `clock` must outlive the hook (the runtime's clock).
  explicit NodePeerCidHook(const base::Clock& clock) : clock_(clock) {}
  // A hook for a node with forwarded QUIC on; none otherwise (nothing would drain it).
  static std::shared_ptr<NodePeerCidHook> for_forwarding(bool node_quic_forwarding,
                                                         const base::Clock& clock);

  // True: announce now. False: hold, ask again later.
  bool gate_announcement(const base::SocketAddr& remote, std::uint64_t sequence,
                         const ConnectionId& cid);
  void record_event(const base::SocketAddr& remote, const ConnectionId& cid,
                    const ResetToken& reset_token);
  // The oldest queued event, or none.
  std::optional<CidEvent> take_events();
  // The forwarding layer registered the ID (or needs not): the next ask announces it.
  void release_gated(const ConnectionId& cid);

  // "NodePeerCidHook { gated: N, events: M }".
  std::string debug() const override;
  bool gate_announcement(const quorel_proto::NetworkPath& network_path, quorel_proto::PathId,
                         std::uint64_t sequence, const ConnectionId& cid) override;
  void record_event(const quorel_proto::NetworkPath& network_path, quorel_proto::PathId,
                    std::uint64_t, std::uint64_t, const ConnectionId& cid,
                    const ResetToken& reset_token) override;

  std::size_t gated_count() const;
  std::size_t released_count() const;

 private:
  void make_room(CidHookState& s);

  const base::Clock& clock_;
  mutable base::PoisonMutex<CidHookState> state_{"cid hook state"};
};

}  // namespace tavrine_p2p::endpoint::cid_hook

namespace tavrine_p2p::endpoint {
using cid_hook::NodePeerCidHook;
}
