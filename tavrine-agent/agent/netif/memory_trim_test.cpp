#include "tavrine-agent/agent/netif/memory_trim.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using std::chrono::seconds;

// The pages go back once per quiet spell after changes, a change within the spell starts it
// again, and an agent where nothing changes never trims (and so never wakes for it).
TEST(MemoryTrim, GivesPagesBackOnceAfterEachQuietSpellThatFollowsChanges) {
  runtime::ManualRuntime rt;
  int trims = 0;
  auto trim = std::make_shared<MemoryTrim>([&] { ++trims; }, seconds(5), seconds(30));
  (void)rt.spawn(MemoryTrim::run(trim));
  rt.run_until_stalled();

  rt.advance(seconds(600));
  EXPECT_EQ(trims, 0) << "nothing changed";

  // A mesh coming up: many peers in a burst, then their connections over the next seconds.
  for (int i = 0; i < 50; ++i) trim->note_change();
  rt.advance(seconds(3));
  trim->note_change();
  rt.advance(seconds(4));
  EXPECT_EQ(trims, 0) << "the last change was less than a quiet spell ago";
  rt.advance(seconds(7));
  EXPECT_EQ(trims, 1);

  rt.advance(seconds(600));
  EXPECT_EQ(trims, 1) << "quiet since: no second trim";

  trim->note_change();  // one peer leaves
  rt.advance(seconds(11));
  EXPECT_EQ(trims, 2);
}

// Changes that never leave a quiet spell (a large mesh, where some peer's connection is always
// being replaced) still let the pages go back, once per longest wait and no more often.
TEST(MemoryTrim, ChangesThatGoOnHoldTheTrimOffForTheLongestWaitAtMost) {
  runtime::ManualRuntime rt;
  int trims = 0;
  auto trim = std::make_shared<MemoryTrim>([&] { ++trims; }, seconds(5), seconds(30));
  (void)rt.spawn(MemoryTrim::run(trim));
  rt.run_until_stalled();

  for (int i = 0; i < 15; ++i) {
    trim->note_change();
    rt.advance(seconds(2));
  }
  EXPECT_EQ(trims, 1) << "30 s of changes every 2 s";
  for (int i = 0; i < 45; ++i) {
    trim->note_change();
    rt.advance(seconds(2));
  }
  EXPECT_GE(trims, 3);
  EXPECT_LE(trims, 4) << "120 s of changes: not more than one trim per 30 s";
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
