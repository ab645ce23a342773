/*
 * Drives the stop path of a service run without a service manager: a control goes in, a message
 * lands in the event queue, and the reporter turns it into status reports that a fake notifier
 * keeps. The tests use one thread, so whatever ends the reporter is set up beforehand: a queued
 * `true`, a `true` sent from inside a report, or a report that fails.
 */
#include "tavrine-agent/cli/service_main.hpp"

#include <gtest/gtest.h>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::cli::service_main {
namespace {

namespace ps = platform::service;
using namespace std::chrono_literals;

TEST(HandleServiceControl, StopQueuesAndCancelsOthersAreNotImplemented) {
  ServiceEvents events;
  runtime::CancellationToken token;
  EXPECT_EQ(handle_service_control(kServiceControlInterrogate, events, token), kNoError);
  // The check is on presence, not on the value: a queued `false` would be a non-empty optional and
  // fail here.
  EXPECT_FALSE(events.receive(0ms));
  for (std::uint32_t control : {2u, 3u, 5u, 15u, 128u, 255u})
    EXPECT_EQ(handle_service_control(control, events, token), kErrorCallNotImplemented) << control;
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(handle_service_control(kServiceControlStop, events, token), kNoError);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(events.receive(0ms), std::optional<bool>(false));
}

// Ends the run (sends `true`) once it has seen `after` reports.
class CountingNotifier : public ps::ServiceNotifier {
 public:
  CountingNotifier(ServiceEvents& events, std::size_t after) : events_(events), after_(after) {}
  std::expected<void, ps::ServiceError> report(const ps::ServiceStatus& status) override {
    reports.push_back(status);
    // Equality sends the end once, from inside the reporter's own call; a limit of 100 is out of
    // reach and leaves the end to the queue.
    if (reports.size() == after_) events_.send(true);
    return {};
  }
  std::vector<ps::ServiceStatus> reports;

 private:
  ServiceEvents& events_;
  std::size_t after_;
};

std::vector<std::uint32_t> checkpoints(const std::vector<ps::ServiceStatus>& reports) {
  std::vector<std::uint32_t> out;
  for (const auto& r : reports) {
    EXPECT_EQ(r.state, ps::CurrentState::StopPending);
    EXPECT_EQ(r.wait_hint_ms, 10000u);
    out.push_back(r.checkpoint);
  }
  return out;
}

TEST(ReportPendingStop, NothingWhenTheRunEndsWithoutAStop) {
  ServiceEvents events;
  events.send(true);
  CountingNotifier n(events, 100);
  report_pending_stop(events, n, 0ms);
  EXPECT_TRUE(n.reports.empty());
}

TEST(ReportPendingStop, CheckpointsRiseEachPeriodAndARepeatedStopReportsTheSameOne) {
  {
    ServiceEvents events;
    events.send(false);
    CountingNotifier n(events, 3);
    report_pending_stop(events, n, 0ms);  // every wait times out at once
    EXPECT_EQ(checkpoints(n.reports), (std::vector<std::uint32_t>{1, 2, 3}));
  }
  {
    ServiceEvents events;
    events.send(false);
    events.send(false);
    events.send(true);
    CountingNotifier n(events, 100);
    // With an hour's period no wait times out, so the second report can come only from the second
    // queued stop, which keeps checkpoint 1.
    report_pending_stop(events, n, 1h);
    EXPECT_EQ(checkpoints(n.reports), (std::vector<std::uint32_t>{1, 1}));
  }
}

TEST(ReportPendingStop, AFailedReportEndsTheReporter) {
  tavrine_p2p_proto::testing::LogCapture log;
  ServiceEvents events;
  events.send(false);
  ps::MemoryServiceNotifier n;
  n.fail_with = 5;
  // No `true` is queued, so the return itself shows that the failure ended the loop.
  report_pending_stop(events, n, 0ms);
  EXPECT_TRUE(n.reports().empty());
  EXPECT_EQ(log.matching("Failed to report the pending stop: ").size(), 1u);
}

}  // namespace
}  // namespace tavrine_agent::cli::service_main
