#include "tavrine-agent/agent/firewall/prefix_trie.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

namespace tavrine_agent::agent::firewall {
namespace {

using tavrine_controller_api::ip::ipv4_mask;

Ipv4Net trie_key(std::uint32_t addr, std::uint8_t len) {
  return Ipv4Net{Ipv4Addr::from_u32(addr), len};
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
    oracle[{len, key.addr.to_u32() & ipv4_mask(len)}] = i;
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
    auto m = trie.longest_match(Ipv4Addr::from_u32(a));
    ASSERT_EQ(m.has_value(), best.has_value()) << a;
    if (!best) continue;
    ASSERT_EQ(m->prefix.prefix, best->first) << a;
    ASSERT_EQ(m->prefix.addr.to_u32(), a & ipv4_mask(m->prefix.prefix)) << a;
    ASSERT_EQ(*m->value, best->second) << a;
  }
}

// Families seen as bit strings, so that one brute-force oracle serves both.
struct V4 {
  using Trie = Ipv4Trie<int>;
  using Net = Ipv4Net;
  using Addr = Ipv4Addr;
  static constexpr int kWidth = 32;
  static bool bit(const Addr& a, int i) { return (a.to_u32() >> (31 - i)) & 1u; }
  static void set(Addr& a, int i, bool v) {
    std::uint32_t m = 1u << (31 - i);
    a = Addr::from_u32(v ? a.to_u32() | m : a.to_u32() & ~m);
  }
  static Net net(const Addr& a, int len) { return Net{a, static_cast<std::uint8_t>(len)}; }
};
struct V6 {
  using Trie = Ipv6Trie<int>;
  using Net = Ipv6Net;
  using Addr = Ipv6Addr;
  static constexpr int kWidth = 128;
  static bool bit(const Addr& a, int i) { return (a.octets[i / 8] >> (7 - i % 8)) & 1u; }
  static void set(Addr& a, int i, bool v) {
    auto m = static_cast<std::uint8_t>(0x80u >> (i % 8));
    a.octets[i / 8] = static_cast<std::uint8_t>(v ? a.octets[i / 8] | m : a.octets[i / 8] & ~m);
  }
  static Net net(const Addr& a, int len) { return Net{a, static_cast<std::uint8_t>(len)}; }
};

template <typename F>
bool covers(const typename F::Net& p, const typename F::Addr& a) {
  for (int i = 0; i < p.prefix; ++i)
    if (F::bit(p.addr, i) != F::bit(a, i)) return false;
  return true;
}

// Prefixes drawn from a few stems, so that they nest, share long runs of bits and part at every
// depth (where a compressed path can go wrong); unmasked host bits are left in on purpose. Tables
// grow past the size at which lookups start below the root, and short prefixes keep coming
// after that.
template <typename F>
void check_against_brute_force(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<typename F::Addr> stems(4);
  for (auto& s : stems)
    for (int i = 0; i < F::kWidth; ++i) F::set(s, i, rng() & 1);
  auto near_stem = [&] {
    typename F::Addr a = stems[rng() % stems.size()];
    // Set a few bits, anywhere or among the first twelve, so paths share prefixes of every
    // length and part both near the root and deep down.
    for (int k = rng() % 4; k > 0; --k)
      F::set(a, static_cast<int>(rng() % (rng() & 1 ? F::kWidth : 12)), rng() & 1);
    return a;
  };
  for (int round = 0; round < 40; ++round) {
    typename F::Trie trie;
    std::vector<std::pair<typename F::Net, int>> inserted;  // latest value wins a repeated key
    int count = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < count; ++i) {
      int len;
      switch (rng() % 6) {
        case 0:
          len = 0;
          break;
        case 1:
          len = F::kWidth;
          break;
        case 2:
          len = static_cast<int>(rng() % 12);
          break;
        default:
          len = static_cast<int>(rng() % (F::kWidth + 1));
      }
      auto p = F::net(near_stem(), len);
      trie.insert(p, i);
      inserted.emplace_back(p, i);
      // Every prefix entered so far is found exactly, with its latest value.
      ASSERT_NE(trie.exact(p), nullptr);
      ASSERT_EQ(*trie.exact(p), i);
    }
    for (int probe = 0; probe < 400; ++probe) {
      typename F::Addr a = near_stem();
      int best_len = -1, best = -1;
      for (const auto& [p, v] : inserted)
        if (covers<F>(p, a) && p.prefix >= best_len) best_len = p.prefix, best = v;
      auto m = trie.longest_match(a);
      ASSERT_EQ(m.has_value(), best_len >= 0) << "round " << round;
      if (!m) continue;
      ASSERT_EQ(m->prefix.prefix, best_len) << "round " << round;
      ASSERT_TRUE(covers<F>(m->prefix, a)) << "round " << round;
      for (int i = best_len; i < F::kWidth; ++i) ASSERT_FALSE(F::bit(m->prefix.addr, i));
      ASSERT_EQ(*m->value, best) << "round " << round;
      // A prefix never entered is not found exactly, even when it lies on a stored path.
      int len = static_cast<int>(rng() % (F::kWidth + 1));
      bool stored = false;
      for (const auto& [p, v] : inserted) stored = stored || (p.prefix == len && covers<F>(p, a));
      ASSERT_EQ(trie.exact(F::net(a, len)) != nullptr, stored) << "round " << round;
    }
  }
}

TEST(PrefixTrie, MatchesBruteForceOnNestedPrefixesOfBothFamilies) {
  check_against_brute_force<V4>(7);
  check_against_brute_force<V6>(8);
}

TEST(PrefixTrie, KeysAreMaskedAndInsertReplaces) {
  Ipv4Trie<int> t;
  EXPECT_FALSE(t.insert(trie_key(0x0a010203, 16), 1));
  auto old = t.insert(trie_key(0x0a010000, 16), 2);  // the same key as written differently
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, 1);
  EXPECT_EQ(t.size(), 1u);
  auto m = t.longest_match(Ipv4Addr::from_u32(0x0a01ffff));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->prefix, trie_key(0x0a010000, 16));
  EXPECT_EQ(*m->value, 2);
  ASSERT_NE(t.exact(trie_key(0x0a01aaaa, 16)), nullptr);
  EXPECT_EQ(t.exact(trie_key(0x0a010000, 17)), nullptr);
  EXPECT_FALSE(t.longest_match(Ipv4Addr::from_u32(0x0b000000)));

  t.insert(trie_key(0, 0), 0);
  t.insert(trie_key(0x0a010203, 32), 3);
  EXPECT_EQ(*t.longest_match(Ipv4Addr::from_u32(0x0b000000))->value, 0);
  EXPECT_EQ(*t.longest_match(Ipv4Addr::from_u32(0x0a010203))->value, 3);
  EXPECT_EQ(*t.longest_match(Ipv4Addr::from_u32(0x0a010204))->value, 2);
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
