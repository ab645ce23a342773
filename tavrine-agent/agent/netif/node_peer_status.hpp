// What a NodePeer worker knows of its peer's connections and communication, for the status
// report: the peer endpoint's view of one peer, the worker's bookkeeping of the connections that
// closed since it last looked, and the status entry built from both.
//
// Everything here runs with the "node peer state lock" held by the caller; the snapshot reader
// takes the peer endpoint's own locks inside, so the state lock always comes first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"
#include "tavrine-agent/agent/status/snapshot.hpp"

namespace tavrine_agent::agent::netif {

struct NodePeerShared;
class DatapathEndpoint;

using status::IpAddr;
using status::SocketAddr;

// How a connection ended. The closes carry no error; the errors give a kind byte and a message
// (`error`).
struct ConnectionCloseCause {
  enum class Kind : std::uint8_t {
    ClosedByPeer,   // code, optional reason
    AbortedByPeer,  // text
    ClosedLocally,
    TimedOut,
    ResetByPeer,
    TransportError,  // its own text
    OtherError,      // its own text
  };
  Kind kind = Kind::ClosedLocally;
  std::uint64_t code = 0;
  std::string text;
  struct Error {
    std::uint8_t kind = 0;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::optional<Error> error() const;
};

// How the last failed dial of a candidate ended.
struct DialOutcome {
  enum class Kind : std::uint8_t {
    Closed,            // `cause`
    HandshakeTimeout,  // after `elapsed`
    PeerIdentityMissing,
    ConnectFailed,
    Other,
  };
  Kind kind = Kind::Other;
  ConnectionCloseCause cause;
  base::Duration elapsed{};
  std::string text;
  ConnectionCloseCause::Error error() const;
};

// The endpoint's record of one connection's state: addresses, side, kind and the statistics the
// status copies (`detail`: statistics, paths, address lists, maximum datagram size).
struct ConnectionReading {
  std::optional<IpAddr> local_ip;
  SocketAddr remote;
  bool peer_opened = false;
  std::uint8_t candidate_kind = 255;
  status::NodePeerConnectionInfo detail;
};

// One peer as the peer endpoint shows it at one moment.
struct PeerStatusSnapshot {
  struct LiveConnection {
    std::uint64_t stable_id = 0;
    SocketAddr remote;
    std::optional<IpAddr> local_ip;
    bool peer_opened = false;
    std::uint8_t origin = 0;  // 0 host dial, 1 relay dial, 2 opened by the peer's authorization
    bool marked = false;      // the record's one-byte marker holds a value
    bool selected = false;
    status::NodePeerConnectionInfo detail;
    std::optional<base::Instant> local_nat_traversal_at, remote_nat_traversal_at;
  };
  struct DialEntry {
    SocketAddr target;
    bool under_way = false;
    std::uint8_t kind = 0;
    std::uint32_t failures = 0;
    std::optional<DialOutcome> last_failure;
  };
  struct ClosedConnection {
    std::uint64_t stable_id = 0;
    std::optional<ConnectionReading> reading;
    bool marked = false;
    ConnectionCloseCause cause;
  };
  struct OfferView {
    std::vector<SocketAddr> candidates;
    std::vector<SocketAddr> relay_candidates;
    base::Instant stored_at{};
  };
  struct NextOffer {
    base::Instant at{};
    std::uint8_t cadence = 0;
  };
  std::vector<LiveConnection> live;
  std::vector<DialEntry> dials;
  std::vector<ClosedConnection> closed;  // oldest first
  std::optional<OfferView> sent_offer, received_offer;
  std::optional<NextOffer> next_offer;
  bool wanted = false;  // the snapshot's one-byte flag, passed through
};

// The peer endpoint's side: a snapshot of one peer, changing nothing. Any thread; takes the
// endpoint's peer locks inside.
class PeerStatusReader {
 public:
  virtual ~PeerStatusReader() = default;
  virtual PeerStatusSnapshot peer_status_snapshot(const components::PeerHandle& peer) = 0;
};

// The most recent connection the worker took over from the endpoint, with the error that ended it.
struct LastConnection {
  ConnectionReading reading;
  std::optional<ConnectionCloseCause::Error> error;
};

// Milliseconds from `from` to `to`: zero when negative, saturating at the largest value.
std::uint64_t elapsed_ms(base::Instant from, base::Instant to);

// Logs a changed communication flag (side 0 incoming, 1 outgoing, 2 no change).
void log_communication_state(const NodePeerShared& s, int side, bool present);

// Takes note of the connections that closed since the last call, updates the communication
// flags, and builds the status entry. `s` is the locked state; `reader` null reads an empty
// snapshot; `endpoint` answers whether the peer still has a current connection.
status::NodePeerStatusSource::Facts refresh_connections(NodePeerShared& s, PeerStatusReader* reader,
                                                        DatapathEndpoint* endpoint,
                                                        base::Instant now);

}  // namespace tavrine_agent::agent::netif
