/*
 * Drives LocalCandidateGrowth through hand-made times to check which growths go at once and which
 * wait. No test sleeps: every instant is an offset from one fixed start. The first test also plays
 * the driver and the endpoint state, clearing raise_pending itself, while the table test runs
 * sequences of raises.
 */
#include "tavrine-p2p/endpoint/local_candidate_growth.hpp"

#include <gtest/gtest.h>

namespace tavrine_p2p::endpoint::local_candidate_growth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::Instant kT0 = base::Instant{} + std::chrono::hours(1);

TEST(LocalCandidateGrowth, EarlyGrowthWaitsForTheDriverAtTheEndOfTheInterval) {
  LocalCandidateGrowth g;
  EXPECT_FALSE(g.raise(false, kT0));
  EXPECT_TRUE(g.raise_pending);
  g.raise_pending = false;
  EXPECT_TRUE(g.raise(false, kT0 + seconds(1)));
  // The flag was cleared by hand above, so false here shows that deferring a growth does not
  // signal a raise.
  EXPECT_FALSE(g.raise_pending);
  EXPECT_EQ(g.deferred_due(kT0 + seconds(1)), kT0 + seconds(5));
  EXPECT_FALSE(g.raise_deferred_if_due(kT0 + milliseconds(4999)));
  // The driver's first pass at or after the end raises it with the time of that pass.
  EXPECT_TRUE(g.raise_deferred_if_due(kT0 + seconds(6)));
  EXPECT_EQ(g.last_raise, kT0 + seconds(6));
  EXPECT_TRUE(g.raise_pending);
  EXPECT_FALSE(g.deferred);
  EXPECT_EQ(g.deferred_due(kT0 + seconds(6)), std::nullopt);
}

TEST(LocalCandidateGrowth, SpacingRules) {
  struct Step {
    double at_s;
    bool dialable;
    bool deferred;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"exactly 5 s later is raised", {{0, false, false}, {5, false, false}}},
      {"first dialable goes unspaced, the next dialable is spaced",
       {{0, false, false}, {1, true, false}, {2, true, true}}},
      {"a reading before the last raise defers", {{10, false, false}, {9, false, true}}},
  };
  for (const auto& c : cases) {
    // Each case starts afresh, because last_raise and first_dialable_raised carry over from step
    // to step.
    LocalCandidateGrowth g;
    for (const Step& s : c.steps) {
      const auto at = kT0 + std::chrono::duration_cast<base::Duration>(
                                std::chrono::duration<double>(s.at_s));
      EXPECT_EQ(g.raise(s.dialable, at), s.deferred) << c.name << " at " << s.at_s;
    }
  }
}

TEST(LocalCandidateGrowth, DeferredWithoutLastRaiseIsDueAtOnce) {
  LocalCandidateGrowth g;
  // Set directly, with last_raise left empty, so the due time falls back to the instant passed in.
  g.deferred = true;
  EXPECT_EQ(g.deferred_due(kT0), kT0);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::local_candidate_growth
