// Bookkeeping of an authenticated received packet in its path's packet-number space: the
// numbers to acknowledge (at most 64 ranges, the lowest dropped first), the largest packet and
// its arrival time for the ACK delay, the ECN counters that our ACKs report, and the highest
// number received (the base for packet-number expansion and the spin bit). The connection does
// the rest of the receipt (idle and keep-alive timers, key discards, the spin value itself).
#pragma once

#include <cstdint>
#include <optional>

#include "quorel-proto/connection/spaces.hpp"
#include "quorel-proto/path_state.hpp"

namespace quorel_proto {

// The ECN codepoint of a datagram's IP header (Not-ECT is "none").
enum class EcnCodepoint : std::uint8_t { Ect1 = 1, Ect0 = 2, Ce = 3 };

inline constexpr std::size_t kMaxAckRanges = 64;

// The packet arrived on the path's current network path: the same remote, and either the path
// has no local IP or both have the same one.
bool on_current_network_path(const NetworkPath& path, const NetworkPath& arrived);

struct ReceiptOutcome {
  // The packet carries the highest number received so far: its spin bit counts when it came
  // on the current network path.
  bool highest = false;
};

// Records one authenticated packet. ECN counts (and the immediate-ACK request for CE) only for
// packets on the current network path; nothing else happens without a packet number.
ReceiptOutcome record_received(PacketNumberSpace& pns, Instant now, std::optional<EcnCodepoint> ecn,
                               bool on_current_path, std::optional<std::uint64_t> pn);

}  // namespace quorel_proto
