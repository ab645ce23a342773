/*
 * Checks the channels from single polls up to real threads and worker tasks. The first tests poll
 * futures by hand through counting wakers, so each shows which end is woken, when, and where a
 * value goes when the other end closes or a waiting send is dropped or moved. The next ones count
 * allocations and slots to pin down how the queue's storage grows, stays and shrinks. The last
 * ones run many producers against one receiver, and check that a busy receiver gives up its
 * worker.
 */
#include "runtime/mpsc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "runtime/budget.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"

namespace runtime {
namespace {

using testing::CountingWake;

TEST(Mpsc, BoundedSendWaitsForRoomAndWaitersAreServedInOrder) {
  auto [tx, rx] = mpsc::channel<int>(1);
  CountingWake wa, wb, wr;
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, mpsc::TrySendError<int>::Kind::full);
  EXPECT_EQ(full.error().value, 2);
  EXPECT_EQ(fmt::format("{}", full.error()), "no available capacity");

  auto a = tx.send(10);
  auto b = tx.send(20);
  // `send` only builds the future; its first poll joins the line. The order of these two polls,
  // not of the calls above, makes `a` the oldest waiter.
  ASSERT_TRUE(wa.poll(a).is_pending());
  ASSERT_TRUE(wb.poll(b).is_pending());

  auto recv = rx.recv();
  // Taking 1 empties the queue but reserves its slot for `a`, so 0 queued + 1 reserved still
  // equals the bound of 1.
  auto first = wr.poll(recv);
  ASSERT_TRUE(first.is_ready());
  EXPECT_EQ(*first.value(), 1);
  EXPECT_EQ(wa.count(), 1);  // the freed slot went to the oldest waiter
  EXPECT_EQ(wb.count(), 0);
  // The slot is reserved: a newcomer cannot take it.
  EXPECT_EQ(tx.try_send(99).error().kind, mpsc::TrySendError<int>::Kind::full);
  // This poll turns the grant into a queued value: reserved drops to 0 and the queue holds 10.
  ASSERT_TRUE(wa.poll(a).is_ready());

  // A Recv holds just a pointer to its receiver, so the same future can be polled again for the
  // next value.
  EXPECT_EQ(*wr.poll(recv).value(), 10);
  EXPECT_EQ(wb.count(), 1);
  ASSERT_TRUE(wb.poll(b).is_ready());
  EXPECT_EQ(*wr.poll(recv).value(), 20);
  EXPECT_TRUE(wr.poll(recv).is_pending());
  // The pending poll above stored the receiver's waker, and this send takes it. Earlier sends
  // found none stored, hence a count of exactly 1.
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(wr.count(), 1);
}

TEST(Mpsc, LastSenderGoneLetsTheReceiverDrainThenEnds) {
  auto [tx, rx] = mpsc::channel<int>(4);
  CountingWake w;
  auto recv = rx.recv();
  ASSERT_TRUE(w.poll(recv).is_pending());
  // The copy raises the sender count to 2, so the channel outlives `tx`.
  std::optional<mpsc::Sender<int>> clone = tx;
  ASSERT_TRUE(clone->try_send(1));
  EXPECT_EQ(w.take(), 1);
  { auto gone = std::move(tx); }
  // The moved-from `tx` no longer refers to the channel and is not counted again when it is
  // destroyed; one sender remains.
  EXPECT_EQ(*w.poll(recv).value(), 1);
  // Empty with a sender left means pending, not the end. This poll also stores the waker again,
  // since the push took the first one, and dropping the clone needs it to wake the receiver.
  ASSERT_TRUE(w.poll(recv).is_pending());
  clone.reset();
  EXPECT_EQ(w.count(), 1);
  auto end = w.poll(recv);
  ASSERT_TRUE(end.is_ready());
  EXPECT_FALSE(end.value().has_value());
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::disconnected);
}

