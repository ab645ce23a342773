// The answer the datapath gives an IPv6 packet, which the overlay does not carry: an ICMPv6
// destination unreachable (RFC 4443) written back to the TUN device, so that the application
// gives up the IPv6 address at once and tries the next one.
//
// Pure and allocation-free (the answer is built into a caller's buffer); any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrine_agent::agent::netif::ipv6 {

inline constexpr std::size_t kHeaderLen = 40;
inline constexpr std::uint8_t kCodeAdministrativelyProhibited = 1;
// An ICMPv6 error and its quote stay within the minimum IPv6 MTU (RFC 4443 2.4 c).
inline constexpr std::size_t kMaxErrorLen = 1280;
using ErrorBuffer = std::array<std::uint8_t, kMaxErrorLen>;

// RFC 4443 2.4 e: an IPv6 header that is whole, neither address multicast nor the source
// unspecified, and not itself an ICMPv6 error message.
bool may_answer_with_error(std::span<const std::uint8_t> packet);

// A destination-unreachable answer to `packet` with `code`, from its destination to its source,
// quoting as much of it as fits in `kMaxErrorLen`. Returns the answer's length within `out`.
std::size_t build_unreachable(std::span<const std::uint8_t> packet, std::uint8_t code,
                              ErrorBuffer& out);

}  // namespace tavrine_agent::agent::netif::ipv6
