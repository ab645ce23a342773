// One QUIC connection to a peer as the endpoint's tables and the agent datapath see it, and the
// datapath's three operations on a peer: wait for and take the peer's selected connection, send
// a batch of datagrams on it, and take a batch of the peer's received datagrams.
//
// Flow: the datapath's tasks call these from their own threads, concurrently with the endpoint
// driver. Sending takes no lock of ours; receiving holds the entry's "connection inflight" lock
// only while it polls the peer's receiver, and consults the peer's table (its "peer connections"
// lock) only after releasing it. Nothing here allocates per datagram once the receiver exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "base/poison_mutex.hpp"
#include "quorel/connection.hpp"
#include "runtime/poll.hpp"

namespace tavrine_p2p::endpoint::peer_connection {

using base::Duration;
using base::Instant;
using base::SocketAddr;
using quorel::Bytes;

// Why the node closes a connection of a peer; kept as one byte in the peer's table.
enum class RetireReason : std::uint8_t {
  UnknownPeer = 0,
  LostRace = 1,
  NoPeerCommunication = 2,
  PathsStale = 3,
  TransportRetired = 4,
};

// What the peer's tables need of one QUIC connection and its path state. The endpoint's
// connection record implements it over the `quorel::Connection` and the connection's path state;
// any thread may call, the path operations take the connection's "path state" lock themselves.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Unique among live connections; keys the peer's table and names the connection in logs.
  virtual std::uint64_t stable_id() const = 0;
  // The peer initiated the connection.
  virtual bool is_server_side() const = 0;
  virtual bool has_direct_path() const = 0;
  // Every path has received nothing for longer than `limit`.
  virtual bool all_paths_rx_stale(Duration limit, Instant now) const = 0;
  // Rebuilds the path state's first relay address set from the peer's candidate list.
  virtual void set_candidate_addresses(std::span<const SocketAddr> addresses, Instant now) = 0;
  virtual void refresh_candidate_addresses(std::span<const SocketAddr> addresses, Instant now) = 0;
  // Runs path selection.
  virtual void select_path(Instant now) = 0;
  // The relayed paths the current selection makes redundant.
  virtual std::vector<std::uint32_t> redundant_relayed_paths(Instant now) = 0;
  // Hands the named paths to path retirement, which may close a connection left without a usable
  // path.
  virtual void retire_quic_paths(std::span<const std::uint32_t> path_ids) = 0;
  // The QUIC connection that carries the peer's datagrams.
  virtual quorel::Connection& quic() = 0;
};

// The endpoint's record of one connection of a peer. Copies share the link.
struct PeerConnectionRecord {
  SocketAddr remote;  // the remote address at establishment
  std::shared_ptr<PeerLink> link;
  std::uint64_t stable_id() const { return link->stable_id(); }
};

// The peer's received datagrams across all its connections, one at a time, connections in
// rotating order (the peer's connection receive loop).
class PeerDatagramSource {
 public:
  virtual ~PeerDatagramSource() = default;
  // The next datagram, or none after registering the task's waker.
  virtual std::optional<Bytes> poll_next(runtime::Context& cx) = 0;
  // Appends up to `max` datagrams to `out` and gives their number; none taken means the waker is
  // stored, as with `poll_next`. A source that can hand over a run at once overrides this, so a
  // burst pays the source's locking once rather than once per datagram.
  virtual std::size_t poll_batch(runtime::Context& cx, std::vector<Bytes>& out, std::size_t max) {
    std::size_t taken = 0;
    while (taken < max) {
      std::optional<Bytes> d = poll_next(cx);
      if (!d) break;
      out.push_back(std::move(*d));
      ++taken;
    }
    return taken;
  }
};

// Receive state of one table entry, shared by every handle of that entry.
struct ConnectionInflight {
  base::PoisonMutex<std::unique_ptr<PeerDatagramSource>> receiver{"connection inflight"};
};

class PeerConnection;

// What the datapath's handle needs of the peer's record; every operation takes the peer's
// "peer connections" lock for its length (a poisoned lock ends the task).
class PeerTables {
 public:
  virtual ~PeerTables() = default;
  // True when the peer has a selected connection that is not closing; otherwise stores the
  // task's waker among the connection waiters (once) and answers false.
  virtual bool poll_inflight(runtime::Context& cx) = 0;
  // The selected connection's handle, or none when nothing is selected or its entry is gone or
  // closing.
  virtual std::optional<PeerConnection> peer_connection() = 0;
  // Stores the task's waker among the connection waiters (once).
  virtual void register_waker(runtime::Context& cx) = 0;
  // True, after storing the task's waker among the receive waiters (once), while `id` is in the
  // table and not closing; false when it is gone or closing.
  virtual bool poll_receive_wait(runtime::Context& cx, std::uint64_t id) = 0;
  // A new receiver over the peer's connections, holding the record weakly.
  virtual std::unique_ptr<PeerDatagramSource> new_receiver() = 0;
  // A counter that moves whenever the selection changes, when the tables keep one: a handle
  // taken at generation g is still the selected one while the counter reads g, with no lock.
  virtual std::optional<std::uint64_t> selection_generation() const { return std::nullopt; }
};

// Why a batch send failed.
enum class DatagramSendErrorKind : std::uint8_t {
  TooLarge = 0,        // larger than the connection can carry now
  ConnectionLost = 1,  // the connection failed or closed
  Unsupported = 2,     // the peer did not enable datagrams, or they are disabled here
};
DatagramSendErrorKind datagram_send_error_kind(const quorel::SendDatagramError& e);

// The datapath's handle on a peer's selected connection.
class PeerConnection {
 public:
  PeerConnection(PeerConnectionRecord record, std::shared_ptr<PeerTables> peer,
                 std::shared_ptr<ConnectionInflight> inflight)
      : record_(std::move(record)), peer_(std::move(peer)), inflight_(std::move(inflight)) {}

  const PeerConnectionRecord& record() const { return record_; }
  std::uint64_t stable_id() const { return record_.stable_id(); }

  // Queues the whole batch; the oldest datagrams already queued on the connection make room.
  // Success gives the number queued.
  std::expected<std::size_t, DatagramSendErrorKind> send_datagram(std::span<const Bytes> batch);

  struct RecvResult {
    bool ready = false;
    std::size_t taken = 0;
  };
  // Appends up to `count` of the peer's received datagrams to `out`. Ready with the number taken
  // when some were; pending (waker stored) when none were and the connection is still open;
  // ready with 0 when the connection is gone or closing: the caller then drops the handle.
  RecvResult recv_datagram_batch(runtime::Context& cx, std::vector<Bytes>& out,
                                 std::size_t count);

 private:
  PeerConnectionRecord record_;
  std::shared_ptr<PeerTables> peer_;
  std::shared_ptr<ConnectionInflight> inflight_;
};

// Ready with the peer's selected connection, or pending after storing the task's waker; the
// waker is woken when a connection becomes available for the peer.
runtime::Poll<PeerConnection> p2p_peer_connection_lookup(PeerTables& peer, runtime::Context& cx);

}  // namespace tavrine_p2p::endpoint::peer_connection
