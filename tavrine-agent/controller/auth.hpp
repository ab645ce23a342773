// Node authentication at the controller: fetching a challenge with the clock check, signing it
// with the node's Ed25519 key, and linking the node to the signed-in user's account, which ends
// with the controller's shared secret stored in the configuration by the driver.
//
// Runs on the login task (or the handler's task); no lock is held across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/controller/client.hpp"
#include "tavrine-controller-api/controller_json.hpp"

namespace tavrine_agent::controller {

namespace api = tavrine_controller_api::controller;
using tavrine_p2p_proto::identity::SecretKey;

inline constexpr std::int64_t kAcceptedSkewSeconds = 80;
inline constexpr std::int64_t kShownSkewSeconds = 90;

// The challenge types this node signs: linking, and the device challenges by purpose.
inline constexpr std::string_view kNodeLinkChallengeType = "node-link";
inline constexpr std::string_view kDeviceAuthChallengeType = "device-auth";
inline constexpr std::string_view kDeviceDeleteChallengeType = "device-delete";

// The clock check of a challenge fetch: skew = now - (iat + round(rtt / 2)); at most 80 s either
// way passes, else SystemClockSkew (allowed 90, as users are told).
std::expected<void, ControllerClientError> check_clock_skew(std::int64_t iat, std::int64_t now,
                                                            double rtt_seconds,
                                                            ChallengePurpose purpose);

// A challenge this node may sign: issued for its own key and of the expected type. Anything else
// is refused (AuthenticationFailed), so that a controller cannot have the node sign for another
// key or another purpose.
std::expected<void, ControllerClientError> check_challenge_subject(std::string_view type,
                                                                   std::string_view public_key,
                                                                   std::string_view expected_type,
                                                                   const PubKey& node);

// The wall clock as Unix seconds (tests replace it).
using WallClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// GET "/nodes/me/auth-challenge" (Pairing) or "...?type=device-delete" (Delete), checked.
runtime::Task<std::expected<api::DeviceAuthChallengeResponse, ControllerClientError>>
request_device_auth_challenge(const ControllerClient& client, ChallengePurpose purpose, PubKey node,
                              WallClock clock = system_unix_seconds);

// GET "/users/me/node/auth-challenge" with the user's bearer token, checked (purpose Pairing).
runtime::Task<std::expected<api::NodeAuthChallengeResponse, ControllerClientError>>
request_node_auth_challenge(const ControllerClient& client, PubKey node,
                            WallClock clock = system_unix_seconds);

// Ed25519 over the signing message with the key's seed; the same label goes into the message and
// into `label`. Deterministic.
api::SignedNodeChallengeRequest sign_node_auth_challenge(const api::NodeAuthChallengeResponse& c,
                                                         const SecretKey& sk,
                                                         const std::optional<std::string>& label);
api::SignedDeviceChallengeRequest sign_device_auth_challenge(
    const api::DeviceAuthChallengeResponse& c, const SecretKey& sk,
    const std::optional<std::string>& label);

// A given label as it is (even empty); else the host name up to its first ".", ill-formed UTF-8
// replaced; none when that is empty.
std::optional<std::string> node_label(const std::optional<std::string>& given,
                                      std::string_view host_name);
// This machine's host name.
std::string host_name();

// The clock guidance alone for a skew, else "Failed to get auth challenge: {}".
std::string auth_challenge_error_text(const ControllerClientError& error);

struct LinkOptions {
  WallClock clock = system_unix_seconds;
  std::string host_name;  // empty: this machine's
  std::optional<std::string> label;
};

// Links the node to the account of `access_token`: challenge, signature, POST
// "/users/me/node/link", then the driver's store-credentials command with the controller URL used.
// Failure texts: "Failed to create controller client: {}", the clock guidance or "Failed to get
// auth challenge: {}", "Failed to link node: {}", "Failed to save config: {}".
runtime::Task<std::expected<void, std::string>> link_node_with_controller(
    const agent::AgentHandle& agent, agent::config::SecretString access_token,
    std::optional<std::string> email, LinkOptions options = {});

}  // namespace tavrine_agent::controller
