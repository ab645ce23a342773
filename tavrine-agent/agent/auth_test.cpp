/*
 * Exercises the login wait, cancellation and generation checks on a runtime whose clock the tests
 * move by hand. A flow that sleeps for a day stands for a login still in progress, so the tests
 * can tell an aborted flow from one that ran to its end.
 */
#include "tavrine-agent/agent/auth.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "runtime/time.hpp"

namespace tavrine_agent::agent::auth {
namespace {

using namespace std::chrono_literals;

// The counter rises only if the sleep runs out, so it stays 0 for a flow aborted earlier.
runtime::Task<void> forever(int* ended) {
  co_await runtime::sleep(24h);
  ++*ended;
}

TEST(DeviceAuthFlow, LoginWaitTakesTheFinalResult) {
  runtime::ManualRuntime rt;
  FlowLock state("agent_state");
  auto none = rt.run_until(wait_for_login_result(state));
  EXPECT_EQ(std::get<std::string>(none), "Login process was not started or was cancelled");

  device_auth_flow_set_status(state,
                              Pending{"ABCD-EFGH", "https://login.example/device", std::nullopt});
  auto wait = rt.spawn(wait_for_login_result(state));
  // Lets the waiter read Pending and suspend, so the next status change has to wake it.
  rt.run_until_stalled();
  EXPECT_FALSE(wait.is_finished());
  device_auth_flow_set_status(
      state, Succeeded{config::SecretString(std::string("token")), "a@example.com"});
  auto result = rt.run_until(std::move(wait));
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<Succeeded>(*result));
  EXPECT_EQ(std::get<Succeeded>(*result).email, "a@example.com");
  // The wait took the result out, which leaves the record as if no login had begun.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state.lock().value()->status));
}

TEST(DeviceAuthFlow, CancelAbortsTheRegisteredFlowAndClearsTheStatus) {
  runtime::ManualRuntime rt;
  // start_device_auth_flow spawns on the current runtime, so the runtime must be entered first.
  // The test above spawns through rt itself and does without.
  auto guard = rt.handle().enter();
  FlowLock state("agent_state");
  int ended = 0;
  device_auth_flow_set_status(state, Pending{"X", "https://l/", std::nullopt});
  start_device_auth_flow(state, [&](std::uint64_t) { return forever(&ended); });
  rt.run_until_stalled();
  EXPECT_TRUE(state.lock().value()->task.has_value());
  cancel_device_auth_flow(state);
  // Goes well past the 24h sleep, so a flow that was still alive would have raised the counter by
  // now.
  rt.advance(48h);
  EXPECT_EQ(ended, 0);
  // Holds the lock until the end of the test, so both checks see one state and no flow function
  // may be called after it.
  auto g = state.lock().value();
  EXPECT_FALSE(g->task.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(g->status));
}

TEST(DeviceAuthFlow, CancelWakesAWaitingLoginStream) {
  runtime::ManualRuntime rt;
  auto guard = rt.handle().enter();
  FlowLock state("agent_state");
  int ended = 0;
  device_auth_flow_set_status(state, Pending{"X", "https://l/", std::nullopt});
  start_device_auth_flow(state, [&](std::uint64_t) { return forever(&ended); });
  auto wait = rt.spawn(wait_for_login_result(state));
  rt.run_until_stalled();
  ASSERT_FALSE(wait.is_finished());
  cancel_device_auth_flow(state);
  rt.run_until_stalled();
  ASSERT_TRUE(wait.is_finished());
  auto result = rt.run_until(std::move(wait));
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<std::string>(*result), kLoginNotStarted);
}

TEST(DeviceAuthFlow, StaleFlowDoesNotClearANewerFlowsHandle) {
  runtime::ManualRuntime rt;
  auto guard = rt.handle().enter();
  FlowLock state("agent_state");
  int ended = 0;
  std::vector<std::uint64_t> generations;
  auto flow = [&](std::uint64_t g) {
    generations.push_back(g);
    return forever(&ended);
  };
  start_device_auth_flow(state, flow);
  start_device_auth_flow(state, flow);
  // The flow function is called within start itself, so both generations are known before the
  // runtime has run anything.
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 2}));
  // The record is at generation 2, so clearing with 1 changes nothing; clearing with 2 below drops
  // the handle.
  clear_device_auth_flow_handle(state, 1);
  EXPECT_TRUE(state.lock().value()->task.has_value());
  clear_device_auth_flow_handle(state, 2);
  EXPECT_FALSE(state.lock().value()->task.has_value());
}

}  // namespace
}  // namespace tavrine_agent::agent::auth
