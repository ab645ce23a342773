// The asynchronous device over a stand-in Wintun driver, on a real runtime (its blocking pool
// runs the blocking calls).
#include "tunkit/async_device/windows.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "runtime/runtime.hpp"
#include "tunkit/platform/windows/tun/adapter.hpp"
#include "tunkit/testing/fake_wintun.hpp"

namespace tunkit::async_device {
namespace {

namespace pw = ::platform;
using namespace std::chrono_literals;
using testing::FakeWintunScope;

// A waker that remembers being woken.
class Flag final : public runtime::WakeTarget {
 public:
  static std::pair<runtime::Waker, Flag*> make() {
    auto* f = new Flag;
    f->retain();  // the test's reference
    return {runtime::Waker::adopt(f), f};
  }
  void wake() noexcept override {
    std::lock_guard l(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  bool woken() {
    std::lock_guard l(mu_);
    return woken_;
  }
  // Waits (bounded) for a wake and clears it.
  bool wait() {
    std::unique_lock l(mu_);
    const bool ok = cv_.wait_for(l, 10s, [&] { return woken_; });
    woken_ = false;
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class AsyncDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wd = platform::windows::tun::create_wintun_device({.name = "a"}, "a", std::nullopt,
                                                           scope_.system());
    ASSERT_TRUE(wd);
    ASSERT_TRUE((*wd)->set_enabled(true));
    auto dev = AsyncDevice::create(std::make_shared<Device>(std::move(*wd)));
    ASSERT_TRUE(dev);
    dev_.emplace(std::move(*dev));
    auto [waker, flag] = Flag::make();
    waker_ = std::move(waker);
    flag_ = flag;
  }
  void TearDown() override {
    dev_.reset();  // before the runtime, which waits for its blocking calls
    in_runtime_.reset();
    rt_.shutdown();
    flag_->release();
  }

  runtime::Poll<IoResult> recv(std::span<std::uint8_t> buf) {
    runtime::Context cx(waker_);
    return dev_->poll_recv(cx, buf);
  }
  runtime::Poll<IoResult> send(std::span<const std::uint8_t> pkt) {
    runtime::Context cx(waker_);
    return dev_->poll_send(cx, pkt);
  }

  FakeWintunScope scope_;
  runtime::Runtime rt_ = runtime::Runtime::multi_thread(2);
  // Polls here spawn their blocking calls on `rt_`.
  std::unique_ptr<runtime::detail::CurrentGuard> in_runtime_ =
      std::make_unique<runtime::detail::CurrentGuard>(&rt_.handle().core());
  std::optional<AsyncDevice> dev_;
  runtime::Waker waker_;
  Flag* flag_ = nullptr;
};

TEST_F(AsyncDeviceTest, AWaitingPacketIsReturnedAtOnce) {
  scope_.driver().arrive({1, 2, 3});
  std::uint8_t buf[100];
  auto r = recv(buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().value(), 3u);
}

TEST_F(AsyncDeviceTest, AnArrivingPacketWakesTheReader) {
  std::uint8_t buf[100];
  EXPECT_TRUE(recv(buf).is_pending());
  scope_.driver().arrive({7, 7});
  ASSERT_TRUE(flag_->wait());
  auto r = recv(buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().value(), 2u);
  EXPECT_EQ(buf[0], 7);
}

// A write wakes a parked reader at once only when the device holds something to read then (an
// answer the stack made before the write returned); otherwise the reactor wakes it on arrival.
TEST_F(AsyncDeviceTest, AWriteWakesAParkedReaderOnlyWhenSomethingWaits) {
  std::uint8_t buf[100];
  ASSERT_TRUE(recv(buf).is_pending());
  const std::uint8_t packet[] = {0x45, 0, 0, 4};
  ASSERT_TRUE(send(packet).is_ready());
  EXPECT_FALSE(flag_->woken()) << "nothing to read: no wake";
  scope_.driver().arrive({9});
  ASSERT_TRUE(flag_->wait());
  auto r = recv(buf);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().value(), 1u);
}

TEST_F(AsyncDeviceTest, PacketsLongerThanTheBufferAreCountedAndReportedWithTheirStart) {
  // Read at once: the long one answers its start, the next read the next packet.
  scope_.driver().arrive(std::vector<std::uint8_t>(1500, 1));
  scope_.driver().arrive(std::vector<std::uint8_t>(60, 2));
  std::vector<std::uint8_t> small(100);
  auto r = recv(small);
  ASSERT_TRUE(r.is_ready());
  ASSERT_FALSE(r.value());
  EXPECT_TRUE(is_buffer_too_small(r.value().error())) << r.value().error().to_string();
  EXPECT_EQ(small, std::vector<std::uint8_t>(100, 1));
  EXPECT_EQ(dev_->oversized_dropped(), 1u);
  r = recv(small);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().value(), 60u);

