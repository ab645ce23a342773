// Longest-prefix-match tables keyed by IPv4 and IPv6 prefixes.
//
// A key is its masked address and length: 10.1.2.3/16 and 10.1.0.0/16 are the same key. Inserting
// an existing key replaces its value in place. Lookups visit only the stored prefixes and branch
// points on the address's path, touch no lock and never allocate; inserts allocate as the table
// grows. A table is a value: copying it copies every node and value. Not for concurrent
// mutation; concurrent readers of an unchanging table are fine.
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

__extension__ using Uint128 = unsigned __int128;

// Each family works on its address as one unsigned integer, most significant bit first, so that
// a stored prefix is compared with an address in one masked operation.
struct Ipv4Bits {
  using Addr = Ipv4Addr;
  using Net = Ipv4Net;
  using Key = std::uint32_t;
  static constexpr std::uint8_t kWidth = 32;
  static Key key(const Addr& a) noexcept { return a.to_u32(); }
  static Key mask(std::uint8_t len) noexcept { return len == 0 ? 0 : ~Key{0} << (kWidth - len); }
  static bool bit(Key k, std::uint8_t i) noexcept { return (k >> (kWidth - 1 - i)) & 1u; }
  static std::uint8_t len(const Net& n) { return n.prefix > kWidth ? kWidth : n.prefix; }
  static Net masked(const Net& n) {
    std::uint8_t l = len(n);
    return Net{Addr::from_u32(n.addr.to_u32() & mask(l)), l};
  }
  static const Addr& addr(const Net& n) { return n.addr; }
};

struct Ipv6Bits {
  using Addr = Ipv6Addr;
  using Net = Ipv6Net;
  using Key = Uint128;
  static constexpr std::uint8_t kWidth = 128;
  static Key key(const Addr& a) noexcept {
    Key k = 0;
    for (std::uint8_t b : a.octets) k = k << 8 | b;
    return k;
  }
  static Key mask(std::uint8_t len) noexcept { return len == 0 ? 0 : ~Key{0} << (kWidth - len); }
  static bool bit(Key k, std::uint8_t i) noexcept {
    return static_cast<bool>((k >> (kWidth - 1 - i)) & 1u);
  }
  static std::uint8_t len(const Net& n) { return n.prefix > kWidth ? kWidth : n.prefix; }
  static Net masked(const Net& n) {
    std::uint8_t l = len(n);
    Net out{n.addr, l};
    for (std::uint8_t i = 0; i < 16; ++i) {
      int keep = static_cast<int>(l) - 8 * i;
      if (keep >= 8) continue;
      out.addr.octets[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff00u >> keep);
    }
    return out;
  }
  static const Addr& addr(const Net& n) { return n.addr; }
};

// A path-compressed binary trie. Node 0 is the root (the empty prefix); every other node is a
// stored prefix or a branch point where two stored prefixes part, so a chain of single-child
// bits costs one masked compare instead of a node per bit. A node's children are keyed by the
// address bit just past the node's own length. A table large enough for its top levels to be
// full also keeps, per value of the first kRootBits address bits, where the walk resumes below
// them and the best value above, so a lookup starts that many levels down.
template <typename Bits, typename V>
class BitTrie {
 public:
  using Addr = typename Bits::Addr;
  using Net = typename Bits::Net;
  using Key = typename Bits::Key;
  using Entry = std::pair<Net, V>;

  struct Match {
    Net prefix;  // masked
    const V* value;
  };

  std::optional<V> insert(const Net& prefix, V value) {
    Net net = Bits::masked(prefix);
    const Key key = Bits::key(Bits::addr(net));
    const std::uint8_t len = net.prefix;
    if (nodes_.empty()) nodes_.push_back(Node{});
    std::uint32_t n = 0;
    for (;;) {
      if (nodes_[n].len == len) return put(n, net, std::move(value), len);
      bool b = Bits::bit(key, nodes_[n].len);
      std::uint32_t c = nodes_[n].child[b];
      if (c == kNone) {
        std::uint32_t leaf = add_node(key, len);
        nodes_[n].child[b] = leaf;
        return put(leaf, net, std::move(value), len);
      }
      const Key ck = nodes_[c].key;
      const std::uint8_t clen = nodes_[c].len;
      std::uint8_t common = common_len(key, ck, len < clen ? len : clen);
      if (common == clen) {
        n = c;
        continue;
      }
      // The new prefix parts from the child's path before the child's length: it either sits
      // on that path itself or needs a branch node where the two part.
      std::uint32_t mid = add_node(key & Bits::mask(common), common);
      nodes_[mid].child[Bits::bit(ck, common)] = c;
      nodes_[n].child[b] = mid;
      if (common == len) return put(mid, net, std::move(value), common);
      std::uint32_t leaf = add_node(key, len);
      nodes_[mid].child[Bits::bit(key, common)] = leaf;
      return put(leaf, net, std::move(value), common);
    }
  }

