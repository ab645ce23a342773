/*
 * Drives the observed-address watcher and the event stream by hand, on a runtime that runs only
 * when told to. A test sends events, then `drain` or `watcher_done` runs the watcher until it
 * stalls and looks at the result. Events sent between two such calls therefore reach the watcher
 * as one batch, which the coalescing and lag tests rely on.
 */
#include "quorel/path_events.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/manual.hpp"
#include "runtime/task.hpp"

namespace quorel {
namespace {

SocketAddr addr(std::uint8_t last, std::uint16_t port) {
  return SocketAddr{quorel_proto::Ipv4Addr{{192, 0, 2, last}}, port};
}
PathEvent observed(std::uint32_t id, SocketAddr a) {
  return PathEvent{PathEvent::ObservedAddr{PathId{id}, a}};
}
// The second field is left null because the watcher looks only at the id.
PathEvent discarded(std::uint32_t id) {
  return PathEvent{PathEvent::Discarded{PathId{id}, nullptr}};
}
PathEvent established(std::uint32_t id) {
  return PathEvent{PathEvent::Established{PathId{id}}};
}

// A watcher spawned on a manual runtime, with the items its stream yields collected by a reader
// task.
struct WatchFixture {
  // Declared first, so it is destroyed after the channel, the stream and the task handle.
  runtime::ManualRuntime rt;
  runtime::broadcast::Sender<PathEvent> events;
  // The watcher takes a `weak_ptr<const void>`, so any shared object can play the connection.
  std::shared_ptr<int> connection = std::make_shared<int>(0);
  std::optional<ObservedAddressStream> stream;
  runtime::JoinHandle<void> watcher;

  explicit WatchFixture(std::optional<SocketAddr> current, std::uint32_t id = 1)
      : events(runtime::broadcast::channel<PathEvent>(kEventChannelCapacity).first) {
    auto w = make_observed_address_watch(events.subscribe(), current, connection, PathId{id});
    stream.emplace(std::move(w.stream));
    watcher = rt.spawn(std::move(w.watcher));
  }

