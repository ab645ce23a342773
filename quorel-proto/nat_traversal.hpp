// State of the NAT-traversal extension of one connection. The server advertises candidate
// addresses (ADD_ADDRESS / REMOVE_ADDRESS); the client keeps them with its own candidates and
// starts numbered rounds: one REACH_OUT per local candidate, and a PATH_CHALLENGE probe to every
// server candidate. A PATH_RESPONSE from the probed address proves a route, which the client
// then opens as a new path. Probes are retried on a backoff until answered or out of retries.
//
// Each round opens with a probe of a short hop limit to every address (an opener): it passes the
// node's own NAT, which then holds a mapping for the peer, and expires on the way before it
// reaches the peer's NAT. A NAT that accepts unasked inbound packets would otherwise take the
// first probe that arrives before its own node's probe left as a connection of its own, and move
// its node's probe to another port: the two probes would never meet. The server follows its
// opener with full probes from the round's first retry on, so that a client that started the
// round before it knew all the server's addresses has learnt them and sent its openers (a new
// address gets one at once). The client holds its full probes back until its first retry too,
// which the connection times a round trip out, when the server's opener has left.
//
// Probes only go to addresses that can be reached on the network: never to unspecified,
// loopback, multicast or broadcast addresses or port 0, whatever a peer advertises.
//
// Sans-I/O; the owning connection's lock covers every call.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/path_state.hpp"

namespace quorel_proto {

struct NatExtensionError {
  enum class Kind : std::uint8_t {
    TooManyAddresses,
    WrongConnectionSide,
    ExtensionNotNegotiated,
    NotEnoughAddresses,
    Multipath,
    Closed
  };
  Kind kind;
  std::string path_error;  // Multipath: the path error's text

  std::string to_string() const;
  friend bool operator==(const NatExtensionError&, const NatExtensionError&) = default;
};

struct NatTraversalEvent {
  enum class Kind : std::uint8_t { AddressAdded, AddressRemoved };
  Kind kind;
  SocketAddr address;
  friend bool operator==(const NatTraversalEvent&, const NatTraversalEvent&) = default;
};

// ::ffff:a.b.c.d becomes a.b.c.d; other addresses stay.
SocketAddr fold_mapped(const SocketAddr& a);
// The form a candidate takes on the connection's socket, or nothing when unusable there.
std::optional<SocketAddr> map_to_socket_family(const SocketAddr& a, bool ipv6_capable);
// Whether a probe may be sent to the address.
bool is_probe_target(const SocketAddr& a);

class NatExtensionState {
 public:
  static constexpr std::uint8_t kRoundRetries = 8;
  static constexpr std::uint8_t kAddedRetries = 9;
  // The hop limit of an opener: one router (the node's own NAT) passed, expired at the next.
  static constexpr std::uint8_t kOpenerHopLimit = 2;

  struct Retry {
    bool done = false;
    std::uint8_t remaining = 0;
  };
  struct Round {
    std::vector<frame::ReachOut> reach_out;
    std::vector<SocketAddr> probes;
  };

  static NatExtensionState not_negotiated() { return NatExtensionState(); }
  static NatExtensionState client(std::uint64_t max_remote_addresses,
                                  std::uint64_t max_local_addresses);
  static NatExtensionState server(std::uint64_t max_remote_addresses,
                                  std::uint64_t max_local_addresses);

  bool negotiated() const { return !std::holds_alternative<std::monostate>(state_); }
  bool is_client() const { return std::holds_alternative<Client>(state_); }

  // ---- local candidates ----
  // Server: the ADD_ADDRESS to send for a newly advertised address.
  std::expected<std::optional<frame::AddAddress>, NatExtensionError> add_local_address(
      const SocketAddr& a);
  // Server: the sequence number to withdraw with REMOVE_ADDRESS.
  std::expected<std::optional<std::uint64_t>, NatExtensionError> remove_local_address(
      const SocketAddr& a);