TEST(Mpsc, ReceiverGoneFailsSendsWithTheirValuesAndWakesWaitingSenders) {
  auto [tx, rx] = mpsc::channel<std::unique_ptr<int>>(1);
  CountingWake w;
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  auto waiting = tx.send(std::make_unique<int>(2));
  ASSERT_TRUE(w.poll(waiting).is_pending());
  { auto gone = std::move(rx); }
  EXPECT_EQ(w.count(), 1);
  EXPECT_TRUE(tx.is_closed());
  // The waiter is off the list without a grant, which is how the future knows it failed and moves
  // its value into the error.
  auto failed = w.poll(waiting);
  ASSERT_TRUE(failed.is_ready());
  ASSERT_FALSE(failed.value());
  EXPECT_EQ(*failed.value().error().value, 2);
  EXPECT_EQ(fmt::format("{}", failed.value().error()), "channel closed");
  auto refused = tx.try_send(std::make_unique<int>(3));
  EXPECT_EQ(refused.error().kind, mpsc::TrySendError<std::unique_ptr<int>>::Kind::closed);
  EXPECT_EQ(*refused.error().value, 3);
}

// A granted sender has already left the waiting list, so closing does not reach it. It learns that
// the receiver went on its next poll, which gives up the reservation and returns the value instead
// of queueing it where nobody would read it.
TEST(Mpsc, GrantedSenderSeesTheReceiverGoneAndGetsItsValueBack) {
  auto [tx, rx] = mpsc::channel<int>(1);
  CountingWake w, wr;
  ASSERT_TRUE(tx.try_send(1));
  auto waiting = tx.send(2);
  ASSERT_TRUE(w.poll(waiting).is_pending());
  EXPECT_EQ(rx.try_recv().value(), 1);  // grants the slot to `waiting`
  { auto gone = std::move(rx); }
  auto result = w.poll(waiting);
  ASSERT_TRUE(result.is_ready());
  ASSERT_FALSE(result.value());
  EXPECT_EQ(result.value().error().value, 2);
}

TEST(Mpsc, CloseKeepsQueuedAndGrantedValuesReceivable) {
  auto [tx, rx] = mpsc::channel<int>(1);
  CountingWake ws, wl, wr;
  ASSERT_TRUE(tx.try_send(1));
  auto granted = tx.send(2);
  auto late = tx.send(3);
  ASSERT_TRUE(ws.poll(granted).is_pending());
  ASSERT_TRUE(wl.poll(late).is_pending());
  EXPECT_EQ(rx.try_recv().value(), 1);  // grants `granted`
  rx.close();
  // `granted` is no longer on the list, so closing wakes `late` alone.
  EXPECT_EQ(wl.count(), 1);
  EXPECT_FALSE(wl.poll(late).value());
  EXPECT_EQ(tx.try_send(4).error().kind, mpsc::TrySendError<int>::Kind::closed);

  auto recv = rx.recv();
  // The channel is closed and empty, but one slot is still reserved. Reporting the end here would
  // lose the value 2.
  ASSERT_TRUE(wr.poll(recv).is_pending());  // the granted sender has yet to deliver
  ASSERT_TRUE(ws.poll(granted).value());
  EXPECT_EQ(*wr.poll(recv).value(), 2);
  // With reserved back at 0 the closed channel ends, although `tx` is still alive.
  auto end = wr.poll(recv);
  ASSERT_TRUE(end.is_ready());
  EXPECT_FALSE(end.value().has_value());
}

