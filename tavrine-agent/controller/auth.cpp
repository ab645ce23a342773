#include "tavrine-agent/controller/auth.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "base/base64.hpp"
#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace tavrine_agent::controller {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::auth";
using Kind = ControllerClientError::Kind;

std::array<std::uint8_t, 64> ed25519_sign(const SecretKey& sk, std::span<const std::uint8_t> msg,
                                          std::string_view site) {
  auto seed = sk.seed();
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  OPENSSL_cleanse(seed.data(), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1 && len == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) base::fatal(site);
  return sig;
}

std::int64_t half_round_trip(double rtt_seconds) {
  double half = std::round(rtt_seconds * 0.5);  // halves away from zero
  if (std::isnan(half)) return 0;
  if (half >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  if (half <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(half);
}

// The fetch with the clock check, shared by both challenge kinds.
template <typename T, typename Reader>
runtime::Task<std::expected<T, ControllerClientError>> fetch_challenge(
    const ControllerClient& client, std::string path, ChallengePurpose purpose, WallClock clock,
    Reader read) {
  auto start = std::chrono::steady_clock::now();
  auto response = co_await client.send_controller_request("GET", std::move(path), std::nullopt);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto challenge = parse_controller_json_response<T>(*response, read);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  double rtt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (auto skew = check_clock_skew(challenge->challenge.iat, clock(), rtt, purpose); !skew)
    co_return std::unexpected(std::move(skew.error()));
  co_return std::move(*challenge);
}

}  // namespace

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<void, ControllerClientError> check_clock_skew(std::int64_t iat, std::int64_t now,
                                                            double rtt_seconds,
                                                            ChallengePurpose purpose) {
  // Saturating, so that a hostile iat cannot wrap the difference into the accepted window.
  __int128 skew =
      static_cast<__int128>(now) - (static_cast<__int128>(iat) + half_round_trip(rtt_seconds));
  if (skew >= -kAcceptedSkewSeconds && skew <= kAcceptedSkewSeconds) return {};
  ControllerClientError e;
  e.kind = Kind::SystemClockSkew;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  e.skew_seconds = skew > kMax ? kMax : skew < kMin ? kMin : static_cast<std::int64_t>(skew);
  e.allowed_seconds = kShownSkewSeconds;
  e.during = purpose;
  return std::unexpected(std::move(e));
}

std::expected<void, ControllerClientError> check_challenge_subject(std::string_view type,
                                                                   std::string_view public_key,
                                                                   std::string_view expected_type,
                                                                   const PubKey& node) {
  if (public_key != node.to_string()) {
    return std::unexpected(ControllerClientError::with_reason(
        Kind::AuthenticationFailed, "the controller's challenge names another node's key"));
  }
  if (type != expected_type) {
    return std::unexpected(ControllerClientError::with_reason(
        Kind::AuthenticationFailed,
        fmt::format("the controller's challenge is of type '{}' where '{}' was asked for", type,
                    expected_type)));
  }
  return {};
}

runtime::Task<std::expected<api::DeviceAuthChallengeResponse, ControllerClientError>>
request_device_auth_challenge(const ControllerClient& client, ChallengePurpose purpose, PubKey node,
                              WallClock clock) {
  std::string path = purpose == ChallengePurpose::Delete
                         ? "/nodes/me/auth-challenge?type=device-delete"
                         : "/nodes/me/auth-challenge";
  auto c = co_await fetch_challenge<api::DeviceAuthChallengeResponse>(
      client, std::move(path), purpose, std::move(clock),
      [](std::string_view body) { return api::read_device_auth_challenge_response(body); });
  if (!c) co_return c;
  auto subject = check_challenge_subject(
      c->challenge.type, c->challenge.public_key,
      purpose == ChallengePurpose::Delete ? kDeviceDeleteChallengeType : kDeviceAuthChallengeType,
      node);
  if (!subject) co_return std::unexpected(std::move(subject.error()));
  co_return c;
}

runtime::Task<std::expected<api::NodeAuthChallengeResponse, ControllerClientError>>
request_node_auth_challenge(const ControllerClient& client, PubKey node, WallClock clock) {
  auto c = co_await fetch_challenge<api::NodeAuthChallengeResponse>(
      client, "/users/me/node/auth-challenge", ChallengePurpose::Pairing, std::move(clock),
      [](std::string_view body) { return api::read_node_auth_challenge_response(body); });
  if (!c) co_return c;
  auto subject = check_challenge_subject(c->challenge.type, c->challenge.public_key,
                                         kNodeLinkChallengeType, node);
  if (!subject) co_return std::unexpected(std::move(subject.error()));
  co_return c;
}

api::SignedNodeChallengeRequest sign_node_auth_challenge(const api::NodeAuthChallengeResponse& c,
                                                         const SecretKey& sk,
                                                         const std::optional<std::string>& label) {
  const auto& p = c.challenge;
  auto msg = api::node_challenge_signing_message(p.type, p.public_key, p.nonce, p.user_id, p.iat,
                                                 p.exp, c.hmac, label);
  auto sig = ed25519_sign(sk, msg, "sign challenge");
  return {p, c.hmac, label, {"Ed25519", base::base64url_encode(sig)}};
}

api::SignedDeviceChallengeRequest sign_device_auth_challenge(
    const api::DeviceAuthChallengeResponse& c, const SecretKey& sk,
    const std::optional<std::string>& label) {
  const auto& p = c.challenge;
  auto msg = api::device_challenge_signing_message(p.type, p.public_key, p.nonce, p.iat, p.exp,
                                                   c.hmac, label);
  auto sig = ed25519_sign(sk, msg, "sign device auth challenge");
  return {p, c.hmac, label, {"Ed25519", base::base64url_encode(sig)}};
}

std::optional<std::string> node_label(const std::optional<std::string>& given,
                                      std::string_view host) {
  if (given) return given;
  // The label is signed as UTF-8 and sent as JSON text: a host name of other bytes (a legacy
  // tool's Latin-1) would be read otherwise by the controller and fail the signature.
  std::string label = base::utf8_lossy(host.substr(0, host.find('.')));
  if (label.empty()) return std::nullopt;
  return label;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string auth_challenge_error_text(const ControllerClientError& error) {
  if (error.kind == Kind::SystemClockSkew) return error.to_string();
  return fmt::format("Failed to get auth challenge: {}", error.to_string());
}

runtime::Task<std::expected<void, std::string>> link_node_with_controller(
    const agent::AgentHandle& agent, agent::config::SecretString access_token,
    std::optional<std::string> email, LinkOptions options) {
  std::string base_url;
  SecretKey sk;
  PubKey pk;
  std::shared_ptr<agent::components::PeerEndpoint> endpoint;
  {
    auto state = agent::lock_state(agent.shared(), "device_auth_flow_read_auth_config");
    base_url = state->config.controller_url();
    sk = state->config.identity.sk;
    pk = state->config.identity.pk;
    endpoint = state->node;
  }
  auto interface = agent::endpoint_primary_interface(endpoint);
  auto client = ControllerClient::create(
      base_url, ControllerAuth{ControllerAuth::Bearer{std::move(access_token)}}, pk, interface);
  if (!client) {
    auto text = fmt::format("Failed to create controller client: {}", client.error().to_string());
    BASE_LOG_ERROR(kLog, "{}", text);
    co_return std::unexpected(std::move(text));
  }
  BASE_LOG_TRACE(kLog, "Requesting node auth challenge from controller");
  auto challenge = co_await request_node_auth_challenge(**client, pk, options.clock);
  if (!challenge) {
    BASE_LOG_ERROR(kLog, "Failed to get auth challenge: {}", challenge.error().to_string());
    co_return std::unexpected(auth_challenge_error_text(challenge.error()));
  }
  auto label =
      node_label(options.label, options.host_name.empty() ? host_name() : options.host_name);
  auto signed_challenge = sign_node_auth_challenge(*challenge, sk, label);
  std::string body;
  api::write_signed_node_challenge_json(body, signed_challenge);
  BASE_LOG_TRACE(kLog, "Linking node with controller");
  auto response =
      co_await (*client)->send_controller_request("POST", "/users/me/node/link", std::move(body));
  std::expected<api::NodeLinkResponse, ControllerClientError> link =
      std::unexpected(ControllerClientError{});
  if (response) {
    link = parse_controller_json_response<api::NodeLinkResponse>(
        *response, [](std::string_view b) { return api::read_node_link_response(b); });
  } else {
    link = std::unexpected(std::move(response.error()));
  }
  if (!link) {
    auto text = fmt::format("Failed to link node: {}", link.error().to_string());
    BASE_LOG_ERROR(kLog, "{}", text);
    co_return std::unexpected(std::move(text));
  }
  BASE_LOG_TRACE(kLog, "Persisting controller credentials");
  auto [tx, rx] = runtime::oneshot::channel<agent::CommandResult>();
  agent::config::SecretString secret(std::move(link->shared_secret));
  auto sent = agent::send_driver_command(
      agent.shared(), agent::event::Command{agent::command::SetSharedSecret{
                          base_url, std::move(secret), std::move(email), std::move(tx)}});
  if (!sent)
    co_return std::unexpected(fmt::format("Failed to save config: {}", sent.error().to_string()));
  auto reply = co_await std::move(rx);
  if (!reply) {
    co_return std::unexpected(fmt::format("Failed to save config: {}",
                                          agent::driver_reply_channel_closed_error().to_string()));
  }
  if (!*reply) {
    co_return std::unexpected(fmt::format("Failed to save config: {}", reply->error().to_string()));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrine_agent::controller
