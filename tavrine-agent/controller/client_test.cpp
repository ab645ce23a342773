/*
 * Checks the pure parts of the controller client: the HMAC-Auth header value, the requests it
 * builds, how it reads answers, and the text of its errors. No test here talks to a controller;
 * requests are built and inspected, and responses are literals. The HMAC value is compared with
 * one computed by Python, so the client is not measured against its own arithmetic. Timestamps are
 * passed in rather than read from the clock, which lets a header built in one place be compared
 * with one computed in another.
 */
#include "tavrine-agent/controller/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"

namespace tavrine_agent::controller {
namespace {

// Views the caller's characters without copying them, so the text must outlive the use of the
// span. String literals do so always, a temporary string only until the end of the full
// expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Python's hmac and hashlib as the oracle of the HMAC-Auth value.
std::string python_hmac(std::string_view secret, std::int64_t seconds, std::string_view body) {
  // The MAC covers the seconds as decimal text followed by the raw 32-byte SHA-256 of the body,
  // not the body itself. Python's decoder insists on padding, so the script adds it back: a
  // 22-character secret gets -22 % 4 = 2 equals signs.
  std::string script = fmt::format(
      "import base64,hashlib,hmac,sys;"
      "k=base64.urlsafe_b64decode(sys.argv[1]+'='*(-len(sys.argv[1])%4));"
      "m=sys.argv[2].encode()+hashlib.sha256(bytes.fromhex(sys.argv[3])).digest();"
      "print('HMAC-Auth '+sys.argv[2]+':sha256:32:hmac:'+"
      "base64.urlsafe_b64encode(hmac.new(k,m,hashlib.sha256).digest()).decode().rstrip('='),"
      "end='')");
  // The script uses only single quotes inside, because the shell sees it within double quotes. The
  // body travels as hex, so the quotes and braces of a JSON body never reach the shell. The quotes
  // around each argument also keep an empty secret or body in its position in sys.argv.
  return agent::testing::run_command(fmt::format("{} -c \"{}\" '{}' '{}' '{}'", TAVRINE_PYTHON3,
                                                 script, secret, seconds,
                                                 base::hex_encode_lower(bytes(body))));
}

TEST(HmacAuthHeaderValue, MatchesPythonsHmac) {
  struct Case {
    std::string secret;
    std::int64_t seconds;
    std::string body;
  };
  // The first four rows share a secret and vary only the second or the body. "_-8" holds both
  // characters that set the URL-safe alphabet apart and decodes to the two bytes ff ef. Negative
  // seconds, an empty secret and an empty body are all accepted input.
  const Case cases[] = {
      {"c2VjcmV0LWtleS1ieXRlcw", 1766824800, ""},
      {"c2VjcmV0LWtleS1ieXRlcw", 1766824801, ""},
      {"c2VjcmV0LWtleS1ieXRlcw", 1766824800, "{\"join_keys\":[\"a\"]}"},
      {"c2VjcmV0LWtleS1ieXRlcw", 1766824800, "{\"join_keys\":[\"b\"]}"},
      {"_-8", -5, "x"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret + " " + std::to_string(c.seconds) + " " + c.body);
    auto v = hmac_auth_header_value(c.secret, c.seconds, bytes(c.body));
    // Asserted, not expected, since the next lines dereference the value.
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, python_hmac(c.secret, c.seconds, c.body));
    // A SHA-256 MAC has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
    // without padding. The base64 alphabet has no colon, so the last colon is where the MAC
    // begins.
    EXPECT_EQ(v->size() - v->rfind(':') - 1, 43u);
  }
  // One changed byte or second changes the MAC.
  EXPECT_NE(*hmac_auth_header_value("c2VjcmV0", 1, bytes("a")),
            *hmac_auth_header_value("c2VjcmV0", 1, bytes("b")));
}

TEST(HmacAuthHeaderValue, RefusesASecretThatIsNotStrictUrlSafeBase64) {
  // The rows are, in order: padding, the two characters of the standard alphabet that the URL-safe
  // one replaces, and two texts of 9 and 5 characters. A length that leaves 1 modulo 4 cannot be
  // base64, because one character carries 6 bits and a byte needs 8.
  for (std::string_view secret :
       {"c2VjcmV0LWtleS1ieXRlcw==", "c2Vj+mV0", "c2Vj/mV0", "c2VjcmV0b", "c2Vjc"}) {
    SCOPED_TRACE(secret);
    auto v = hmac_auth_header_value(secret, 1, {});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ControllerClientError::Kind::AuthenticationFailed);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the prefix is left open, and it may differ between the rows.
    EXPECT_EQ(v.error().to_string().rfind(
                  "Authentication failed: shared secret is not valid base64: ", 0),
              0u)
        << v.error().to_string();
  }
}

