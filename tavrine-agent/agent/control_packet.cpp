#include "tavrine-agent/agent/control_packet.hpp"

namespace tavrine_agent::agent::control_packet {

bool is_control_packet(std::span<const std::uint8_t> packet, std::size_t header_len,
                       std::uint16_t port, PortSide side) {
  constexpr std::uint8_t kUdp = 17;
  if (packet.size() < 20 || header_len < 20 || header_len > packet.size()) return false;
  if (packet[9] != kUdp) return false;
  // The bytes after the header of a non-first fragment are payload, not a UDP header.
  std::uint16_t fragment_offset = static_cast<std::uint16_t>((packet[6] & 0x1f) << 8 | packet[7]);
  if (fragment_offset != 0) return false;
  if (packet.size() - header_len < 8) return false;
  std::size_t at = header_len + (side == PortSide::Destination ? 2 : 0);
  auto found = static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]);
  return found == port;
}

}  // namespace tavrine_agent::agent::control_packet
