#include "tavrine-p2p/endpoint/convergence_choice.hpp"

#include <algorithm>
#include <tuple>

namespace tavrine_p2p::endpoint::convergence_choice {

ConvergenceChoice choose_converged_connection(std::span<const ConnectionSummary> summaries,
                                              bool local_greater,
                                              std::optional<std::uint64_t> previous) {
  ConvergenceChoice out;
  if (summaries.empty()) return out;
  out.found = true;
  if (summaries.size() == 1) {
    out.keeper = summaries[0].id;
    return out;
  }

  const ConnectionSummary* best = nullptr;  // of the open outgoing connections
  bool any_incoming = false;
  bool any_incoming_direct = false;
  for (const ConnectionSummary& s : summaries) {
    if (s.closing) continue;
    if (s.server_side) {
      any_incoming = true;
      any_incoming_direct = any_incoming_direct || s.has_direct;
      continue;
    }
    if (!best || std::tie(s.kind, s.seq, s.id) < std::tie(best->kind, best->seq, best->id)) {
      best = &s;
    }
  }
  bool keep_best = true;
  if (local_greater && any_incoming) {
    keep_best = best && best->kind == 0 && !any_incoming_direct;
  }
  out.close_list.reserve(summaries.size());
  for (const ConnectionSummary& s : summaries) {
    if (s.closing || s.server_side) continue;
    if (keep_best && &s == best) continue;
    out.close_list.push_back(s.id);
  }
  auto in_close_list = [&](std::uint64_t id) {
    return std::find(out.close_list.begin(), out.close_list.end(), id) != out.close_list.end();
  };

  const ConnectionSummary* prev = nullptr;
  if (previous) {
    for (const ConnectionSummary& s : summaries) {
      if (s.id == *previous) {
        prev = &s;
        break;
      }
    }
  }
  const bool previous_lacks_direct = prev && !prev->has_direct;
  // The preferred side is the connection initiated by the node with the smaller key.
  const bool preferred_server_side = local_greater;
  bool drop_stickiness = false;
  if (prev && prev->server_side != preferred_server_side) {
    drop_stickiness = std::any_of(summaries.begin(), summaries.end(), [&](const auto& s) {
      return s.server_side == preferred_server_side && !s.closing && !in_close_list(s.id);
    });
  }
  const bool sticky = prev && !drop_stickiness;

  auto key = [&](const ConnectionSummary& s) {
    const bool excluded = s.closing || in_close_list(s.id);
    const bool lacks_direct = !s.has_direct;
    const bool not_previous = sticky && s.id != *previous;
    const bool wrong_side = s.server_side != local_greater;
    if (previous_lacks_direct) {
      return std::make_tuple(excluded, lacks_direct, not_previous, wrong_side, s.seq);
    }
    return std::make_tuple(excluded, not_previous, lacks_direct, wrong_side, s.seq);
  };
  const ConnectionSummary* keeper = &summaries[0];
  auto keeper_key = key(*keeper);
  for (const ConnectionSummary& s : summaries.subspan(1)) {
    auto k = key(s);
    if (k < keeper_key) {
      keeper = &s;
      keeper_key = k;
    }
  }
  out.keeper = keeper->id;
  return out;
}

}  // namespace tavrine_p2p::endpoint::convergence_choice
