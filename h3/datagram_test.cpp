#include "h3/datagram.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "h3/testing.hpp"

namespace h3 {
namespace {

TEST(HttpDatagram, QuarterStreamIdsRoundTrip) {
  for (std::uint64_t id : std::initializer_list<std::uint64_t>{
           0, 4, 8, 252, 256, std::uint64_t{1} << 40, (std::uint64_t{1} << 62) - 4}) {
    std::uint8_t buf[16];
    std::size_t n = put_quarter_stream_id(buf, id);
    buf[n] = 0x42;
    auto d = decode_datagram(Bytes(std::vector<std::uint8_t>(buf, buf + n + 1)));
    ASSERT_TRUE(d) << id;
    EXPECT_EQ(d->stream_id, id);
    EXPECT_EQ(testing::str(d->payload), "\x42");
  }
}

TEST(HttpDatagram, AnInvalidQuarterStreamIdIsADatagramError) {
  // Nothing; a cut varint; 2^60, whose stream id passes 2^62 - 1.
  for (const char* hex : {"", "40", "c0 00 00 00 00 00 00", "d0 00 00 00 00 00 00 00"}) {
    auto d = decode_datagram(testing::hex(hex));
    ASSERT_FALSE(d) << hex;
    EXPECT_EQ(d.error().code, code::H3_DATAGRAM_ERROR);
    EXPECT_EQ(d.error().reason, "invalid stream id");
  }
  EXPECT_TRUE(decode_datagram(testing::hex("cf ff ff ff ff ff ff ff")));
}

// The pool keeps about as many buffers as the QUIC layer holds at once and reuses them; a second
// with few in flight gives back what a passed burst left, down to one while none is.
TEST(HttpDatagram, ThePoolHoldsWhatIsInFlightAndReusesIt) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    // Datagrams the QUIC layer still holds when the next is filled: `first` for the first 2000;
    // then `then`, less `sway` in every other run of 64. The clock moves `step` per datagram.
    std::size_t first, then, sway;
    microseconds step;
    std::size_t slots;
  } cases[] = {
      {"each sent at once", 0, 0, 0, microseconds(1000), 1},
      {"a few queued", 3, 3, 0, microseconds(1000), 4},
      {"a burst queued", 100, 100, 0, microseconds(1000), 101},
      {"more than the bound", 1500, 1500, 0, microseconds(1000), 1024},
      {"a burst that passed", 100, 0, 0, microseconds(1000), 1},
      {"a burst that passed, a few still queued", 100, 2, 0, microseconds(1000), 4},
      {"a burst that passed under a second ago", 100, 0, 0, microseconds(100), 101},
      {"keep-alives after a burst", 100, 0, 0, std::chrono::seconds(3), 1},
      {"an idle tunnel that turns busy", 0, 100, 0, microseconds(1000), 101},
      {"a queue that fills and drains in batches", 100, 100, 100, microseconds(1000), 101},
      {"a busy queue after a larger burst", 1000, 300, 0, microseconds(1000), 1001},
  };
  const std::uint8_t head[] = {0x04};
  const std::vector<std::uint8_t> payload(1200, 0x5a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramPool pool;
    base::ManualClock clock;
    std::deque<Bytes> queued;
    std::set<const std::uint8_t*> storage;
    for (int i = 0; i < 8000; ++i) {
      Bytes b = pool.filled(head, payload, clock);
      ASSERT_EQ(b.size(), 1 + payload.size());
      EXPECT_EQ(b.span()[0], 0x04);
      EXPECT_EQ(b.span()[1200], 0x5a);
      // Once warm, no datagram needs storage of its own.
      if (i >= 7000) storage.insert(b.span().data());
      queued.push_back(std::move(b));
      const std::size_t in_flight = i < 2000 ? c.first : c.then - (i / 64 % 2 ? c.sway : 0);
      while (queued.size() > in_flight) queued.pop_front();
      clock.advance(c.step);
    }
    EXPECT_EQ(pool.slots(), c.slots);
    if (c.first < 1024) {
      EXPECT_LE(storage.size(), c.slots);
    }
  }
}

}  // namespace
}  // namespace h3
