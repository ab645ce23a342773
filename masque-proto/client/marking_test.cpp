#include "masque-proto/client/marking.hpp"

#include <gtest/gtest.h>

namespace masque_proto::client {
namespace {

using Kind = MarkingAssignmentError::Kind;
using A = EcnDscpContextAssignment;

std::expected<std::vector<MarkingEntry>, MarkingAssignmentError> check(
    const MarkingRegistry& r, const A& a, std::set<std::uint64_t> taken = {}) {
  return check_marking_assignment(r, a, [&](std::uint64_t id) { return taken.contains(id); });
}

TEST(MarkingRules, AcceptedAssignmentsListTheirClasses) {
  auto r = new_marking_registry(1);
  EXPECT_EQ(*check(r, {10, 0, 5, 7, 9}),
            (std::vector<MarkingEntry>{{5, 1, 10}, {7, 2, 10}, {9, 3, 10}}));
  EXPECT_EQ(*check(r, {10, 3, 5, 7, 9}),
            (std::vector<MarkingEntry>{{3, 0, 10}, {5, 1, 10}, {7, 2, 10}, {9, 3, 10}}));
  EXPECT_TRUE(r.peer_contexts.empty()) << "the check records nothing";
}

TEST(MarkingRules, RefusalsInTheirOrder) {
  auto r = new_marking_registry(1);
  record_marking_contexts(r, {{11, 1, 0}});
  close_marking_context(r, 13);
  struct Case {
    A a;
    std::set<std::uint64_t> taken;
    MarkingAssignmentError want;
  } cases[] = {
      // Zero for an ECN class wins over every other fault.
      {{10, 2, 0, 6, 6}, {}, {Kind::Malformed, 0, "context id 0 stands for an ECN class"}},
      {{10, 0, 5, 6, 9}, {}, {Kind::Decline, 6, {}}},
      {{10, 4, 5, 7, 9}, {}, {Kind::Decline, 4, {}}},
      {{10, 0, 5, 7, 9}, {7}, {Kind::Decline, 7, {}}},
      {{10, 0, 5, 7, 5}, {}, {Kind::Malformed, 0, "a repeated context id is malformed"}},
      {{10, 0, 11, 7, 9}, {}, {Kind::Malformed, 0, "a repeated context id is malformed"}},
      {{10, 0, 13, 7, 9}, {}, {Kind::Malformed, 0, "a closed context id cannot be assigned again"}},
      // The first failing id stops the check.
      {{10, 0, 6, 13, 9}, {}, {Kind::Decline, 6, {}}},
  };
  for (const auto& c : cases) {
    auto got = check(r, c.a, c.taken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(MarkingRegistry, OwnAssignmentsAreAcknowledgedOnceAndRecognisedAfter) {
  auto r = new_marking_registry(1);
  const std::uint64_t ids[3] = {4, 6, 8};
  const A own = register_own_marking_assignment(r, ids);
  EXPECT_EQ(own, (A{0, 0, 4, 6, 8}));
  EXPECT_EQ(r.own_context_by_class,
            (std::map<std::uint8_t, std::uint64_t>{{1, 4}, {2, 6}, {3, 8}}));
  EXPECT_TRUE(remove_marking_assignment(r, own));
  EXPECT_TRUE(r.pending_acks.empty());
  EXPECT_TRUE(remove_marking_assignment(r, own)) << "a repeated acknowledgement";
  EXPECT_FALSE(remove_marking_assignment(r, A{0, 0, 4, 6, 10}));

  close_marking_context(r, 6);
  EXPECT_EQ(r.own_context_by_class, (std::map<std::uint8_t, std::uint64_t>{{1, 4}, {3, 8}}));
}

TEST(MarkingRegistry, ClosingAProxyContextForgetsIt) {
  auto r = new_marking_registry(1);
  record_marking_contexts(r, *check(r, {10, 0, 5, 7, 9}));
  EXPECT_EQ(lookup_marking_context(r, 7), (MarkingRegistry::PeerContext{2, 10}));
  close_marking_context(r, 7);
  EXPECT_EQ(lookup_marking_context(r, 7), std::nullopt);
  EXPECT_EQ(check(r, {10, 0, 7, 15, 17}).error().reason,
            "a closed context id cannot be assigned again");
}

}  // namespace
}  // namespace masque_proto::client
