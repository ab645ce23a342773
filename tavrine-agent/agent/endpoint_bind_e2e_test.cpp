// The node's UDP port inside a network namespace of its own, seen by the system's socket list.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/endpoint_bind.hpp"

namespace tavrine_agent::agent::endpoint_bind {
namespace {

using agent::testing::inside_netns;
using agent::testing::run_command;

// Gives a test its own network namespace, where sockets of programs outside it can neither hold a
// port nor show up in the list.
class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing a name.
    name_ = fmt::format("tvac{}", ::getpid());
    run_command("ip netns add " + name_);
    run_command("ip -n " + name_ + " link set lo up");
  }
  void TearDown() override { run_command("ip netns delete " + name_); }

  std::string ss() { return run_command("ip netns exec " + name_ + " ss -H -uln"); }

  std::string name_;
};

TEST_F(Netns, DerivedPortShowsInTheSocketList) {
  config::AgentConfig config(tavrine_p2p_proto::identity::Identity::generate());
  auto derived = tavrine_p2p_proto::identity::derive_udp_port(config.identity.pk);
  inside_netns(name_, [&] {
    auto opts = build_node_opts(config);
    ASSERT_TRUE(opts);
    auto bound = bind_endpoint_socket(*opts);
    ASSERT_TRUE(bound) << bound.error().full();
    EXPECT_EQ(bound->port(), derived);
    // The colon and the trailing space stop 4000 from matching inside 14000 or 40001.
    EXPECT_NE(ss().find(fmt::format(":{} ", derived)), std::string::npos) << ss();
  });
  // `bound` went out of scope with the lambda, so its port must have left the list.
  EXPECT_EQ(ss().find(fmt::format(":{} ", derived)), std::string::npos) << ss();
}

TEST_F(Netns, BusyConfiguredPortFailsAndLeavesNothingBound) {
  config::AgentConfig config(tavrine_p2p_proto::identity::Identity::generate());
  inside_netns(name_, [&] {
    // Port 0 lets the kernel pick a free port, which is then configured as the busy one.
    auto holder = bind_udp_port({}, 0, false);
    ASSERT_TRUE(holder);
    config.udp_port = holder->port();
    // Taken while the holder is open, so its socket is in both lists and an extra one would be a
    // leak.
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
