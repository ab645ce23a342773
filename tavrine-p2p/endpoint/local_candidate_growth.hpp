// Spacing of local candidate growths: when the node's local candidate set grows, the endpoint
// state raises a growth; raised growths are at least 5 s apart and an earlier one waits for the
// end of the interval, except the first growth that a peer could dial, which goes at once.
//
// Part of the endpoint state; touched only under the endpoint state lock.
#pragma once

#include <chrono>
#include <optional>

#include "base/clock.hpp"

namespace tavrine_p2p::endpoint::local_candidate_growth {

inline constexpr base::Duration kLocalGrowthMinInterval = std::chrono::seconds(5);

struct LocalCandidateGrowth {
  std::optional<base::Instant> last_raise;
  bool raise_pending = false;  // set on every raise; the endpoint state reads and clears it
  bool first_dialable_raised = false;  // never cleared
  bool deferred = false;               // a growth waits for the end of the interval

  // One growth of the local candidate set at `now`; `peer_could_dial` says whether a peer
  // could dial the new local candidates. True when the growth was deferred.
  bool raise(bool peer_could_dial, base::Instant now);

  // Raises the growth at `now`.
  void record(base::Instant now);

  // When the driver must raise a deferred growth (`now` without a last raise); none when
  // nothing waits.
  std::optional<base::Instant> deferred_due(base::Instant now) const;

  // The driver's pass: raises a deferred growth whose interval has ended. True when it did.
  bool raise_deferred_if_due(base::Instant now);
};

}  // namespace tavrine_p2p::endpoint::local_candidate_growth
