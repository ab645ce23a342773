/*
 * Checks handle counting and wind-down, the lookup of the endpoint and its interface, and the
 * posting of driver commands. Fakes and counting wakers record what reaches them, and no driver
 * runs, so the event receiver stays in the state where a test can read it or destroy it. The tests
 * look at the state through the same lock as the code under test, so how long each guard lives
 * decides what the called code can do.
 */
#include "tavrine-agent/agent/inner.hpp"

#include <gtest/gtest.h>

#include "runtime/sync_testing.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"

namespace tavrine_agent::agent {
namespace {

using components::BoundEndpoint;
using components::FakeNodePeer;
using components::test_key;
using testing::test_config;

// A started agent as start leaves it: the caller's uncounted handle and the driver's counted one,
// with one worker, one hold of each kind and (optionally) a stored driver waker.
// What the worker and the wakers report into comes first: the last handle's release drops the
// worker and wakes the driver, so it must outlive the handles.
struct Started {
  std::vector<components::NodePeerInstanceId> dropped;
  int endpoint_wakes = 0;
  runtime::testing::CountingWake driver_wake;
  AgentHandle caller = AgentHandle::create(test_config(7), runtime::CancellationToken());
  std::optional<AgentHandle> driver;
  // The fixture's own reference lets a test read the want and keep counts after the holds are
  // gone.
  std::shared_ptr<components::PeerHandle> peer_handle;

  // The callbacks below capture this, so a Started must stay where it was constructed.
  explicit Started(bool store_waker = true) {
    // clone takes the state lock itself, so it has to come before the guard below, which is held
    // to the end of the constructor.
    driver.emplace(caller.clone());
    peer_handle =
        std::make_shared<components::PeerHandle>(test_key(1), [this] { ++endpoint_wakes; });
    auto inner = lock_state(caller.shared(), "test");
    inner->node_peer_handles.emplace(
        test_key(1), std::make_shared<FakeNodePeer>(test_key(1), 5, peer_handle,
                                                    [this](auto id) { dropped.push_back(id); }));
    inner->want_holds.emplace(test_key(1), PeerHold::want(peer_handle));
    inner->keep_holds.emplace(test_key(1), PeerHold::keep(peer_handle));
    if (store_waker) inner->driver_waker = driver_wake.waker();
  }
  // The temporary guard is released when the return expression ends. Calling this while the test
  // holds a guard of its own would block on the same lock.
  std::size_t count() { return lock_state(caller.shared(), "test")->handle_count; }
  std::size_t workers() { return lock_state(caller.shared(), "test")->node_peer_handles.size(); }
};

TEST(AgentHandle, CountsClonesAndWindsDownAtZero) {
  {
    SCOPED_TRACE("the caller's release brings the count from 1 to 0");
    Started s;
    EXPECT_EQ(s.count(), 1u);
    // After the drop s.caller has no shared object, so the state can only be inspected through a
    // reference taken beforehand.
    auto keep = s.caller.shared_ptr();
    s.caller.drop();
    // Locked directly, so that a poisoned lock fails the test instead of ending in lock_state's
    // fatal error. The guard is declared after s and so is released before the driver handle in s
    // drops and locks again.
    auto inner = keep->state.lock();
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)->handle_count, 0u);
    EXPECT_TRUE((*inner)->node_peer_handles.empty());
    EXPECT_TRUE((*inner)->want_holds.empty());
    EXPECT_TRUE((*inner)->keep_holds.empty());
    EXPECT_FALSE((*inner)->driver_waker.has_value());  // consumed
    EXPECT_EQ(s.driver_wake.count(), 1);
    EXPECT_EQ(s.dropped, std::vector<components::NodePeerInstanceId>{5});
    EXPECT_EQ(s.peer_handle->want.load(), 0u);
    EXPECT_EQ(s.peer_handle->keep.load(), 0u);
    EXPECT_EQ(s.endpoint_wakes, 2);  // one on the first want, one when both counts reached 0
  }
  {
    SCOPED_TRACE("a further release at 0 changes nothing and wakes nothing");
    Started s;
    auto keep = s.caller.shared_ptr();
    s.caller.drop();
    (*keep->state.lock())->driver_waker = s.driver_wake.waker();
    // The count is already 0, so this release returns before the decrement, which would wrap the
    // unsigned count, and before the newly stored waker is taken.
    s.driver->drop();
    EXPECT_EQ(s.driver_wake.count(), 1);
    EXPECT_TRUE((*keep->state.lock())->driver_waker.has_value());
  }
  {
    SCOPED_TRACE("three clones and three releases leave the count at 1");
    Started s;
    std::vector<AgentHandle> clones;
    // The vector may move its handles as it grows. A moved-from handle is empty and its destructor
    // counts nothing, so the count goes 1 + 3 = 4 and returns to 1 only when the clones are
    // cleared.
    for (int i = 0; i < 3; ++i) clones.push_back(s.caller.clone());
    EXPECT_EQ(s.count(), 4u);
    clones.clear();
    EXPECT_EQ(s.count(), 1u);
    EXPECT_EQ(s.workers(), 1u);
    EXPECT_EQ(s.driver_wake.count(), 0);
  }
  {
    SCOPED_TRACE("reaching 0 without a stored waker empties the maps and wakes nothing");
    // Only the wake depends on a stored waker; the maps must be emptied either way.
    Started s(false);
    auto keep = s.caller.shared_ptr();
    s.caller.drop();
    EXPECT_TRUE((*keep->state.lock())->node_peer_handles.empty());
    EXPECT_EQ(s.driver_wake.count(), 0);
  }
}

