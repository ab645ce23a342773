// Runtime benchmarks, each beside the same work done with plain Asio in the same run:
//   Spawn/N        spawn a batch of trivial tasks from outside and wait for all (asio::post)
//   WakePoll/N     two tasks hand a baton back and forth; time per hop is wake-to-poll latency
//   Mpsc*/*        values through a bounded channel of 1024 (asio::experimental::channel and
//                  concurrent_channel): one producer, and four producers, on one thread and on
//                  four worker threads
// Run: build/<dir>/bench/runtime_bench [--benchmark_filter=...]. Items per second is the figure
// to compare within a pair.
#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/mpsc.hpp"
#include "runtime/poll.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

constexpr int kWorkers = 4;
constexpr int kSpawnBatch = 1000;
constexpr int kHops = 10000;
// Must divide evenly by the producer counts in use (1 and 4, so 100000 or 25000 each), or the
// items reported would differ from the values sent.
constexpr int kValues = 100000;
// Far below the number of values, so a producer that gets ahead of the consumer meets a full
// channel and has to wait.
constexpr std::size_t kCapacity = 1024;

// A one-shot countdown for a single waiting thread: it wakes one waiter and cannot be reset, so
// each iteration makes a new one.
class Latch {
 public:
  explicit Latch(int count) : left_(count) {}
  void count_down() {
    // fetch_sub returns the value before the subtraction, so 1 marks the last caller; only that
    // one takes the mutex.
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      done_ = true;
      // Notified with the lock held: the waiter cannot return from wait() and destroy this object,
      // often a local, before the call is done.
      cv_.notify_one();
    }
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a count that reached zero before the wait began, as well as spurious
    // wakeups.
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::atomic<int> left_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// An io_context run by `threads` threads until the pool is destroyed.
class AsioPool {
 public:
  // The work guard keeps run() from returning while the queue is empty, so the threads survive the
  // gaps between iterations.
  explicit AsioPool(int threads) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // All threads must have left run() before the context is destroyed. stop() makes them return
  // without draining the queue, so callers wait for their own work first.
  ~AsioPool() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  // Declared first because the guard is built from it, and so that it is destroyed last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// ---- spawn + complete ----

struct CountDown {
  Latch* latch;
  // Finishes on its first poll, so a task costs little beyond spawning, scheduling and completion.
  runtime::Poll<void> poll(runtime::Context&) {
    latch->count_down();
    return runtime::ready;
  }
};

void Spawn_Tavrine(benchmark::State& state) {
  // Created outside the timed loop, so starting the worker threads is not measured.
  runtime::Runtime rt = runtime::Runtime::multi_thread(state.range(0));
  for (auto _ : state) {
    Latch latch(kSpawnBatch);
    // The handles are dropped, so the latch is the only sign of completion.
    for (int i = 0; i < kSpawnBatch; ++i) rt.spawn(CountDown{&latch}).detach();
    // Also keeps the latch alive until every task has used its pointer to it.
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kSpawnBatch);
}

void Spawn_Asio(benchmark::State& state) {
  AsioPool pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Latch latch(kSpawnBatch);
    for (int i = 0; i < kSpawnBatch; ++i) asio::post(pool.io(), [&latch] { latch.count_down(); });
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kSpawnBatch);
}

// ---- wake -> poll latency ----

// Two players share a baton; the holder passes it and wakes the other.
struct Baton {
  std::mutex mutex;
  int turn = 0;       // guarded by mutex
  int hops_left = 0;  // guarded by mutex
  // Slot i holds the waker of player i while it waits. Like the two counters, the slots are
  // touched only under the mutex.
  runtime::Waker wakers[2];
  Latch* done = nullptr;
};

struct Player {
  Baton* baton;
  int me;
  runtime::Poll<void> poll(runtime::Context& cx) {
    std::unique_lock lock(baton->mutex);
    // Reached by the player that did not make the last hop: it is woken once more, finds no hops
    // left and finishes.
    if (baton->hops_left == 0) return runtime::ready;
    if (baton->turn != me) {
      // Stored under the same lock as the turn check, so the other player cannot pass the baton in
      // between and miss this waker.
      baton->wakers[me] = cx.waker();
      return runtime::pending;
    }
    baton->turn = 1 - me;
    // If the other player has not been polled yet, its slot is still in its initial state; it will
    // find its turn on its first poll.
    runtime::Waker other = std::move(baton->wakers[1 - me]);
    bool last = --baton->hops_left == 0;
    // Must be stored before the unlock, since the other player may hand the baton straight back.
    if (!last) baton->wakers[me] = cx.waker();
    // Released before the wake, so the woken player does not run into a mutex still held here.
    lock.unlock();
    other.wake();
    if (last) {
      baton->done->count_down();
      return runtime::ready;
    }
    return runtime::pending;
  }
};

void WakePoll_Tavrine(benchmark::State& state) {
  runtime::Runtime rt = runtime::Runtime::multi_thread(state.range(0));
  for (auto _ : state) {
    Latch latch(1);
    Baton baton;
    baton.hops_left = kHops;
    baton.done = &latch;
    auto a = rt.spawn(Player{&baton, 0});
    auto b = rt.spawn(Player{&baton, 1});
    // The latch opens on the last hop, but the other player may still have to run and read the
    // baton. Joining both tasks keeps the baton, a local, alive until neither uses it.
    latch.wait();
    rt.block_on(std::move(a));
    rt.block_on(std::move(b));
  }
  state.SetItemsProcessed(state.iterations() * kHops);
}

// Only one handler is outstanding at a time, each posting the next, so the counter needs no lock
// even with several threads.
struct AsioBaton {
  asio::io_context* io;
  int hops_left;
  Latch* done;
  void hop() {
    if (--hops_left == 0) {
      // Nothing in this object may be touched after this call, because the waiting thread can then
      // destroy it.
      done->count_down();
      return;
    }
    asio::post(*io, [this] { hop(); });
  }
};

void WakePoll_Asio(benchmark::State& state) {
  AsioPool pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Latch latch(1);
    // The extra one pays for the first post from outside: 10001 calls of hop() run, and the first
    // 10000 each post the next, which gives kHops hops.
    AsioBaton baton{&pool.io(), kHops + 1, &latch};
    asio::post(pool.io(), [&baton] { baton.hop(); });
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kHops);
}

