#include "tavrine-agent/agent/firewall/prefix_trie.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

namespace tavrine_agent::agent::firewall {
namespace {

using tavrine_controller_api::ip::ipv4_mask;

Ipv4Net trie_key(std::uint32_t addr, std::uint8_t len) {
  return Ipv4Net{Ipv4Addr{addr}, len};
}

TEST(PrefixTrie, MatchesBruteForceOverRandomPrefixes) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> len_dist(0, 32);
  Ipv4Trie<int> trie;
  // The oracle: every (length, masked address) with its latest value, probed longest first.
  std::map<std::pair<int, std::uint32_t>, int> oracle;
  std::vector<Ipv4Net> keys;
  for (int i = 0; i < 20000; ++i) {
    // Skewed towards long prefixes, with enough short ones that prefixes nest.
    std::uint8_t len = static_cast<std::uint8_t>(std::max(len_dist(rng), len_dist(rng)));
    Ipv4Net key = trie_key(rng(), len);
    trie.insert(key, i);
    oracle[{len, key.addr.value & ipv4_mask(len)}] = i;
    keys.push_back(key);
  }
  EXPECT_EQ(trie.size(), oracle.size());
  for (int i = 0; i < 100000; ++i) {
    // Half of the addresses fall inside a known prefix, half are random.
    std::uint32_t a = rng();
    if (i % 2 == 0) {
      const Ipv4Net& k = keys[rng() % keys.size()];
      a = k.network() | (a & ~ipv4_mask(k.prefix));
    }
    std::optional<std::pair<int, int>> best;  // (length, value)
    for (int len = 32; len >= 0 && !best; --len) {
      auto it = oracle.find({len, a & ipv4_mask(static_cast<std::uint8_t>(len))});
      if (it != oracle.end()) best.emplace(len, it->second);
    }
    auto m = trie.longest_match(Ipv4Addr{a});
    ASSERT_EQ(m.has_value(), best.has_value()) << a;
    if (!best) continue;
    ASSERT_EQ(m->prefix.prefix, best->first) << a;
    ASSERT_EQ(m->prefix.addr.value, a & ipv4_mask(m->prefix.prefix)) << a;
    ASSERT_EQ(*m->value, best->second) << a;
  }
}

TEST(PrefixTrie, KeysAreMaskedAndInsertReplaces) {
  Ipv4Trie<int> t;
  EXPECT_FALSE(t.insert(trie_key(0x0a010203, 16), 1));
  auto old = t.insert(trie_key(0x0a010000, 16), 2);  // the same key as written differently
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, 1);
  EXPECT_EQ(t.size(), 1u);
  auto m = t.longest_match(Ipv4Addr{0x0a01ffff});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->prefix, trie_key(0x0a010000, 16));
  EXPECT_EQ(*m->value, 2);
  ASSERT_NE(t.exact(trie_key(0x0a01aaaa, 16)), nullptr);
  EXPECT_EQ(t.exact(trie_key(0x0a010000, 17)), nullptr);
  EXPECT_FALSE(t.longest_match(Ipv4Addr{0x0b000000}));

  t.insert(trie_key(0, 0), 0);
  t.insert(trie_key(0x0a010203, 32), 3);
  EXPECT_EQ(*t.longest_match(Ipv4Addr{0x0b000000})->value, 0);
  EXPECT_EQ(*t.longest_match(Ipv4Addr{0x0a010203})->value, 3);
  EXPECT_EQ(*t.longest_match(Ipv4Addr{0x0a010204})->value, 2);
}

TEST(PrefixTrie, Ipv6HalfMatchesLongestPrefix) {
  auto v6 = [](std::string_view text, std::uint8_t len) {
    return Ipv6Net{*tavrine_controller_api::ip::parse_ipv6(text), len};
  };
  Ipv6Trie<int> t;
  t.insert(v6("::", 1), 1);
  t.insert(v6("8000::", 1), 2);
  t.insert(v6("2001:db8:ffff::1", 33), 3);  // masked to 2001:db8:8000::/33
  auto at = [&](std::string_view a) {
    auto m = t.longest_match(*tavrine_controller_api::ip::parse_ipv6(a));
    return m ? *m->value : -1;
  };
  EXPECT_EQ(at("::1"), 1);
  EXPECT_EQ(at("ffff::1"), 2);
  EXPECT_EQ(at("2001:db8:8000::5"), 3);
  EXPECT_EQ(at("2001:db8:7fff::5"), 1);
  EXPECT_NE(t.exact(v6("2001:db8:8000::", 33)), nullptr);
}

}  // namespace
}  // namespace tavrine_agent::agent::firewall