  // ---- peer frames ----
  // Client: false when a candidate with the frame's sequence number but another address or port
  // is known (the server reused a number). True in every other role.
  bool no_conflicting_candidate(const frame::AddAddress& f) const;
  // Client only. An event when the candidate set changed; once a round has run, an opener to a
  // new address.
  std::expected<std::optional<NatTraversalEvent>, NatExtensionError> on_add_address(
      const frame::AddAddress& f, bool ipv6_capable);
  std::expected<std::optional<NatTraversalEvent>, NatExtensionError> on_remove_address(
      const frame::RemoveAddress& f);
  // Server only. True when the frame started a new round (arm the retry timer).
  std::expected<bool, NatExtensionError> on_reach_out(const frame::ReachOut& f, bool ipv6_capable);
  // True when the response answered a NAT probe from the probed address.
  bool on_probe_response(std::uint64_t token, const NetworkPath& arrival);

  // ---- rounds and probes ----
  // Client only.
  std::expected<Round, NatExtensionError> initiate_round(bool ipv6_capable);
  void requeue_probes(bool ipv6_capable);
  // When the retry timer is due next, from the configured initial RTT; nothing when done.
  std::optional<Duration> retry_delay(Duration initial_rtt) const;
  // The next probe for the transmit path, openers first; the caller then records the token.
  struct Probe {
    SocketAddr destination;
    std::optional<std::uint8_t> hop_limit;  // an opener's
  };
  std::optional<Probe> next_probe();
  void record_probe(std::uint64_t token, const SocketAddr& a);
  // Whether an off-path PATH_RESPONSE to `a` may carry a probe of its own; counts it when so.
  // Two ends that each see the other at an address no validated path uses answer each other's
  // riding probes with riding probes, one exchange after another: a round gives an address at
  // most kRoundRetries of them, and none once a probe to it was answered.
  bool take_riding_probe(const SocketAddr& a);
  // Client: addresses proven by probe responses, for the connection to open paths to.
  std::vector<NetworkPath> take_paths_to_open();
  void requeue_path_to_open(NetworkPath p);

  // ---- queries ----
  std::expected<std::vector<SocketAddr>, NatExtensionError> local_addresses() const;
  std::expected<std::vector<SocketAddr>, NatExtensionError> remote_addresses() const;  // client
  std::expected<std::vector<SocketAddr>, NatExtensionError> round_addresses()
      const;  // server, sorted
  std::uint64_t round() const;
  std::size_t pending_probe_count() const;
  std::size_t outstanding_probe_count() const;

 private:
  struct Candidate {
    SocketAddr address;
    Retry retry;
  };
  struct Client {
    std::vector<NetworkPath> paths_to_open;
    std::map<std::uint64_t, Candidate> remote_candidates;
    std::set<SocketAddr> local_addresses;
    std::unordered_map<std::uint64_t, SocketAddr> probes;
    std::set<SocketAddr> pending_openers;
    std::set<SocketAddr> pending_probes;
    std::map<SocketAddr, std::uint8_t> riding_probes;  // sent this round, by address
    std::uint64_t max_remote_addresses = 0;
    std::uint64_t max_local_addresses = 0;
    std::uint64_t round = 0;
    std::uint8_t attempts = 0;
  };
  struct Server {
    std::map<SocketAddr, std::uint64_t> local_addresses;
    std::map<SocketAddr, Retry> round_targets;
    std::unordered_map<std::uint64_t, SocketAddr> probes;
    std::set<SocketAddr> pending_openers;
    std::set<SocketAddr> pending_probes;
    std::map<SocketAddr, std::uint8_t> riding_probes;  // sent this round, by address
    std::uint64_t max_remote_addresses = 0;
    std::uint64_t max_local_addresses = 0;
    std::uint64_t next_seq = 0;
    std::uint64_t round = 0;
    std::uint8_t attempts = 0;
  };

  std::variant<std::monostate, Client, Server> state_;
};

}  // namespace quorel_proto
