/*
 * Checks that settings survive encoding and decoding, and that hand-written payloads are accepted
 * or refused with the right code.
 */
#include "h3/settings.hpp"

#include <gtest/gtest.h>

#include "h3/frame.hpp"
#include "h3/testing.hpp"

namespace h3 {
namespace {

TEST(Settings, OursRoundTripAndGreaseIsIgnored) {
  Settings s;
  // 2^62 - 1 is the largest value a QUIC varint can hold, so this field takes the eight-byte form.
  s.max_field_section_size = (std::uint64_t{1} << 62) - 1;
  s.enable_connect_protocol = true;
  s.h3_datagram = true;
  // The equality below holds only if the decoder drops the extra pair, as Settings has no field
  // for it.
  auto wire = encode_settings(s, std::pair{grease_id(7), 12345});
  auto back = decode_settings(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(Settings, MalformedFramesAreConnectionErrors) {
  // 4008 is a single two-byte varint of value 8, so that row has a complete id and no value.
  struct Case {
    const char* name;
    const char* hex;
    std::uint64_t code;  // 0: accepted
  } cases[] = {
      {"empty", "", 0},
      {"unknown id", "2a 05", 0},
      {"connect protocol", "08 01", 0},
      {"truncated pair", "08", code::H3_FRAME_ERROR},
      {"truncated varint", "4008", code::H3_FRAME_ERROR},
      {"duplicate", "06 10 06 10", code::H3_SETTINGS_ERROR},
      {"duplicate unknown", "2a 00 2a 01", code::H3_SETTINGS_ERROR},
      {"HTTP/2 ENABLE_PUSH", "02 00", code::H3_SETTINGS_ERROR},
      {"HTTP/2 MAX_CONCURRENT_STREAMS", "03 05", code::H3_SETTINGS_ERROR},
      {"HTTP/2 INITIAL_WINDOW_SIZE", "04 05", code::H3_SETTINGS_ERROR},
      {"HTTP/2 MAX_FRAME_SIZE", "05 05", code::H3_SETTINGS_ERROR},
      {"connect protocol 2", "08 02", code::H3_SETTINGS_ERROR},
      {"datagram 2", "33 02", code::H3_SETTINGS_ERROR},
  };
  for (const auto& c : cases) {
    auto r = decode_settings(testing::hex(c.hex).span());
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.name;
    } else {
      // Stops before r.error() is touched, which is undefined while r holds a value.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
      EXPECT_EQ(r.error().scope, Violation::Scope::Connection);
    }
  }
}

}  // namespace
}  // namespace h3
