/*
 * Exercises the device login without a real provider. Token answers and failure texts are checked
 * as plain function calls, and polling runs on a virtual clock against a scripted endpoint whose
 * recorded request times reveal the waits. The ID token check gets a token freshly signed by a
 * Python subprocess, so that test needs an interpreter with the cryptography package. The last
 * test runs the whole flow on a real runtime against a port that refuses connections.
 */
#include "tavrine-agent/agent/device_auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/testing/loopback_tcp.hpp"
#include "runtime/manual.hpp"
#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"

namespace tavrine_agent::agent::device_auth {
namespace {

using namespace std::chrono_literals;

// Each row gives a status and body with the kind and error text expected. Pending and SlowDown
// rows expect an empty text, since only Failed carries one.
TEST(ReadTokenResponse, EachAnswerOfTheTokenEndpoint) {
  struct Case {
    long status;
    std::string body;
    TokenAnswer::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {200, R"({"access_token":"t","token_type":"Bearer","id_token":"x.y.z"})",
       TokenAnswer::Kind::Token, ""},
      {400, R"({"error":"authorization_pending"})", TokenAnswer::Kind::Pending, ""},
      {400, R"({"error":"slow_down"})", TokenAnswer::Kind::SlowDown, ""},
      {400, R"({"error":"access_denied","error_description":"the user denied the request"})",
       TokenAnswer::Kind::Failed,
       "Server returned error response: access_denied: the user denied the request"},
      {400, R"({"error":"expired_token"})", TokenAnswer::Kind::Failed,
       "Server returned error response: expired_token"},
      {200, R"({"token_type":"Bearer"})", TokenAnswer::Kind::Failed,
       "Failed to parse server response"},
      {502, "<html>", TokenAnswer::Kind::Failed, "Failed to parse server response"},
  };
  for (const auto& c : cases) {
    // Adds the body to any failure message, which tells the rows apart.
    SCOPED_TRACE(c.body);
    auto a = read_token_response(c.status, c.body);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.error, c.error);
  }
  // Reuses the first row, which must therefore stay the successful one.
  auto t = read_token_response(200, cases[0].body);
  EXPECT_EQ(t.access_token.expose(), "t");
  EXPECT_EQ(t.id_token, "x.y.z");
}

TEST(DeviceAuthFailureMessage, ExpiredBeforeDenied) {
  EXPECT_EQ(device_auth_failure_message("Server returned error response: expired_token"),
            "Device authorization expired. Please try again.");
  EXPECT_EQ(device_auth_failure_message("Other error: This device code has expired."),
            "Device authorization expired. Please try again.");
  EXPECT_EQ(device_auth_failure_message("Server returned error response: access_denied: denied"),
            "Authorization was denied.");
  // The one input with both words, and so the one that pins the order of the two searches.
  EXPECT_EQ(device_auth_failure_message("denied because expired"),
            "Device authorization expired. Please try again.");
  EXPECT_EQ(device_auth_failure_message("Request failed"), "Request failed");
}

// A token endpoint that answers from a list, noting when each request came.
struct Endpoint {
  std::deque<std::string> answers;  // error codes, or "token"
  std::vector<runtime::Instant> at;
  // The sender captures `this`, so the Endpoint must stay in place and outlive the polling task.
  SendRequest send() {
    return [this](http_client::HttpRequest req)
               -> runtime::Task<std::expected<http_client::HttpResponse, http_client::HttpError>> {
      // Read from the runtime's clock, which is the virtual one under `poll_on_virtual_clock`.
      at.push_back(runtime::now());
      EXPECT_EQ(req.form.at(0).second, "urn:ietf:params:oauth:grant-type:device_code");
      // An exhausted list keeps answering pending, so an Endpoint with no answers polls until the
      // code expires.
      std::string a = answers.empty() ? "authorization_pending" : answers.front();
      if (!answers.empty()) answers.pop_front();
      if (a == "token")
        co_return http_client::HttpResponse{200, "application/json",
                                            R"({"access_token":"t","token_type":"Bearer"})"};
      // Doubled braces are literal ones to fmt; for `slow_down` the body is
      // `{"error":"slow_down"}`.
      co_return http_client::HttpResponse{400, "application/json",
                                          fmt::format(R"({{"error":"{}"}})", a)};
    };
  }
};

DeviceAuthorization device(std::chrono::seconds lifetime,
                           std::optional<std::chrono::seconds> interval) {
  return {config::SecretString(std::string_view("dc")),
          "ABC",
          "https://p/device",
          std::nullopt,
          lifetime,
          interval};
}

// Sets the token endpoint because `poll_device_token` dereferences it without a check. No keys are
// included; the ID token test adds its own.
OidcProvider provider() {
  OidcProvider p;
  p.issuer = "https://p";
  p.client_id = "tavrine-agent";
  p.token_endpoint = "https://p/token";
  return p;
}

// Turns request times into the waits between them: requests at 0, 5 and 10 s give {5, 5}, and
// fewer than two requests give nothing.
std::vector<std::int64_t> gaps(const std::vector<runtime::Instant>& at) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < at.size(); ++i)
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(at[i] - at[i - 1]).count());
  return out;
}

