#include "tavrine-p2p/endpoint/local_candidate_growth.hpp"

#include "base/log/log.hpp"

namespace tavrine_p2p::endpoint::local_candidate_growth {
namespace {
constexpr std::string_view kLog = "tavrine_p2p::endpoint::local_candidate_growth";
}  // namespace

void LocalCandidateGrowth::record(base::Instant now) {
  last_raise = now;
  deferred = false;
  raise_pending = true;
}

bool LocalCandidateGrowth::raise(bool peer_could_dial, base::Instant now) {
  if (peer_could_dial && !first_dialable_raised) {
    first_dialable_raised = true;
    BASE_LOG_TRACE(kLog,
                  "Raising the first local candidate growth that a peer could dial, unspaced");
    record(now);
    return false;
  }
  if (!last_raise) {
    record(now);
    return false;
  }
  // A reading before the last raise counts as no time at all.
  const base::Duration elapsed = now > *last_raise ? now - *last_raise : base::Duration::zero();
  if (elapsed < kLocalGrowthMinInterval) {
    BASE_LOG_TRACE(kLog,
                  "Deferring local candidate growth to the end of the minimum interval");
    deferred = true;
    return true;
  }
  record(now);
  return false;
}

std::optional<base::Instant> LocalCandidateGrowth::deferred_due(base::Instant now) const {
  if (!deferred) return std::nullopt;
  return last_raise ? *last_raise + kLocalGrowthMinInterval : now;
}

bool LocalCandidateGrowth::raise_deferred_if_due(base::Instant now) {
  auto due = deferred_due(now);
  if (!due || now < *due) return false;
  record(now);
  return true;
}

}  // namespace tavrine_p2p::endpoint::local_candidate_growth