  std::optional<Match> longest_match(const Addr& a) const noexcept {
    if (nodes_.empty()) return std::nullopt;
    const Key k = Bits::key(a);
    const Node* nodes = nodes_.data();
    const Node* node = nodes;
    std::uint32_t best = node->value;
    if (!root_.empty()) {
      const RootSlot& slot = root_[static_cast<std::size_t>(k >> (Bits::kWidth - kRootBits))];
      node = nodes + slot.node;
      best = slot.best;
    }
    while (node->len < Bits::kWidth) {
      std::uint32_t c = node->child[Bits::bit(k, node->len)];
      if (c == kNone) break;
      const Node* next = nodes + c;
      if (((k ^ next->key) & Bits::mask(next->len)) != 0) break;
      if (next->value != kNone) best = next->value;
      node = next;
    }
    if (best == kNone) return std::nullopt;
    return Match{entries_[best].first, &entries_[best].second};
  }

  const V* exact(const Net& prefix) const noexcept {
    if (nodes_.empty()) return nullptr;
    Net net = Bits::masked(prefix);
    const Key key = Bits::key(Bits::addr(net));
    std::uint32_t n = 0;
    while (nodes_[n].len < net.prefix) {
      n = nodes_[n].child[Bits::bit(key, nodes_[n].len)];
      if (n == kNone) return nullptr;
      const Node& node = nodes_[n];
      if (node.len > net.prefix || ((key ^ node.key) & Bits::mask(node.len)) != 0) return nullptr;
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
    Key key = 0;  // masked to `len`
    std::uint32_t child[2] = {kNone, kNone};
    std::uint32_t value = kNone;
    std::uint8_t len = 0;
  };

  // How many leading bits of `a` and `b` agree, at most `limit`.
  static std::uint8_t common_len(Key a, Key b, std::uint8_t limit) noexcept {
    std::uint8_t l = 0;
    while (l < limit && Bits::bit(a, l) == Bits::bit(b, l)) ++l;
    return l;
  }

  std::uint32_t add_node(Key key, std::uint8_t len) {
    nodes_.push_back(Node{key, {kNone, kNone}, kNone, len});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  // `shallowest`: the least length among the nodes the insert added or gave a value, all of
  // them prefixes of `net`.
  std::optional<V> put(std::uint32_t n, const Net& net, V value, std::uint8_t shallowest) {
    if (std::uint32_t v = nodes_[n].value; v != kNone) {
      std::optional<V> old(std::move(entries_[v].second));
      entries_[v].second = std::move(value);
      return old;
    }
    nodes_[n].value = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back(net, std::move(value));
    if (!root_.empty()) {
      // Only nodes within the first kRootBits bits decide a slot; those under `net`'s first
      // `shallowest` bits are the ones a new such node can change.
      if (shallowest <= kRootBits) {
        std::uint32_t count = std::uint32_t{1} << (kRootBits - shallowest);
        auto top =
            static_cast<std::uint32_t>(Bits::key(Bits::addr(net)) >> (Bits::kWidth - kRootBits));
        index_root(top & ~(count - 1), count);
      }
    } else if (entries_.size() >= kRootIndexFrom) {
      root_.resize(std::size_t{1} << kRootBits);
      index_root(0, std::uint32_t{1} << kRootBits);
    }
    return std::nullopt;
  }

  void index_root(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t s = first; s < first + count; ++s) {
      const Key k = static_cast<Key>(s) << (Bits::kWidth - kRootBits);
      std::uint32_t n = 0, best = nodes_[0].value;
      while (nodes_[n].len < kRootBits) {
        std::uint32_t c = nodes_[n].child[Bits::bit(k, nodes_[n].len)];
        if (c == kNone || nodes_[c].len > kRootBits) break;
        if (((k ^ nodes_[c].key) & Bits::mask(nodes_[c].len)) != 0) break;
        n = c;
        if (nodes_[n].value != kNone) best = nodes_[n].value;
      }
      root_[s] = RootSlot{n, best};
    }
  }

  // Below this many entries the walk from the root is short and the index not worth its 2 KiB.
  static constexpr std::size_t kRootIndexFrom = 64;
  static constexpr std::uint8_t kRootBits = 8;
  struct RootSlot {
    std::uint32_t node;
    std::uint32_t best;
  };

  std::vector<Node> nodes_;
  std::vector<Entry> entries_;
  std::vector<RootSlot> root_;  // empty, or one slot per value of the first kRootBits bits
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