  // Everything the stream yields without waiting.
  std::vector<std::optional<SocketAddr>> drain() {
    // The watcher must run first, or events just sent would not have reached the watch yet.
    rt.run_until_stalled();
    std::vector<std::optional<SocketAddr>> out;
    runtime::Waker noop;
    runtime::Context cx(noop);
    for (;;) {
      auto r = stream->poll_next(cx);
      if (r.is_pending()) break;
      out.push_back(r.value());
      // The end is recorded as a last empty element, and the loop must stop there because an ended
      // stream is never pending.
      if (!r.value()) break;
    }
    return out;
  }
  bool watcher_done() {
    rt.run_until_stalled();
    return watcher.is_finished();
  }
};

TEST(ObservedAddressStream, YieldsTheCurrentAddressFirstThenChanges) {
  WatchFixture f(addr(1, 1000));
  EXPECT_EQ(f.drain(), (std::vector<std::optional<SocketAddr>>{addr(1, 1000)}));
  f.events.send(observed(1, addr(2, 2000)));
  EXPECT_EQ(f.drain(), (std::vector<std::optional<SocketAddr>>{addr(2, 2000)}));
}

TEST(ObservedAddressStream, WithoutAReportWaitsForTheFirstOne) {
  WatchFixture f(std::nullopt);
  EXPECT_TRUE(f.drain().empty());
  f.events.send(observed(1, addr(3, 3000)));
  EXPECT_EQ(f.drain(), (std::vector<std::optional<SocketAddr>>{addr(3, 3000)}));
}

TEST(ObservedAddressStream, RepeatedAndForeignReportsGiveNoItem) {
  WatchFixture f(std::nullopt);
  f.events.send(observed(1, addr(4, 4000)));
  EXPECT_EQ(f.drain().size(), 1u);
  f.events.send(observed(1, addr(4, 4000)));  // the same again
  f.events.send(observed(2, addr(5, 5000)));  // another path
  // Neither an address report nor a discard, so the watcher passes over it.
  f.events.send(established(1));
  EXPECT_TRUE(f.drain().empty());
  EXPECT_FALSE(f.watcher_done());
}

TEST(ObservedAddressStream, ChangesBetweenReadsCoalesce) {
  WatchFixture f(std::nullopt);
  f.events.send(observed(1, addr(6, 1)));
  f.events.send(observed(1, addr(6, 2)));
  f.events.send(observed(1, addr(6, 3)));
  // The watcher handles all three events before the stream is read, and the watch holds one value,
  // so only port 3 is seen.
  EXPECT_EQ(f.drain(), (std::vector<std::optional<SocketAddr>>{addr(6, 3)}));
}

// Every way the watcher ends; the stream then ends too.
TEST(ObservedAddrWatcher, Stops) {
  enum class End { DiscardedPath, ChannelClosed, Lagged, ConnectionGone, StreamDropped };
  for (End end : {End::DiscardedPath, End::ChannelClosed, End::Lagged, End::ConnectionGone,
                  End::StreamDropped}) {
    WatchFixture f(std::nullopt);
    EXPECT_FALSE(f.watcher_done());
    switch (end) {
      case End::DiscardedPath:
        f.events.send(discarded(2));  // another path's discard changes nothing
        EXPECT_FALSE(f.watcher_done());
        f.events.send(discarded(1));
        break;
      case End::ChannelClosed: {
        // Moving the only sender into a local destroys it at the end of this case, which closes
        // the channel.
        auto gone = std::move(f.events);
        break;
      }
      case End::Lagged: {
        // Keep one receiver so sends succeed while the watcher is not polled.
        auto keep = f.events.subscribe();
        // Sends 32 + 1 = 33 events, one more than the channel holds. They name path 7, so it is
        // the lag that stops the watcher and not their content.
        for (std::size_t i = 0; i < kEventChannelCapacity + 1; ++i) f.events.send(established(7));
        break;
      }
      case End::ConnectionGone:
        f.connection.reset();
        f.events.send(established(7));  // anything that polls the watcher again
        break;
      case End::StreamDropped:
        // Drops the watch's receiver; no event is needed, as the watcher also waits for that.
        f.stream.reset();
        break;
    }
    EXPECT_TRUE(f.watcher_done()) << static_cast<int>(end);
    if (f.stream) {
      // No address was ever reported, so the end is the only item.
      EXPECT_EQ(f.drain(), (std::vector<std::optional<SocketAddr>>{std::nullopt}));
    }
  }
}

TEST(PathEventStream, DeliversInOrderReportsLagAndEnds) {
  auto [tx, first] = runtime::broadcast::channel<PathEvent>(kEventChannelCapacity);
  PathEventStream s(tx.subscribe());
  runtime::Waker noop;
  runtime::Context cx(noop);
  tx.send(established(1));
  tx.send(observed(1, addr(1, 1)));
  auto a = s.poll_next(cx);
  ASSERT_TRUE(a.is_ready());
  EXPECT_EQ(**a.value(), established(1));
  auto b = s.poll_next(cx);
  EXPECT_EQ(**b.value(), observed(1, addr(1, 1)));
  EXPECT_TRUE(s.poll_next(cx).is_pending());

  // Sends 32 + 5 = 37 events with ids 0 to 36. The channel keeps the newest 32, ids 5 to 36, so 5
  // are missed.
  for (std::uint32_t i = 0; i < kEventChannelCapacity + 5; ++i) tx.send(established(i));
  auto lag = s.poll_next(cx);
  ASSERT_FALSE(lag.value()->has_value());
  EXPECT_EQ(lag.value()->error(), EventsLagged{5});
  auto next = s.poll_next(cx);
  EXPECT_EQ(**next.value(), established(5));  // the oldest still held

  { auto gone = std::move(tx); }
  std::size_t rest = 0;
  for (;;) {
    auto r = s.poll_next(cx);
    // With the sender gone a poll must give a held value or the end, never pending.
    ASSERT_TRUE(r.is_ready());
    if (!r.value()) break;
    ++rest;
  }
  // Id 5 was read above, which leaves ids 6 to 36, or 31 events: values still held are delivered
  // before the end.
  EXPECT_EQ(rest, kEventChannelCapacity - 1);
}

}  // namespace
}  // namespace quorel
