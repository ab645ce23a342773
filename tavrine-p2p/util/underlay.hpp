// Underlay helpers: interface kinds by name, the host's temporary IPv6 addresses, and the
// network change monitor the underlay observer waits on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/ip_addr.hpp"
#include "runtime/poll.hpp"

namespace tavrine_p2p::util::underlay {

// Kind bits of an interface name (see the bit list in the implementation).
inline constexpr std::uint32_t kKindLoopbackFlag = 1u << 0;
inline constexpr std::uint32_t kKindLo = 1u << 1;
inline constexpr std::uint32_t kKindLo0 = 1u << 2;
inline constexpr std::uint32_t kKindContainsLoopback = 1u << 3;
inline constexpr std::uint32_t kKindTun = 1u << 4;
inline constexpr std::uint32_t kKindFeth = 1u << 5;
inline constexpr std::uint32_t kKindTavrinePrefix = 1u << 6;
inline constexpr std::uint32_t kKindContainsTavrine = 1u << 7;
inline constexpr std::uint32_t kKindDockerPrefix = 1u << 8;
inline constexpr std::uint32_t kKindContainsDocker = 1u << 9;
inline constexpr std::uint32_t kKindBridge = 1u << 10;
inline constexpr std::uint32_t kKindZt = 1u << 11;
inline constexpr std::uint32_t kKindWg = 1u << 12;
inline constexpr std::uint32_t kKindAwdl = 1u << 13;
inline constexpr std::uint32_t kKindOverlayVendor = 1u << 14;
inline constexpr std::uint32_t kKindWireguardWintun = 1u << 15;
inline constexpr std::uint32_t kKindOpenvpnTap = 1u << 16;
inline constexpr std::uint32_t kKindHypervisor = 1u << 17;
// The kinds found by case-insensitive substring tests.
inline constexpr std::uint32_t kSubstringKinds =
    kKindContainsLoopback | kKindContainsTavrine | kKindContainsDocker | kKindOverlayVendor |
    kKindWireguardWintun | kKindOpenvpnTap | kKindHypervisor;

std::uint32_t classify_interface_name(std::string_view name, bool loopback);

// The host's temporary (privacy) IPv6 addresses; empty when they cannot be read.
std::set<base::Ipv6Addr> local_unicast_addresses();

// A queue of change notifications from the network change monitor.
class NotificationSource {
 public:
  enum class Next { Notification, Empty, Ended };
  virtual ~NotificationSource() = default;
  // Ready with Notification or Ended; pending (waker stored) while nothing is queued.
  virtual runtime::Poll<Next> poll_next(runtime::Context& cx) = 0;
  // Without waiting: Notification, Empty or Ended.
  virtual Next try_next() = 0;
};

// Starts the monitor of the calling thread's network namespace (interface, address and default
// route changes); none, after a DEBUG line, when it does not start.
std::unique_ptr<NotificationSource> watch_underlay_changes();

}  // namespace tavrine_p2p::util::underlay