// Polls to the end, the virtual clock moving a second at a time (at most 100 s).
std::optional<std::expected<TokenSet, std::string>> poll_on_virtual_clock(
    const OidcProvider& p, const DeviceAuthorization& d, Endpoint& ep) {
  runtime::ManualRuntime rt;
  auto task = poll_device_token(p, d, ep.send());
  // The outer optional says whether polling ended at all, the inner expected how it ended.
  std::optional<std::expected<TokenSet, std::string>> result;
  // What the task needs goes in as parameters: a spawned lambda's captures die with the lambda,
  // at the end of this statement, before the task first runs.
  auto handle = rt.spawn([](auto t, auto* out) -> runtime::Task<void> {
    *out = co_await std::move(t);
  }(std::move(task), &result));
  // Work runs before the clock moves, so the first request is seen at time zero. If 100 steps are
  // not enough, the result stays empty and the caller's assertion fails.
  for (int i = 0; i < 100 && !result; ++i) {
    rt.run_until_stalled();
    rt.advance(1s);
  }
  return result;
}

TEST(PollDeviceToken, WaitsTheIntervalAndSlowsDownOnRequest) {
  Endpoint ep;
  ep.answers = {"authorization_pending", "slow_down", "slow_down", "authorization_pending",
                "token"};
  // The requests fall at 0, 2, 9, 21 and 33 s, well within both the 600 s lifetime and the 100
  // steps.
  auto d = device(600s, 2s);
  auto p = provider();
  auto result = poll_on_virtual_clock(p, d, ep);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->access_token.expose(), "t");
  // The first at once; after two slow_down answers every wait is the interval plus 10 s.
  EXPECT_EQ(gaps(ep.at), (std::vector<std::int64_t>{2, 7, 12, 12}));
}

TEST(PollDeviceToken, DefaultIntervalAndTheCodesLifetime) {
  Endpoint ep;
  // With no interval given the default of 5 s applies. Requests go out at 0, 5 and 10 s; the next
  // wake-up at 15 s is past the 12 s lifetime, so no fourth one is sent.
  auto d = device(12s, std::nullopt);
  auto p = provider();
  auto result = poll_on_virtual_clock(p, d, ep);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Other error: This device code has expired.");
  EXPECT_EQ(gaps(ep.at), (std::vector<std::int64_t>{5, 5}));
}

