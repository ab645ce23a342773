/*
 * Checks the duration parser and the duration, byte size and count formatters against fixed
 * values. The parser table compares whole std::expected values, so a success is checked by its
 * nanoseconds and a failure by its exact message.
 */
#include "tavrine-agent/agent/bundle/duration.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::agent::bundle {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, Reads) {
  // Case matters in a unit: "1m" is 60 s, "1M" a month of 30.44 days. "1000years" is about 3.2e19
  // ns, above the signed 64-bit limit of about 9.2e18, while the 20-digit number is too large even
  // before its unit counts.
  struct Case {
    std::string_view text;
    std::expected<std::chrono::nanoseconds, std::string> want;
  } cases[] = {
      {"1m", 60s},
      {"1m 30s", 90s},
      {"1h2m5s", 3725s},
      {"1500ms", 1500ms},
      {"2 days", 172800s},
      {"1M", 2630016s},
      {"1y", 31557600s},
      {"3\xC2\xB5s", 3us},
      {"", std::unexpected("value was empty")},
      {"   ", std::unexpected("value was empty")},
      {"10", std::unexpected("time unit needed, for example 10sec or 10ms")},
      {"s", std::unexpected("expected number at 0")},
      {"5s!", std::unexpected("invalid character at 2")},
      {"5 fortnights",
       std::unexpected("unknown time unit \"fortnights\", supported units: ns, us/\xC2\xB5s, ms, "
                       "sec, min, hours, days, weeks, months, years (and few variations)")},
      {"1000years", std::unexpected("number is too large or cannot be represented without a lack "
                                    "of precision (values below 1ns are not supported)")},
      {"99999999999999999999s",
       std::unexpected("number is too large or cannot be represented without a lack of precision "
                       "(values below 1ns are not supported)")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
}

TEST(DurationText, WritesAndSizesAndCounts) {
  EXPECT_EQ(format_duration(0s), "0s");
  EXPECT_EQ(format_duration(60s), "1m");
  EXPECT_EQ(format_duration(90s), "1m 30s");
  EXPECT_EQ(format_duration(3725s), "1h 2m 5s");
  EXPECT_EQ(format_duration(172800s), "2days");
  EXPECT_EQ(format_duration(86400s + 1500ms), "1day 1s 500ms");
  EXPECT_EQ(format_byte_size(512), "512 B");
  EXPECT_EQ(format_byte_size(1536), "1.5 KiB");
  // 1048575 / 1024 is 1023.999, which rounds to 1024.0; the unit follows the byte count, not the
  // rounded figure, so this is not "1.0 MiB".
  EXPECT_EQ(format_byte_size(1048575), "1024.0 KiB");
  EXPECT_EQ(format_byte_size(5242880), "5.0 MiB");
  EXPECT_EQ(format_byte_size(2516582), "2.4 MiB");
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(1234), "1,234");
  EXPECT_EQ(format_count(1234567), "1,234,567");
}

}  // namespace
}  // namespace tavrine_agent::agent::bundle
