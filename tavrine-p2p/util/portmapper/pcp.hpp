// PCP MAP requests and responses (RFC 6887) for one UDP port: the wire format only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/ip_addr.hpp"

namespace tavrine_p2p::util::portmapper::pcp {

inline constexpr std::uint16_t kServerPort = 5351;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kOpMap = 1;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::size_t kMapSize = 60;

using Nonce = std::array<std::uint8_t, 12>;

struct MapRequest {
  std::uint32_t lifetime = 0;  // 0 deletes the mapping
  base::IpAddr client_ip;      // the address the request leaves from
  Nonce nonce{};
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;
  std::optional<base::IpAddr> suggested_external_ip;
};

struct MapResponse {
  std::uint8_t result = 0;  // 0 SUCCESS
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  Nonce nonce{};
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  base::IpAddr external_ip;
};

std::array<std::uint8_t, kMapSize> encode_map(const MapRequest& r);
// None for anything but a MAP response for UDP of the right size and version.
std::optional<MapResponse> decode_map_response(std::span<const std::uint8_t> bytes);

// Whether a server kept its mappings between two answers (RFC 6887 section 8.5; NAT-PMP's
// seconds-since-epoch field, RFC 6886 section 3.6, follows the same rule): its epoch went back by
// more than a second, or it moved out of step with the time this client saw pass (a sixteenth
// plus two seconds of slack either way), means it restarted and lost them.
bool epoch_continues(std::uint32_t previous_epoch, std::uint32_t epoch,
                     std::chrono::seconds client_elapsed);

// 16 address bytes as PCP carries them: IPv6, or IPv4 as ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> to_wire(const base::IpAddr& ip);
base::IpAddr from_wire(std::span<const std::uint8_t, 16> bytes);

}  // namespace tavrine_p2p::util::portmapper::pcp
