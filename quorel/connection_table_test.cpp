/*
 * Checks how a ConnectionTable counts open connections, tells current events from stale ones and
 * closes the connections' event channels. The tests register handles through a fixture, feed
 * tagged endpoint events back with the number that insert returned, and compare the verdict, the
 * open count and the calls of the idle callback. The receiver kept from each registration shows
 * whether the table still holds the sending end.
 */
#include "quorel/connection_table.hpp"

#include <gtest/gtest.h>

namespace quorel {
namespace {

EndpointEvent draining() {
  return EndpointEvent{EndpointEvent::Draining{}};
}
EndpointEvent drained() {
  return EndpointEvent{EndpointEvent::Drained{}};
}
EndpointEvent other() {
  return EndpointEvent{EndpointEvent::RetireResetToken{}};
}

struct Fixture {
  // The callback captures this, so a copied Fixture would still count into the one it was copied
  // from.
  ConnectionTable table;
  int idle_calls = 0;
  std::function<void()> idle = [this] { ++idle_calls; };

  std::pair<std::uint64_t, runtime::mpsc::Receiver<ConnectionEvent>> add(std::size_t handle) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<ConnectionEvent>();
    return {table.insert(ConnectionHandle{handle}, std::move(tx)), std::move(rx)};
  }
  ConnectionTable::Verdict event(std::size_t handle, std::uint64_t reg, EndpointEvent e) {
    return table.on_event(TaggedEndpointEvent{ConnectionHandle{handle}, reg, std::move(e)}, idle);
  }
};

// Call it only with nothing queued: error() needs a failed try_recv, and a queued event would make
// it succeed. An open, empty channel fails too, but with another error.
bool channel_closed(runtime::mpsc::Receiver<ConnectionEvent>& rx) {
  return rx.try_recv().error() == runtime::mpsc::TryRecvError::disconnected;
}

TEST(ConnectionTable, CountsDrainingOnceAndForgetsOnDrained) {
  Fixture f;
  auto [reg, rx] = f.add(0);
  EXPECT_EQ(f.table.open_connections(), 1u);
  EXPECT_EQ(f.event(0, reg, other()), ConnectionTable::Verdict::Forward);
  EXPECT_EQ(f.event(0, reg, draining()), ConnectionTable::Verdict::Forward);
  // A repeated Draining is still forwarded, yet the count stays at 0 and idle is not called again.
  EXPECT_EQ(f.event(0, reg, draining()), ConnectionTable::Verdict::Forward);
  EXPECT_EQ(f.table.open_connections(), 0u);
  EXPECT_EQ(f.idle_calls, 1);
  EXPECT_FALSE(channel_closed(rx));
  EXPECT_EQ(f.event(0, reg, drained()), ConnectionTable::Verdict::Forward);
  EXPECT_TRUE(f.table.empty());
  EXPECT_TRUE(channel_closed(rx));
  EXPECT_EQ(f.idle_calls, 1);
}

TEST(ConnectionTable, DrainedWithoutDrainingEndsTheCount) {
  Fixture f;
  auto [reg, rx] = f.add(3);
  EXPECT_EQ(f.event(3, reg, drained()), ConnectionTable::Verdict::Forward);
  EXPECT_EQ(f.table.open_connections(), 0u);
  EXPECT_EQ(f.idle_calls, 1);
}

// A second Drained of a connection that is gone, arriving after its handle went to a new
// connection, must leave the new one alone.
TEST(ConnectionTable, SecondDrainedIsANoOp) {
  Fixture f;
  auto [old_reg, old_rx] = f.add(0);
  ASSERT_EQ(f.event(0, old_reg, drained()), ConnectionTable::Verdict::Forward);
  auto [new_reg, new_rx] = f.add(0);  // the handle is reused
  // Both registrations use handle 0, so only this number tells their events apart.
  ASSERT_NE(new_reg, old_reg);
  struct Case {
    const char* name;
    EndpointEvent event;
  };
  for (auto& c : {Case{"drained", drained()}, Case{"draining", draining()}, Case{"other", other()}}) {
    EXPECT_EQ(f.event(0, old_reg, c.event), ConnectionTable::Verdict::Stale) << c.name;
  }
  EXPECT_EQ(f.table.open_connections(), 1u);
  EXPECT_FALSE(channel_closed(new_rx));
  // Unknown handles are stale too.
  EXPECT_EQ(f.event(9, new_reg, drained()), ConnectionTable::Verdict::Stale);
}

TEST(ConnectionTable, ClearClosesEveryChannel) {
  Fixture f;
  auto [r1, rx1] = f.add(0);
  auto [r2, rx2] = f.add(1);
  f.table.send(ConnectionHandle{1}, ConnectionEvent{ConnectionEvent::NetworkChange{}});
  // Taking the event shows the channel worked and leaves it empty for the closed check below.
  EXPECT_TRUE(rx2.try_recv().has_value());
  f.table.clear();
  EXPECT_EQ(f.table.open_connections(), 0u);
  EXPECT_TRUE(channel_closed(rx1));
  EXPECT_TRUE(channel_closed(rx2));
}

}  // namespace
}  // namespace quorel
