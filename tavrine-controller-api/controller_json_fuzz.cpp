// Controller reply bodies are outside input: every reader either fails with a description or
// gives a record, for any bytes. A challenge that reads is signed and sent back in our own
// writing, so that writing must read back to the same challenge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tavrine-controller-api/controller_json.hpp"

namespace {

namespace c = tavrine_controller_api::controller;

template <class R>
bool described(const std::expected<R, std::string>& r) {
  if (!r && r.error().empty()) std::abort();
  return r.has_value();
}

std::string reply_of(std::string payload, const std::string& hmac) {
  return "{\"challenge\":" + payload + ",\"hmac\":" + nlohmann::json(hmac).dump() + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto r = c::read_device_auth_challenge_response(body); described(r)) {
    std::string payload;
    c::write_device_challenge_payload_json(payload, r->challenge);
    auto back = c::read_device_auth_challenge_response(reply_of(payload, r->hmac));
    if (!back) std::abort();
    const auto &a = r->challenge, &b = back->challenge;
    if (a.type != b.type || a.public_key != b.public_key || a.nonce != b.nonce || a.iat != b.iat ||
        a.exp != b.exp || back->hmac != r->hmac) {
      std::abort();
    }
  }
  if (auto r = c::read_node_auth_challenge_response(body); described(r)) {
    std::string payload;
    c::write_node_challenge_payload_json(payload, r->challenge);
    auto back = c::read_node_auth_challenge_response(reply_of(payload, r->hmac));
    if (!back) std::abort();
    const auto &a = r->challenge, &b = back->challenge;
    if (a.type != b.type || a.public_key != b.public_key || a.nonce != b.nonce ||
        a.user_id != b.user_id || a.iat != b.iat || a.exp != b.exp || back->hmac != r->hmac) {
      std::abort();
    }
  }
  (void)described(c::read_node_link_response(body));
  (void)described(c::read_join_networks_with_keys_response(body));
  return 0;
}
