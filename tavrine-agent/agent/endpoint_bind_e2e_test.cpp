// The node's UDP port inside a network namespace of its own, seen by the system's socket list.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

#include "tavrine-agent/agent/endpoint_bind.hpp"

namespace tavrine_agent::agent::endpoint_bind {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = fmt::format("tvac{}", ::getpid());
    run("ip netns add " + name_);
    run("ip -n " + name_ + " link set lo up");
  }
  void TearDown() override { run("ip netns delete " + name_); }

  // Runs `fn` on a thread that has entered the namespace.
  template <typename Fn>
  void inside(Fn fn) {
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }
  std::string ss() { return run("ip netns exec " + name_ + " ss -H -uln"); }

  std::string name_;
};

TEST_F(Netns, DerivedPortShowsInTheSocketList) {
  config::AgentConfig config(tavrine_p2p_proto::identity::Identity::generate());
  auto derived = tavrine_p2p_proto::identity::derive_udp_port(config.identity.pk);
  inside([&] {
    auto opts = build_node_opts(config);
    ASSERT_TRUE(opts);
    auto bound = bind_endpoint_socket(*opts);
    ASSERT_TRUE(bound) << bound.error().full();
    EXPECT_EQ(bound->port(), derived);
    EXPECT_NE(ss().find(fmt::format(":{} ", derived)), std::string::npos) << ss();
  });
  EXPECT_EQ(ss().find(fmt::format(":{} ", derived)), std::string::npos) << ss();
}

TEST_F(Netns, BusyConfiguredPortFailsAndLeavesNothingBound) {
  config::AgentConfig config(tavrine_p2p_proto::identity::Identity::generate());
  inside([&] {
    auto holder = bind_udp_port({}, 0, false);
    ASSERT_TRUE(holder);
    config.udp_port = holder->port();
    auto before = ss();
    auto opts = build_node_opts(config);
    ASSERT_TRUE(opts);
    auto bound = bind_endpoint_socket(*opts);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().to_string(), "failed to bind p2p endpoint");
    EXPECT_EQ(ss(), before);
  });
}

}  // namespace
}  // namespace tavrine_agent::agent::endpoint_bind
