#include "h3/datagram.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace h3
