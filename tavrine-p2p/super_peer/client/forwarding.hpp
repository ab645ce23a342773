// Fixed-target tunnels in forwarded mode: a CONNECT-UDP tunnel through the super peer to one
// peer's relay endpoint, on a QUIC connection of its own, whose MASQUE client registers the
// forwarded connection's IDs so that short-header packets go raw. Until a tunnel stands, and
// after it ends, the peer stays on the bound path.
//
// Flow: the endpoint asks for a target (`queue_fixed_target_tunnel`, from the handle, under the
// "super peer state" lock); the driver's pass dials it (a `FixedTargetConnectRequest` to the
// endpoint), gets the connection back (`on_fixed_connecting`), polls the session's CONNECT-UDP
// operation (`on_fixed_target_outcome`) and follows established tunnels
// (`on_fixed_target_registrations`), feeding the CID hook's events in between. Everything runs on
// the driver's task under its lock; the CID hook's own lock is taken briefly inside.
//
// Memory is bounded: at most `kMaxFixedTargets` targets are queued or have a session, and
// what is noted ahead of a session (own CIDs, first flights, held announcements) is kept only for
// targets that are queued or have a session, a few entries each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "h3/client.hpp"
#include "masque/client/stream_io.hpp"
#include "masque/client/tunnel_stream.hpp"
#include "quorel/connection.hpp"
#include "runtime/task.hpp"
#include "tavrine-p2p/endpoint/cid_hook.hpp"
#include "tavrine-p2p/endpoint/events.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/super_peer/client/error.hpp"

namespace tavrine_p2p::super_peer::client::forwarding {

using base::SocketAddr;
using endpoint::transport::ShimHandle;

inline constexpr std::size_t kMaxFirstFlights = 4;
inline constexpr std::size_t kMaxFixedTargets = 64;
inline constexpr std::size_t kMaxNotedCids = 16;
inline constexpr std::size_t kMaxRefused = 1024;

// ::ffff:a.b.c.d becomes a.b.c.d with the same port; every other address stays as it is.
SocketAddr canonical_target(const SocketAddr& addr);

struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept;
};

// The standing tunnel of one target.
struct FixedTargetTunnel {
  ::h3::client::Connection h3_connection;
  ::h3::client::SendRequest request_sender;
  // The request stream, the tunnel's own MASQUE client, the receive buffer; `tunnel.error` is
  // the stream's end, and a capsule error in it marks a capsule that could not be read.
  masque::TunnelStream tunnel;
  quorel::Connection connection;
  std::uint64_t tunnel_id = 0;
  SocketAddr target;

  bool capsule_failed() const {
    return tunnel.error && tunnel.error->kind == masque::TunnelStreamError::Kind::Capsule;
  }
};

struct FixedTargetOutcome {
  struct Established {
    std::unique_ptr<FixedTargetTunnel> tunnel;
    bool negotiated = false;
  };
  struct Refused {
    std::uint16_t status = 0;
  };
  struct Failed {
    SuperPeerClientError error;
  };
  std::variant<Established, Refused, Failed> v;
};

// The CONNECT-UDP exchange of one session, polled by the driver's pass.
runtime::Task<FixedTargetOutcome> fixed_target_connect_udp(quorel::Connecting connecting,
                                                           std::string authority,
                                                           SocketAddr target,
                                                           SocketAddr super_peer_addr,
                                                           std::optional<ShimHandle> shim);
std::unique_ptr<FixedTargetTunnel> open_fixed_target_tunnel(
    std::uint64_t tunnel_id, ::h3::client::Connection h3_connection,
    ::h3::client::SendRequest request_sender, std::unique_ptr<masque::H3TunnelIo> stream,
    quorel::Connection connection, const SocketAddr& target);
// True when the tunnel's MASQUE client armed the forwarded mode (it needs a demux).
bool arm_forwarded_mode(FixedTargetTunnel& tunnel);