TEST(Mpsc, DroppedSendsGiveUpTheirPlaceOrTheirReservedSlot) {
  auto [tx, rx] = mpsc::channel<int>(1);
  CountingWake w1, w2;
  ASSERT_TRUE(tx.try_send(0));
  {
    auto queued_then_dropped = tx.send(1);
    // Dropping the future while it is linked takes its waiter off the list; otherwise the slot
    // freed below would be granted to a destroyed future.
    ASSERT_TRUE(w1.poll(queued_then_dropped).is_pending());
  }
  auto granted = std::make_optional(tx.send(2));
  auto next = tx.send(3);
  ASSERT_TRUE(w1.poll(*granted).is_pending());
  ASSERT_TRUE(w2.poll(next).is_pending());
  EXPECT_EQ(rx.try_recv().value(), 0);  // slot goes to `granted`
  EXPECT_EQ(w2.count(), 0);
  // The destructor returns the grant and passes it on under one lock, so reserved goes 1, 0, 1 and
  // no newcomer can slip in between.
  granted.reset();  // ... which hands it to `next`
  EXPECT_EQ(w2.count(), 1);
  ASSERT_TRUE(w2.poll(next).value());
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Mpsc, MovedWaitingSendStillCompletes) {
  auto [tx, rx] = mpsc::channel<int>(1);
  CountingWake w;
  ASSERT_TRUE(tx.try_send(0));
  auto first = std::make_optional(tx.send(1));
  ASSERT_TRUE(w.poll(*first).is_pending());
  // The list points at the waiter inside the future, so the move has to relink it at its new
  // address. The source becomes done, and destroying it below leaves the list alone.
  auto moved = std::move(*first);
  first.reset();
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_EQ(w.count(), 1);
  ASSERT_TRUE(w.poll(moved).value());
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(Mpsc, UnboundedKeepsOrderAcrossGrowthAndFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  // The ring has 1024 slots with its head at 500 and 500 values queued, so these 200 land at 1000
  // to 1023 and then wrap to 0 to 175, without growing.
  for (int i = 1000; i < 1200; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 500; i < 1200; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::empty);
  { auto gone = std::move(rx); }
  auto failed = tx.send(7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value, 7);
}

TEST(Mpsc, UnreadValuesAreReleasedWithTheReceiver) {
  auto payload = std::make_shared<int>(0);
  auto [tx, rx] = mpsc::unbounded_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(payload));
  ASSERT_TRUE(tx.send(payload));
  // One reference is `payload`, the other two are in the queue.
  EXPECT_EQ(payload.use_count(), 3);
  { auto gone = std::move(rx); }
  // `tx` still keeps the shared channel alive, so the count falls because the receiver empties the
  // queue as it goes, not because the channel is destroyed.
  EXPECT_EQ(payload.use_count(), 1);
}

// A value large enough that a queue preallocated to its bound would show in the live heap.
struct Bulky {
  std::array<std::byte, 1024> bytes{};
  int tag = 0;
};

// The storage follows what the queue has held, up to the bound, while the back-pressure stays
// the bound's; refilling a warm queue takes no new storage.
TEST(Mpsc, QueuesTakeStorageAsTheyFillAndKeepTheirBound) {
  // 0 picks the unbounded kind. A bound of 1 stays below the usual first two slots, 3 is rounded
  // up to 4 slots, and 256 is a power of two already.
  for (std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
    SCOPED_TRACE(bound == 0 ? std::string("unbounded") : fmt::format("bound {}", bound));
    const auto start = base::testing::live_heap_bytes();
    std::optional<mpsc::Sender<Bulky>> bounded;
    std::optional<mpsc::UnboundedSender<Bulky>> unbounded;
    std::optional<mpsc::Receiver<Bulky>> rx;
    if (bound == 0) {
      auto [t, r] = mpsc::unbounded_channel<Bulky>();
      unbounded.emplace(std::move(t));
      rx.emplace(std::move(r));
    } else {
      auto [t, r] = mpsc::channel<Bulky>(bound);
      bounded.emplace(std::move(t));
      rx.emplace(std::move(r));
    }
    EXPECT_LT(base::testing::live_heap_bytes() - start, std::int64_t{sizeof(Bulky)});
    // 300 is no power of two, so the unbounded queue ends at 512 slots.
    const std::size_t fill = bound == 0 ? 300 : bound;
    auto send = [&](int tag) {
      Bulky b;
      b.tag = tag;
      return bounded ? bounded->try_send(std::move(b)).has_value()
                     : unbounded->send(std::move(b)).has_value();
    };
    for (int round = 0; round < 2; ++round) {
      const auto before = base::testing::thread_allocations();
      for (std::size_t i = 0; i < fill; ++i) ASSERT_TRUE(send(static_cast<int>(i)));
      if (bounded) {
        // With bound 3 the ring has a free fourth slot, yet the send must fail: room is judged by
        // the bound, not by the storage.
        auto full = bounded->try_send(Bulky{});
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().kind, mpsc::TrySendError<Bulky>::Kind::full);
      }
      for (std::size_t i = 0; i < fill; ++i)
        ASSERT_EQ(rx->try_recv().value().tag, static_cast<int>(i));
      // The first round pays for the doubling; the second must reuse those slots.
      if (round == 1) {
        EXPECT_EQ(base::testing::thread_allocations() - before, 0u);
      }
    }
    const auto held = base::testing::live_heap_bytes() - start;
    // Receiving gives no storage back, so the drained queue still holds its slots. Doubling keeps
    // them under twice the fill, as 512 is under 600, and the extra 1024 bytes leave room for the
    // channel's own state.
    EXPECT_GE(held, std::int64_t(fill * sizeof(Bulky)));
    EXPECT_LT(held, std::int64_t(2 * fill * sizeof(Bulky) + 1024));
  }
}

