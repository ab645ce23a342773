/*
 * Drives the watch stream on a manual runtime, where time moves only through advance, and checks
 * when items arrive, when they are held back and when the stream ends. Fixture obtains the stream
 * through the real watch_status call with no agent running, so the replies come from the
 * configuration that the tests edit. Reader starts one read at a time in the background, and
 * run_until_stalled lets it get as far as it can before the test looks at the result.
 */
#include "tavrine-agent/grpc/status_service.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"

namespace tavrine_agent::grpc {
namespace status_service_test {

using ::rpc::grpc::StreamItem;

struct NextItem {
  MessageStream* stream;
  runtime::Poll<std::optional<StreamItem>> poll(runtime::Context& cx) {
    return stream->poll_next(cx);
  }
};

// Reads one item in a task of its own, so the test can see whether it has arrived yet.
struct Reader {
  // The outer optional tells whether the read has finished, the inner one whether it gave an item
  // or the end of the stream. It is shared with the task, which writes to it later.
  std::shared_ptr<std::optional<std::optional<StreamItem>>> got =
      std::make_shared<std::optional<std::optional<StreamItem>>>();
  runtime::JoinHandle<void> start(runtime::ManualRuntime& rt, MessageStream* s) {
    got->reset();
    auto out = got;
    // The stream and the slot are passed as parameters, not captured: parameters are kept in the
    // coroutine's frame, while captures would die with the temporary lambda.
    return rt.spawn([](MessageStream* s, auto out) -> runtime::Task<void> {
      auto item = co_await NextItem{s};
      *out = std::move(item);
    }(s, out));
  }
};

struct Fixture {
  runtime::ManualRuntime rt;
  std::shared_ptr<ApiService> service;
  std::unique_ptr<MessageStream> stream;

  Fixture() {
    auto state = std::make_shared<SharedApiServerState>(ApiServerState{
        agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()),
        "/etc/tavrine/config.toml", "/nonexistent/auth.token", std::nullopt});
    service =
        std::make_shared<ApiService>(ApiService{"/tmp", state, "/nonexistent/auth.token", {}});
    // The service object is local to the constructor; the stream can outlive it because it holds
    // its own shared pointer to the ApiService.
    StatusService svc(service);
    auto op =
        svc.watch_status(Request<av1::GetStatusRequest>{{{"tavrine-ui-version", "2.0.1"}}, {}});
    struct Poll {
      ::rpc::grpc::Operation* op;
      runtime::Poll<::rpc::grpc::OperationResult> poll(runtime::Context& cx) {
        return op->poll(cx);
      }
    };
    auto r = rt.run_until(Poll{op.get()});
    stream = std::move(r->stream);
  }

  void set_dns_disabled(bool v) {
    // The guard is released on return. Holding it any longer would keep the stream's next
    // collection waiting for the same lock.
    auto guard = rt.run_until(service->state->lock());
    guard->config.dns.emplace().disabled = v;
  }

  static const av1::GetStatusResponse& reply(std::optional<std::optional<StreamItem>>& got) {
    // Valid only once a read has finished with a message: the dereferences pass the arrived,
    // not-ended and not-an-error layers in turn.
    return *(**got)->as<av1::GetStatusResponse>();
  }
};

TEST(WatchStatus, FirstAtOnceThenOnlyChangesOnTheTwoSecondTicks) {
  Fixture f;
  Reader reader;
  reader.start(f.rt, f.stream.get());
  f.rt.run_until_stalled();
  ASSERT_TRUE(reader.got->has_value());  // at once, no time passed
  EXPECT_EQ(Fixture::reply(*reader.got).ui_version, "2.0.1");
  EXPECT_FALSE(Fixture::reply(*reader.got).dns_disabled);

  // Unchanged: nothing, however long.
  reader.start(f.rt, f.stream.get());
  for (int i = 0; i < 5; ++i) {
    f.rt.advance(std::chrono::seconds(2));
    f.rt.run_until_stalled();
  }
  EXPECT_FALSE(reader.got->has_value());

  // A change goes out at the next tick.
  f.set_dns_disabled(true);
  f.rt.advance(std::chrono::seconds(2));
  f.rt.run_until_stalled();
  ASSERT_TRUE(reader.got->has_value());
  EXPECT_TRUE(Fixture::reply(*reader.got).dns_disabled);
}

TEST(WatchStatus, MissedTicksAreSkippedNotCaughtUp) {
  Fixture f;
  Reader reader;
  reader.start(f.rt, f.stream.get());
  f.rt.run_until_stalled();
  ASSERT_TRUE(reader.got->has_value());
  // The client stops reading for 20 seconds while the state changes.
  f.set_dns_disabled(true);
  f.rt.advance(std::chrono::seconds(20));
  reader.start(f.rt, f.stream.get());
  f.rt.run_until_stalled();
  ASSERT_TRUE(reader.got->has_value());
  EXPECT_TRUE(Fixture::reply(*reader.got).dns_disabled);
  // Another change right away waits for the schedule instead of a burst of old ticks.
  f.set_dns_disabled(false);
  // The late tick at 20 seconds was used by the read above, so this one waits until 22 seconds.
  reader.start(f.rt, f.stream.get());
  f.rt.run_until_stalled();
  EXPECT_FALSE(reader.got->has_value());
  f.rt.advance(std::chrono::seconds(2));
  f.rt.run_until_stalled();
  ASSERT_TRUE(reader.got->has_value());
  EXPECT_FALSE(Fixture::reply(*reader.got).dns_disabled);
}

TEST(WatchStatus, EndsWhenTheServiceStops) {
  Fixture f;
  Reader reader;
  reader.start(f.rt, f.stream.get());
  f.rt.run_until_stalled();
  reader.start(f.rt, f.stream.get());
  f.rt.run_until_stalled();
  EXPECT_FALSE(reader.got->has_value());
  // No time is advanced after this, so it is the cancellation and not a tick that wakes the
  // pending read.
  f.service->stop.cancel();
  f.rt.run_until_stalled();
  ASSERT_TRUE(reader.got->has_value());
  EXPECT_FALSE(reader.got->value().has_value());  // the end, not an error
}

TEST(UiVersionOf, OnlyNonEmptyVisibleAscii) {
  EXPECT_EQ(ui_version_of({{"tavrine-ui-version", "1.2"}}), "1.2");
  EXPECT_EQ(ui_version_of({}), std::nullopt);
  EXPECT_EQ(ui_version_of({{"tavrine-ui-version", ""}}), std::nullopt);
  EXPECT_EQ(ui_version_of({{"tavrine-ui-version", "1 2"}}), std::nullopt);
  EXPECT_EQ(ui_version_of({{"tavrine-ui-version", "1.2\x7f"}}), std::nullopt);
}

}  // namespace status_service_test
}  // namespace tavrine_agent::grpc
