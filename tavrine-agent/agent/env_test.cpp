/*
 * Checks the environment readers by setting real variables and comparing what comes back. Most
 * cases sit in tables: a ScopedEnv guard sets the variable, the reader runs, and the guard clears
 * it before the next row. The environment belongs to the whole process, so tests that share a
 * variable can't run at the same time in one process.
 */
#include "tavrine-agent/agent/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrine_agent::agent::env {
namespace {

// Sets or clears one variable for the life of the guard.
class ScopedEnv {
 public:
  // A null `value` clears the variable, which lets a table row stand for "unset".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Removes the variable and doesn't bring back an earlier value, so the code after a guard sees
  // it as unset.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Kept as a pointer, not a copy: the name must outlive the guard, as string literals do.
  const char* name_;
};

TEST(EnvFlag, OnlyExactTrueAndFalseCount) {
  struct Case {
    const char* value;
    bool fallback, expected;
  };
  // The byte ff is not valid UTF-8 and so counts as absent; it appears with both fallbacks to show
  // that the fallback decides. "false" with a true fallback shows that the value itself is read.
  const Case cases[] = {
      {"true", false, true},   {"TRUE", false, false}, {"1", false, false},
      {" true", false, false}, {"yes", false, false},  {"", false, false},
      {"false", false, false}, {"false", true, false}, {"anything", true, true},
      {nullptr, true, true},   {"\xff", false, false}, {"\xff", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv e("TAVRINE_NODE_ECN_DSCP", c.value);
    EXPECT_EQ(env_flag("NODE_ECN_DSCP", c.fallback), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(EnvU64, IntegerRule) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  // 5000 is the fallback, so it marks a refused value. 18446744073709551615 is the largest that
  // fits and the next number is refused; "007" gives 7 because leading zeros are plain decimal.
  const Case cases[] = {
      {"+250", 250},
      {" 250", 5000},
      {"-1", 5000},
      {"0x10", 5000},
      {"", 5000},
      {"+", 5000},
      {"-", 5000},
      {"1_000", 5000},
      {"++1", 5000},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 5000},
      {"99999999999999999999", 5000},
      {"007", 7},
      {nullptr, 5000},
  };
  for (const auto& c : cases) {
    ScopedEnv e("TAVRINE_HOUSEKEEPING_INTERVAL", c.value);
    EXPECT_EQ(env_u64("HOUSEKEEPING_INTERVAL", 5000), c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(EnvString, ValueAsStoredAndSuffixUnchanged) {
  {
    ScopedEnv e("TAVRINE_API_LISTEN", "");
    EXPECT_EQ(env_api_listen(), "");  // empty disables the server, not the default
  }
  // The guard above has already cleared the variable, so this reads the default.
  EXPECT_EQ(env_api_listen(), "127.0.0.1:22527");
  {
    ScopedEnv e("TAVRINE_TUN_NAME", "");
    EXPECT_EQ(env_tun_name(), "tavrine");
  }
  {
    ScopedEnv e("TAVRINE_TUN_NAME", " tv0 ");
    EXPECT_EQ(env_tun_name(), " tv0 ");
  }
  {
    ScopedEnv e("TAVRINE_tun_name", "lower");
    EXPECT_EQ(env_string("tun_name", "x"), "lower");
    // The lower-case variable is still set here, but names differ by case, so the upper-case one
    // is absent.
    EXPECT_EQ(env_string("TUN_NAME", "x"), "x");
  }
}

TEST(EnvUdpPort, UntrimmedDecimalWithinRange) {
  struct Case {
    const char* value;
    std::optional<std::uint16_t> expected;
  };
  // "0" yields a port that is present and equal to 0, which is distinct from no port.
  const Case cases[] = {
      {"5000", 5000},          {" 5000", std::nullopt}, {"+5000", 5000}, {"70000", std::nullopt},
      {"", std::nullopt},      {"   ", std::nullopt},   {"0", 0},        {"65535", 65535},
      {"65536", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv e("TAVRINE_UDP_PORT", c.value);
    EXPECT_EQ(env_udp_port(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(EnvUdpAddrs, WhiteSpaceSeparatedAddresses) {
  auto two = parse_udp_addrs("192.0.2.1 2001:db8::1");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[0].is_v4());
  EXPECT_FALSE((*two)[1].is_v4());
  // A no-break space (U+00A0) separates words too.
  auto nbsp = parse_udp_addrs(
      "192.0.2.1\xc2\xa0"
      "192.0.2.2\t");
  ASSERT_TRUE(nbsp);
  EXPECT_EQ(nbsp->size(), 2u);
  EXPECT_TRUE(parse_udp_addrs("")->empty());
  EXPECT_TRUE(parse_udp_addrs("  \n")->empty());
  // A comma is not white space, so the whole text is one word and fails to parse.
  EXPECT_EQ(parse_udp_addrs("192.0.2.1,192.0.2.2").error(), "Invalid udp addresses");
  EXPECT_EQ(parse_udp_addrs("192.0.2.1 bogus").error(), "Invalid udp addresses");
}

TEST(EnvOwnRules, PingFallbackGrpcUrlAndBoundInterface) {
  struct Case {
    const char* value;
    bool on;
  };
  for (auto c : {Case{"yes", true}, Case{"Yes", false}, Case{"1", true}, Case{"TRUE", true},
                 Case{"True", false}, Case{"YES", true}, Case{nullptr, false}}) {
    ScopedEnv e("TAVRINE_FORCE_PING_FALLBACK", c.value);
    EXPECT_EQ(force_ping_fallback(), c.on) << (c.value ? c.value : "(unset)");
  }
  {
    ScopedEnv e("TAVRINE_CONTROLLER_GRPC_URL", "  https://c.example:443  ");
    EXPECT_EQ(env_controller_grpc_url(), "https://c.example:443");
  }
  {
    ScopedEnv e("TAVRINE_CONTROLLER_GRPC_URL", " \t ");
    EXPECT_EQ(env_controller_grpc_url(), std::nullopt);
  }
  {
    ScopedEnv e("TAVRINE_UDP_BOUND_IF", " 3 ");
    auto b = env_udp_bound_if();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->index, 3u);
  }
  // Each falls back to a name for its own reason: 0 is not above 0, "eth0" has letters, and "+3"
  // has a sign.
  for (const char* name : {"0", "eth0", "+3"}) {
    ScopedEnv e("TAVRINE_UDP_BOUND_IF", name);
    auto b = env_udp_bound_if();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->index, std::nullopt);
    EXPECT_EQ(b->name, name);
  }
}

TEST(EnvCommunicationTimeout, ReadOnceAndKept) {
  ScopedEnv first("TAVRINE_COMMUNICATION_TIMEOUT_SECS", "42");
  auto t = communication_timeout();
  ::setenv("TAVRINE_COMMUNICATION_TIMEOUT_SECS", "7", 1);
  // Compared with the first result, not with 42, because an earlier call in the same process would
  // already have fixed the value.
  EXPECT_EQ(communication_timeout(), t);
}

}  // namespace
}  // namespace tavrine_agent::agent::env
