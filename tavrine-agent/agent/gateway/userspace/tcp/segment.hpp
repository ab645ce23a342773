// TCP segment helpers of the gateway's flow manager: the reset for a segment that belongs to no
// flow (RFC 9293, 3.10.7.1), the per-peer budget of such resets, and the MSS clamp of a peer's
// SYN. Pure; the budget is owned by the manager task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "tavrine-agent/agent/gateway/userspace/packets.hpp"

namespace tavrine_agent::agent::gateway::userspace::tcp {

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// The reset that answers `packet`, or none: a packet with a bad IPv4 or TCP checksum, a
// fragment, inconsistent lengths, or a segment that carries RST itself.
std::optional<Bytes> build_stray_reset(std::span<const std::uint8_t> packet);

// Calls `fn(kind, at, len)` for each option in [begin, end) of `p` (a TCP header's options), up
// to the end-of-options kind or the first option whose length does not fit.
template <typename Fn>
void for_each_tcp_option(std::span<const std::uint8_t> p, std::size_t begin, std::size_t end,
                         Fn&& fn) {
  for (std::size_t at = begin; at < end;) {
    const std::uint8_t kind = p[at];
    if (kind == 0) break;
    if (kind == 1) {
      ++at;
      continue;
    }
    if (at + 1 >= end) break;
    const std::uint8_t len = p[at + 1];
    if (len < 2 || at + len > end) break;
    fn(kind, at, len);
    at += len;
  }
}

// A token bucket per peer: 100 resets at once, one more every 10 ms.
struct StrayResetBudget {
  static constexpr std::uint32_t kTokens = 100;
  static constexpr auto kStep = std::chrono::milliseconds(10);
  base::Instant last_refill{};
  std::uint32_t tokens = kTokens;
  // Takes one token; false when the bucket is empty.
  bool take(base::Instant now);
};

// A copy of a SYN whose MSS option exceeds `mtu - 52` rewritten to that value (checksum again),
// when the segment also carries a timestamps option; otherwise none (the segment stays as is).
std::optional<Bytes> clamp_syn_mss(std::span<const std::uint8_t> packet, std::uint16_t mtu);

}  // namespace tavrine_agent::agent::gateway::userspace::tcp
