/*
 * Covers the options builder and the housekeeping timer. The builder tests check defaults,
 * required fields and repeated use, while the timer test passes in its own time points, so it
 * needs no waiting.
 */
#include "tavrine-p2p-proto/node/opts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_p2p_proto::node {
namespace {

TEST(NodeOpts, BuilderFillsDefaults) {
  auto id = identity::Identity::generate();
  // An empty super-peer list still counts as given; build only asks whether the setter was called.
  auto opts = NodeOptsBuilder().id(id).super_peers({}).build();
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->id, id);
  EXPECT_EQ(opts->mtu, 1472u);
  EXPECT_EQ(opts->housekeeping_interval, 5000u);
  EXPECT_FALSE(opts->udp_port);
  EXPECT_TRUE(opts->udp_addrs.empty());
  // The order matters as well as the contents: PCP (1), NAT-PMP (2), then UPnP (0).
  EXPECT_THAT(opts->portmapping, ::testing::ElementsAre(1, 2, 0));
  EXPECT_FALSE(opts->super_peer_early_data || opts->node_peer_early_data ||
               opts->super_peer_compressed_contexts || opts->node_ecn_dscp ||
               opts->node_quic_forwarding);
  // With no port set, the effective port comes from the public key, so it is the same for each
  // build with this identity.
  EXPECT_EQ(opts->effective_udp_port(), identity::derive_udp_port(id.pk));
}

TEST(NodeOpts, BuilderReportsTheFirstMissingField) {
  auto none = NodeOptsBuilder().build();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().field, "id");
  auto no_super_peers = NodeOptsBuilder().id(identity::Identity::generate()).build();
  ASSERT_FALSE(no_super_peers);
  EXPECT_EQ(no_super_peers.error().field, "super_peers");
}

TEST(NodeOpts, SettersReplaceAndBuildCopies) {
  NodeOptsBuilder builder;
  // udp_port is set twice on purpose: the later 0 must replace 7000.
  builder.id(identity::Identity::generate())
      .super_peers({})
      .udp_port(7000)
      .udp_port(0)
      .mtu(1)
      .portmapping({0})
      .node_ecn_dscp(true);
  auto first = builder.build();
  // A second build from the same builder shows that the first one did not move the values out; the
  // list and flag below are read from it.
  auto second = builder.build();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->udp_port, 0);
  EXPECT_EQ(first->effective_udp_port(), 0);  // an explicit 0 is kept, not derived
  EXPECT_EQ(first->mtu, 1u);
  EXPECT_THAT(second->portmapping, ::testing::ElementsAre(0));
  EXPECT_TRUE(second->node_ecn_dscp);
}

TEST(Housekeeping, FiresAtTheDeadlineAndRearmsFiveSecondsLater) {
  using namespace std::chrono_literals;
  testing::LogCapture logs;
  Housekeeping::TimePoint t0{std::chrono::seconds(100)};
  Housekeeping idle;
  // Without a deadline, poll neither fires nor arms the timer.
  idle.poll(t0);
  EXPECT_FALSE(idle.deadline());

  Housekeeping h(t0);
  // One nanosecond early is still too early: the deadline stays and nothing is logged. The poll at
  // exactly t0 fires.
  h.poll(t0 - 1ns);
  EXPECT_EQ(h.deadline(), t0);
  EXPECT_TRUE(logs.lines().empty());
  h.poll(t0);
  EXPECT_EQ(h.deadline(), t0 + 5s);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr("tavrine_p2p_proto::node: timeout timer=\"Housekeeping\""));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("Start housekeeping"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("Finished housekeeping"));
  h.poll(t0 + 7s);  // late: re-armed from the time it ran
  // The deadline was t0 + 5 s and the poll came 2 s late, so the next is 7 + 5 = 12 s after t0,
  // not 10.
  EXPECT_EQ(h.deadline(), t0 + 12s);
}

}  // namespace
}  // namespace tavrine_p2p_proto::node