// ---- mpsc throughput ----

runtime::Task<void> produce(runtime::mpsc::Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    auto sent = co_await tx.send(i);
    // A failed send ends the producer early.
    if (!sent) co_return;
  }
}

runtime::Task<long> consume(runtime::mpsc::Receiver<int> rx) {
  long sum = 0;
  while (auto value = co_await rx.recv()) sum += *value;
  co_return sum;
}

void mpsc_tavrine(benchmark::State& state, runtime::Runtime rt, int producers) {
  for (auto _ : state) {
    auto [tx, rx] = runtime::mpsc::channel<int>(kCapacity);
    // Each producer owns a copy of the sender, released when its task ends.
    for (int p = 0; p < producers; ++p) rt.spawn(produce(tx, kValues / producers)).detach();
    { auto gone = std::move(tx); }
    // The original sender was destroyed just above. Were it still alive, the channel would stay
    // open after the producers finish and the consumer would wait forever.
    long sum = rt.block_on(rt.spawn(consume(std::move(rx)))).value();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

template <typename Channel>
struct AsioProducer {
  Channel* channel;
  int left;
  std::atomic<int>* producers_left;
  Latch* done;
  void next() {
    if (left == 0) {
      // The last producer to finish closes the channel and counts down once, so the latch needs
      // the same count for any number of producers.
      if (producers_left->fetch_sub(1) == 1) {
        channel->close();
        done->count_down();
      }
      return;
    }
    // The completion handler starts the next send, so a producer has one send in flight at a time.
    // The values run down from its share to 1.
    channel->async_send(asio::error_code(), left, [this](asio::error_code ec) {
      if (ec) return;
      --left;
      next();
    });
  }
};

template <typename Channel>
struct AsioConsumer {
  Channel* channel;
  long sum = 0;
  Latch* done;
  void next() {
    channel->async_receive([this](asio::error_code ec, int value) {
      // Once the channel is closed, a receive ends in an error; that is how the consumer learns it
      // is finished.
      if (ec) {
        done->count_down();
        return;
      }
      sum += value;
      next();
    });
  }
};

template <typename Channel>
void mpsc_asio_round(asio::io_context& io, int producers, Latch& done, bool run_here) {
  Channel channel(io, kCapacity);
  std::atomic<int> producers_left{producers};
  // Filled completely before the first send: pending handlers hold pointers to the elements, which
  // a growing vector would move.
  std::vector<AsioProducer<Channel>> senders;
  for (int p = 0; p < producers; ++p)
    senders.push_back({&channel, kValues / producers, &producers_left, &done});
  AsioConsumer<Channel> consumer{&channel, 0, &done};
  // Posted so that the first operations start on a thread that runs the context.
  asio::post(io, [&] {
    for (auto& s : senders) s.next();
    consumer.next();
  });
  if (run_here) {
    // The previous round's run() returned for lack of work and left the context stopped; without
    // restart() the next run() would return at once.
    io.restart();
    io.run();
  }
  // With a pool this blocks until both sides are done, which keeps the channel and the other
  // locals valid for the handlers.
  done.wait();
  benchmark::DoNotOptimize(consumer.sum);
}

void mpsc_asio_single_thread(benchmark::State& state, int producers) {
  // The hint of 1 promises Asio that a single thread runs this context, here the benchmark's own
  // thread.
  asio::io_context io(1);
  for (auto _ : state) {
    Latch done(2);  // the consumer, and the producer that closes the channel
    mpsc_asio_round<asio::experimental::channel<void(asio::error_code, int)>>(io, producers, done,
                                                                              true);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void mpsc_asio_threads(benchmark::State& state, int producers) {
  AsioPool pool(kWorkers);
  for (auto _ : state) {
    Latch done(2);
    // The concurrent channel is needed here because several pool threads operate on it at once;
    // the plain one is not thread-safe.
    mpsc_asio_round<asio::experimental::concurrent_channel<void(asio::error_code, int)>>(
        pool.io(), producers, done, false);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void MpscOneProducer_Tavrine(benchmark::State& s) {
  mpsc_tavrine(s, runtime::Runtime::current_thread(), 1);
}
void MpscOneProducer_Asio(benchmark::State& s) {
  mpsc_asio_single_thread(s, 1);
}
void MpscFourProducers_Tavrine(benchmark::State& s) {
  mpsc_tavrine(s, runtime::Runtime::current_thread(), 4);
}
void MpscFourProducers_Asio(benchmark::State& s) {
  mpsc_asio_single_thread(s, 4);
}
void MpscOneProducerThreads_Tavrine(benchmark::State& s) {
  mpsc_tavrine(s, runtime::Runtime::multi_thread(kWorkers), 1);
}
void MpscOneProducerThreads_Asio(benchmark::State& s) {
  mpsc_asio_threads(s, 1);
}
void MpscFourProducersThreads_Tavrine(benchmark::State& s) {
  mpsc_tavrine(s, runtime::Runtime::multi_thread(kWorkers), 4);
}
void MpscFourProducersThreads_Asio(benchmark::State& s) {
  mpsc_asio_threads(s, 4);
}

// The argument is the number of worker threads.
BENCHMARK(Spawn_Tavrine)->Arg(1)->Arg(kWorkers)->UseRealTime();
// Same arguments as its partner, so the pairs line up. Wall time is used because the benchmark
// thread mostly waits while the workers run.
BENCHMARK(Spawn_Asio)->Arg(1)->Arg(kWorkers)->UseRealTime();
BENCHMARK(WakePoll_Tavrine)->Arg(1)->Arg(kWorkers)->UseRealTime();
BENCHMARK(WakePoll_Asio)->Arg(1)->Arg(kWorkers)->UseRealTime();
BENCHMARK(MpscOneProducer_Tavrine)->UseRealTime();
BENCHMARK(MpscOneProducer_Asio)->UseRealTime();
BENCHMARK(MpscFourProducers_Tavrine)->UseRealTime();
BENCHMARK(MpscFourProducers_Asio)->UseRealTime();
BENCHMARK(MpscOneProducerThreads_Tavrine)->UseRealTime();
BENCHMARK(MpscOneProducerThreads_Asio)->UseRealTime();
BENCHMARK(MpscFourProducersThreads_Tavrine)->UseRealTime();
BENCHMARK(MpscFourProducersThreads_Asio)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