TEST(AgentHandle, NodeAndPrimaryInterface) {
  auto agent = AgentHandle::create(test_config(7), runtime::CancellationToken());
  auto endpoint = std::make_shared<BoundEndpoint>();
  endpoint->binding = {"eth0", std::nullopt};
  lock_state(agent.shared(), "test")->node = endpoint;
  std::weak_ptr<BoundEndpoint> weak = endpoint;
  auto held = agent_node(agent);
  // With the local reference gone, only the state and held keep the endpoint alive, and the next
  // line removes the state's share.
  endpoint.reset();
  lock_state(agent.shared(), "test")->node.reset();  // stop takes it out
  EXPECT_FALSE(agent_node(agent));
  EXPECT_FALSE(weak.expired());  // the handle taken before keeps it alive
  held.reset();
  EXPECT_TRUE(weak.expired());

  EXPECT_EQ(agent_primary_interface(nullptr), std::nullopt);
  // The agent is valid here but its node was taken out above, so this reaches the null endpoint
  // under the lock, unlike the null agent before it.
  EXPECT_EQ(agent_primary_interface(&agent), std::nullopt);

  struct Case {
    std::optional<std::string> v4, v6, expected;
  };
  for (const auto& c : std::vector<Case>{{"eth0", std::nullopt, "eth0"},
                                         {std::nullopt, "eth1", "eth1"},
                                         {"eth0", "eth0", "eth0"},
                                         {"eth0", "wlan0", std::nullopt},
                                         {std::nullopt, std::nullopt, std::nullopt}}) {
    auto e = std::make_shared<BoundEndpoint>();
    e->binding = {c.v4, c.v6};
    EXPECT_EQ(endpoint_primary_interface(e), c.expected) << c.v4.value_or("-");
    lock_state(agent.shared(), "test")->node = e;
    // The same binding must give the same answer when the endpoint is read from the agent's state.
    EXPECT_EQ(agent_primary_interface(&agent), c.expected);
  }
  EXPECT_EQ(endpoint_primary_interface(nullptr), std::nullopt);
}

AgentEvent logout_command(ReplySender reply) {
  return event::Command{AgentCommand(command::Logout{std::move(reply)})};
}

TEST(SendDriverCommand, PostsWakesAndFailsOnlyWithoutReceiver) {
  {
    SCOPED_TRACE("receiving side gone: error, reply dropped unanswered");
    auto agent = AgentHandle::create(test_config(7), runtime::CancellationToken());
    // Destroys the receiver that create left in the state, which is what makes the send fail.
    lock_state(agent.shared(), "test")->event_rx.reset();
    auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
    auto sent = send_driver_command(agent.shared(), logout_command(std::move(tx)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "Configuration parse error: Agent driver is not running");
    EXPECT_FALSE(rx.try_recv().has_value());  // closed, never answered
  }
  {
    SCOPED_TRACE("driver finished, state alive: success, the event stays queued");
    auto agent = AgentHandle::create(test_config(7), runtime::CancellationToken());
    auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
    EXPECT_TRUE(send_driver_command(agent.shared(), logout_command(std::move(tx))));
    auto inner = lock_state(agent.shared(), "test");
    auto queued = inner->event_rx->try_recv();
    ASSERT_TRUE(queued.has_value());
    // Index 0 is event::Command, the alternative that logout_command builds.
    EXPECT_EQ(queued->index(), 0u);
  }
  {
    SCOPED_TRACE("a stored waker is woken by reference and stays stored");
    auto agent = AgentHandle::create(test_config(7), runtime::CancellationToken());
    runtime::testing::CountingWake wake;
    // The guard ends with this statement. If it lived on, the try_lock in send_driver_command
    // would fail and the wake would be skipped, as in the next block.
    lock_state(agent.shared(), "test")->driver_waker = wake.waker();
    auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
    EXPECT_TRUE(send_driver_command(agent.shared(), logout_command(std::move(tx))));
    EXPECT_EQ(wake.count(), 1);
    EXPECT_TRUE(lock_state(agent.shared(), "test")->driver_waker.has_value());
  }
  {
    SCOPED_TRACE("a pass holding the lock: success without a wake, the event is queued");
    auto agent = AgentHandle::create(test_config(7), runtime::CancellationToken());
    runtime::testing::CountingWake wake;
    // Held across the send on purpose, so that the lock is busy when the command is posted.
    auto inner = lock_state(agent.shared(), "test");
    inner->driver_waker = wake.waker();
    auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
    EXPECT_TRUE(send_driver_command(agent.shared(), logout_command(std::move(tx))));
    EXPECT_EQ(wake.count(), 0);
    EXPECT_TRUE(inner->event_rx->try_recv().has_value());
  }
  {
    SCOPED_TRACE("a poisoned lock: success without a wake, no failure");
    // No handle: releasing one would meet the poisoned lock.
    auto [etx, erx] = runtime::mpsc::unbounded_channel<AgentEvent>();
    // The receiver erx stays in scope, so the send itself succeeds and the result shows that
    // poison alone does not fail a command.
    AgentShared shared(test_config(7), runtime::CancellationToken(), etx);
    runtime::testing::CountingWake wake;
    {
      auto inner = lock_state(shared, "test");
      // Stored before the poisoning, so a count of 0 means that the wake was skipped and not that
      // there was nothing to wake.
      inner->driver_waker = wake.waker();
      inner.poison();
    }
    auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
    EXPECT_TRUE(send_driver_command(shared, logout_command(std::move(tx))));
    EXPECT_EQ(wake.count(), 0);
  }
}

}  // namespace
}  // namespace tavrine_agent::agent
