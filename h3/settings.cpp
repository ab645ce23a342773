/*
 * Turns a Settings value into a run of varint pairs, id then value, and back. Encoding leaves out
 * the optional settings that are absent or false, and decoding gets those back from the defaults
 * of a fresh Settings. Decoding reads the whole payload before it looks for repeated ids, so a
 * truncated pair or a forbidden id is reported ahead of a duplicate.
 */
#include "h3/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "h3/frame.hpp"
#include "quorel-proto/coding.hpp"

namespace h3 {

std::vector<std::uint8_t> encode_settings(
    const Settings& s, std::optional<std::pair<std::uint64_t, std::uint64_t>> grease) {
  std::vector<std::uint8_t> out;
  auto pair = [&](std::uint64_t id, std::uint64_t v) {
    append_varint(out, id);
    append_varint(out, v);
  };
  pair(setting::kQpackMaxTableCapacity, s.qpack_max_table_capacity);
  pair(setting::kQpackBlockedStreams, s.qpack_blocked_streams);
  // Presence decides here, not the value: a limit of 0 is still written, since leaving it out
  // would announce no limit.
  if (s.max_field_section_size) pair(setting::kMaxFieldSectionSize, *s.max_field_section_size);
  if (s.enable_connect_protocol) pair(setting::kEnableConnectProtocol, 1);
  if (s.h3_datagram) pair(setting::kH3Datagram, 1);
  if (grease) pair(grease->first, grease->second);
  return out;
}

std::expected<Settings, Violation> decode_settings(std::span<const std::uint8_t> payload) {
  Settings s;
  quorel_proto::Cursor c(payload);
  std::vector<std::uint64_t> seen;
  auto boolean = [](std::uint64_t id, std::uint64_t v) -> std::expected<bool, Violation> {
    if (v > 1)
      return std::unexpected(Violation::connection(
          code::H3_SETTINGS_ERROR, fmt::format("setting {:#x} must be 0 or 1, got {}", id, v)));
    return v == 1;
  };
  while (c.remaining() > 0) {
    auto id = c.get_var();
    // A failed id is copied into value, so the cursor is not read again after an error. With
    // payload 08 the id reads as 8 and the value read fails.
    auto value = id ? c.get_var() : id;
    if (!id || !value)
      return std::unexpected(
          Violation::connection(code::H3_FRAME_ERROR, "truncated SETTINGS frame"));
    // Ids that the switch ignores are recorded too, so a repeated unknown id is still caught.
    seen.push_back(*id);
    switch (*id) {
      case setting::kQpackMaxTableCapacity:
        s.qpack_max_table_capacity = *value;
        break;
      case setting::kQpackBlockedStreams:
        s.qpack_blocked_streams = *value;
        break;
      case setting::kMaxFieldSectionSize:
        s.max_field_section_size = *value;
        break;
      case setting::kEnableConnectProtocol: {
        auto b = boolean(*id, *value);
        if (!b) return std::unexpected(b.error());
        s.enable_connect_protocol = *b;
        break;
      }
      case setting::kH3Datagram: {
        auto b = boolean(*id, *value);
        if (!b) return std::unexpected(b.error());
        s.h3_datagram = *b;
        break;
      }
      case 0x00:
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
        return std::unexpected(Violation::connection(
            code::H3_SETTINGS_ERROR, fmt::format("HTTP/2 setting {:#x} in SETTINGS", *id)));
      default:
        break;
    }
  }
  // Sorting puts equal ids side by side, which adjacent_find needs: ids 6, 1, 6 become 1, 6, 6 and
  // 0x6 is reported.
  std::sort(seen.begin(), seen.end());
  if (auto d = std::adjacent_find(seen.begin(), seen.end()); d != seen.end())
    return std::unexpected(Violation::connection(code::H3_SETTINGS_ERROR,
                                                 fmt::format("setting {:#x} given twice", *d)));
  return s;
}

}  // namespace h3
