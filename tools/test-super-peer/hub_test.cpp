/*
 * Exercises the hub by itself, with no sockets or tasks: offers go in through the source's stream,
 * come out by popping the destination's, and the counters are checked afterwards. A pop removes
 * what it returns, so a second pop that finds nothing shows that a single capsule was waiting. The
 * later tests open a second stream for one key and follow its queue through attach and detach. The
 * hub keeps a reference to its counters, so each test declares them first and they outlive it.
 */
#include "tools/test-super-peer/hub.hpp"

#include <gtest/gtest.h>

namespace test_super_peer {
namespace {

namespace sp = tavrine_p2p_proto::super_peer::client;

// All 32 bytes take the value `b`, so equal arguments give equal keys and different arguments
// different ones.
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

// Plain text serves as the capsule because route takes the decoded offer and the capsule bytes as
// separate arguments; the tag only has to be recognisable when it is popped.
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
  // Refused offers count as received too: 1 forged + 1 with an unknown destination = 2.
  EXPECT_EQ(c.offers_received, 2u);
}

TEST(Hub, AFloodedDestinationShedsBeyondItsQueueAndOthersStillReceive) {
  Counters c;
  Hub hub(c, Hub::Limits{.max_sessions = 10, .max_queue = 3});
  auto a = *hub.attach(key(1));
  auto b = *hub.attach(key(2));
  auto d = *hub.attach(key(4));
  for (int i = 0; i < 10; ++i) (void)hub.route(a, offer(1, 2), capsule("f"));
  // Ten offers meet a queue of 3 that nobody pops: 3 wait and 7 are dropped.
  EXPECT_EQ(c.offers_queue_full, 7u);
  EXPECT_EQ(hub.route(a, offer(1, 4), capsule("ok")), Hub::Route::Delivered);
  EXPECT_TRUE(hub.pop(d));
  int queued = 0;
  while (hub.pop(b)) ++queued;
  EXPECT_EQ(queued, 3);
}

// An absent capsule becomes "(none)", which keeps it distinct from an empty one and makes a failed
// comparison readable.
std::string text(const std::optional<base::Bytes>& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : "(none)";
}

// A client that upgrades opens its newer stream before it closes the older one, and may close
// them in either order: the key's offers follow the newest open stream, and what waited on a
// stream that stopped receiving moves with them.
TEST(Hub, OffersFollowTheNewestOpenStreamOfAKeyWithWhatWaitedOnTheOldOne) {
  Counters c;
  Hub hub(c);
  auto a = *hub.attach(key(1));
  auto old_b = *hub.attach(key(2));
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("queued on the old one")), Hub::Route::Delivered);
  auto new_b = *hub.attach(key(2));
  EXPECT_FALSE(hub.attached(old_b));
  EXPECT_TRUE(hub.attached(new_b));
  EXPECT_EQ(c.signal_superseded, 1u);
  EXPECT_FALSE(hub.pop(old_b));
  EXPECT_EQ(text(hub.pop(new_b)), "queued on the old one");

  // The newer one ends first: the older, still open, receives again, with what waited.
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("queued on the new one")), Hub::Route::Delivered);
  hub.detach(new_b);
  EXPECT_TRUE(hub.attached(old_b));
  EXPECT_EQ(text(hub.pop(old_b)), "queued on the new one");
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("after")), Hub::Route::Delivered);
  EXPECT_EQ(text(hub.pop(old_b)), "after");

  // An older stream that ends leaves the newest receiving.
  auto newest_b = *hub.attach(key(2));
  hub.detach(old_b);
  EXPECT_TRUE(hub.attached(newest_b));
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("x")), Hub::Route::Delivered);
  EXPECT_EQ(text(hub.pop(newest_b)), "x");
  hub.detach(newest_b);
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("x")), Hub::Route::UnknownDestination);
  // The four Delivered results; moving a capsule between streams of a key does not count it again.
  EXPECT_EQ(c.offers_forwarded, 4u);
}

TEST(Hub, AHandOverKeepsToTheQueueBound) {
  Counters c;
  Hub hub(c, Hub::Limits{.max_sessions = 10, .max_queue = 2});
  auto a = *hub.attach(key(1));
  auto old_b = *hub.attach(key(2));
  (void)hub.route(a, offer(1, 2), capsule("1"));
  (void)hub.route(a, offer(1, 2), capsule("2"));
  auto new_b = *hub.attach(key(2));
  // The attach above moved "1" and "2" to the new stream, so the old one has room for a capsule of
  // its own, which the coming hand-over must queue behind.
  hub.push(old_b, capsule("own"));
  EXPECT_EQ(hub.route(a, offer(1, 2), capsule("3")), Hub::Route::QueueFull);
  // "1" and "2" return behind "own", but the bound is 2: "1" fits and "2" is dropped. With the
  // refused "3" that makes two counted drops.
  hub.detach(new_b);
  EXPECT_EQ(text(hub.pop(old_b)), "own");
  EXPECT_EQ(text(hub.pop(old_b)), "1");
  EXPECT_FALSE(hub.pop(old_b));
  EXPECT_EQ(c.offers_queue_full, 2u);
}

TEST(Hub, IsBoundedInStreams) {
  Counters c;
  Hub hub(c, Hub::Limits{.max_sessions = 2, .max_queue = 1});
  auto a = hub.attach(key(1));
  EXPECT_TRUE(hub.attach(key(2)));
  EXPECT_FALSE(hub.attach(key(3)));
  // Closing a stream frees its place, so the key refused just above is now accepted.
  hub.detach(*a);
  EXPECT_TRUE(hub.attach(key(3)));
}

}  // namespace
}  // namespace test_super_peer
