// Base32 of RFC 4648 with the alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567".
//
// Bits are taken most significant first in groups of five; a last partial group is filled with
// zero bits on the right. Without padding the text is ceil(8 * n / 5) characters (52 for a 32-byte
// key); with padding it is rounded up to a multiple of 8 with "=". Pure, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace base {

enum class Base32Padding { kNone, kPadded };

std::string base32_encode(std::span<const std::uint8_t> bytes,
                          Base32Padding padding = Base32Padding::kNone);

}  // namespace base
