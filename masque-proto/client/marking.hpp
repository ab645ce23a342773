// ECN/DSCP marking contexts of one bound tunnel: the client's own assignment, the proxy's
// assignments it accepted, and the rules a proxy assignment must satisfy.
//
// ECN classes are the codepoint values: 0 Not-ECT, 1 ECT(1), 2 ECT(0), 3 CE. The client's own ids
// are even; with the peer parity of 1 every proxy id must be odd.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "masque-proto/capsule.hpp"

namespace masque_proto::client {

struct MarkingRegistry {
  std::vector<EcnDscpContextAssignment> own_assignments;  // offer order
  std::vector<EcnDscpContextAssignment> pending_acks;
  struct PeerContext {
    std::uint8_t ecn = 0;
    std::uint8_t dscp = 0;
    friend bool operator==(const PeerContext&, const PeerContext&) = default;
  };
  std::map<std::uint64_t, PeerContext> peer_contexts;
  std::set<std::uint64_t> closed_ids;
  std::map<std::uint8_t, std::uint64_t> own_context_by_class;  // ECN class 1..=3 -> own id
  std::uint8_t peer_parity = 1;
};

// One proxy context to record: (context id, ECN class, DSCP).
struct MarkingEntry {
  std::uint64_t context_id = 0;
  std::uint8_t ecn = 0;
  std::uint8_t dscp = 0;
  friend bool operator==(const MarkingEntry&, const MarkingEntry&) = default;
};

// Decline: answer ECN_DSCP_CONTEXT_CLOSE for `context_id`. Malformed: the exchange is broken.
struct MarkingAssignmentError {
  enum class Kind { Decline, Malformed };
  Kind kind = Kind::Malformed;
  std::uint64_t context_id = 0;  // Decline
  std::string_view reason;       // Malformed
  friend bool operator==(const MarkingAssignmentError&, const MarkingAssignmentError&) = default;
};

MarkingRegistry new_marking_registry(std::uint8_t peer_parity);
// Offers {DSCP 0, Not-ECT 0, ECT(1) ids[0], ECT(0) ids[1], CE ids[2]} and returns it.
EcnDscpContextAssignment register_own_marking_assignment(MarkingRegistry& registry,
                                                         const std::uint64_t (&ids)[3]);
// True for an assignment equal to one the client offered (pending or acknowledged already).
bool remove_marking_assignment(MarkingRegistry& registry, const EcnDscpContextAssignment& ack);
// The entries to record, or the first failing id's verdict; records nothing. `in_use` tells
// whether an id is taken by one of the tunnel's compression contexts.
std::expected<std::vector<MarkingEntry>, MarkingAssignmentError> check_marking_assignment(
    const MarkingRegistry& registry, const EcnDscpContextAssignment& assignment,
    const std::function<bool(std::uint64_t)>& in_use);
void record_marking_contexts(MarkingRegistry& registry, const std::vector<MarkingEntry>& entries);
void close_marking_context(MarkingRegistry& registry, std::uint64_t context_id);
std::optional<MarkingRegistry::PeerContext> lookup_marking_context(const MarkingRegistry& registry,
                                                                   std::uint64_t context_id);

}  // namespace masque_proto::client
