// The variants of a secret that a support bundle's scrubbing removes: the secret itself and its
// Base64 and hexadecimal encodings (and those of the bytes a hexadecimal secret encodes), each at
// least 8 bytes long, longest first. Single owner; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine_agent::agent::gateway {

class SecretRedactions {
 public:
  static constexpr std::size_t kMinLength = 8;
  // The trimmed text, its encodings and, for even-length hexadecimal text, the encodings of the
  // bytes it encodes.
  void add_secret(std::string_view secret);
  // Standard Base64 padded and unpadded, URL-safe padded and unpadded, upper and lower hex.
  void add_encoded_variants(std::span<const std::uint8_t> bytes);
  // Adds `candidate` when it is long enough and new, keeping the list longest first (stable).
  void add_candidate(std::string candidate);
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::vector<std::string> strings_;
};

}  // namespace tavrine_agent::agent::gateway
