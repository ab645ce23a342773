#include "tavrine-agent/grpc/account.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::grpc {
namespace {

TEST(NetworkIdFromUrl, TakesTheHostOrThePathAndRefusesTheRest) {
  constexpr std::string_view kNoUrl = "Invalid network URL. Expected format: controller://{uuid}";
  constexpr std::string_view kScheme =
      "Network URL must use scheme 'controller'. Expected format: controller://{uuid}";
  constexpr std::string_view kNoId =
      "Network URL must contain a network ID (UUID). Expected format: controller://{uuid}";
  struct Case {
    std::string_view url;
    std::string_view id;     // empty: refused
    std::string_view error;  // when refused
  };
  const Case cases[] = {
      {"controller://abc", "abc", {}},
      {"controller://abc/extra?x=1", "abc", {}},
      {"controller://abc:123", "abc", {}},
      {"CONTROLLER://AbC", "AbC", {}},
      {"controller:/abc", "abc", {}},
      {"controller:abc", {}, kNoId},
      {"controller://", {}, kNoId},
      {"controller:/", {}, kNoId},
      // A path ID must stay one segment of the controller's leave path.
      {"controller:/a/b", {}, kNoId},
      {"controller:/%2e%2e", {}, kNoId},
      {"https://abc", {}, kScheme},
      {"", {}, kNoUrl},
      {"plain words", {}, kNoUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = network_id_from_url(c.url);
    if (c.id.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.id);
    }
  }
}

TEST(IsPlainPathSegment, RefusesWhatCouldLeaveTheSegment) {
  for (std::string_view id : {"3f9a1c2e-0000-4000-8000-00000000e2e0", "abc", "a.b", "..."})
    EXPECT_TRUE(is_plain_path_segment(id)) << id;
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "a?b", "a#b", "%2e%2e", "a\nb"})
    EXPECT_FALSE(is_plain_path_segment(id)) << id;
}

controller::ControllerClientError response(long status, std::string body) {
  controller::ControllerClientError e;
  e.kind = controller::ControllerClientError::Kind::ResponseError;
  e.status = status;
  e.body = std::move(body);
  return e;
}

TEST(ControllerFailureTexts, JoinAndLeaveByStatusAndKind) {
  using K = controller::ControllerClientError::Kind;
  controller::ControllerClientError skew;
  skew.kind = K::SystemClockSkew;
  skew.skew_seconds = 200;
  skew.allowed_seconds = 90;
  auto request = controller::ControllerClientError::with_reason(K::RequestFailed, "timed out");
  struct Case {
    std::string name;
    controller::ControllerClientError error;
    std::string join, leave;
  };
  const Case cases[] = {
      {"403 with an error member", response(403, " {\"error\": \"key revoked\"} \n"),
       "Error: key revoked",
       "Error: Leave requires HMAC authentication. Log in first with: tavrine login"},
      {"404 with an error member", response(404, "{\"error\":\"no such network\"}"),
       "Failed to join: no such network", "Error: no such network"},
      {"500 with a body that is not JSON", response(500, "<h1>oops</h1>"),
       "Failed to join: <h1>oops</h1>", "Failed to leave network: <h1>oops</h1>"},
      {"JSON followed by more than white space", response(500, "{\"error\":\"x\"} y"),
       "Failed to join: {\"error\":\"x\"} y", "Failed to leave network: {\"error\":\"x\"} y"},
      {"clock skew", skew, skew.to_string(), "Failed to leave network: " + skew.to_string()},
      {"transport", request, "Failed to join: timed out", "Failed to leave network: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_error_text(c.error), c.join);
    EXPECT_EQ(leave_failure_message(c.error), c.leave);
  }
  EXPECT_EQ(join_error_message({join_error_text(response(403, "{\"error\":\"no\"}")), true}),
            "Error: no");
  EXPECT_EQ(join_error_message({"Configuration parse error: x"}),
            "Failed to join: Configuration parse error: x");
}

}  // namespace
}  // namespace tavrine_agent::grpc
