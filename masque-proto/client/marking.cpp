#include "masque-proto/client/marking.hpp"

#include <algorithm>

namespace masque_proto::client {

MarkingRegistry new_marking_registry(std::uint8_t peer_parity) {
  MarkingRegistry r;
  r.peer_parity = peer_parity;
  return r;
}

EcnDscpContextAssignment register_own_marking_assignment(MarkingRegistry& registry,
                                                         const std::uint64_t (&ids)[3]) {
  EcnDscpContextAssignment a{0, 0, ids[0], ids[1], ids[2]};
  registry.own_context_by_class[1] = ids[0];
  registry.own_context_by_class[2] = ids[1];
  registry.own_context_by_class[3] = ids[2];
  registry.own_assignments.push_back(a);
  registry.pending_acks.push_back(a);
  return a;
}

bool remove_marking_assignment(MarkingRegistry& registry, const EcnDscpContextAssignment& ack) {
  auto& pending = registry.pending_acks;
  if (auto it = std::find(pending.begin(), pending.end(), ack); it != pending.end()) {
    pending.erase(it);
    return true;
  }
  const auto& own = registry.own_assignments;
  return std::find(own.begin(), own.end(), ack) != own.end();
}

std::expected<std::vector<MarkingEntry>, MarkingAssignmentError> check_marking_assignment(
    const MarkingRegistry& registry, const EcnDscpContextAssignment& a,
    const std::function<bool(std::uint64_t)>& in_use) {
  using Kind = MarkingAssignmentError::Kind;
  auto malformed = [](std::string_view why) {
    return std::unexpected(MarkingAssignmentError{Kind::Malformed, 0, why});
  };
  if (a.ect_1_context == 0 || a.ect_0_context == 0 || a.ce_context == 0) {
    return malformed("context id 0 stands for an ECN class");
  }
  std::vector<MarkingEntry> out;
  const std::uint64_t ids[4] = {a.not_ect_context, a.ect_1_context, a.ect_0_context, a.ce_context};
  for (std::uint8_t ecn = 0; ecn < 4; ++ecn) {
    const std::uint64_t id = ids[ecn];
    if (ecn == 0 && id == 0) continue;
    if ((id & 1) != registry.peer_parity) {
      return std::unexpected(MarkingAssignmentError{Kind::Decline, id, {}});
    }
    if (registry.closed_ids.contains(id)) {
      return malformed("a closed context id cannot be assigned again");
    }
    const bool repeated = std::any_of(out.begin(), out.end(),
                                      [id](const MarkingEntry& e) { return e.context_id == id; });
    if (registry.peer_contexts.contains(id) || repeated) {
      return malformed("a repeated context id is malformed");
    }
    if (in_use(id)) return std::unexpected(MarkingAssignmentError{Kind::Decline, id, {}});
    out.push_back({id, ecn, a.dscp});
  }
  return out;
}

void record_marking_contexts(MarkingRegistry& registry, const std::vector<MarkingEntry>& entries) {
  for (const auto& e : entries) registry.peer_contexts[e.context_id] = {e.ecn, e.dscp};
}

void close_marking_context(MarkingRegistry& registry, std::uint64_t context_id) {
  registry.closed_ids.insert(context_id);
  registry.peer_contexts.erase(context_id);
  std::erase_if(registry.own_context_by_class,
                [context_id](const auto& kv) { return kv.second == context_id; });
}

std::optional<MarkingRegistry::PeerContext> lookup_marking_context(const MarkingRegistry& registry,
                                                                   std::uint64_t context_id) {
  auto it = registry.peer_contexts.find(context_id);
  if (it == registry.peer_contexts.end()) return std::nullopt;
  return it->second;
}

}  // namespace masque_proto::client