struct FixedSession {
  struct Dialling {
    std::vector<base::Bytes> observed_cids;
  };
  struct Opening {
    std::vector<base::Bytes> observed_cids;
    runtime::Task<FixedTargetOutcome> task;
  };
  struct Established {
    std::unique_ptr<FixedTargetTunnel> tunnel;
  };
  std::variant<Dialling, Opening, Established> v;
};

struct FixedTargetState {
  std::deque<SocketAddr> queue;
  std::unordered_map<SocketAddr, FixedSession, SocketAddrHash> sessions;
  std::unordered_set<SocketAddr, SocketAddrHash> refused;
  std::unordered_set<SocketAddr, SocketAddrHash> settled;
  std::unordered_map<SocketAddr, std::vector<base::Bytes>, SocketAddrHash> early_own_cids;
  std::unordered_map<SocketAddr, std::vector<base::Bytes>, SocketAddrHash> first_flights;
  std::unordered_map<SocketAddr, std::vector<base::Bytes>, SocketAddrHash> held_announcements;

  // Queued or with a session.
  bool claimed(const SocketAddr& canonical) const;
};

// ---- requests and dialling ------------------------------------------------------------------

void queue_fixed_target_tunnel(FixedTargetState& state, const SocketAddr& target);
// One `FixedTargetQuicConnect` per queued target into `outbox`; nothing without the super
// peer's address (the queue stays). True when a request went out.
bool dial_fixed_target_tunnel(FixedTargetState& state, std::optional<SocketAddr> super_peer_addr,
                              const endpoint::SuperPeerUrl& url,
                              std::vector<endpoint::StateEvent>& outbox);
// The dialled connection of `target`: a `Dialling` session becomes `Opening`; any other case
// drops the connection. True when the session became `Opening`.
bool on_fixed_connecting(FixedTargetState& state, quorel::Connecting connecting,
                         const SocketAddr& addr, const SocketAddr& target,
                         const std::string& authority, std::optional<ShimHandle> shim);
// The established tunnel of the address, or none.
FixedTargetTunnel* find_fixed_target_session(FixedTargetState& state, const SocketAddr& addr);
// The `FixedDialFailed` answer: the target's session goes, whatever its state.
void remove_fixed_target_session(FixedTargetState& state, const SocketAddr& target);
// With the HTTP/3 path: every session goes and every set is emptied (nothing to do when there is
// no queue, session or refusal).
void drop_fixed_target_sessions(FixedTargetState& state);

// ---- sessions -------------------------------------------------------------------------------

// Polls every `Opening` session once and applies what yielded; true when one was applied.
bool on_fixed_target_outcome(FixedTargetState& state, runtime::Context& cx);
// A packet the node sends through the bound tunnel face: its long-header source CID is noted
// for the destination's session.
void observe_own_cid(FixedTargetState& state, const SocketAddr& destination,
                     std::span<const std::uint8_t> packet);
// A datagram received on the bound tunnel: the established tunnel follows its CIDs; a claimed
// target without one keeps its first four datagrams.
void note_first_flight(FixedTargetState& state, const SocketAddr& source,
                       std::span<const std::uint8_t> payload);
// Drains the hook's events, then releases the own CIDs whose registration the super peer
// acknowledged. True when something was handled.
bool on_cid_hook_event(FixedTargetState& state, endpoint::cid_hook::NodePeerCidHook& hook,
                       endpoint::transport::TransportState& transport);
// Follows every established tunnel: settled registrations, received datagrams to `face`, the
// tunnel's drive, and the end of a tunnel. True when something moved; the broken pipe "the node
// closed its end of the MASQUE tunnel" when `face` is closed.
std::expected<bool, masque::IoError> on_fixed_target_registrations(
    FixedTargetState& state, endpoint::transport::TunnelFace* face, runtime::Context& cx);

}  // namespace tavrine_p2p::super_peer::client::forwarding
