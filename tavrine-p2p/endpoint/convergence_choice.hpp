// The rule that converges a peer's connections on one: which outgoing connections close and which
// connection the peer keeps. Both ends run it with opposite views of the key order, so that,
// other things equal, both keep the connection initiated by the node with the smaller key.
//
// Pure; the convergence pass calls it under the peer's "peer connections" lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrine_p2p::endpoint::convergence_choice {

// The kind recorded with a connection: 0 host-candidate dial, 1 relay-candidate dial, 2 accepted.
inline constexpr std::uint8_t kAcceptedConnectionKind = 2;

// One connection of the peer, in the iteration order of the peer's connection map.
struct ConnectionSummary {
  std::uint64_t id = 0;   // stable id of the QUIC connection
  std::uint64_t seq = 0;  // order of recording in the peer's table
  std::uint8_t kind = 0;
  bool closing = false;      // a retirement reason is recorded
  bool server_side = false;  // the peer initiated it
  bool has_direct = false;   // some path is not relayed
  bool rx_stale = false;     // every path has received nothing for more than 30 s
};

struct ConvergenceChoice {
  bool found = false;  // false only without summaries
  std::uint64_t keeper = 0;
  std::vector<std::uint64_t> close_list;
};

// `local_greater`: our 32-byte key is greater than the peer's (unsigned bytes, first byte most
// significant). `previous`: the peer's selected connection before this run. Accepted connections
// never close here; the keeper may itself be closing when every connection is.
ConvergenceChoice choose_converged_connection(std::span<const ConnectionSummary> summaries,
                                              bool local_greater,
                                              std::optional<std::uint64_t> previous);

}  // namespace tavrine_p2p::endpoint::convergence_choice
