#include "runtime/async_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/manual.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"
#include "runtime/test_futures.hpp"
#include "runtime/time.hpp"

namespace runtime {
namespace {

std::expected<std::size_t, std::error_code> sys_result(ssize_t n) {
  if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::size_t>(n);
}

int udp_socket_on_loopback(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

struct RecvOne {
  AsyncFd* fd;
  std::array<char, 64>* buf;
  auto poll(Context& cx) {
    return fd->poll_read_io(
        cx, [&] { return sys_result(::recv(fd->native_handle(), buf->data(), buf->size(), 0)); });
  }
};

Task<std::vector<std::string>> receive_n(AsyncFd& fd, int n) {
  std::vector<std::string> got;
  std::array<char, 64> buf;
  while (static_cast<int>(got.size()) < n) {
    auto r = co_await RecvOne{&fd, &buf};
    if (!r) co_return got;
    got.emplace_back(buf.data(), *r);
  }
  co_return got;
}

// Datagrams sent before the wait is armed, while the receiver is busy, and after it parked are
// all received: none is lost between a would-block and the next wait.
TEST(AsyncFd, UdpDatagramsArriveWhateverTheirTiming) {
  Runtime rt = Runtime::multi_thread(8);
  sockaddr_in rx_addr{}, tx_addr{};
  int rx = udp_socket_on_loopback(rx_addr);
  int tx = udp_socket_on_loopback(tx_addr);
  auto send = [&](const char* text) {
    ASSERT_GT(::sendto(tx, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&rx_addr),
                       sizeof rx_addr),
              0);
  };
  send("early");
  auto fd = AsyncFd::create(rt.handle(), rx);
  ASSERT_TRUE(fd.has_value());
  auto receiver = rt.spawn(receive_n(*fd, 40));
  std::thread sender([&] {
    for (int i = 0; i < 39; ++i) {
      send("late");
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  sender.join();
  auto got = rt.block_on(std::move(receiver));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 40u);
  EXPECT_EQ(got->front(), "early");
  ::close(tx);
}

// A datagram that lands after a would-block but before the wait is armed still wakes the
// reader: arming looks at the socket as it is then, and nothing tries the read again meanwhile.
TEST(AsyncFd, DatagramBetweenWouldBlockAndWaitWakesTheReader) {
  Runtime rt = Runtime::multi_thread(2);
  sockaddr_in rx_addr{}, tx_addr{};
  int rx = udp_socket_on_loopback(rx_addr);
  int tx = udp_socket_on_loopback(tx_addr);
  auto fd = AsyncFd::create(rt.handle(), rx);
  ASSERT_TRUE(fd.has_value());
  struct SendInTheGap {
    AsyncFd* fd;
    int tx;
    sockaddr_in to;
    int would_blocks = 0;
    Poll<std::expected<std::size_t, std::error_code>> poll(Context& cx) {
      std::array<char, 64> buf;
      for (;;) {
        auto ready = fd->poll_read_ready(cx);
        if (ready.is_pending()) return pending;
        if (!ready.value()) return std::unexpected(ready.value().error());
        auto got = sys_result(::recv(fd->native_handle(), buf.data(), buf.size(), 0));
        if (got || !AsyncFd::is_would_block(got.error())) return got;
        fd->clear_read_ready();
        // Loopback delivers within the call: the datagram is queued before the wait is armed.
        if (++would_blocks == 1)
          ::sendto(tx, "gap", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    }
  };
  auto reader = rt.spawn(SendInTheGap{&*fd, tx, rx_addr});
  testkit::spin_until([&] { return reader.is_finished(); });
  ASSERT_TRUE(reader.is_finished());
  auto got = rt.block_on(std::move(reader));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, 3u);
  ::close(tx);
}

// A full stream socket reports would-block; the writers (two tasks sharing the descriptor, as
// senders of one socket do) park and are both woken once the peer drains.
TEST(AsyncFd, WriteReadinessReturnsAfterThePeerDrains) {
  Runtime rt = Runtime::multi_thread(8);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto writer = AsyncFd::create(rt.handle(), sv[0]);
  ASSERT_TRUE(writer.has_value());
  std::vector<char> chunk(4096, 'x');
  while (::write(sv[0], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_TRUE(AsyncFd::is_would_block(std::error_code(errno, std::generic_category())));
  struct WriteOnce {
    AsyncFd* fd;
    std::vector<char>* chunk;
    auto poll(Context& cx) {
      return fd->poll_write_io(cx, [&] {
        return sys_result(::write(fd->native_handle(), chunk->data(), chunk->size()));
      });
    }
  };
  auto task = rt.spawn(WriteOnce{&*writer, &chunk});
  auto second = rt.spawn(WriteOnce{&*writer, &chunk});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(second.is_finished());
  std::vector<char> sink(1 << 16);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(task.is_finished() && second.is_finished()) &&
         std::chrono::steady_clock::now() < deadline) {
    if (::read(sv[1], sink.data(), sink.size()) <= 0)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  auto out = rt.block_on(std::move(task));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  EXPECT_GT(**out, 0u);
  auto out2 = rt.block_on(std::move(second));
  ASSERT_TRUE(out2.has_value() && out2->has_value());
  ::close(sv[1]);
}

TEST(AsyncFd, RuntimeWithoutReactorRefusesAndClosesTheDescriptor) {
  ManualRuntime rt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  auto r = AsyncFd::create(rt.handle(), fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::operation_not_supported);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

// Polls for long: until released, bounded so that a fault shows as a failed expectation rather
// than a hang, and longer than the tests wait for what should happen meanwhile.
void poll_long(std::atomic<bool>& busy, std::atomic<bool>& release) {
  busy = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!release.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// Two sockets on one runtime and a sender: the datagram to `a` makes a task busy, and the one to
// `b` must be received while it is.
struct BusySocketPair {
  explicit BusySocketPair(Runtime& rt)
      : a(AsyncFd::create(rt.handle(), udp_socket_on_loopback(a_addr))),
        b(AsyncFd::create(rt.handle(), udp_socket_on_loopback(b_addr))),
        tx(udp_socket_on_loopback(tx_addr)) {}
  ~BusySocketPair() { ::close(tx); }
  BusySocketPair(const BusySocketPair&) = delete;
  BusySocketPair& operator=(const BusySocketPair&) = delete;

  void send_to(const sockaddr_in& to) {
    ASSERT_GT(::sendto(tx, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  void expect_b_served_while_busy(const std::atomic<bool>& busy, const std::atomic<bool>& got_b,
                                  const char* otherwise) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every task parks
    send_to(a_addr);
    testkit::spin_until([&] { return busy.load(); });
    ASSERT_TRUE(busy.load());
    send_to(b_addr);
    testkit::spin_until([&] { return got_b.load(); });
    EXPECT_TRUE(got_b.load()) << otherwise;
  }

  sockaddr_in a_addr{}, b_addr{}, tx_addr{};
  std::expected<AsyncFd, std::error_code> a, b;
  int tx;
};

// The worker that saw a readiness event runs the task it woke, and what that task woke, before it
// goes back to the reactor. When one of them polls for long, the events of other descriptors are
// still served by another worker: whether the long poll is the woken task's own or that of a task
// it woke which ran after it from the shared queue.
TEST(AsyncFd, LongPollDoesNotStopOtherReadinessBeingServed) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "a task queued behind the woken one polls long"
                        : "the woken task polls long");
    Runtime rt = Runtime::multi_thread(2);
    BusySocketPair pair(rt);
    ASSERT_TRUE(pair.a.has_value() && pair.b.has_value());
    std::atomic<bool> busy{false}, release{false};
    auto hog_gate = std::make_shared<testkit::Gate>();
    auto bystander_gate = std::make_shared<testkit::Gate>();
    auto hog = rt.spawn([](std::shared_ptr<testkit::Gate> gate, std::atomic<bool>& busy,
                           std::atomic<bool>& release) -> Task<void> {
      co_await gate->wait();
      poll_long(busy, release);
    }(hog_gate, busy, release));
    auto bystander = rt.spawn(bystander_gate->wait());
    auto woken = rt.spawn([](AsyncFd& fd, bool queued, std::shared_ptr<testkit::Gate> hog_gate,
                             std::shared_ptr<testkit::Gate> bystander_gate, std::atomic<bool>& busy,
                             std::atomic<bool>& release) -> Task<void> {
      std::array<char, 64> buf;
      (void)co_await RecvOne{&fd, &buf};
      if (!queued) {
        poll_long(busy, release);
        co_return;
      }
      // The second wake displaces the hog from this worker's slot to the shared queue, which the
      // worker turns to after the bystander.
      hog_gate->open();
      bystander_gate->open();
    }(*pair.a, queued, hog_gate, bystander_gate, busy, release));
    auto got_b = std::make_shared<std::atomic<bool>>(false);
    auto other = rt.spawn(testkit::SetOnReady(receive_n(*pair.b, 1), got_b));
    pair.expect_b_served_while_busy(busy, *got_b, "the second datagram waited for the long poll");
    release = true;
    if (!queued) {
      hog_gate->open();
      bystander_gate->open();
    }
    EXPECT_TRUE(rt.block_on(std::move(woken)).has_value());
    EXPECT_TRUE(rt.block_on(std::move(hog)).has_value());
    EXPECT_TRUE(rt.block_on(std::move(bystander)).has_value());
    EXPECT_TRUE(rt.block_on(std::move(other)).has_value());
  }
}

// A task that keeps yielding never leaves the queue empty, so the worker that runs it would never
// go back to the reactor to block there; events must still be served meanwhile, on one worker as
// on several, whether the busy task runs on the reactor's own worker or not.
TEST(AsyncFd, ReadinessIsServedWhileATaskKeepsYielding) {
  for (std::size_t workers : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << workers << " worker(s)");
    Runtime rt = Runtime::multi_thread(workers);
    BusySocketPair pair(rt);
    ASSERT_TRUE(pair.a.has_value() && pair.b.has_value());
    std::atomic<bool> busy{false}, release{false};
    // Woken by the reactor, so it runs on the reactor's worker, then yields until released.
    auto spinner = rt.spawn(
        [](AsyncFd& fd, std::atomic<bool>& busy, std::atomic<bool>& release) -> Task<void> {
          std::array<char, 64> buf;
          (void)co_await RecvOne{&fd, &buf};
          busy = true;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
          while (!release.load() && std::chrono::steady_clock::now() < deadline) {
            co_await runtime::testing::YieldNow{};
          }
        }(*pair.a, busy, release));
    auto got_b = std::make_shared<std::atomic<bool>>(false);
    auto other = rt.spawn(testkit::SetOnReady(receive_n(*pair.b, 1), got_b));
    pair.expect_b_served_while_busy(busy, *got_b,
                                    "the datagram waited for the yielding task to end");
    release = true;
    EXPECT_TRUE(rt.block_on(std::move(spinner)).has_value());
    EXPECT_TRUE(rt.block_on(std::move(other)).has_value());
  }
}

struct SendTo {
  AsyncFd* fd;
  sockaddr_in to;
  auto poll(Context& cx) {
    return fd->poll_write_io(cx, [&] {
      return sys_result(::sendto(fd->native_handle(), "x", 1, 0,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof to));
    });
  }
};

// Echo pairs on one runtime whose tasks now and then poll for longer than the reactor may be left
// undriven, and sleep on timers in between, so that the reactor keeps changing hands: every
// datagram still reaches its task, and no two workers drive the reactor at once (TSan).
TEST(AsyncFd, ReactorChangingHandsLosesNoEvent) {
  constexpr int kPairs = 4, kRounds = 200;
  Runtime rt = Runtime::multi_thread(3);
  std::vector<sockaddr_in> server_addr(kPairs), client_addr(kPairs);
  std::vector<AsyncFd> servers, clients;
  for (int i = 0; i < kPairs; ++i) {
    auto s = AsyncFd::create(rt.handle(), udp_socket_on_loopback(server_addr[i]));
    auto c = AsyncFd::create(rt.handle(), udp_socket_on_loopback(client_addr[i]));
    ASSERT_TRUE(s.has_value() && c.has_value());
    servers.push_back(std::move(*s));
    clients.push_back(std::move(*c));
  }
  auto echo = [](AsyncFd& fd, sockaddr_in peer, int rounds) -> Task<int> {
    std::array<char, 64> buf;
    int n = 0;
    for (; n < rounds; ++n) {
      if (!co_await RecvOne{&fd, &buf}) break;
      if (n % 5 == 3) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      if (!co_await SendTo{&fd, peer}) break;
    }
    co_return n;
  };
  auto ask = [](AsyncFd& fd, sockaddr_in server, int rounds) -> Task<int> {
    std::array<char, 64> buf;
    int n = 0;
    for (; n < rounds; ++n) {
      if (!co_await SendTo{&fd, server}) break;
      if (!co_await RecvOne{&fd, &buf}) break;
      if (n % 5 == 1) co_await sleep(std::chrono::microseconds(300));
    }
    co_return n;
  };
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < kPairs; ++i) {
    tasks.push_back(rt.spawn(echo(servers[i], client_addr[i], kRounds)));
    tasks.push_back(rt.spawn(ask(clients[i], server_addr[i], kRounds)));
  }
  for (auto& t : tasks) {
    const Instant deadline = rt.handle().now() + std::chrono::seconds(30);
    auto out = rt.block_on(Timeout(std::move(t), Sleep(rt.handle(), deadline)));
    ASSERT_TRUE(out.has_value()) << "a round trip was lost";
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, kRounds);
  }
}

// Shutting down while a worker is blocked in the reactor, waiting on a descriptor and a far
// timer, returns and drops the waiting tasks; once the descriptor is closed too, nothing is left
// of the runtime.
TEST(AsyncFd, ShutdownWhileAWorkerWaitsInTheReactor) {
  for (std::size_t workers : {1, 4}) {
    std::weak_ptr<detail::Core> core;
    {
      auto* rt = new Runtime(Runtime::multi_thread(workers));
      core = rt->handle().shared_core();
      sockaddr_in addr{};
      auto fd = AsyncFd::create(rt->handle(), udp_socket_on_loopback(addr));
      ASSERT_TRUE(fd.has_value());
      auto reader = rt->spawn(receive_n(*fd, 1));
      auto sleeper = rt->spawn(Sleep(rt->handle(), rt->handle().now() + std::chrono::hours(1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto down = std::make_shared<std::atomic<bool>>(false);
      std::thread stopper([rt, down] {
        rt->shutdown();
        down->store(true);
      });
      testkit::spin_until([&] { return down->load(); });
      if (!down->load()) {
        stopper.detach();  // leaves the runtime to it
        FAIL() << "shutdown with " << workers << " workers did not return";
      }
      stopper.join();
      EXPECT_TRUE(reader.is_finished());
      EXPECT_TRUE(sleeper.is_finished());
      delete rt;
    }
    EXPECT_TRUE(core.expired()) << workers << " workers: the runtime outlived its handles";
  }
}

}  // namespace
}  // namespace runtime
