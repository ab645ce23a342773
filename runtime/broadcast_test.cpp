/*
 * Checks the broadcast channel by polling receive futures by hand with a counting waker, by
 * calling try_recv, and by running real threads and runtime tasks. The hand-driven tests fix exact
 * positions, lag counts, wake-up counts and the moment a stored value is released. The concurrent
 * ones can't predict which values a receiver gets, so they check a sum instead: values received
 * plus values reported missed must equal values sent. That sum works because the receivers
 * subscribe before the first send and read until the channel closes, which happens when the last
 * sender is dropped.
 */
#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"

namespace runtime {
namespace {

using testing::CountingWake;

// Unwraps twice: the poll holds a result, and the result holds the value. A pending poll fails the
// test but returns T{} instead of being read, so the caller's loop goes on; T must be
// default-constructible.
template <typename T>
T ready_value(CountingWake& w, typename broadcast::Receiver<T>::Recv& recv) {
  auto poll = w.poll(recv);
  EXPECT_TRUE(poll.is_ready());
  return poll.is_ready() ? poll.value().value() : T{};
}

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  auto [tx, rx1] = broadcast::channel<int>(4);
  auto rx2 = tx.subscribe();
  CountingWake w1, w2;
  auto recv1 = rx1.recv();
  auto recv2 = rx2.recv();
  ASSERT_TRUE(w1.poll(recv1).is_pending());
  ASSERT_TRUE(w2.poll(recv2).is_pending());
  // send returns how many receivers the value was sent to, here rx1 and rx2.
  EXPECT_EQ(tx.send(10).value(), 2u);
  EXPECT_EQ(w1.count(), 1);
  EXPECT_EQ(w2.count(), 1);
  ASSERT_TRUE(tx.send(11));
  // One Recv object is polled again after it was ready, and each poll yields the next value.
  EXPECT_EQ(ready_value<int>(w1, recv1), 10);
  EXPECT_EQ(ready_value<int>(w1, recv1), 11);
  EXPECT_EQ(ready_value<int>(w2, recv2), 10);
  EXPECT_EQ(ready_value<int>(w2, recv2), 11);
  EXPECT_TRUE(w1.poll(recv1).is_pending());
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedThenGetsTheOldestHeld) {
  auto [tx, rx] = broadcast::channel<int>(32);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tx.send(i));
  CountingWake w;
  auto recv = rx.recv();
  // The ring holds 32, so after 40 sends values 0 to 7 are overwritten: 8 missed, and 8 is the
  // oldest left. The lag report takes no value, so the loop below still starts at 8.
  auto lag = w.poll(recv);
  ASSERT_TRUE(lag.is_ready());
  EXPECT_EQ(lag.value().error(), broadcast::RecvError::lagged(8));
  EXPECT_EQ(fmt::format("{}", lag.value().error()), "channel lagged by 8");
  for (int i = 8; i < 40; ++i) EXPECT_EQ(ready_value<int>(w, recv), i);
  EXPECT_TRUE(w.poll(recv).is_pending());

  // Exactly the capacity behind is not a lag.
  for (int i = 40; i < 72; ++i) ASSERT_TRUE(tx.send(i));
  // The receiver stands at 40 and 72 values were sent, so it is 72 - 40 = 32 behind and its next
  // value is still held.
  EXPECT_EQ(rx.try_recv().value(), 40);
  // One past it is, and try_recv reports it too.
  for (int i = 72; i < 106; ++i) ASSERT_TRUE(tx.send(i));
  // The receiver now stands at 41. With 106 sent, the oldest held is 106 - 32 = 74, so 74 - 41 =
  // 33 were missed.
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, broadcast::TryRecvError::Kind::lagged);
  EXPECT_EQ(lagged.error().missed, 33u);
  EXPECT_EQ(rx.try_recv().value(), 74);
}

