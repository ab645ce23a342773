// Hex helpers for the byte vectors of the MASQUE tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace masque_proto::testing {

// Hex text with optional blanks between bytes ("11 02 02 00").
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  auto bytes = base::hex_decode(digits);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}
inline base::Bytes hex_bytes(std::string_view text) {
  return base::Bytes::copy_from(hex(text));
}
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  return base::hex_encode_lower(bytes);
}

}  // namespace masque_proto::testing
