/*
 * Runs a device login from discovery to linked node. Discovery fills a provider record with
 * endpoints and RSA keys, and the authorization request turns it into a device code. A spawned
 * task then polls the token endpoint with that code, checks the ID token against the stored keys,
 * falls back to userinfo for the address, and hands the access token to the link callback.
 * Expected failures travel as error strings inside `std::expected`, and the task turns the fatal
 * ones into a status in the agent's flow state, which it reaches by reference and so must keep the
 * agent alive for.
 */
#include "tavrine-agent/agent/device_auth.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/agent/auth.hpp"

namespace tavrine_agent::agent::device_auth {
namespace {

// Log lines from here appear under the auth module's name, not under this namespace.
constexpr std::string_view kLog = "tavrine_agent::agent::auth";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr auto kDefaultInterval = std::chrono::seconds(5);
constexpr auto kSlowDownStep = std::chrono::seconds(5);
using json = nlohmann::json;

// A missing key, a null and a value of another type all read as nullopt, so `"error": 5` counts as
// no error field. `find` on a JSON value that is not an object gives `end()`, so the caller need
// not check that first.
std::optional<std::string> text_field(const json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::vector<std::uint8_t>, std::string> b64url_lenient(std::string_view s) {
  // JOSE texts are unpadded; some providers pad them anyway.
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto r = base::base64url_decode(s);
  if (!r) return std::unexpected(r.error().message());
  // The decoded bytes are moved, as `*r` is an lvalue and would otherwise be copied into the
  // result.
  return std::move(*r);
}

// Builds an RSA public key from the raw modulus and exponent, then checks an RSA signature over
// the SHA-256 of the input. Each OpenSSL step runs only if the ones before it succeeded, and all
// objects are freed in one place at the end, so no step may return early.
bool rs256_verifies(const Jwk& key, std::string_view signing_input,
                    std::span<const std::uint8_t> sig) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Key bytes are read as big-endian: an exponent of 01 00 01 becomes 65537.
  BIGNUM* n = BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr);
  BIGNUM* e = BN_bin2bn(key.e.data(), static_cast<int>(key.e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder only refers to the pushed numbers until this call copies them, so `n` and `e` must
  // stay alive at least up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Compared with 1 because OpenSSL answers 0 for a signature that does not match and may answer a
  // negative number for other errors, which would count as true.
  ok = ok && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
       EVP_DigestVerify(md, sig.data(), sig.size(),
                        reinterpret_cast<const unsigned char*>(signing_input.data()),
                        signing_input.size()) == 1;
  // These free functions accept null, so the block also serves when a step above failed and `pkey`
  // was never set.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return ok;
}

// Only a reference leaves this function, so the caller must hold an agent handle for as long as it
// uses the result.
auth::FlowLock& flow_of(const AgentHandle& agent) {
  // The flow state has a lock of its own and lives as long as the agent's shared object.
  return lock_state(agent.shared(), "device_auth_flow_set_status")->device_auth_flow;
}

}  // namespace

std::expected<std::shared_ptr<const http_client::HttpClient>, std::string>
build_oidc_http_client() {
  http_client::HttpClientSettings s;
  s.timeout = std::chrono::seconds(30);
  s.tls = http_client::build_tls_client_config(false);
  s.system_resolver = true;
  s.user_agent.reset();
  return std::make_shared<const http_client::HttpClient>(std::move(s));
}

// The parameters are taken by value because the coroutine suspends twice and must not depend on
// the caller's strings.
runtime::Task<std::expected<OidcProvider, std::string>> discover_oidc_provider(
    std::shared_ptr<const http_client::HttpClient> http, std::string issuer,
    std::string client_id) {
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Requests are named before they are awaited: GCC 12 mishandles a braced temporary passed to
  // a coroutine inside a co_await.
  http_client::HttpRequest discovery{"GET", base + "/.well-known/openid-configuration", {}, {}, {}};
  auto doc = co_await http->send(std::move(discovery));
  if (!doc) co_return std::unexpected("Request failed: " + doc.error().text);
  if (doc->status != 200)
    co_return std::unexpected(fmt::format("Server returned status {}", doc->status));
  // With exceptions switched off, bad JSON comes back as a discarded value that has to be tested
  // for.
  auto j = json::parse(doc->body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    co_return std::unexpected("Failed to parse server response");
  OidcProvider p;
  p.issuer = text_field(j, "issuer").value_or("");
  if (p.issuer != issuer && p.issuer != base)
    co_return std::unexpected(
        fmt::format("unexpected issuer URI `{}` (expected `{}`)", p.issuer, issuer));
  p.client_id = std::move(client_id);
  // A missing endpoint is no error at this point; the function that needs it reports it. Only
  // `jwks_uri` is required here.
  p.device_authorization_endpoint = text_field(j, "device_authorization_endpoint");
  p.token_endpoint = text_field(j, "token_endpoint");
  p.userinfo_endpoint = text_field(j, "userinfo_endpoint");
  auto jwks_uri = text_field(j, "jwks_uri");
  if (!jwks_uri) co_return std::unexpected("Failed to parse server response: no jwks_uri");
  http_client::HttpRequest key_request{"GET", *jwks_uri, {}, {}, {}};
  auto keys = co_await http->send(std::move(key_request));
  if (!keys) co_return std::unexpected("Request failed: " + keys.error().text);
  auto kj = json::parse(keys->body, nullptr, false);
  // `contains` is false for anything but an object, which keeps `kj["keys"]` from throwing on an
  // array or a string.
  if (keys->status != 200 || kj.is_discarded() || !kj.contains("keys") || !kj["keys"].is_array())
    co_return std::unexpected("Failed to parse server response: the provider's keys");
  // Entries that cannot serve for RS256 are skipped instead of failing discovery. If none is left,
  // discovery still succeeds and the ID token check fails later for want of a key.
  for (const auto& k : kj["keys"]) {
    if (!k.is_object() || text_field(k, "kty") != "RSA") continue;
    // `alg` is optional in a key: one without it is kept, one that says `RS512` is skipped.
    if (auto alg = text_field(k, "alg"); alg && *alg != "RS256") continue;
    auto n = b64url_lenient(text_field(k, "n").value_or(""));
    auto e = b64url_lenient(text_field(k, "e").value_or(""));
    if (!n || !e || n->empty() || e->empty()) continue;
    // A key without an id is stored with an empty `kid`, which `verify_id_token` takes as a
    // possible match for any token.
    p.keys.push_back({text_field(k, "kid").value_or(""), std::move(*n), std::move(*e)});
  }
  co_return p;
}

runtime::Task<std::expected<DeviceAuthorization, std::string>> request_device_authorization(
    std::shared_ptr<const http_client::HttpClient> http, OidcProvider provider,
    std::string scopes) {
  if (!provider.device_authorization_endpoint)
    co_return std::unexpected("the provider has no device authorization endpoint");
  http_client::HttpRequest req{"POST",
                               *provider.device_authorization_endpoint,
                               {},
                               {},
                               {{"client_id", provider.client_id}, {"scope", scopes}}};
  req.headers.emplace_back("Accept", "application/json");
  auto r = co_await http->send(std::move(req));
  if (!r) co_return std::unexpected("Request failed: " + r.error().text);
  auto j = json::parse(r->body, nullptr, false);
  // The body is parsed before the status is looked at, because an error answer carries its code in
  // the JSON. An HTML page with status 502 therefore reports a parse failure, while a JSON object
  // without `error` and status 500 reports `500`.
  if (j.is_discarded() || !j.is_object())
    co_return std::unexpected("Failed to parse server response");
  if (r->status < 200 || r->status > 299) {
    co_return std::unexpected(
        fmt::format("Server returned error response: {}",
                    text_field(j, "error").value_or(std::to_string(r->status))));
  }
  auto code = text_field(j, "device_code");
  auto user = text_field(j, "user_code");
  auto uri = text_field(j, "verification_uri");
  // The other spelling is read only when the standard name is absent.
  if (!uri) uri = text_field(j, "verification_url");
  // Only a non-negative JSON integer is accepted as the lifetime; -1, 1800.5 and "1800" all fail.
  if (!code || !user || !uri || !j.contains("expires_in") || !j["expires_in"].is_number_unsigned())
    co_return std::unexpected("Failed to parse server response");
  DeviceAuthorization d{config::SecretString(std::move(*code)),
                        *user,
                        *uri,
                        text_field(j, "verification_uri_complete"),
                        std::chrono::seconds(j["expires_in"].get<std::uint64_t>()),
                        std::nullopt};
  // An absent or malformed interval is left empty, and `poll_device_token` then uses its default.
  if (j.contains("interval") && j["interval"].is_number_unsigned())
    d.interval = std::chrono::seconds(j["interval"].get<std::uint64_t>());
  co_return d;
}

TokenAnswer read_token_response(long status, std::string_view body) {
  // The kind starts as Failed, so the early returns below only need to set the text.
  TokenAnswer a;
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    a.error = "Failed to parse server response";
    return a;
  }
  if (status >= 200 && status <= 299) {
    auto token = text_field(j, "access_token");
    // `token_type` has to be there as a string, though its value is not kept.
    if (!token || !text_field(j, "token_type")) {
      a.error = "Failed to parse server response";
      return a;
    }
    a.kind = TokenAnswer::Kind::Token;
    a.access_token = config::SecretString(std::move(*token));
    a.id_token = text_field(j, "id_token");
    return a;
  }
  // Outside 2xx the status number no longer matters; the `error` code alone decides between
  // waiting on, slowing down and failing.
  auto error = text_field(j, "error");
  if (!error) {
    a.error = "Failed to parse server response";
    return a;
  }
  if (*error == "authorization_pending") {
    a.kind = TokenAnswer::Kind::Pending;
  } else if (*error == "slow_down") {
    a.kind = TokenAnswer::Kind::SlowDown;
  } else {
    auto description = text_field(j, "error_description");
    a.error = description
                  ? fmt::format("Server returned error response: {}: {}", *error, *description)
                  : fmt::format("Server returned error response: {}", *error);
  }
  return a;
}

// Both references are used after every suspension, so provider and device must outlive the task;
// `run_device_auth_flow` keeps them in its own frame. The token endpoint must be set, which that
// caller checks first.
runtime::Task<std::expected<TokenSet, std::string>> poll_device_token(
    const OidcProvider& provider, const DeviceAuthorization& device, SendRequest send) {
  auto interval = device.interval.value_or(kDefaultInterval);
  // The deadline uses the runtime's clock, which lets a test drive it with virtual time.
  auto give_up = runtime::now() + device.expires_in;
  for (;;) {
    // Tested before each request and not during the wait. With a 12 s lifetime and a 5 s interval,
    // requests go out at 0, 5 and 10 s, and the expiry is reported on waking at 15 s.
    if (runtime::now() >= give_up)
      co_return std::unexpected("Other error: This device code has expired.");
    http_client::HttpRequest req{"POST",
                                 *provider.token_endpoint,
                                 {},
                                 {},
                                 {{"grant_type", std::string(kDeviceGrant)},
                                  {"device_code", std::string(device.device_code.expose())},
                                  {"client_id", provider.client_id}}};
    req.headers.emplace_back("Accept", "application/json");
    auto r = co_await send(std::move(req));
    // A transport failure ends the polling at once, with a fixed text in place of the client's
    // own.
    if (!r) co_return std::unexpected(std::string("Request failed"));
    auto a = read_token_response(r->status, r->body);
    switch (a.kind) {
      case TokenAnswer::Kind::Token:
        co_return TokenSet{std::move(a.access_token), std::move(a.id_token)};
      case TokenAnswer::Kind::Failed:
        co_return std::unexpected(std::move(a.error));
      case TokenAnswer::Kind::SlowDown:
        // The increase stays for the rest of the polling: 2 s becomes 7 s, then 12 s after a
        // second such answer. Falling through makes the longer wait apply right away.
        interval += kSlowDownStep;
        [[fallthrough]];
      case TokenAnswer::Kind::Pending:
        co_await runtime::sleep(interval);
        break;
    }
  }
}

std::expected<std::optional<std::string>, std::string> verify_id_token(std::string_view jwt,
                                                                       const OidcProvider& provider,
                                                                       std::int64_t now) {
  auto dot1 = jwt.find('.');
  // Without a first dot the second search is skipped, since `npos + 1` wraps to 0 and would search
  // from the start. One test of `dot2` then covers both missing dots.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : jwt.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::unexpected("the ID token is not a signed JWT");
  auto header_bytes = b64url_lenient(jwt.substr(0, dot1));
  auto claim_bytes = b64url_lenient(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = b64url_lenient(jwt.substr(dot2 + 1));
  if (!header_bytes || !claim_bytes || !sig) return std::unexpected("the ID token does not decode");
  auto header = json::parse(header_bytes->begin(), header_bytes->end(), nullptr, false);
  auto claims = json::parse(claim_bytes->begin(), claim_bytes->end(), nullptr, false);
  if (header.is_discarded() || claims.is_discarded() || !claims.is_object())
    return std::unexpected("the ID token does not decode");
  // Pinning the algorithm keeps the token from choosing its own check. A header that is not an
  // object has no `alg` and is refused here too, reported as `none`.
  if (text_field(header, "alg") != "RS256")
    return std::unexpected(fmt::format("unsupported signature algorithm {}",
                                       text_field(header, "alg").value_or("none")));
  auto kid = text_field(header, "kid");
  bool signed_ok = false;
  for (const auto& k : provider.keys) {
    // A key is passed over only when both sides name an id and the ids differ; otherwise its
    // signature check decides.
    if (kid && !k.kid.empty() && *kid != k.kid) continue;
    // The signature covers the encoded text `header.claims` with its dot, not the decoded JSON.
    if (rs256_verifies(k, jwt.substr(0, dot2), *sig)) {
      signed_ok = true;
      break;
    }
  }
  if (!signed_ok) return std::unexpected("the ID token's signature does not verify");
  // An empty optional differs from any string, so a token without `iss` fails as well.
  if (text_field(claims, "iss") != provider.issuer)
    return std::unexpected("the ID token's issuer is not the provider");
  bool audience = false;
  // `aud` may be one string or an array; in an array one matching entry is enough, and entries
  // that are not strings are ignored.
  if (auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) audience = *aud == provider.client_id;
    if (aud->is_array())
      for (const auto& a : *aud) audience |= a.is_string() && a == provider.client_id;
  }
  if (!audience) return std::unexpected("the ID token is not for this client");
  // The expiry second itself counts as expired: with `exp` 2000, a `now` of 1999 passes and 2000
  // fails. Reading a double admits fractional times.
  if (!claims.contains("exp") || !claims["exp"].is_number() ||
      claims["exp"].get<double>() <= static_cast<double>(now))
    return std::unexpected("the ID token has expired");
  // No address is still a success, distinct from the error results above.
  return text_field(claims, "email");
}

std::string device_auth_failure_message(std::string_view error) {
  // Matches both the provider's `expired_token` and the text `poll_device_token` gives for its own
  // deadline. It is tested first, so it wins when both words occur.
  if (error.find("expired") != std::string_view::npos)
    return "Device authorization expired. Please try again.";
  if (error.find("denied") != std::string_view::npos) return "Authorization was denied.";
  return std::string(error);
}

runtime::Task<void> run_device_auth_flow(DeviceAuthorization device, OidcProvider provider,
                                         AgentHandle agent,
                                         std::shared_ptr<const http_client::HttpClient> http,
                                         std::uint64_t generation, LinkNode link) {
  BASE_LOG_TRACE(kLog, "Starting device auth flow token exchange");
  BASE_LOG_TRACE(kLog, "Waiting for device authorization to complete");
  // Points into the agent's shared state; the `agent` parameter lives in this coroutine's frame
  // and keeps it valid up to the last line.
  auto& flow = flow_of(agent);
  auto publish_failed = [&](std::string message) {
    auth::device_auth_flow_set_status(flow, auth::Failed{std::move(message)});
  };
  // Guards the unchecked dereference of the endpoint in `poll_device_token`.
  if (!provider.token_endpoint) {
    auto text = fmt::format("Failed to create device access token request: {}",
                            "No token endpoint: the provider's metadata names none");
    BASE_LOG_ERROR(kLog, "{}", text);
    publish_failed(text);
  } else {
    // Every awaited call's arguments are named first: GCC 12 destroys a temporary built inside a
    // co_await twice, and this sender holds a reference on the HTTP client.
    SendRequest send = [http](http_client::HttpRequest r) { return http->send(std::move(r)); };
    auto polling = poll_device_token(provider, device, std::move(send));
    auto tokens = co_await std::move(polling);
    if (!tokens) {
      // The log keeps the raw error, while the published status gets the friendlier wording.
      BASE_LOG_ERROR(kLog, "Failed to get token: {}", tokens.error());
      publish_failed(device_auth_failure_message(tokens.error()));
    } else {
      BASE_LOG_TRACE(kLog, "Token received successfully");
      // The address is optional throughout: a failed ID token check or userinfo request only logs
      // a warning, and linking goes ahead without one.
      std::optional<std::string> email;
      if (tokens->id_token) {
        // Wall-clock time, because `exp` counts Unix seconds; the runtime's clock serves only the
        // polling.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        auto checked = verify_id_token(*tokens->id_token, provider, now);
        if (checked) {
          email = std::move(*checked);
        } else {
          BASE_LOG_WARN(kLog, "Failed to verify ID token claims: {}", checked.error());
        }
      }
      if (!email) {
        if (!provider.userinfo_endpoint) {
          BASE_LOG_WARN(kLog, "Failed to create user_info request: {}",
                        "No user info endpoint: the provider's metadata names none");
        } else {
          http_client::HttpRequest req{"GET", *provider.userinfo_endpoint, {}, {}, {}};
          req.headers.emplace_back("Authorization",
                                   fmt::format("Bearer {}", tokens->access_token.expose()));
          req.headers.emplace_back("Accept", "application/json");
          auto fetching = http->send(std::move(req));
          auto info = co_await std::move(fetching);
          json j = info && info->status == 200 ? json::parse(info->body, nullptr, false) : json();
          if (!info || info->status != 200 || j.is_discarded() || !j.is_object()) {
            BASE_LOG_WARN(kLog, "Failed to fetch userinfo: {}",
                          info ? fmt::format("Server returned status {}", info->status)
                               : std::string("Request failed"));
          } else {
            email = text_field(j, "email");
          }
        }
      }
      // Copied before the original is moved into the link call, as the Succeeded status needs the
      // token afterwards.
      auto token = tokens->access_token;
      auto linking = link(agent, std::move(tokens->access_token), email);
      auto linked = co_await std::move(linking);
      if (linked) {
        BASE_LOG_TRACE(kLog, "Login and device pairing completed successfully");
        auth::device_auth_flow_set_status(flow, auth::Succeeded{std::move(token), email});
      } else {
        BASE_LOG_ERROR(kLog, "Auth challenge failed: {}", linked.error());
        publish_failed(linked.error());
      }
    }
  }
  // Every branch above falls through to here after publishing its status, so the handle is cleared
  // last.
  auth::clear_device_auth_flow_handle(flow, generation);
}

void start_device_auth_flow(const AgentHandle& agent, DeviceAuthorization device,
                            OidcProvider provider,
                            std::shared_ptr<const http_client::HttpClient> http, LinkNode link) {
  // Holding the inputs behind a shared pointer lets a lambda with const captures move them out,
  // and copying the lambda copies just the pointer.
  struct Inputs {
    AgentHandle agent;
    DeviceAuthorization device;
    OidcProvider provider;
    std::shared_ptr<const http_client::HttpClient> http;
    LinkNode link;
  };
  // The flow is started once; its inputs are moved in at that call.
  auto inputs = std::make_shared<Inputs>(Inputs{
      agent.clone(), std::move(device), std::move(provider), std::move(http), std::move(link)});
  auto& flow = flow_of(agent);
  auth::start_device_auth_flow(flow, [inputs](std::uint64_t generation) {
    // The values move into the coroutine's own parameters, so the task no longer needs `inputs`
    // once this call returns.
    return run_device_auth_flow(std::move(inputs->device), std::move(inputs->provider),
                                std::move(inputs->agent), std::move(inputs->http), generation,
                                std::move(inputs->link));
  });
}

}  // namespace tavrine_agent::agent::device_auth
