#include "tavrine-agent/agent/gateway/userspace/icmp/raw_socket.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tavrine_agent::agent::gateway::userspace::icmp {
namespace {

using namespace std::chrono_literals;

// The wake-up ends a long wait at once, from before the wait as from another thread, and keeps
// working once the socket has been moved and after the socket is gone.
TEST(RawIcmpSocket, TheWakeUpEndsAWaitForTheSocket) {
  auto opened = RawIcmpSocket::open();
  if (!opened) GTEST_SKIP() << "no raw socket here: " << opened.error().message();
  RawIcmpSocket socket = std::move(*opened);
  auto wake = socket.waker();
  std::vector<std::uint8_t> buffer(2048);
  auto waited = [&] {
    auto start = std::chrono::steady_clock::now();
    auto got = socket.receive(buffer, 60s);
    EXPECT_TRUE(got);
    return std::chrono::steady_clock::now() - start;
  };
  (*wake)();
  EXPECT_LT(waited(), 30s) << "a wake-up rung before the wait";
  std::thread ringer([wake] {
    std::this_thread::sleep_for(50ms);
    (*wake)();
  });
  EXPECT_LT(waited(), 30s) << "a wake-up rung during the wait";
  ringer.join();
  { RawIcmpSocket gone = std::move(socket); }
  (*wake)();  // rings a counter of its own, nothing else
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace::icmp
