// Whether an IPv4 packet on the overlay datapath is one of the agent's own control-plane UDP
// packets, which must never travel inside the tunnel. Pure, allocation-free, any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tavrine_agent::agent::control_packet {

enum class PortSide : std::uint8_t { Source, Destination };

// `packet`: the whole IPv4 packet; `header_len`: the IHL field times 4, already checked by the
// caller to be within `packet`. `port` in host order. Only a first fragment (fragment offset 0)
// carries the UDP header, so later fragments are never control packets.
bool is_control_packet(std::span<const std::uint8_t> packet, std::size_t header_len,
                       std::uint16_t port, PortSide side);

}  // namespace tavrine_agent::agent::control_packet