// The text is 64 hex digits for the 32 bytes a0 to bf. The result is dereferenced unchecked, so an
// edit here must keep it parseable.
PubKey node_key() {
  return *PubKey::from_str("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
}

// The last constructor argument is null, which suffices as long as a test only builds requests and
// sends none.
ControllerClient client_for(std::string base, ControllerAuth auth) {
  return ControllerClient(std::move(base), std::move(auth), node_key(), nullptr);
}

TEST(BuildControllerRequest, HeadersInOrderForEachAuthentication) {
  struct Case {
    std::string name;
    std::string base;
    ControllerAuth auth;
    std::string body;
    std::vector<std::string> header_names;
    std::optional<std::string> authorization;
  };
  // Header order is part of what is checked. Authorization comes second when there is a
  // credential, and the check by index further down relies on that.
  const std::vector<std::string> with_auth = {"Connection", "Authorization", "tavrine-pk",
                                              "Content-Type"};
  const std::vector<std::string> without = {"Connection", "tavrine-pk", "Content-Type"};
  // An empty authorization means that the value is not compared; in the loopback row the header
  // must still be present, by its name. That row also shows that a credential may go over plain
  // http when the host is this machine.
  Case cases[] = {
      {"none", "https://c.example/api", {ControllerAuth::None{}}, "", without, std::nullopt},
      {"bearer",
       "https://c.example/api",
       {ControllerAuth::Bearer{agent::config::SecretString(std::string_view("tok"))}},
       "{}",
       with_auth,
       "Bearer tok"},
      {"hmac",
       "https://c.example/api/",
       {ControllerAuth::Hmac{agent::config::SecretString(std::string_view("c2VjcmV0"))}},
       "",
       with_auth,
       *hmac_auth_header_value("c2VjcmV0", 1766824800, {})},
      {"hmac to loopback http",
       "http://127.0.0.1:8080",
       {ControllerAuth::Hmac{agent::config::SecretString(std::string_view("c2VjcmV0"))}},
       "",
       with_auth,
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_for(c.base, std::move(c.auth));
    // The time equals the one in the expected HMAC value above. With another second the two MACs
    // would differ.
    auto req = client.build_controller_request("GET", "/nodes/me", c.body, 1766824800);
    ASSERT_TRUE(req) << req.error().to_string();
    // Plain concatenation: a trailing slash and a leading one give "//".
    EXPECT_EQ(req->url, c.base + "/nodes/me");
    std::vector<std::string> names;
    for (const auto& [n, v] : req->headers) names.push_back(n);
    EXPECT_EQ(names, c.header_names);
    EXPECT_EQ(req->headers.front().second, "close");
    EXPECT_EQ(req->headers.back().second, "application/json");
    if (c.authorization) {
      EXPECT_EQ(req->headers[1].second, *c.authorization);
    }
    // An empty body text becomes an absent body, not a present one of length zero. Content-Type is
    // sent in both cases, as the last header.
    EXPECT_EQ(req->body.has_value(), !c.body.empty());
  }
}

TEST(BuildControllerRequest, RefusesCredentialsOverPlainHttpOffThisMachine) {
  auto hmac =
      client_for("http://c.example/api",
                 {ControllerAuth::Hmac{agent::config::SecretString(std::string_view("c2VjcmV0"))}});
  auto r = hmac.build_controller_request("POST", "/nodes/me/auth", "{}", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ControllerClientError::Kind::AuthenticationFailed);
  // A private network address gets no exception: the bearer token is refused there just as the
  // HMAC is refused for a host name. Only the error's presence is checked for this one.
  auto bearer =
      client_for("http://10.1.2.3",
                 {ControllerAuth::Bearer{agent::config::SecretString(std::string_view("t"))}});
  EXPECT_FALSE(bearer.build_controller_request("GET", "/users/me/node/auth-challenge", "", 1));
  // Without a credential there is nothing to leak.
  auto none = client_for("http://c.example/api", {ControllerAuth::None{}});
  EXPECT_TRUE(none.build_controller_request("GET", "/nodes/me/auth-challenge", "", 1));
}

TEST(ParseControllerJsonResponse, StatusFirstThenTheRecord) {
  auto read = [](std::string_view body) -> std::expected<std::string, std::string> {
    if (body == "null")
      return std::unexpected(std::string("invalid type: null, expected a record"));
    if (body.front() != '{') return std::unexpected(std::string("expected value"));
    return std::string(body);
  };
  struct Case {
    long status;
    std::string body;
    std::string outcome;  // the record, or the error's display
  };
  // The status decides before the body is looked at: 299 is still a success, while 300 is an error
  // even though its body is a valid record. The last two rows show that an empty body and a
  // malformed one get different wording.
  const Case cases[] = {
      {299, "{\"a\":1}", "{\"a\":1}"},
      {300, "{\"a\":1}", "Controller response error 300 Multiple Choices"},
      {404, "{\"error\":\"no\"}", "Controller response error 404 Not Found"},
      {204, "",
       "Failed to parse response body as JSON: Failed to parse empty response as JSON: invalid "
       "type: null, expected a record"},
      {200, "x",
       "Failed to parse response body as JSON: Failed to parse response as JSON: expected value"},
  };
  for (const auto& c : cases) {
    auto r = parse_controller_json_response<std::string>({c.status, c.body}, read);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.outcome);
    // A status error keeps the response body verbatim, although the displayed text leaves it out.
    if (!r && r.error().kind == ControllerClientError::Kind::ResponseError) {
      EXPECT_EQ(r.error().body, c.body);
    }
  }
}

TEST(ControllerClientError, DisplaysAndDebugForms) {
  ControllerClientError skew;
  skew.kind = ControllerClientError::Kind::SystemClockSkew;
  // A negative skew means that the local clock is behind. The sign picks the word and the
  // magnitude is formatted: -125 reads "2m 5s behind".
  skew.skew_seconds = -125;
  skew.allowed_seconds = 90;
  skew.during = ChallengePurpose::Delete;
  EXPECT_EQ(skew.to_string(),
            "The local system clock is about 2m 5s behind the Tavrine controller's clock. Tavrine "
            "allows at most 90s. This device was not removed from the controller. Correct the "
            "system time (enabling automatic time synchronization is usually enough) and try "
            "again.");
  EXPECT_EQ(skew.debug(),
            "SystemClockSkew { skew_seconds: -125, allowed_seconds: 90, during: Delete }");
  // Zero counts as ahead, so the wording switches at values below zero. The purpose picks the
  // sentence that says what was not done.
  skew.skew_seconds = 0;
  skew.during = ChallengePurpose::Pairing;
  EXPECT_NE(skew.to_string().find("about 0s ahead of"), std::string::npos);
  EXPECT_NE(skew.to_string().find("Pairing was stopped before this device was linked."),
            std::string::npos);

  // The display puts the kind's own prefix before the reason as given. A reason that already
  // starts with the same words therefore shows them twice.
  auto refused = ControllerClientError::with_reason(ControllerClientError::Kind::RequestFailed,
                                                    "HTTP request failed: Couldn't connect");
  EXPECT_EQ(refused.to_string(), "HTTP request failed: HTTP request failed: Couldn't connect");
  ControllerClientError status;
  status.kind = ControllerClientError::Kind::ResponseError;
  status.status = 401;
  status.body = "denied";
  EXPECT_EQ(status.debug(), "ResponseError { status: 401, body: \"denied\" }");

  struct Dur {
    std::uint64_t s;
    std::string text;
  };
  // Units run from large to small and those with a zero count are left out: 90000 = 86400 + 3600
  // gives "1day 1h". Years, months and days take a plural. A year is 365.25 days (31557600 s) and
  // a month 30.44 days (2630016 s).
  for (const auto& d :
       {Dur{0, "0s"}, Dur{125, "2m 5s"}, Dur{90000, "1day 1h"}, Dur{2 * 86400 + 1, "2days 1s"},
        Dur{31557600 + 2630016 * 2, "1year 2months"}})
    EXPECT_EQ(format_skew_duration(d.s), d.text);
}

TEST(ReadControllerErrorBody, TheOptionalErrorText) {
  EXPECT_EQ(*read_controller_error_body("{\"error\":\"bad key\",\"x\":1}"), "bad key");
  // A null and an absent "error" are both successful reads with no text. A repeated key and a body
  // that is not an object are failed reads, which is why the last two lines test the outer result.
  EXPECT_EQ(*read_controller_error_body("{\"error\":null}"), std::nullopt);
  EXPECT_EQ(*read_controller_error_body("{}"), std::nullopt);
  EXPECT_FALSE(read_controller_error_body("{\"error\":\"a\",\"error\":\"b\"}"));
  EXPECT_FALSE(read_controller_error_body("[]"));
}

}  // namespace
}  // namespace tavrine_agent::controller
