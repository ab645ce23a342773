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
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>(journal);
  std::shared_ptr<ApplyTracker> tracker = std::make_shared<ApplyTracker>();
  std::vector<std::optional<ApplyPlan>> reports;

  Components components(bool dns) {
    return {std::make_shared<FakeFirewall>(journal), router, std::make_shared<FakeGateway>(journal),
            dns ? std::make_shared<FakeDnsServer>(journal) : nullptr};
  }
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
  s.rt.run_until_stalled();
  EXPECT_TRUE(s.tracker->in_flight());
  EXPECT_TRUE(s.reports.empty());
  task.abort();
  s.rt.run_until_stalled();
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_FALSE(s.reports[0]);
  EXPECT_FALSE(s.tracker->in_flight());
}

class DelayFetcher : public NetworkConfigFetcher {
 public:
  std::map<std::string, runtime::Duration> delays;
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  runtime::Task<std::expected<network::NetworkConfig, error::ContextError>> fetch(
      network::PubKey, base::Url u, std::optional<std::string> name) override {
    calls.emplace_back(std::string(u.href()), name);
    co_await runtime::sleep(delays[std::string(u.href())]);
    co_return std::unexpected(error::ContextError{
        "failed to send config request to " + std::string(u.href()), "refused"});
  }
};

TEST(FetchStarter, OneTaskPerUrlAndReportsInCompletionOrder) {
  runtime::ManualRuntime rt;
  auto fetcher = std::make_shared<DelayFetcher>();
  auto a = url("https://a.example/net"), b = url("https://b.example/net");
  fetcher->delays = {{std::string(a.href()), 5s}, {std::string(b.href()), 1s}};
  FetchStarter starter;
  std::vector<FetchOutcome> outcomes;
  auto done = [&](FetchOutcome o) { outcomes.push_back(std::move(o)); };
  auto name_of = [&](const base::Url& u) -> std::optional<std::string> {
    if (u == a) return "alpha";
    return std::nullopt;
  };
  auto guard = rt.handle().enter();
  EXPECT_TRUE(starter.start({a, b, a}, name_of, {}, fetcher, done));
  EXPECT_FALSE(starter.start({b}, name_of, {}, fetcher, done));  // still in flight
  rt.advance(10s);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].url, b);
  EXPECT_EQ(outcomes[1].url, a);
  ASSERT_TRUE(outcomes[1].result);
  EXPECT_EQ(outcomes[1].result->error().to_string(),
            "failed to send config request to https://a.example/net");
  ASSERT_EQ(fetcher->calls.size(), 2u);
  EXPECT_EQ(fetcher->calls[0].second, "alpha");
  EXPECT_EQ(fetcher->calls[1].second, std::nullopt);
  starter.finished(b);
  EXPECT_FALSE(starter.in_flight(b));
  EXPECT_TRUE(starter.in_flight(a));
}

TEST(FetchTask, DroppedTaskReportsWithoutResult) {
  runtime::ManualRuntime rt;
  auto fetcher = std::make_shared<DelayFetcher>();
  auto a = url("https://a.example/net");
  fetcher->delays[std::string(a.href())] = 60s;
  std::vector<FetchOutcome> outcomes;
  auto task = rt.spawn(run_config_fetch_task(
      a, std::nullopt, {}, fetcher, [&](FetchOutcome o) { outcomes.push_back(std::move(o)); }));
  rt.run_until_stalled();
  task.abort();
  rt.run_until_stalled();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].url, a);
  EXPECT_FALSE(outcomes[0].result);
}

TEST(TunRetry, BacksOffToTenSecondsAndResetsOnSuccess) {
  runtime::ManualRuntime rt;
  TunRetry retry;
  auto now = rt.now();
  std::vector<runtime::Duration> gaps;
  for (int i = 0; i < 6; ++i) {
    retry.after_plan(true, now);
    gaps.push_back(*retry.deadline() - now);
    EXPECT_FALSE(retry.due(now));
    now = *retry.deadline();
    EXPECT_TRUE(retry.due(now));
    EXPECT_FALSE(retry.due(now));
  }
  EXPECT_EQ(gaps, (std::vector<runtime::Duration>{1s, 2s, 4s, 8s, 10s, 10s}));
  retry.after_plan(false, now);
  EXPECT_EQ(retry.deadline(), std::nullopt);
  retry.after_plan(true, now);
  EXPECT_EQ(*retry.deadline() - now, runtime::Duration(1s));
}

}  // namespace
}  // namespace tavrine_agent::agent::apply
