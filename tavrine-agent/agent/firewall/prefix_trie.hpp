// Longest-prefix-match tables keyed by IPv4 and IPv6 prefixes.
//
// A key is its masked address and length: 10.1.2.3/16 and 10.1.0.0/16 are the same key. Inserting
// an existing key replaces its value in place. Lookups walk at most one node per address bit,
// touch no lock and never allocate; inserts allocate as the table grows. A table is a value:
// copying it copies every node and value. Not for concurrent mutation; concurrent readers of an
// unchanging table are fine.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::firewall {

using tavrine_controller_api::ip::Ipv4Addr;
using tavrine_controller_api::ip::Ipv4Net;
using tavrine_controller_api::ip::Ipv6Addr;
using tavrine_controller_api::ip::Ipv6Net;

namespace detail {

struct Ipv4Bits {
  using Addr = Ipv4Addr;
  using Net = Ipv4Net;
  static constexpr std::uint8_t kWidth = 32;
  static bool bit(const Addr& a, std::uint8_t i) { return (a.value >> (31 - i)) & 1u; }
  static std::uint8_t len(const Net& n) { return n.prefix > kWidth ? kWidth : n.prefix; }
  static Net masked(const Net& n) {
    std::uint8_t l = len(n);
    return Net{Addr{n.addr.value & tavrine_controller_api::ip::ipv4_mask(l)}, l};
  }
  static const Addr& addr(const Net& n) { return n.addr; }
};

struct Ipv6Bits {
  using Addr = Ipv6Addr;
  using Net = Ipv6Net;
  static constexpr std::uint8_t kWidth = 128;
  static bool bit(const Addr& a, std::uint8_t i) { return (a.bytes[i / 8] >> (7 - i % 8)) & 1u; }
  static std::uint8_t len(const Net& n) { return n.prefix > kWidth ? kWidth : n.prefix; }
  static Net masked(const Net& n) {
    std::uint8_t l = len(n);
    Net out{n.addr, l};
    for (std::uint8_t i = 0; i < 16; ++i) {
      int keep = static_cast<int>(l) - 8 * i;
      if (keep >= 8) continue;
      out.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff00u >> keep);
    }
    return out;
  }
  static const Addr& addr(const Net& n) { return n.addr; }
};

// One binary trie: node 0 is the root; each node may hold the index of a value.
template <typename Bits, typename V>
class BitTrie {
 public:
  using Addr = typename Bits::Addr;
  using Net = typename Bits::Net;
  using Entry = std::pair<Net, V>;

  struct Match {
    Net prefix;  // masked
    const V* value;
  };

  std::optional<V> insert(const Net& prefix, V value) {
    Net key = Bits::masked(prefix);
    if (nodes_.empty()) nodes_.emplace_back();
    std::uint32_t n = 0;
    for (std::uint8_t i = 0; i < key.prefix; ++i) {
      bool b = Bits::bit(Bits::addr(key), i);
      if (nodes_[n].child[b] == kNone) {
        nodes_[n].child[b] = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
      }
      n = nodes_[n].child[b];
    }
    if (std::uint32_t v = nodes_[n].value; v != kNone) {
      std::optional<V> old(std::move(entries_[v].second));
      entries_[v].second = std::move(value);
      return old;
    }
    nodes_[n].value = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back(key, std::move(value));
    return std::nullopt;
  }

  std::optional<Match> longest_match(const Addr& a) const noexcept {
    if (nodes_.empty()) return std::nullopt;
    std::uint32_t best = kNone;
    std::uint32_t n = 0;
    for (std::uint8_t i = 0;; ++i) {
      const Node& node = nodes_[n];
      if (node.value != kNone) best = node.value;
      if (i == Bits::kWidth) break;
      std::uint32_t next = node.child[Bits::bit(a, i)];
      if (next == kNone) break;
      n = next;
    }
    if (best == kNone) return std::nullopt;
    return Match{entries_[best].first, &entries_[best].second};
  }

  const V* exact(const Net& prefix) const noexcept {
    Net key = Bits::masked(prefix);
    if (nodes_.empty()) return nullptr;
    std::uint32_t n = 0;
    for (std::uint8_t i = 0; i < key.prefix; ++i) {
      n = nodes_[n].child[Bits::bit(Bits::addr(key), i)];
      if (n == kNone) return nullptr;
    }
    std::uint32_t v = nodes_[n].value;
    return v == kNone ? nullptr : &entries_[v].second;
  }
  V* exact(const Net& prefix) noexcept {
    return const_cast<V*>(static_cast<const BitTrie*>(this)->exact(prefix));
  }

  // Entries in first-insertion order; a replaced value keeps its place.
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  struct Node {
    std::uint32_t child[2] = {kNone, kNone};
    std::uint32_t value = kNone;
  };
  std::vector<Node> nodes_;
  std::vector<Entry> entries_;
};

}  // namespace detail

template <typename V>
using Ipv4Trie = detail::BitTrie<detail::Ipv4Bits, V>;
template <typename V>
using Ipv6Trie = detail::BitTrie<detail::Ipv6Bits, V>;

// The pair of tables with one value type. Every prefix the agent enters is IPv4; the IPv6 half
// exists so that a table answers for either family.
template <typename V>
struct IpPrefixTrie {
  Ipv4Trie<V> v4;
  Ipv6Trie<V> v6;
};

}  // namespace tavrine_agent::agent::firewall
