// The controller HTTP API's JSON records (node link, device authentication and deletion, join
// with keys) and the byte strings the agent signs or authenticates. Readers take a reply body
// and fail with the JSON reader's description; writers append compact JSON. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine_controller_api::controller {

struct DeviceAuthChallengePayload {
  std::string type, public_key, nonce;
  std::int64_t iat = 0, exp = 0;
};

struct NodeAuthChallengePayload {
  std::string type, public_key, nonce, user_id;
  std::int64_t iat = 0, exp = 0;
};

struct DeviceAuthChallengeResponse {
  DeviceAuthChallengePayload challenge;
  std::string hmac;
};

struct NodeAuthChallengeResponse {
  NodeAuthChallengePayload challenge;
  std::string hmac;
};

struct NodeLinkResponse {
  std::string shared_secret;
};

struct JoinedNetworkInfo {
  std::string id, name;
};

struct JoinNetworksWithKeysResponse {
  std::vector<JoinedNetworkInfo> joined_networks;
};

struct ChallengeSignature {
  std::string alg;    // "Ed25519"
  std::string value;  // URL-safe base64 without padding
};

struct SignedNodeChallengeRequest {
  NodeAuthChallengePayload challenge;
  std::string hmac;
  std::optional<std::string> label;
  ChallengeSignature signature;
};

struct SignedDeviceChallengeRequest {
  DeviceAuthChallengePayload challenge;
  std::string hmac;
  std::optional<std::string> label;
  ChallengeSignature signature;
};

struct JoinNetworksWithKeysRequest {
  std::vector<std::string> join_keys;
};

// Objects or arrays of the field values in order; every field required, unlisted keys skipped,
// a key given twice refused; iat/exp any JSON integer in the signed 64-bit range.
std::expected<DeviceAuthChallengeResponse, std::string> read_device_auth_challenge_response(
    std::string_view body);
std::expected<NodeAuthChallengeResponse, std::string> read_node_auth_challenge_response(
    std::string_view body);
std::expected<NodeLinkResponse, std::string> read_node_link_response(std::string_view body);
std::expected<JoinNetworksWithKeysResponse, std::string> read_join_networks_with_keys_response(
    std::string_view body);

void write_node_challenge_payload_json(std::string& out, const NodeAuthChallengePayload& p);
void write_device_challenge_payload_json(std::string& out, const DeviceAuthChallengePayload& p);
void write_challenge_signature_json(std::string& out, const ChallengeSignature& s);
void write_signed_node_challenge_json(std::string& out, const SignedNodeChallengeRequest& r);
void write_signed_challenge_json(std::string& out, const SignedDeviceChallengeRequest& r);
void write_join_keys_request_json(std::string& out, const JoinNetworksWithKeysRequest& r);

std::string i64_to_decimal_string(std::int64_t v);
std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> data);
// Decimal timestamp, then the 32 raw bytes of SHA-256 of the body.
std::vector<std::uint8_t> hmac_request_message(std::int64_t timestamp,
                                               std::span<const std::uint8_t> body);
std::vector<std::uint8_t> node_challenge_signing_message(std::string_view type,
                                                         std::string_view public_key,
                                                         std::string_view nonce,
                                                         std::string_view user_id, std::int64_t iat,
                                                         std::int64_t exp, std::string_view hmac,
                                                         const std::optional<std::string>& label);
std::vector<std::uint8_t> device_challenge_signing_message(std::string_view type,
                                                           std::string_view public_key,
                                                           std::string_view nonce, std::int64_t iat,
                                                           std::int64_t exp, std::string_view hmac,
                                                           const std::optional<std::string>& label);

}  // namespace tavrine_controller_api::controller
