// The device authorization login (RFC 8628) against an OpenID Connect provider: discovery, the
// device authorization request, the token polling, the ID token's checks (RS256 against the
// provider's keys, issuer, audience, expiry), userinfo, and the token exchange task that ends in
// the node linked to the account.
//
// Flow: the login handler discovers and requests authorization on its own task, then starts the
// token exchange task through `start_device_auth_flow`; that task publishes the final status
// through the flow state and holds no lock across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/http_client.hpp"

namespace tavrine_agent::agent::device_auth {

struct Jwk {
  std::string kid;
  std::vector<std::uint8_t> n, e;  // the RSA modulus and exponent
};

// What discovery tells of the provider, with the client this agent is.
struct OidcProvider {
  std::string issuer;
  std::string client_id;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> userinfo_endpoint;
  std::vector<Jwk> keys;  // RS256 signing keys
};

// The OpenID Connect HTTP client: 30 s, no user agent, the system resolver.
std::expected<std::shared_ptr<const http_client::HttpClient>, std::string> build_oidc_http_client();

// Discovery ("{issuer}/.well-known/openid-configuration") and the provider's keys. The document's
// issuer must be the one asked for.
runtime::Task<std::expected<OidcProvider, std::string>> discover_oidc_provider(
    std::shared_ptr<const http_client::HttpClient> http, std::string issuer, std::string client_id);

struct DeviceAuthorization {
  config::SecretString device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::chrono::seconds expires_in{0};
  std::optional<std::chrono::seconds> interval;
};

// The device authorization request for `scopes` (space-separated).
runtime::Task<std::expected<DeviceAuthorization, std::string>> request_device_authorization(
    std::shared_ptr<const http_client::HttpClient> http, OidcProvider provider, std::string scopes);

// One answer of the token endpoint.
struct TokenAnswer {
  enum class Kind { Token, Pending, SlowDown, Failed } kind = Kind::Failed;
  config::SecretString access_token;
  std::optional<std::string> id_token;
  std::string error;  // Failed: "Server returned error response: {code}: {description}", ...
};
TokenAnswer read_token_response(long status, std::string_view body);

struct TokenSet {
  config::SecretString access_token;
  std::optional<std::string> id_token;
};

using SendRequest =
    std::function<runtime::Task<std::expected<http_client::HttpResponse, http_client::HttpError>>(
        http_client::HttpRequest)>;

// Polls as RFC 8628 says: at once, then after each pending answer the interval (5 s when the
// provider gave none), 5 s longer after every "slow_down"; gives up with "Other error: This
// device code has expired." once the code's lifetime has passed since polling started.
runtime::Task<std::expected<TokenSet, std::string>> poll_device_token(
    const OidcProvider& provider, const DeviceAuthorization& device, SendRequest send);

// The ID token's "email" claim (none when it has none) once the signature, issuer, audience and
// expiry check out at `now` (Unix seconds); else why not.
std::expected<std::optional<std::string>, std::string> verify_id_token(std::string_view jwt,
                                                                       const OidcProvider& provider,
                                                                       std::int64_t now);

// "Device authorization expired. Please try again." for a text containing "expired",
// "Authorization was denied." for one containing "denied", else the text.
std::string device_auth_failure_message(std::string_view error);

// Links the node with the account of the access token (the controller's part); tests replace it.
using LinkNode = std::function<runtime::Task<std::expected<void, std::string>>(
    const AgentHandle&, config::SecretString, std::optional<std::string>)>;

// The token exchange task: polls, finds the e-mail address (ID token, else userinfo), links the
// node and publishes Failed or Succeeded; then clears its handle when the generation is still its
// own.
runtime::Task<void> run_device_auth_flow(DeviceAuthorization device, OidcProvider provider,
                                         AgentHandle agent,
                                         std::shared_ptr<const http_client::HttpClient> http,
                                         std::uint64_t generation, LinkNode link);

// The login handler's start: bumps the flow generation, spawns the task and keeps its handle.
void start_device_auth_flow(const AgentHandle& agent, DeviceAuthorization device,
                            OidcProvider provider,
                            std::shared_ptr<const http_client::HttpClient> http, LinkNode link);

}  // namespace tavrine_agent::agent::device_auth
