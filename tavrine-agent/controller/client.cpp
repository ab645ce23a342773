#include "tavrine-agent/controller/client.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/url.hpp"
#include "tavrine-controller-api/controller_json.hpp"

namespace tavrine_agent::controller {
namespace {

constexpr std::string_view kLog = "tavrine_agent::controller::client";
using Kind = ControllerClientError::Kind;

std::string_view purpose_sentence(ChallengePurpose p) {
  return p == ChallengePurpose::Pairing ? "Pairing was stopped before this device was linked."
                                        : "This device was not removed from the controller.";
}

std::string json_quoted(std::string_view s) {
  return nlohmann::json(std::string(s)).dump();
}

}  // namespace

std::string format_skew_duration(std::uint64_t s) {
  if (s == 0) return "0s";
  struct Unit {
    std::uint64_t seconds;
    std::string_view word;
    bool plural;
  };
  static constexpr Unit kUnits[] = {{31557600, "year", true}, {2630016, "month", true},
                                    {86400, "day", true},     {3600, "h", false},
                                    {60, "m", false},         {1, "s", false}};
  std::string out;
  for (const auto& u : kUnits) {
    std::uint64_t n = s / u.seconds;
    s %= u.seconds;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}{}", n, u.word, u.plural && n > 1 ? "s" : "");
  }
  return out;
}

std::string ControllerClientError::to_string() const {
  switch (kind) {
    case Kind::ClientBuildFailed:
      return "Failed to build HTTP client: " + reason;
    case Kind::RequestFailed:
      return "HTTP request failed: " + reason;
    case Kind::ResponseBodyReadFailed:
      return "Failed to read response body: " + reason;
    case Kind::ResponseBodyJsonFailed:
      return "Failed to parse response body as JSON: " + reason;
    case Kind::AuthenticationFailed:
      return "Authentication failed: " + reason;
    case Kind::SystemClockSkew: {
      std::uint64_t magnitude = skew_seconds < 0 ? 0ull - static_cast<std::uint64_t>(skew_seconds)
                                                 : static_cast<std::uint64_t>(skew_seconds);
      return fmt::format(
          "The local system clock is about {} {} the Tavrine controller's clock. Tavrine allows "
          "at most {}s. {} Correct the system time (enabling automatic time synchronization is "
          "usually enough) and try again.",
          format_skew_duration(magnitude), skew_seconds >= 0 ? "ahead of" : "behind",
          allowed_seconds, purpose_sentence(during));
    }
    case Kind::ResponseError:
      return fmt::format("Controller response error {}", http_client::status_text(status));
  }
  return reason;
}

std::string ControllerClientError::debug() const {
  static constexpr std::string_view kNames[] = {
      "ClientBuildFailed",    "RequestFailed",   "ResponseBodyReadFailed", "ResponseBodyJsonFailed",
      "AuthenticationFailed", "SystemClockSkew", "ResponseError"};
  auto name = kNames[static_cast<int>(kind)];
  if (kind == Kind::SystemClockSkew) {
    return fmt::format("{} {{ skew_seconds: {}, allowed_seconds: {}, during: {} }}", name,
                       skew_seconds, allowed_seconds,
                       during == ChallengePurpose::Pairing ? "Pairing" : "Delete");
  }
  if (kind == Kind::ResponseError) {
    return fmt::format("{} {{ status: {}, body: {} }}", name, status, json_quoted(body));
  }
  return fmt::format("{} {{ reason: {} }}", name, json_quoted(reason));
}

