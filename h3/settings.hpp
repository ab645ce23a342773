// The SETTINGS frame (RFC 9114 section 7.2.4) with the settings of QPACK (RFC 9204), extended
// CONNECT (RFC 9220) and HTTP datagrams (RFC 9297).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "h3/error.hpp"

namespace h3 {

namespace setting {
inline constexpr std::uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kH3Datagram = 0x33;
}  // namespace setting

struct Settings {
  std::uint64_t qpack_max_table_capacity = 0;
  std::uint64_t qpack_blocked_streams = 0;
  // None: no limit announced.
  std::optional<std::uint64_t> max_field_section_size;
  bool enable_connect_protocol = false;
  bool h3_datagram = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The payload of our SETTINGS frame. `grease`, when given, adds that (reserved id, value) pair.
std::vector<std::uint8_t> encode_settings(
    const Settings& s,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> grease = std::nullopt);

// Reads a peer's SETTINGS payload. Unknown and reserved-for-grease ids are ignored. Errors, all
// connection errors: a truncated pair (H3_FRAME_ERROR); an id given twice, an HTTP/2 setting id,
// or a boolean setting other than 0 or 1 (H3_SETTINGS_ERROR).
std::expected<Settings, Violation> decode_settings(std::span<const std::uint8_t> payload);

}  // namespace h3