// A receiver that finds its channel quiet gives back what a burst grew the queue to, keeping
// the values still queued in order; the next burst grows it again.
TEST(Mpsc, ShrunkQueueKeepsWhatIsQueuedAndGrowsAgain) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(int{i}));
  for (int i = 0; i < 97; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  ASSERT_EQ(rx.queue_capacity(), 128u);
  // Three values are queued, more than the two asked for, so the capacity becomes 4. They move
  // from slots 97 to 99 to the start of the new storage.
  rx.shrink_to(2);
  EXPECT_EQ(rx.queue_capacity(), 4u) << "room for the three still queued";
  for (int i = 100; i < 110; ++i) ASSERT_TRUE(tx.send(int{i}));
  for (int i = 97; i < 110; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  rx.shrink_to(2);
  EXPECT_EQ(rx.queue_capacity(), 2u);
  rx.shrink_to(0);
  EXPECT_EQ(rx.queue_capacity(), 0u);
  // With no storage left, size equals capacity at zero, so the push first grows the ring to two
  // slots.
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_recv().value(), 7);
}

TEST(Mpsc, BoundedSendAndReceiveDoNotAllocateOnceWarm) {
  auto [tx, rx] = mpsc::channel<int>(8);
  CountingWake ws, wr;
  // Eight values take the ring to its limit before counting starts.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rx.try_recv());
  const auto before = base::testing::thread_allocations();
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 8; ++i) {
      auto send = tx.send(i);
      (void)ws.poll(send);
    }
    auto blocked = tx.send(8);
    (void)ws.poll(blocked);  // waits: the channel is full
    auto recv = rx.recv();
    // The first receive takes 0 and grants the slot to `blocked`, which must be polled before the
    // queue runs dry. The other eight receives then take 1 to 8, leaving the channel empty for the
    // next round. The waiter lives inside the future, so waiting needs no allocation either.
    for (int i = 0; i < 9; ++i) {
      if (i == 1) (void)ws.poll(blocked);
      (void)wr.poll(recv);
    }
    (void)tx.try_send(1);
    (void)rx.try_recv();
  }
  EXPECT_EQ(base::testing::thread_allocations() - before, 0u);
}

