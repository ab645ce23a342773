// The controller's REST API client: one client per controller operation (linking, a challenge
// with its follow-up request, a join, a leave, a logout), dropped when the operation ends, which
// wipes its credential. Requests carry the node's key in "tavrine-pk" and are authenticated with
// nothing, the user's bearer token, or the node's `HMAC-Auth` value over the body.
//
// A client is used by the one task that made it, one request at a time; its requests run on the
// runtime's blocking pool. Nothing here retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/config_secret.hpp"
#include "tavrine-agent/http_client.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::controller {

using tavrine_p2p_proto::identity::PubKey;

// Which challenge raised a clock-skew error.
enum class ChallengePurpose { Pairing, Delete };

struct ControllerClientError {
  enum class Kind {
    ClientBuildFailed,       // "Failed to build HTTP client: {reason}"
    RequestFailed,           // "HTTP request failed: {reason}"
    ResponseBodyReadFailed,  // "Failed to read response body: {reason}"
    ResponseBodyJsonFailed,  // "Failed to parse response body as JSON: {reason}"
    AuthenticationFailed,    // "Authentication failed: {reason}"
    SystemClockSkew,         // the clock guidance
    ResponseError,           // "Controller response error {status}"
  };
  Kind kind = Kind::RequestFailed;
  std::string reason;  // every kind but the last two; it carries its own prefix
  std::int64_t skew_seconds = 0;
  std::int64_t allowed_seconds = 0;
  ChallengePurpose during = ChallengePurpose::Pairing;
  long status = 0;
  std::string body;

  static ControllerClientError with_reason(Kind kind, std::string reason) {
    ControllerClientError e;
    e.kind = kind;
    e.reason = std::move(reason);
    return e;
  }
  std::string to_string() const;
  // The variant's name and its named fields in braces.
  std::string debug() const;
};

// 125 s -> "2m 5s", 90000 s -> "1day 1h", 0 -> "0s" (years, months, days, h, m, s).
std::string format_skew_duration(std::uint64_t seconds);

// The controller's JSON error document: its optional `error` text.
std::expected<std::optional<std::string>, std::string> read_controller_error_body(
    std::string_view body);

struct ControllerAuth {
  struct None {};
  struct Bearer {
    agent::config::SecretString access_token;
  };
  struct Hmac {
    agent::config::SecretString shared_secret;  // URL-safe base64 without padding
  };
  std::variant<None, Bearer, Hmac> value;
};

// "HMAC-Auth {seconds}:sha256:32:hmac:{mac}", the MAC being HMAC-SHA256 of the decimal seconds
// followed by SHA-256 of the body, keyed with the decoded secret, in URL-safe base64 without
// padding. Fails with AuthenticationFailed ("shared secret is not valid base64: {}") for a secret
// that is not strict URL-safe base64 without padding.
std::expected<std::string, ControllerClientError> hmac_auth_header_value(
    std::string_view shared_secret, std::int64_t unix_seconds, std::span<const std::uint8_t> body);

struct ControllerResponse {
  long status = 0;
  std::string text;
};

class ControllerClient {
 public:
  // Builds the controller HTTP client (30 s, pinned to `interface` when named). On failure
  // ClientBuildFailed ("Failed to create HTTP client: {}"), and the credential is wiped.
  static std::expected<std::unique_ptr<ControllerClient>, ControllerClientError> create(
      std::string base_url, ControllerAuth auth, std::optional<PubKey> node,
      std::optional<std::string> interface);
  // For tests and callers with a client of their own.
  ControllerClient(std::string base_url, ControllerAuth auth, std::optional<PubKey> node,
                   std::shared_ptr<const http_client::HttpClient> http)
      : base_url_(std::move(base_url)),
        auth_(std::move(auth)),
        node_(node),
        http_(std::move(http)) {}

  // The request for base URL + path: "Connection: close", the authorization, "tavrine-pk", one
  // "Content-Type: application/json", and the body when it is not empty. `now` is the Unix time
  // of the HMAC. A credential over plain http to anything but a loopback host is refused
  // (AuthenticationFailed): the token, or a replayable MAC, would cross the network in clear.
  std::expected<http_client::HttpRequest, ControllerClientError> build_controller_request(
      std::string_view method, std::string_view path, std::string body, std::int64_t now) const;

  // Sends one request (the record already as compact JSON, or none) and reads the whole reply;
  // the status is not judged. Errors: AuthenticationFailed, RequestFailed, ResponseBodyReadFailed.
  runtime::Task<std::expected<ControllerResponse, ControllerClientError>> send_controller_request(
      std::string method, std::string path, std::optional<std::string> json_body) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  ControllerAuth auth_;
  std::optional<PubKey> node_;
  std::shared_ptr<const http_client::HttpClient> http_;
};

// A status outside 200..299 is ResponseError (the body kept, not parsed); an empty text fails as
// "Failed to parse empty response as JSON: {}"; otherwise `read` decides
// ("Failed to parse response as JSON: {}").
template <typename T, typename Reader>
std::expected<T, ControllerClientError> parse_controller_json_response(
    const ControllerResponse& response, Reader&& read) {
  if (response.status < 200 || response.status > 299) {
    ControllerClientError e;
    e.kind = ControllerClientError::Kind::ResponseError;
    e.status = response.status;
    e.body = response.text;
    return std::unexpected(std::move(e));
  }
  const bool empty = response.text.empty();
  auto r = read(empty ? std::string_view("null") : std::string_view(response.text));
  if (!r) {
    return std::unexpected(
        ControllerClientError::with_reason(ControllerClientError::Kind::ResponseBodyJsonFailed,
                                           (empty ? "Failed to parse empty response as JSON: "
                                                  : "Failed to parse response as JSON: ") +
                                               r.error()));
  }
  return std::move(*r);
}

using http_client::is_loopback_url;

}  // namespace tavrine_agent::controller
