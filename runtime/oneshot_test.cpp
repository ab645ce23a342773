/*
 * Exercises both ends of a oneshot channel: values delivered, refused or dropped unread, and the
 * wake one end gives the other when it goes. Moving an end into a block-scoped `gone` destroys it
 * at a known point, which stands for a dropped Sender or Receiver. The last two tests repeat
 * delivery across threads and along a chain of tasks.
 */
#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"

namespace runtime {
namespace {

using testing::CountingWake;

TEST(Oneshot, SendWakesTheWaitingReceiverWithTheValue) {
  auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
  CountingWake w;
  ASSERT_TRUE(w.poll(rx).is_pending());
  ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
  EXPECT_EQ(w.count(), 1);
  auto got = w.poll(rx);
  ASSERT_TRUE(got.is_ready());
  ASSERT_TRUE(got.value());
  EXPECT_EQ(**got.value(), 7);
  // Already taken: later polls say closed rather than yielding twice.
  auto again = w.poll(rx);
  ASSERT_TRUE(again.is_ready());
  EXPECT_EQ(again.value().error(), oneshot::RecvError::closed);
}

TEST(Oneshot, DroppedSenderWakesTheReceiverWithClosed) {
  auto [tx, rx] = oneshot::channel<int>();
  CountingWake w;
  ASSERT_TRUE(w.poll(rx).is_pending());
  { auto gone = std::move(tx); }
  EXPECT_EQ(w.count(), 1);
  auto got = w.poll(rx);
  ASSERT_TRUE(got.is_ready());
  EXPECT_EQ(got.value().error(), oneshot::RecvError::closed);
  EXPECT_EQ(fmt::format("{}", got.value().error()), "channel closed");
}

TEST(Oneshot, SendToAGoneReceiverHandsTheValueBackAndWakesClosed) {
  auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
  CountingWake w;
  auto closed = tx.closed();
  ASSERT_TRUE(w.poll(closed).is_pending());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_EQ(w.count(), 1);
  EXPECT_TRUE(w.poll(closed).is_ready());
  // This has to be asked before the send below, because send() spends the Sender and a spent one
  // reports closed whatever the Receiver did.
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send(std::make_unique<int>(3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(*sent.error(), 3);
}

TEST(Oneshot, CloseRefusesLaterSendsButKeepsAnEarlierValue) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error(), 1);
    // The answer is `closed` rather than `empty` because the refused send still set sender_done
    // before it looked at receiver_done.
    EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    ASSERT_TRUE(tx.send(2));
    rx.close();
    EXPECT_EQ(rx.try_recv().value(), 2);
  }
}

TEST(Oneshot, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::empty);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::closed);
}

TEST(Oneshot, UnreadValueIsReleasedWithTheReceiver) {
  auto payload = std::make_shared<int>(1);
  auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(payload));
  // One reference is `payload`, the other the copy held in the channel; send() moved from its own
  // parameter, so that keeps none.
  EXPECT_EQ(payload.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(Oneshot, ValuesCrossThreadsWithoutLostWakeUps) {
  for (int round = 0; round < 500; ++round) {
    auto [tx, rx] = oneshot::channel<int>();
    std::thread sender([tx = std::move(tx), round]() mutable {
      if (round % 3 == 0) {
        auto gone = std::move(tx);  // dropped instead of sent
      } else {
        (void)tx.send(round);
      }
    });
    auto got = testing::block_on(rx, std::chrono::seconds(10));
    // Join before asserting: a failed ASSERT returns from the test, and destroying a joinable
    // std::thread would terminate the process.
    sender.join();
    ASSERT_TRUE(got.has_value()) << "stalled in round " << round;
    if (round % 3 == 0) {
      EXPECT_FALSE(*got);
    } else {
      EXPECT_EQ(got->value(), round);
    }
  }
}

Task<void> relay(oneshot::Receiver<int> in, oneshot::Sender<int> out) {
  auto value = co_await std::move(in);
  // With nothing received, `out` is destroyed unsent, so `closed` travels on to the next relay.
  if (value) (void)out.send(*value + 1);
}

TEST(Oneshot, ARelayOfTasksOnEightWorkersPassesTheValueAlong) {
  constexpr int kHops = 1000;
  Runtime rt = Runtime::multi_thread(8);
  auto [first_tx, rx] = oneshot::channel<int>();
  for (int i = 0; i < kHops; ++i) {
    auto [tx, next_rx] = oneshot::channel<int>();
    rt.spawn(relay(std::move(rx), std::move(tx))).detach();
    // `rx` was just moved into the relay, so this assignment has no old channel to close; it makes
    // `rx` the tail of the chain. Each hop adds 1, so the 0 sent at the head arrives as 1000.
    rx = std::move(next_rx);
  }
  ASSERT_TRUE(first_tx.send(0));
  auto out = rt.block_on(std::move(rx));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kHops);
}

}  // namespace
}  // namespace runtime