// The ring takes a slot per value sent until it holds its capacity; then it wraps in place.
TEST(Broadcast, RingTakesItsSlotsAsValuesComeAndThenStopsAllocating) {
  // Just over 1 KiB each, so that slots dominate the heap figures and small bookkeeping blocks
  // don't blur the bounds below.
  struct Bulky {
    std::array<std::byte, 1024> bytes{};
    int tag = 0;
  };
  const auto start = base::testing::live_heap_bytes();
  auto [tx, rx] = broadcast::channel<Bulky>(64);
  // An empty channel of capacity 64 must cost less than one element, which rules out reserving the
  // ring up front.
  EXPECT_LT(base::testing::live_heap_bytes() - start, std::int64_t{sizeof(Bulky)});
  auto sent = [&tx](int tag) {
    Bulky b;
    b.tag = tag;
    return tx.send(b).has_value();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sent(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.try_recv().value().tag, i);
  // Three values were sent; the bound of 8 leaves room for growth in steps but is far below the
  // full 64 slots.
  EXPECT_LT(base::testing::live_heap_bytes() - start, std::int64_t{8 * sizeof(Bulky)});
  for (int i = 3; i < 64; ++i) ASSERT_TRUE(sent(i));
  // All 64 slots are in use from here on, so the next 136 sends must reuse them without
  // allocating.
  const auto warm = base::testing::thread_allocations();
  for (int i = 64; i < 200; ++i) ASSERT_TRUE(sent(i));
  EXPECT_EQ(base::testing::thread_allocations() - warm, 0u);
  EXPECT_LT(base::testing::live_heap_bytes() - start, std::int64_t{65 * sizeof(Bulky) + 1024});
  // The lag is counted against the capacity, not against the slots taken so far.
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged);
  // Three values were read, so the receiver stands at 3 while the oldest held is 200 - 64 = 136:
  // 133 missed.
  EXPECT_EQ(lagged.error().missed, 200u - 64u - 3u);
  EXPECT_EQ(rx.try_recv().value().tag, 200 - 64);
}

// A slot holds on to nothing its receivers are done with: a value goes once each receiver that
// was there when it was sent took it or went away, and one overwritten goes with the overwrite.
TEST(Broadcast, ValuesGoOnceEveryReceiverTookThem) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<int>>(4);
  auto other = rx.resubscribe();
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  // Moved in, so the channel holds the sole strong reference and the weak pointer shows exactly
  // when the slot lets go.
  ASSERT_TRUE(tx.send(std::move(first)));
  auto late = tx.subscribe();  // after the send: not one it waits for
  EXPECT_EQ(*rx.try_recv().value(), 1);
  EXPECT_FALSE(watch.expired()) << "the other receiver has yet to take it";
  EXPECT_EQ(*other.try_recv().value(), 1);
  EXPECT_TRUE(watch.expired());

  auto second = std::make_shared<int>(2);
  watch = second;
  ASSERT_TRUE(tx.send(std::move(second)));
  EXPECT_EQ(*rx.try_recv().value(), 2);
  // `late` was subscribed before this send, so this value does wait for it, along with rx and
  // other.
  EXPECT_EQ(*late.try_recv().value(), 2);
  { auto gone = std::move(other); }
  EXPECT_TRUE(watch.expired()) << "a receiver gone unread lets its share go";

  // Overwritten before anyone read it; the lagging receivers then read on from the oldest.
  auto third = std::make_shared<int>(3);
  watch = third;
  ASSERT_TRUE(tx.send(std::move(third)));
  // Four more sends fill all 4 slots with 4 to 7 and push 3 out, though neither receiver has read
  // it.
  for (int i = 4; i < 8; ++i) ASSERT_TRUE(tx.send(std::make_shared<int>(i)));
  EXPECT_TRUE(watch.expired());
  for (auto* r : {&rx, &late}) {
    // The lag is reported once per receiver; the next call already returns the oldest value, 4.
    EXPECT_EQ(r->try_recv().error().kind, broadcast::TryRecvError::Kind::lagged);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(*r->try_recv().value(), i);
  }
}

TEST(Broadcast, SendWithoutReceiversHandsTheValueBack) {
  // A move-only element shows that a refused send returns the caller's own object and not a copy.
  auto [tx, rx] = broadcast::channel<std::unique_ptr<int>>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto sent = tx.send(std::make_unique<int>(4));
  ASSERT_FALSE(sent);
  EXPECT_EQ(*sent.error(), 4);
}

TEST(Broadcast, SubscribersStartAtTheTail) {
  auto [tx, rx] = broadcast::channel<int>(8);
  ASSERT_TRUE(tx.send(1));
  auto late = tx.subscribe();
  // resubscribe starts at the tail as well, not at rx's position: rx has yet to read 1, but resub
  // begins with 2.
  auto resub = rx.resubscribe();
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(late.try_recv().value(), 2);
  EXPECT_EQ(resub.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().error().kind, broadcast::TryRecvError::Kind::empty);
}

TEST(Broadcast, ReceiversDrainThenSeeClosedWhenEverySenderIsGone) {
  auto [tx, rx] = broadcast::channel<int>(8);
  CountingWake w;
  auto recv = rx.recv();
  ASSERT_TRUE(w.poll(recv).is_pending());
  // Two senders now exist, and the channel closes only after both are gone.
  broadcast::Sender<int> clone = tx;
  ASSERT_TRUE(clone.send(5));
  { auto gone = std::move(tx); }
  { auto gone = std::move(clone); }
  EXPECT_EQ(w.count(), 1);  // woken by the send; not again until it waits again
  EXPECT_EQ(ready_value<int>(w, recv), 5);
  // The buffered 5 came out first; closing shows only once nothing is left to read.
  auto closed = w.poll(recv);
  ASSERT_TRUE(closed.is_ready());
  EXPECT_EQ(closed.value().error(), broadcast::RecvError::closed());
  EXPECT_EQ(rx.try_recv().error().kind, broadcast::TryRecvError::Kind::closed);
}

