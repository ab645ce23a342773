// Which of the three kinds of UDP socket the node bound; the binding, the interface pinning and
// the candidate filters all key on it. Logged by name.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrine_p2p::endpoint {

enum class UdpSocketMode : std::uint8_t { Ipv4Only = 0, Ipv6Only = 1, DualStack = 2 };
std::string_view to_string(UdpSocketMode m);

}  // namespace tavrine_p2p::endpoint
