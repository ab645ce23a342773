#include "tavrine-agent/agent/driver/controller_session.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/driver/testing.hpp"

namespace tavrine_agent::agent::driver {
namespace {

using namespace testing;

TEST(ControllerGrpcUrl, DerivesSchemeHostAndPortOrRefuses) {
  struct Case {
    const char* api_url;
    std::optional<std::string> override;
    std::optional<std::string> endpoint;  // absent: refused
  };
  const Case cases[] = {
      {"https://c.example.net:8443/api/v1?x=1#f", {}, "https://c.example.net:8443"},
      {"https://c.example.net/api", {}, "https://c.example.net"},
      {"http://c.example.net:80/api", {}, "http://c.example.net"},
      {"https://user:pw@c.example.net/api", {}, "https://c.example.net"},
      {"http://[::1]:9000/", {}, "http://[::1]:9000"},
      // Unparseable or hostless: no session rather than one towards a plaintext loopback.
      {"not a url", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"mailto:ops@example.net", {}, std::nullopt},
      {"file:///etc/api", {}, std::nullopt},
      // The override wins unchanged once trimmed; blank counts as unset.
      {"https://c.example.net/api", "  http://10.0.0.1:50051 \t", "http://10.0.0.1:50051"},
      {"https://c.example.net/api", "\u3000http://x:1\u2003", "http://x:1"},
      {"https://c.example.net/api", "   ", "https://c.example.net"},
      {"not a url", "grpc.example:1", "grpc.example:1"},
      {"https://c.example.net/api", std::string("\xff\xfe"), "https://c.example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url);
    auto got = controller_grpc_url(c.api_url, c.override);
    if (c.endpoint) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.endpoint);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().find("controller API URL"), std::string::npos);
      EXPECT_EQ(got.error().find("pw"), std::string::npos);
    }
  }
}

config::ControllerConfig section(std::optional<std::string> url,
                                 std::optional<std::string> secret) {
  config::ControllerConfig c;
  c.url = std::move(url);
  if (secret) c.shared_secret = config::SecretString(*secret);
  return c;
}

TEST(EnsureControllerSession, FollowsTheStoredSecret) {
  Rig rig;
  rig.with([&](AgentInner& s) {
    // No section: nothing runs.
    ensure_controller_session(s, *rig.hooks);
    EXPECT_FALSE(s.controller_session);
    EXPECT_EQ(s.controller_generation, 0u);

    s.config.controller = section("https://c.example.net:8443/api", "s1");
    ensure_controller_session(s, *rig.hooks);
    ASSERT_TRUE(s.controller_session);
    EXPECT_EQ(s.controller_generation, 1u);
    ASSERT_EQ(rig.session_starts.size(), 1u);
    EXPECT_EQ(rig.session_starts[0].endpoint, "https://c.example.net:8443");
    EXPECT_EQ(rig.session_starts[0].generation, 1u);
    EXPECT_EQ(rig.session_starts[0].shared_secret.expose(), "s1");

    // Same secret: the running session stays, even with another URL.
    s.config.controller->url = "https://other.example.net/api";
    ensure_controller_session(s, *rig.hooks);
    EXPECT_EQ(rig.session_starts.size(), 1u);
    EXPECT_EQ(s.controller_generation, 1u);

    // Another secret: a new session with the next generation, the old one gone.
    s.config.controller->shared_secret = config::SecretString(std::string_view("s2"));
    ensure_controller_session(s, *rig.hooks);
    EXPECT_EQ(rig.session_starts.size(), 2u);
    EXPECT_EQ(s.controller_generation, 2u);
    EXPECT_EQ(*rig.sessions_alive, 1);

    // No secret: the session ends; checking again changes nothing.
    s.config.controller->shared_secret.reset();
    ensure_controller_session(s, *rig.hooks);
    EXPECT_FALSE(s.controller_session);
    EXPECT_EQ(*rig.sessions_alive, 0);
    ensure_controller_session(s, *rig.hooks);
    EXPECT_EQ(s.controller_generation, 2u);
  });
}

TEST(EnsureControllerSession, UnusableUrlStartsNothingAndStopsTheStaleSession) {
  Rig rig;
  rig.with([&](AgentInner& s) {
    s.config.controller = section("https://c.example.net/api", "s1");
    ensure_controller_session(s, *rig.hooks);
    ASSERT_EQ(*rig.sessions_alive, 1);
    s.config.controller = section("mailto:x", "s2");
    ensure_controller_session(s, *rig.hooks);
    EXPECT_FALSE(s.controller_session);
    EXPECT_EQ(*rig.sessions_alive, 0);
    EXPECT_EQ(rig.session_starts.size(), 1u);
    EXPECT_EQ(s.controller_generation, 1u);
    EXPECT_EQ(s.config.controller->status.kind, config::ControllerConnectionStatus::Kind::Error);
    EXPECT_EQ(s.config.controller->status.error, "controller API URL has no host");
  });
}

}  // namespace
}  // namespace tavrine_agent::agent::driver