TEST(Broadcast, DroppedAndMovedReceiversKeepTheWaitListSound) {
  auto [tx, rx] = broadcast::channel<int>(8);
  CountingWake dropped_w, moved_w;
  {
    auto other = tx.subscribe();
    auto recv = other.recv();
    ASSERT_TRUE(dropped_w.poll(recv).is_pending());
  }
  {
    auto recv = rx.recv();
    // The pending wait outlives this Recv, which goes at the end of the block. It stays with the
    // receiver and follows it through the move below, which is why moved_w is still woken once.
    ASSERT_TRUE(moved_w.poll(recv).is_pending());
  }
  broadcast::Receiver<int> moved = std::move(rx);
  EXPECT_EQ(tx.receiver_count(), 1u);
  ASSERT_TRUE(tx.send(1));
  // The other receiver went away with its wait, so the send must not reach its waker.
  EXPECT_EQ(dropped_w.count(), 0);
  EXPECT_EQ(moved_w.count(), 1);
  EXPECT_EQ(moved.try_recv().value(), 1);
}

TEST(Broadcast, ConcurrentReceiversAccountForEveryValue) {
  // Each receiver's values must be increasing, and what it got plus what it was told it missed
  // must equal everything sent.
  constexpr int kValues = 20000;
  constexpr int kReceivers = 4;
  auto [tx, rx] = broadcast::channel<int>(16);
  std::vector<broadcast::Receiver<int>> receivers;
  // Subscribed before any send, so each receiver's count starts at value 0.
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  { auto unused = std::move(rx); }
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> accounted(kReceivers, 0);
  // Plain ints, because neighbouring elements of a vector<bool> share a word and writing them from
  // different threads would be a data race.
  std::vector<int> ordered(kReceivers, 1), stalled(kReceivers, 0);  // one element per thread
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      int last = -1;
      for (;;) {
        // Two layers: the outer result is empty when nothing arrived within 10 seconds, the inner
        // one is a value or a receive error. A lost wake-up thus ends as a failed check and not as
        // a hang.
        auto got = testing::block_on(receivers[r].recv(), std::chrono::seconds(10));
        if (!got) {
          stalled[r] = 1;
          return;
        }
        if (*got) {
          ordered[r] = ordered[r] && **got > last;
          last = **got;
          ++accounted[r];
        } else if (got->error().kind == broadcast::RecvError::Kind::lagged) {
          accounted[r] += got->error().missed;
        } else {
          return;
        }
      }
    });
  }
  // The sender doesn't wait for readers, so with 16 slots and 20000 values receivers may well lag;
  // the sum has to hold either way.
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kReceivers; ++r) {
    EXPECT_FALSE(stalled[r]);
    EXPECT_TRUE(ordered[r]);
    EXPECT_EQ(accounted[r], static_cast<std::uint64_t>(kValues));
  }
}

// Takes the receiver by value so that it lives in the coroutine frame as long as the task does. A
// value out of order returns 0, which can't match the expected total.
Task<std::uint64_t> account(broadcast::Receiver<int> rx) {
  std::uint64_t accounted = 0;
  int last = -1;
  for (;;) {
    auto got = co_await rx.recv();
    if (got) {
      if (*got <= last) co_return 0;
      last = *got;
      ++accounted;
    } else if (got.error().kind == broadcast::RecvError::Kind::lagged) {
      accounted += got.error().missed;
    } else {
      co_return accounted;
    }
  }
}

// Owns the sender, so finishing destroys it and closes the channel, which is what ends the
// receivers' loops.
Task<void> publish(broadcast::Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    (void)tx.send(i);
    // Yields at 0, 16, 32 and so on. Up to 16 values go out between yields, twice the ring of 8
    // used below, so lagging is likely.
    if (i % 16 == 0) co_await testing::YieldNow{};
  }
}

TEST(Broadcast, ReceiverTasksOnEightWorkersAccountForEveryValue) {
  constexpr int kValues = 5000;
  Runtime rt = Runtime::multi_thread(8);
  auto [tx, rx] = broadcast::channel<int>(8);
  std::vector<JoinHandle<std::uint64_t>> receivers;
  // Subscribes here rather than inside the task, so a receiver whose task starts late still
  // accounts for values from 0 on.
  for (int r = 0; r < 6; ++r) receivers.push_back(rt.spawn(account(tx.subscribe())));
  { auto unused = std::move(rx); }
  rt.block_on(rt.spawn(publish(std::move(tx), kValues)));
  for (auto& r : receivers) EXPECT_EQ(rt.block_on(std::move(r)).value(), kValues);
}

}  // namespace
}  // namespace runtime
