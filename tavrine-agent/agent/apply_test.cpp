/*
 * Drives run_apply_task on a manually stepped runtime, with fake components that write their calls
 * into one shared journal. One test lets the task finish and checks the call order and the report;
 * the other stops it at a held router, aborts it, and checks that a report and the release of the
 * tracker still follow.
 */
#include "tavrine-agent/agent/apply.hpp"

#include <gtest/gtest.h>

#include <map>

#include "runtime/manual.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"

namespace tavrine_agent::agent::apply {
namespace {

using namespace std::chrono_literals;
using namespace components;
using agent::testing::url;

struct ApplyRig {
  runtime::ManualRuntime rt;
  // The fakes share this journal, so its list gives the call order across components and not just
  // within one.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>(journal);
  std::shared_ptr<ApplyTracker> tracker = std::make_shared<ApplyTracker>();
  std::vector<std::optional<ApplyPlan>> reports;

  Components components(bool dns) {
    return {std::make_shared<FakeFirewall>(journal), router, std::make_shared<FakeGateway>(journal),
            dns ? std::make_shared<FakeDnsServer>(journal) : nullptr};
  }
  // Captures this, so the rig must outlive the task. Empty plans are recorded too, which lets a
  // test count the calls.
  ApplyCompleted done() {
    return [this](std::optional<ApplyPlan> p) { reports.push_back(std::move(p)); };
  }
};

TEST(RunApplyTask, WithoutDnsRunsThreeStepsAndReports) {
  ApplyRig s;
  s.rt.run_until(run_apply_task(ApplyPlan{}, s.components(false), s.tracker, s.done()));
  EXPECT_EQ(
      s.journal->calls,
      (std::vector<std::string>{"firewall.plan_hook teardown=false", "router.apply teardown=false",
                                "router.applied teardown=false", "gateway.apply teardown=false"}));
  ASSERT_EQ(s.reports.size(), 1u);
  ASSERT_TRUE(s.reports[0]);
  EXPECT_TRUE(s.reports[0]->gateway_snapshot);
  EXPECT_FALSE(s.tracker->in_flight());
}

TEST(RunApplyTask, DroppedTaskStillReportsAndClearsInFlight) {
  ApplyRig s;
  s.router->gate->held = true;
  auto task = s.rt.spawn(run_apply_task(ApplyPlan{}, s.components(true), s.tracker, s.done()));
  // Lets the task start and block at the held gate, so the abort below hits a run already marked
  // in flight.
  s.rt.run_until_stalled();
  EXPECT_TRUE(s.tracker->in_flight());
  EXPECT_TRUE(s.reports.empty());
  task.abort();
  s.rt.run_until_stalled();
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_FALSE(s.reports[0]);
  EXPECT_FALSE(s.tracker->in_flight());
}

}  // namespace
}  // namespace tavrine_agent::agent::apply
