#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"

namespace runtime {
namespace {

using testing::CountingWake;

TEST(Watch, ChangedIsReadyOnceANewerValueExistsAndCoalesces) {
  auto [tx, rx] = watch::channel<int>(1);
  CountingWake w;
  auto changed = rx.changed();
  EXPECT_EQ(*rx.borrow(), 1);
  ASSERT_TRUE(w.poll(changed).is_pending());  // the initial value counts as seen

  tx.send(2);
  tx.send(3);
  EXPECT_EQ(w.count(), 1);
  auto got = w.poll(changed);
  ASSERT_TRUE(got.is_ready());
  EXPECT_TRUE(got.value());
  EXPECT_EQ(*rx.borrow(), 3);
  EXPECT_TRUE(w.poll(changed).is_pending());  // both sends were one change for this receiver
}

TEST(Watch, BorrowLeavesTheChangeUnseenBorrowAndUpdateMarksIt) {
  auto [tx, rx] = watch::channel<std::string>("a");
  tx.send("b");
  EXPECT_EQ(*rx.borrow(), "b");
  EXPECT_EQ(rx.has_changed().value(), true);
  EXPECT_EQ(*rx.borrow_and_update(), "b");
  EXPECT_EQ(rx.has_changed().value(), false);
}

TEST(Watch, SendIfModifiedPublishesOnlyRealChanges) {
  auto [tx, rx] = watch::channel<int>(5);
  CountingWake w;
  auto changed = rx.changed();
  ASSERT_TRUE(w.poll(changed).is_pending());
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v != 5 ? (v = 5, true) : false; }));
  EXPECT_EQ(w.count(), 0);
  EXPECT_FALSE(rx.has_changed().value());
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return v != 6 ? (v = 6, true) : false; }));
  EXPECT_EQ(w.count(), 1);
  tx.send_modify([](int& v) { v += 1; });
  EXPECT_TRUE(w.poll(changed).is_ready());
  EXPECT_EQ(*rx.borrow(), 7);
}

TEST(Watch, LastSenderGoneDeliversTheUnseenValueThenClosed) {
  auto [tx, rx] = watch::channel<int>(0);
  CountingWake w;
  auto changed = rx.changed();
  std::optional<watch::Sender<int>> clone = tx;
  clone->send(1);
  clone.reset();
  { auto gone = std::move(tx); }
  auto first = w.poll(changed);
  ASSERT_TRUE(first.is_ready());
  EXPECT_TRUE(first.value());
  EXPECT_EQ(*rx.borrow(), 1);
  auto second = w.poll(changed);
  ASSERT_TRUE(second.is_ready());
  EXPECT_EQ(second.value().error(), watch::RecvError::closed);
  EXPECT_EQ(rx.has_changed().error(), watch::RecvError::closed);
}

TEST(Watch, WaitingReceiverIsWokenWhenTheLastSenderGoes) {
  auto [tx, rx] = watch::channel<int>(0);
  CountingWake w;
  auto changed = rx.changed();
  ASSERT_TRUE(w.poll(changed).is_pending());
  watch::Sender<int> clone = tx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(w.count(), 0);  // a clone still lives
  { auto gone = std::move(clone); }
  EXPECT_EQ(w.count(), 1);
  auto got = w.poll(changed);
  ASSERT_TRUE(got.is_ready());
  EXPECT_FALSE(got.value());
}

TEST(Watch, SenderCountsReceiversAndWaitsForTheLastToGo) {
  auto [tx, rx] = watch::channel<int>(0);
  CountingWake w;
  auto closed = tx.closed();
  EXPECT_EQ(tx.receiver_count(), 1u);
  std::optional<watch::Receiver<int>> second = tx.subscribe();
  std::optional<watch::Receiver<int>> first = std::move(rx);
  EXPECT_EQ(tx.receiver_count(), 2u);
  ASSERT_TRUE(w.poll(closed).is_pending());
  second.reset();
  EXPECT_EQ(w.count(), 0);
  first.reset();
  EXPECT_EQ(w.count(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(w.poll(closed).is_ready());

  // Sending with nobody listening still stores the value for the next subscriber.
  tx.send(9);
  watch::Receiver<int> late = tx.subscribe();
  EXPECT_EQ(*late.borrow(), 9);
  EXPECT_FALSE(late.has_changed().value());
}

TEST(Watch, ClonedReceiversTrackTheirOwnVersion) {
  auto [tx, rx] = watch::channel<int>(0);
  tx.send(1);
  watch::Receiver<int> clone = rx;  // inherits "unseen"
  EXPECT_TRUE(clone.has_changed().value());
  (void)rx.borrow_and_update();
  EXPECT_FALSE(rx.has_changed().value());
  EXPECT_TRUE(clone.has_changed().value());
}

TEST(Watch, MovedWaitingReceiverIsStillWoken) {
  auto [tx, rx] = watch::channel<int>(0);
  CountingWake w;
  {
    auto changed = rx.changed();
    ASSERT_TRUE(w.poll(changed).is_pending());
  }
  watch::Receiver<int> moved = std::move(rx);
  tx.send(1);
  EXPECT_EQ(w.count(), 1);
  auto changed = moved.changed();
  EXPECT_TRUE(w.poll(changed).is_ready());
}

TEST(Watch, ReceiverOnAnotherThreadSeesTheLastValueThenClosed) {
  constexpr int kLast = 20000;
  auto [tx, rx] = watch::channel<int>(0);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kLast; ++i) tx.send(i);
  });
  int last = 0;
  bool closed = false, monotonic = true;
  for (;;) {
    auto result = testing::block_on(rx.changed(), std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value()) << "stalled after " << last;
    if (!*result) {
      closed = true;
      break;
    }
    int now = *rx.borrow_and_update();
    monotonic = monotonic && now > last;
    last = now;
  }
  sender.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(last, kLast);
}

Task<int> follow(watch::Receiver<int> rx) {
  int last = 0;
  while (co_await rx.changed()) {
    int now = *rx.borrow_and_update();
    if (now <= last) co_return -1;
    last = now;
  }
  co_return last;
}

Task<void> bump(watch::Sender<int> tx, int count) {
  for (int i = 1; i <= count; ++i) {
    tx.send(i);
    if (i % 8 == 0) co_await testing::YieldNow{};
  }
}

TEST(Watch, FollowerTasksOnEightWorkersEndOnTheLastValue) {
  constexpr int kLast = 3000;
  Runtime rt = Runtime::multi_thread(8);
  auto [tx, rx] = watch::channel<int>(0);
  std::vector<JoinHandle<int>> followers;
  for (int i = 0; i < 6; ++i) followers.push_back(rt.spawn(follow(rx)));
  { auto unused = std::move(rx); }
  rt.block_on(rt.spawn(bump(std::move(tx), kLast)));
  for (auto& f : followers) EXPECT_EQ(rt.block_on(std::move(f)).value(), kLast);
}

}  // namespace
}  // namespace runtime