// Python's cryptography package signs an ID token (RS256) and publishes the key; our check must
// take it, and refuse it for another audience, issuer, a late clock or a changed byte.
TEST(VerifyIdToken, ChecksSignatureIssuerAudienceAndExpiry) {
  // The script stands inside double quotes on the command line, so it uses single quotes
  // throughout. It prints one JSON object with the token and the unpadded key numbers.
  const std::string script =
      "import base64,json;"
      "from cryptography.hazmat.primitives import hashes;"
      "from cryptography.hazmat.primitives.asymmetric import padding,rsa;"
      "b=lambda d:base64.urlsafe_b64encode(d).decode().rstrip('=');"
      "k=rsa.generate_private_key(public_exponent=65537,key_size=2048);"
      "h=b(json.dumps({'alg':'RS256','kid':'k1'}).encode());"
      "c=b(json.dumps({'iss':'https://"
      "p','aud':'tavrine-agent','exp':2000,'email':'u@x'}).encode());"
      "s=b(k.sign((h+'.'+c).encode(),padding.PKCS1v15(),hashes.SHA256()));"
      "n=k.public_key().public_numbers();"
      "be=lambda i:i.to_bytes((i.bit_length()+7)//8,'big');"
      "print(json.dumps({'jwt':h+'.'+c+'.'+s,'n':b(be(n.n)),'e':b(be(n.e))}))";
  // The script is passed as an argument and not as the format string, so its braces are left
  // alone.
  auto out = agent::testing::run_command(fmt::format("{} -c \"{}\"", TAVRINE_PYTHON3, script));
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  auto p = provider();
  p.keys.push_back({"k1", *base::base64url_decode(j["n"].get<std::string>()),
                    *base::base64url_decode(j["e"].get<std::string>())});
  std::string jwt = j["jwt"];
  auto ok = verify_id_token(jwt, p, 1000);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "u@x");

  // Exactly the token's `exp`, which already counts as expired.
  EXPECT_FALSE(verify_id_token(jwt, p, 2000));
  auto other = p;
  other.client_id = "someone-else";
  EXPECT_FALSE(verify_id_token(jwt, other, 1000));
  // Starts again from the good provider, so that each refusal comes from a single changed field.
  other = p;
  other.issuer = "https://q";
  EXPECT_FALSE(verify_id_token(jwt, other, 1000));
  std::string changed = jwt;
  // Flips the low bit of the third character of the claims part. The expectation is only that the
  // token is refused, not which check refuses it.
  changed[jwt.find('.') + 3] ^= 1;
  EXPECT_FALSE(verify_id_token(changed, p, 1000));
  // One dot only, so it is refused before any decoding.
  EXPECT_FALSE(verify_id_token("a.b", p, 1000));
}

// The flow's end releases what it holds on the HTTP client once: a second release frees the
// client under the login that still owns it, and the agent's heap with it.
TEST(RunDeviceAuthFlow, AFailedTokenRequestEndsTheFlowAndLeavesTheClientToItsOwner) {
  // A bound socket that never listens: the token request is refused at once.
  base::testing::LoopbackTcp refusing(base::testing::LoopbackTcp::Mode::BoundOnly);
  ASSERT_NE(refusing.port(), 0);

  auto built = build_oidc_http_client();
  ASSERT_TRUE(built) << built.error();
  // Two owners besides the flow, so that a release too many shows in the count.
  std::shared_ptr<const http_client::HttpClient> http = std::move(*built);
  auto other_owner = http;
  auto agent = AgentHandle::create(testing::test_config(), runtime::CancellationToken());
  OidcProvider provider;
  provider.issuer = "http://127.0.0.1";
  provider.client_id = "client";
  provider.token_endpoint = fmt::format("http://127.0.0.1:{}/token", refusing.port());
  DeviceAuthorization device;
  device.device_code = config::SecretString(std::string("device-code"));
  // Leaves time for the first request, so the flow fails on the refused connection and not on
  // expiry.
  device.expires_in = 60s;
  bool link_called = false;
  LinkNode link =
      [&link_called](
          const AgentHandle&, config::SecretString,
          std::optional<std::string>) -> runtime::Task<std::expected<void, std::string>> {
    link_called = true;
    co_return std::expected<void, std::string>{};
  };

  auto rt = runtime::Runtime::multi_thread(2);
  {
    // The inner scope destroys the coroutine, and with it the client reference in its frame,
    // before the owners are counted.
    auto flow = run_device_auth_flow(std::move(device), std::move(provider), agent.clone(), http, 1,
                                     std::move(link));
    rt.block_on(flow);
  }
  // The two left are `http` and `other_owner`.
  EXPECT_EQ(http.use_count(), 2);
  EXPECT_FALSE(link_called);
  auto flow = lock_state(agent.shared(), "test")->device_auth_flow.lock();
  ASSERT_TRUE(flow);
  auto* failed = std::get_if<auth::Failed>(&(*flow)->status);
  ASSERT_NE(failed, nullptr);
  // The polling's fixed text contains neither "expired" nor "denied", so it reaches the status
  // unchanged.
  EXPECT_EQ(failed->message, "Request failed");
}

}  // namespace
}  // namespace tavrine_agent::agent::device_auth