TEST(Mpsc, ManyProducersOneConsumerKeepPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  auto [tx, rx] = mpsc::channel<std::pair<int, int>>(8);
  std::vector<std::thread> producers;
  std::atomic<bool> stalled{false};
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a clone, dropped when its function object goes; the receiver sees the end
    // only after all of them and the original are gone.
    producers.emplace_back([&, p, tx = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        auto sent = testing::block_on(tx.send({p, i}), std::chrono::seconds(10));
        // An empty outer result means the wait timed out; an inner error means the channel was
        // closed.
        if (!sent || !*sent) {
          stalled = true;
          return;
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  bool ordered = true;
  int total = 0;
  for (;;) {
    auto got = testing::block_on(rx.recv(), std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << "consumer stalled after " << total;
    if (!*got) break;
    auto [p, i] = **got;
    // Only the order within one producer is fixed; values of different producers may interleave
    // freely.
    ordered = ordered && next[p] == i;
    next[p] = i + 1;
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(stalled);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, kProducers * kPerProducer);
}

// The coroutine owns its sender, so finishing, early or not, counts it out of the channel.
Task<void> produce_pairs(mpsc::Sender<std::pair<int, int>> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await tx.send({producer, i})) co_return;
    if (i % 7 == 0) co_await testing::YieldNow{};
  }
}

// Owning the receiver means that an early false also closes the channel once the coroutine is
// destroyed, so the producers' sends fail and they finish.
Task<bool> consume_pairs(mpsc::Receiver<std::pair<int, int>> rx, int producers, int total) {
  std::vector<int> next(producers, 0);
  int seen = 0;
  while (auto item = co_await rx.recv()) {
    auto [p, i] = *item;
    if (next[p] != i) co_return false;
    next[p] = i + 1;
    ++seen;
  }
  co_return seen == total;
}

TEST(Mpsc, ProducerTasksOnEightWorkersDeliverEverythingInOrder) {
  constexpr int kProducers = 16;
  constexpr int kPerProducer = 2000;
  Runtime rt = Runtime::multi_thread(8);
  auto [tx, rx] = mpsc::channel<std::pair<int, int>>(4);
  auto consumer = rt.spawn(consume_pairs(std::move(rx), kProducers, kProducers * kPerProducer));
  // Each task gets a copy of `tx`. The original has to go as well, or the consumer would wait
  // forever for a none.
  for (int p = 0; p < kProducers; ++p) rt.spawn(produce_pairs(tx, p, kPerProducer)).detach();
  { auto gone = std::move(tx); }
  auto ok = rt.block_on(std::move(consumer));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

// Takes every value it finds, waking `first` with the first one, until `total` arrived.
struct Drain {
  mpsc::Receiver<int>& rx;
  Notify& first;
  std::atomic<int>& taken;
  int total;
  Poll<void> poll(Context& cx) {
    for (;;) {
      // Pending means an empty queue or a spent budget; returning is right for both, as the
      // receiver arranges the wake.
      auto r = rx.poll_recv(cx);
      if (r.is_pending()) return pending;
      if (!r.value()) return ready;
      // `fetch_add` returns the count before the addition, so 0 marks the first value.
      if (taken.fetch_add(1) == 0) first.notify_one();
      if (taken == total) return ready;
    }
  }
};

// A task woken by a receiver runs on the receiver's worker once that poll returns. A receiver
// whose channel stays full must therefore give up its thread after a share of work, or the task
// it woke waits for the whole backlog.
TEST(Mpsc, BusyReceiverYieldsToTheTaskItWoke) {
  constexpr int kValues = 10'000;
  // With a single worker, the woken task cannot run elsewhere while the receiver is busy.
  Runtime rt = Runtime::multi_thread(1);
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(tx.send(i));
  Notify first;
  std::atomic<int> taken{0}, seen_at{-1};
  // The references are parameters, not captures: parameters are kept in the coroutine's frame,
  // while the lambda itself is gone after this statement.
  auto woken =
      rt.spawn([](Notify& first, std::atomic<int>& taken, std::atomic<int>& seen_at) -> Task<void> {
        co_await first.notified();
        seen_at = taken.load();
      }(first, taken, seen_at));
  auto drain = rt.spawn(Drain{rx, first, taken, kValues});
  // Waiting for both tasks keeps the locals they refer to alive until they finish.
  rt.block_on([](auto& woken, auto& drain) -> Task<void> {
    (void)co_await woken;
    (void)co_await drain;
  }(woken, drain));
  EXPECT_EQ(taken, kValues);
  // The first poll stops after one budget of values and the woken task runs next. Without that
  // stop it would see all 10,000.
  EXPECT_EQ(seen_at, detail::kPollBudget);
}

}  // namespace
}  // namespace runtime