  // Read by a blocking call started with a larger buffer than the poll that collects it.
  std::vector<std::uint8_t> large(2000);
  EXPECT_TRUE(recv(large).is_pending());
  scope_.driver().arrive(std::vector<std::uint8_t>(1500, 3));
  ASSERT_TRUE(flag_->wait());
  r = recv(small);
  ASSERT_TRUE(r.is_ready());
  ASSERT_FALSE(r.value());
  EXPECT_TRUE(is_buffer_too_small(r.value().error()));
  EXPECT_EQ(small, std::vector<std::uint8_t>(100, 3));
  EXPECT_EQ(dev_->oversized_dropped(), 2u);
  // Longer than the blocking call's own buffer.
  EXPECT_TRUE(recv(large).is_pending());
  scope_.driver().arrive(std::vector<std::uint8_t>(3000, 4));
  ASSERT_TRUE(flag_->wait());
  r = recv(large);
  ASSERT_TRUE(r.is_ready());
  ASSERT_FALSE(r.value());
  EXPECT_EQ(large, std::vector<std::uint8_t>(2000, 4));
  EXPECT_EQ(dev_->oversized_dropped(), 3u);
  scope_.driver().arrive(std::vector<std::uint8_t>(40, 5));
  r = recv(small);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value().value(), 40u);
}

TEST_F(AsyncDeviceTest, ARefusedWriteIsTheSendersErrorAndCounted) {
  auto& f = scope_.driver();
  f.send_error = pw::kErrorGenFailure;
  const std::vector<std::uint8_t> a(30, 0xA), b(50, 0xB);
  auto r = send(a);
  ASSERT_TRUE(r.is_ready());
  ASSERT_FALSE(r.value());
  EXPECT_EQ(r.value().error().raw_os_error(), pw::kErrorGenFailure);
  const std::span<const std::uint8_t> both[] = {a, b};
  runtime::Context cx(waker_);
  auto batch = dev_->poll_send_batch(cx, both);
  ASSERT_TRUE(batch.is_ready());
  EXPECT_FALSE(batch.value()) << "nothing of the batch went out: the first packet's error";
  EXPECT_EQ(dev_->write_failures(), 2u) << "the single send and the first of the batch";
  f.send_error = 0;
  ASSERT_TRUE(send(b).is_ready());
  EXPECT_EQ(dev_->write_failures(), 2u);
  std::lock_guard l(f.mu);
  EXPECT_EQ(f.sent.size(), 1u);
}

// Two tasks whose sends both wait for ring space: each gets the result of its own first packet
// (the one that started its wait, whatever it offers when it comes back), and both packets go
// out; another task's send never reports it.
TEST_F(AsyncDeviceTest, APendingSendReportsItsOwnTasksFirstPacket) {
  auto& f = scope_.driver();
  f.alloc_error = pw::kErrorBufferOverflow;
  std::mutex mu;
  std::condition_variable cv;
  bool room = false;
  scope_.time.on_sleep = [&](std::size_t) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return room; });
  };
  auto [other_waker, other] = Flag::make();
  runtime::Context other_cx(other_waker);
  const std::vector<std::uint8_t> a(30, 0xA), b(50, 0xB), c(70, 0xC);
  EXPECT_TRUE(send(a).is_pending());
  EXPECT_TRUE(dev_->poll_send(other_cx, b).is_pending());
  {
    std::lock_guard l(f.mu);
    f.alloc_error = 0;
  }
  {
    std::lock_guard l(mu);
    room = true;
  }
  cv.notify_all();
  ASSERT_TRUE(flag_->wait());
  ASSERT_TRUE(other->wait());
  auto mine = send(c);
  ASSERT_TRUE(mine.is_ready());
  EXPECT_EQ(mine.value().value(), 30u) << "A's result; C was not sent by that call";
  auto theirs = dev_->poll_send(other_cx, b);
  ASSERT_TRUE(theirs.is_ready());
  EXPECT_EQ(theirs.value().value(), 50u);
  {
    std::lock_guard l(f.mu);
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_TRUE((f.sent[0] == a && f.sent[1] == b) || (f.sent[0] == b && f.sent[1] == a));
  }
  other->release();
}

TEST_F(AsyncDeviceTest, ReleasingInterruptsAPendingReceiveAndEndsTheSession) {
  std::uint8_t buf[100];
  EXPECT_TRUE(recv(buf).is_pending());
  dev_.reset();
  std::vector<std::string> calls = scope_.driver().take_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "end session"), calls.end());
  // The blocking wait ends and gives up the last reference: the adapter closes.
  for (int i = 0; i < 1000 && scope_.driver().live_adapters > 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(scope_.driver().live_adapters, 0);
}

TEST_F(AsyncDeviceTest, TheAwaitableSendTakesTheFastPathAndAnAbandonedOneIsInterrupted) {
  const std::vector<std::uint8_t> pkt(20, 1);
  {
    auto fut = dev_->send(pkt);
    runtime::Context cx(waker_);
    auto r = fut.poll(cx);
    ASSERT_TRUE(r.is_ready());
    EXPECT_EQ(r.value().value(), 20u);
  }
  scope_.driver().alloc_error = pw::kErrorBufferOverflow;
  // Each back-off sleep takes real time, so the send is still retrying when it is abandoned.
  scope_.time.on_sleep = [](std::size_t) { std::this_thread::sleep_for(1ms); };
  std::size_t sleeps_at_drop = 0;
  {
    auto fut = dev_->send(pkt);
    runtime::Context cx(waker_);
    EXPECT_TRUE(fut.poll(cx).is_pending());
    std::this_thread::sleep_for(5ms);
  }  // interrupts the send and waits for it briefly
  {
    std::lock_guard l(scope_.time.mu);
    sleeps_at_drop = scope_.time.sleeps.size();
  }
  std::this_thread::sleep_for(20ms);
  std::lock_guard l(scope_.time.mu);
  EXPECT_LE(scope_.time.sleeps.size(), sleeps_at_drop + 1) << "the send stopped backing off";
}

}  // namespace
}  // namespace tunkit::async_device
