// The userspace firewall's connection tracker: it records the flows of outbound packets and, for
// inbound packets under a rule list, admits the replies to flows this node opened, the ICMP errors
// about their packets (destination unreachable, fragmentation needed, time exceeded), and the
// later packets of flows the rules admitted. It never blocks an outbound packet and logs nothing.
//
// Three tables (UDP, ICMP echo, TCP), each bounded to 16384 flows and hashed with its own random
// key. Times are the caller's monotonic instants. Not thread-safe: the firewall's lock guards it.
// No operation allocates except when a table grows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/siphash.hpp"

namespace tavrine_agent::agent::firewall {

struct FlowKey {
  std::uint32_t first = 0, second = 0;  // addresses
  std::uint16_t first_port = 0, second_port = 0;
  FlowKey reversed() const { return {second, first, second_port, first_port}; }
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct EchoKey {
  std::uint32_t first = 0, second = 0;
  std::uint16_t id = 0;
  friend bool operator==(const EchoKey&, const EchoKey&) = default;
};

// The creating side sent the flow's first packet; the answering side is the other one.
enum class TcpFlowState : std::uint8_t {
  SynSent = 2,      // outbound SYN
  SynReceived = 3,  // SYN-ACK from the answering side, or an inbound SYN
  Established = 4,
  FinCreator = 5,       // FIN from the creating side
  FinCreatorAcked = 6,  // that FIN acknowledged
  FinAnswerer = 7,      // FIN from the answering side first
  FinBoth = 8,          // both FINs, the answering side's without ACK
  FinAnswererThenCreator = 9,
  Closing = 10,
};

base::Duration tcp_state_timeout(TcpFlowState state);

inline constexpr std::size_t kConntrackFlowCap = 16384;
inline constexpr base::Duration kConntrackUdpTimeout = std::chrono::seconds(30);

inline void hash_key(base::SipHasher13& h, const FlowKey& k) {
  h.write_u64_le(static_cast<std::uint64_t>(k.first) << 32 | k.second);
  h.write_u64_le(static_cast<std::uint64_t>(k.first_port) << 16 | k.second_port);
}
inline void hash_key(base::SipHasher13& h, const EchoKey& k) {
  h.write_u64_le(static_cast<std::uint64_t>(k.first) << 32 | k.second);
  h.write_u64_le(k.id);
}

namespace detail {

// Open addressing with linear probing; the slot array doubles up to twice the cap, so probes
// stay short and a full table still finds its first occupied slot at once.
template <typename Key, typename Value>
class FlowTable {
 public:
  explicit FlowTable(base::SipKey key) : key_(key) {}

  Value* find(const Key& k) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(k);; i = next(i)) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == k) return &s.value;
    }
  }

  void erase(const Key& k) {
    if (slots_.empty()) return;
    for (std::size_t i = home(k);; i = next(i)) {
      Slot& s = slots_[i];
      if (!s.used) return;
      if (s.key == k) {
        remove_at(i);
        return;
      }
    }
  }

  // Enters or overwrites; a new key in a full table first evicts the first occupied slot.
  void put(const Key& k, const Value& v) {
    if (Value* existing = find(k)) {
      *existing = v;
      return;
    }
    if (size_ >= kConntrackFlowCap) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].used) {
          remove_at(i);
          break;
        }
      }
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = home(k);; i = next(i)) {
      Slot& s = slots_[i];
      if (s.used) continue;
      s = Slot{k, v, true};
      ++size_;
      return;
    }
  }

  // Removes every flow for which `pred(value)` holds.
  template <typename Pred>
  void erase_if(Pred pred) {
    // Removal shifts later members of a cluster back into the freed slot, which is looked at
    // again; members that wrap round to the front may be looked at twice, which is harmless.
    for (std::size_t i = 0; i < slots_.size();) {
      if (slots_[i].used && pred(slots_[i].value)) {
        remove_at(i);
      } else {
        ++i;
      }
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    Key key{};
    Value value{};
    bool used = false;
  };

  std::size_t home(const Key& k) const {
    base::SipHasher13 h(key_);
    hash_key(h, k);
    return static_cast<std::size_t>(h.finish()) & (slots_.size() - 1);
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void remove_at(std::size_t i) {
    slots_[i].used = false;
    --size_;
    // Backward shift: pull later cluster members whose home lies at or before the hole.
    for (std::size_t j = next(i); slots_[j].used; j = next(j)) {
      std::size_t h = home(slots_[j].key);
      bool movable = i <= j ? (h <= i || h > j) : (h <= i && h > j);
      if (!movable) continue;
      slots_[i] = slots_[j];
      slots_[j].used = false;
      i = j;
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    size_ = 0;
    for (const Slot& s : old)
      if (s.used) put(s.key, s.value);
  }

  base::SipKey key_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace detail

class Conntrack {
 public:
  enum class Direction : std::uint8_t { Forward, Reverse };

  // Fresh random hash keys for each table.
  Conntrack();
  // For tests that need reproducible tables.
  Conntrack(base::SipKey udp, base::SipKey icmp, base::SipKey tcp);

  void track_outbound(std::span<const std::uint8_t> packet, std::size_t header_len,
                      base::Instant now);
  // `rules_verdict`: whether the route's rule list admits the packet.
  bool match_inbound(std::span<const std::uint8_t> packet, std::size_t header_len,
                     base::Instant now, bool rules_verdict);

  std::size_t udp_flows() const { return udp_.size(); }
  std::size_t icmp_flows() const { return icmp_.size(); }
  std::size_t tcp_flows() const { return tcp_.size(); }
  // The state of the TCP flow stored under `key`, or 0 when there is none.
  std::uint8_t tcp_state(const FlowKey& key);

 private:
  struct TcpFlow {
    base::Instant seen{};
    TcpFlowState state = TcpFlowState::SynSent;
  };

  void sweep(base::Instant now);
  bool advance_tcp_flow(const FlowKey& key, Direction dir, std::uint8_t flags, base::Instant now);
  bool refresh_udp_flow(const FlowKey& key, base::Instant now);
  // An ICMP error (`h` is its IPv4 header length) whose quoted header is that of a packet this
  // node sent on a tracked, unexpired flow. Changes nothing.
  bool quotes_tracked_flow(std::span<const std::uint8_t> packet, std::size_t h, base::Instant now);
  bool track_tcp_syn(const FlowKey& key, std::uint8_t flags, base::Instant now);

  detail::FlowTable<FlowKey, base::Instant> udp_;
  detail::FlowTable<EchoKey, base::Instant> icmp_;
  detail::FlowTable<FlowKey, TcpFlow> tcp_;
  bool swept_ = false;
  base::Instant last_sweep_{};
};

}  // namespace tavrine_agent::agent::firewall
