#include "tools/test-super-peer/hub.hpp"

#include <gtest/gtest.h>

namespace test_super_peer {
namespace {

namespace sp = tavrine_p2p_proto::super_peer::client;

PubKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return PubKey(k);
}

sp::SignalingCapsulePayload offer(std::uint8_t from, std::uint8_t to) {
  sp::SignalingCapsulePayload p;
  p.session_id = 7;
  p.src_pk = key(from);
  p.dst_pk = key(to);
  return p;
}

base::Bytes capsule(std::string_view tag) {
  return base::Bytes::copy_from(tag);
}

TEST(Hub, DeliversAnOfferToTheStreamOfItsDestination) {
  Counters c;
  Hub hub(c);
  auto a = *hub.attach(key(1));
  auto b = *hub.attach(key(2));
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("x")), Hub::Route::Delivered);
  auto got = hub.pop(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(got->data()), got->size()), "x");
  EXPECT_FALSE(hub.pop(b));
  EXPECT_FALSE(hub.pop(a));
  EXPECT_EQ(c.offers_forwarded, 1u);
}

TEST(Hub, RefusesOffersThatNameAnotherSourceOrNoKnownDestination) {
  Counters c;
  Hub hub(c);
  auto a = *hub.attach(key(1));
  auto b = *hub.attach(key(2));
  EXPECT_EQ(hub.route(a, offer(3, 2), capsule("forged")), Hub::Route::Forged);
  EXPECT_EQ(hub.route(a, offer(1, 9), capsule("nobody")), Hub::Route::UnknownDestination);
  EXPECT_FALSE(hub.pop(b));
  EXPECT_EQ(c.offers_forged, 1u);
  EXPECT_EQ(c.offers_unknown_destination, 1u);
  EXPECT_EQ(c.offers_received, 2u);
}

TEST(Hub, AFloodedDestinationShedsBeyondItsQueueAndOthersStillReceive) {
  Counters c;
  Hub hub(c, Hub::Limits{.max_sessions = 10, .max_queue = 3});
  auto a = *hub.attach(key(1));
  auto b = *hub.attach(key(2));
  auto d = *hub.attach(key(4));
  for (int i = 0; i < 10; ++i) (void)hub.route(a, offer(1, 2), capsule("f"));
  EXPECT_EQ(c.offers_queue_full, 7u);
  EXPECT_EQ(hub.route(a, offer(1, 4), capsule("ok")), Hub::Route::Delivered);
  EXPECT_TRUE(hub.pop(d));
  int queued = 0;
  while (hub.pop(b)) ++queued;
  EXPECT_EQ(queued, 3);
}

TEST(Hub, ANewerStreamOfAKeyTakesOverAndDetachingTheOlderKeepsIt) {
  Counters c;
  Hub hub(c);
  auto a = *hub.attach(key(1));
  auto old_b = *hub.attach(key(2));
  auto new_b = *hub.attach(key(2));
  EXPECT_FALSE(hub.attached(old_b));
  EXPECT_TRUE(hub.attached(new_b));
  hub.detach(old_b);
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("x")), Hub::Route::Delivered);
  EXPECT_TRUE(hub.pop(new_b));
  hub.detach(new_b);
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("x")), Hub::Route::UnknownDestination);
}

TEST(Hub, IsBoundedInStreams) {
  Counters c;
  Hub hub(c, Hub::Limits{.max_sessions = 2, .max_queue = 1});
  auto a = hub.attach(key(1));
  EXPECT_TRUE(hub.attach(key(2)));
  EXPECT_FALSE(hub.attach(key(3)));
  hub.detach(*a);
  EXPECT_TRUE(hub.attach(key(3)));
}

}  // namespace
}  // namespace test_super_peer