std::expected<std::optional<std::string>, std::string> read_controller_error_body(
    std::string_view body) {
  bool duplicate = false;
  int depth = 0;
  int seen = 0;
  auto cb = [&](int d, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
    if (ev == nlohmann::json::parse_event_t::object_start) ++depth;
    if (ev == nlohmann::json::parse_event_t::object_end) --depth;
    if (ev == nlohmann::json::parse_event_t::key && depth == 1 && d == 1 && v == "error" &&
        ++seen > 1)
      duplicate = true;
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(body, cb, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("expected a JSON object");
  if (duplicate) return std::unexpected("duplicate field `error`");
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected("`error` is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, ControllerClientError> hmac_auth_header_value(
    std::string_view shared_secret, std::int64_t unix_seconds, std::span<const std::uint8_t> body) {
  auto key = base::base64url_decode(shared_secret);
  if (!key) {
    return std::unexpected(ControllerClientError::with_reason(
        Kind::AuthenticationFailed, "shared secret is not valid base64: " + key.error().message()));
  }
  auto message = tavrine_controller_api::controller::hmac_request_message(unix_seconds, body);
  std::uint8_t mac[32];
  unsigned int mac_len = sizeof mac;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), message.data(), message.size(),
       mac, &mac_len);
  OPENSSL_cleanse(key->data(), key->size());
  return fmt::format("HMAC-Auth {}:sha256:32:hmac:{}", unix_seconds,
                     base::base64url_encode(std::span(mac, mac_len)));
}

std::expected<std::unique_ptr<ControllerClient>, ControllerClientError> ControllerClient::create(
    std::string base_url, ControllerAuth auth, std::optional<PubKey> node,
    std::optional<std::string> interface) {
  auto http = http_client::build_controller_http_client(std::chrono::seconds(30), interface);
  if (!http) {
    // `auth` goes out of scope here, which wipes its credential.
    return std::unexpected(ControllerClientError::with_reason(
        Kind::ClientBuildFailed, "Failed to create HTTP client: " + http.error()));
  }
  return std::make_unique<ControllerClient>(std::move(base_url), std::move(auth), node,
                                            std::move(*http));
}

std::expected<http_client::HttpRequest, ControllerClientError>
ControllerClient::build_controller_request(std::string_view method, std::string_view path,
                                           std::string body, std::int64_t now) const {
  http_client::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  BASE_LOG_TRACE(kLog, "Controller API request: {} {}", method, req.url);
  req.headers.emplace_back("Connection", "close");
  bool credential = !std::holds_alternative<ControllerAuth::None>(auth_.value);
  if (credential && base::Url::parse(req.url) && base::Url::parse(req.url)->scheme() == "http" &&
      !is_loopback_url(req.url)) {
    return std::unexpected(ControllerClientError::with_reason(
        Kind::AuthenticationFailed,
        "refusing to send the node's credentials over plain http to a host that is not local"));
  }
  if (auto* h = std::get_if<ControllerAuth::Hmac>(&auth_.value)) {
    auto value = hmac_auth_header_value(
        h->shared_secret.expose(), now,
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!value) return std::unexpected(std::move(value.error()));
    req.headers.emplace_back("Authorization", std::move(*value));
  } else if (auto* b = std::get_if<ControllerAuth::Bearer>(&auth_.value)) {
    req.headers.emplace_back("Authorization", fmt::format("Bearer {}", b->access_token.expose()));
  }
  if (node_) req.headers.emplace_back("tavrine-pk", node_->to_string());
  req.headers.emplace_back("Content-Type", "application/json");
  if (!body.empty()) req.body = std::move(body);
  return req;
}

runtime::Task<std::expected<ControllerResponse, ControllerClientError>>
ControllerClient::send_controller_request(std::string method, std::string path,
                                          std::optional<std::string> json_body) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto req = build_controller_request(method, path, json_body.value_or(std::string()), now);
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto response = co_await http_->send(std::move(*req));
  if (!response) {
    const auto& e = response.error();
    if (e.kind == http_client::HttpError::Kind::ReadBody) {
      co_return std::unexpected(ControllerClientError::with_reason(
          Kind::ResponseBodyReadFailed, "Failed to read response body: " + e.text));
    }
    co_return std::unexpected(
        ControllerClientError::with_reason(Kind::RequestFailed, "HTTP request failed: " + e.text));
  }
  BASE_LOG_TRACE(kLog, "Controller API response status: {}",
                 http_client::status_text(response->status));
  co_return ControllerResponse{response->status, std::move(response->body)};
}

}  // namespace tavrine_agent::controller
