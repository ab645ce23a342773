#include "tavrine-agent/agent/stop.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::stop {
namespace {

using namespace std::chrono_literals;
using namespace components;

struct Agent {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>(journal);
  std::shared_ptr<FakePeerEndpoint> endpoint = std::make_shared<FakePeerEndpoint>(journal, 40000);
  std::shared_ptr<StopTarget> target = std::make_shared<StopTarget>();
  int merges = 0;

  explicit Agent(bool with_dns = true) {
    target->applies = std::make_shared<ApplyTracker>();
    target->components = {std::make_shared<FakeFirewall>(journal), router,
                          std::make_shared<FakeGateway>(journal),
                          with_dns ? std::make_shared<FakeDnsServer>(journal) : nullptr};
    target->build_teardown_plan = [this] {
      journal->calls.push_back("build_teardown_plan");
      return ApplyPlan{};
    };
    target->merge = [this](ApplyPlan plan) {
      ++merges;
      journal->calls.push_back(fmt::format("merge teardown={}", plan.teardown));
    };
    target->take_endpoint = [this]() -> std::shared_ptr<PeerEndpoint> {
      return std::exchange(endpoint, nullptr);
    };
  }
};

TEST(ShutdownAgent, RunsTheSequenceInOrder) {
  tavrine_p2p_proto::testing::LogCapture log;
  runtime::ManualRuntime rt;
  Agent a;
  rt.run_until(shutdown_agent(a.target));
  EXPECT_TRUE(a.target->cancel_token.is_cancelled());
  EXPECT_EQ(
      a.journal->calls,
      (std::vector<std::string>{
          "build_teardown_plan", "firewall.plan_hook teardown=true", "router.apply teardown=true",
          "router.applied teardown=true", "gateway.apply teardown=true", "dns.apply teardown=true",
          "merge teardown=true", "dns.shutdown", "gateway.stop", "endpoint.close 0 shutting down",
          "endpoint.shutdown", "endpoint.idle"}));
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines.front().find("Shutdown agent."), std::string::npos);
  EXPECT_NE(lines.back().find("Agent shut down."), std::string::npos);
  EXPECT_EQ(log.matching("Cancel agent token").size(), 1u);
  EXPECT_TRUE(log.matching("did not go idle").empty());
}

TEST(ShutdownAgent, WithoutDnsServerOrEndpoint) {
  runtime::ManualRuntime rt;
  Agent a(false);
  a.endpoint.reset();
  rt.run_until(shutdown_agent(a.target));
  for (const auto& c : a.journal->calls) {
    EXPECT_EQ(c.find("dns."), std::string::npos) << c;
    EXPECT_EQ(c.find("endpoint."), std::string::npos) << c;
  }
  EXPECT_EQ(a.merges, 1);
}

TEST(ShutdownAgent, EndpointThatNeverDrainsIsAbandonedAfterOneSecond) {
  tavrine_p2p_proto::testing::LogCapture log;
  runtime::ManualRuntime rt;
  Agent a;
  a.endpoint->idle->held = true;
  auto started = rt.now();
  rt.run_until(shutdown_agent(a.target));
  EXPECT_EQ(rt.now() - started, runtime::Duration(1s));
  auto line = log.matching("Endpoint did not go idle within 1s");
  EXPECT_EQ(line.size(), 1u);
  EXPECT_EQ(log.matching("Agent shut down.").size(), 1u);
}

runtime::Task<void> apply_run(std::shared_ptr<ApplyTracker> tracker, std::shared_ptr<Journal> j,
                              std::shared_ptr<Router> router) {
  auto guard = ApplyTracker::begin(tracker);
  ApplyPlan plan;
  co_await router->apply(plan);
  j->calls.push_back("earlier apply done");
}

TEST(ShutdownAgent, WaitsForAnApplyInFlightBeforeTearingDown) {
  runtime::ManualRuntime rt;
  Agent a;
  a.router->gate->held = true;
  auto earlier = rt.spawn(apply_run(a.target->applies, a.journal, a.router));
  rt.run_until_stalled();
  ASSERT_TRUE(a.target->applies->in_flight());
  auto stop = rt.spawn(shutdown_agent(a.target));
  rt.run_until_stalled();
  EXPECT_EQ(a.journal->calls.size(), 1u);  // only the earlier apply's start
  a.router->gate->release();
  rt.run_until(std::move(stop));
  ASSERT_GE(a.journal->calls.size(), 4u);
  EXPECT_EQ(a.journal->calls[2], "earlier apply done");
  EXPECT_EQ(a.journal->calls[3], "build_teardown_plan");
  EXPECT_EQ(a.journal->calls.back(), "endpoint.idle");
}

TEST(ApplyTracker, DroppedRunClearsTheFlag) {
  runtime::ManualRuntime rt;
  Agent a;
  a.router->gate->held = true;
  auto run = rt.spawn(apply_run(a.target->applies, a.journal, a.router));
  rt.run_until_stalled();
  EXPECT_TRUE(a.target->applies->in_flight());
  run.abort();
  rt.run_until_stalled();
  EXPECT_FALSE(a.target->applies->in_flight());
}

// The next run begins on its report, before the previous run's guard is gone: the stop must
// still wait for the run that is under way.
TEST(ApplyTracker, ARunBegunBeforeThePreviousGuardWentStaysInFlight) {
  runtime::ManualRuntime rt;
  auto tracker = std::make_shared<ApplyTracker>();
  std::optional<ApplyTracker::InFlight> previous(ApplyTracker::begin(tracker));
  std::optional<ApplyTracker::InFlight> next(ApplyTracker::begin(tracker));
  previous.reset();
  EXPECT_TRUE(tracker->in_flight());
  auto idle = rt.spawn(ApplyTracker::idle(tracker));
  rt.run_until_stalled();
  EXPECT_FALSE(idle.is_finished());
  next.reset();
  rt.run_until_stalled();
  EXPECT_TRUE(idle.is_finished());
  EXPECT_FALSE(tracker->in_flight());
}

runtime::Task<std::pair<StopReply, StopReply>> two_stops(std::shared_ptr<AgentSlot> slot) {
  auto first = runtime::spawn(disconnect_agent(slot));
  auto second = runtime::spawn(disconnect_agent(slot));
  auto a = co_await std::move(first);
  auto b = co_await std::move(second);
  co_return std::make_pair(*a, *b);
}

TEST(DisconnectAgent, TwoConcurrentStopsGiveOneStopAndOneAlreadyDisconnected) {
  runtime::ManualRuntime rt;
  Agent a;
  a.endpoint->idle->held = true;  // the first stop takes a while
  auto slot = std::make_shared<AgentSlot>();
  slot->agent = a.target;
  auto [first, second] = rt.run_until(two_stops(slot));
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.message, "");
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.message, "Agent is already disconnected");
  EXPECT_EQ(slot->agent, nullptr);
  EXPECT_EQ(a.merges, 1);
}

}  // namespace
}  // namespace tavrine_agent::agent::stop
