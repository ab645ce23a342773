#include "tavrine-agent/agent/gateway/redaction.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::gateway {

void SecretRedactions::add_candidate(std::string candidate) {
  if (candidate.size() < kMinLength) return;
  if (std::find(strings_.begin(), strings_.end(), candidate) != strings_.end()) return;
  strings_.push_back(std::move(candidate));
  std::stable_sort(strings_.begin(), strings_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void SecretRedactions::add_encoded_variants(std::span<const std::uint8_t> bytes) {
  using base::Base64Alphabet;
  using base::Base64Padding;
  add_candidate(base::base64_encode(bytes, Base64Alphabet::kStandard, Base64Padding::kPadded));
  add_candidate(base::base64_encode(bytes, Base64Alphabet::kStandard, Base64Padding::kNone));
  add_candidate(base::base64_encode(bytes, Base64Alphabet::kUrlSafe, Base64Padding::kPadded));
  add_candidate(base::base64_encode(bytes, Base64Alphabet::kUrlSafe, Base64Padding::kNone));
  add_candidate(base::hex_encode_upper(bytes));
  add_candidate(base::hex_encode_lower(bytes));
}

void SecretRedactions::add_secret(std::string_view secret) {
  std::string_view text = tavrine_controller_api::ip::trim(secret);
  if (text.size() < kMinLength) return;
  add_candidate(std::string(text));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
  add_encoded_variants(bytes);
  bool hex = text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (!hex) return;
  auto decoded = base::hex_decode(text);
  if (!decoded) return;
  add_encoded_variants(*decoded);
}

}  // namespace tavrine_agent::agent::gateway
