/*
 * Checks the update offer code with tables of inputs and expected results, and captures the log
 * where a warning or its absence is part of the rule. The filter tests feed raw artifacts through
 * version parsing and time normalisation, the precedence test walks an ascending list, and the
 * last tests call the decision with hand-made stored and shown values to see what it replaces.
 */
#include "tavrine-agent/agent/update/offer.hpp"

#include <gtest/gtest.h>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::update {
namespace {

namespace session = tavrine_controller_api::session;

// Beginnings of the filter's two warnings; rewording those messages breaks the tests that search
// for these texts.
constexpr std::string_view kNoBuild = "Ignoring an artifact without a build";
constexpr std::string_view kUnusable = "Ignoring an artifact with an unusable version or no URL";

// The default build time is empty, which is no date-time and so passes through unchanged. The
// digest stays empty, which the filter accepts.
session::VersionArtifact artifact(std::string version, std::string url = "https://dl/a",
                                  std::string built_at = "") {
  return {session::BuildId{std::move(version), std::move(built_at)}, std::move(url), ""};
}

TEST(FilterUpdateOffer, KeepsUsableArtifactsAndSaysWhyOthersGo) {
  struct Case {
    session::VersionArtifact in;
    std::string_view warning;  // empty: passes
  };
  // The second row lacks both build and URL and expects the build warning, since the filter tests
  // the build first. Leading zeros are refused in the core and in pre-release numbers (rc.01) but
  // allowed in build metadata (build.007).
  const Case cases[] = {
      {{std::nullopt, "https://dl/a", ""}, kNoBuild},
      {{std::nullopt, "", ""}, kNoBuild},
      {artifact("1.2"), kUnusable},
      {artifact("01.2.3"), kUnusable},
      {artifact("1.02.3"), kUnusable},
      {artifact("v1.2.3"), kUnusable},
      {artifact(" 1.2.3"), kUnusable},
      {artifact("1.2.3 "), kUnusable},
      {artifact("1.2.3-"), kUnusable},
      {artifact("1.2.3-rc..1"), kUnusable},
      {artifact("1.2.3-rc.01"), kUnusable},
      {artifact("1.2.3+"), kUnusable},
      {artifact(""), kUnusable},
      {artifact("1.2.3", ""), kUnusable},
      {artifact("1.2.3"), ""},
      {artifact("1.0.0-rc.5"), ""},
      {artifact("1.2.3+build.7"), ""},
      {artifact("1.2.3+build.007"), ""},
      {artifact("1.2.3-x-y.0+b-1"), ""},
  };
  for (const auto& c : cases) {
    tavrine_p2p_proto::testing::LogCapture log;
    std::string version = c.in.build ? c.in.build->version : "(no build)";
    // `c.in` is const, so the filter works on a copy and the original URL is still there to
    // compare with.
    auto out = filter_update_offer(c.in);
    if (c.warning.empty()) {
      ASSERT_TRUE(out) << version;
      EXPECT_EQ(out->version, version);
      EXPECT_EQ(out->url, c.in.url);
      EXPECT_TRUE(log.lines().empty()) << version;
    } else {
      EXPECT_FALSE(out) << version;
      // The count of one also shows that the filter stops at its first reason.
      EXPECT_EQ(log.matching(c.warning).size(), 1u) << version;
    }
  }
}

TEST(FilterUpdateOffer, BuildTimeStampsBecomeOneCanonicalText) {
  // The rows kept as offered fail at different checks: 2026 is no leap year, so it has no 29
  // February; the text without an offset has 19 characters where 20 are the least; ".Z" is a
  // fraction without digits; and there is no month 13.
  const std::pair<std::string, std::string> cases[] = {
      {"2026-10-25T16:31:27.699005200Z", "2026-10-25T16:31:27Z"},
      {"2026-10-25T18:31:27.5+02:00", "2026-10-25T18:31:27+02:00"},
      {"2026-10-25T16:31:27+00:00", "2026-10-25T16:31:27Z"},
      {"2026-10-25t16:31:27-00:00", "2026-10-25T16:31:27Z"},
      {"2026-10-25T16:31:27-05:30", "2026-10-25T16:31:27-05:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      // Not date-times: kept as offered.
      {"yesterday", "yesterday"},
      {"", ""},
      {"2026-02-29T00:00:00Z", "2026-02-29T00:00:00Z"},
      {"2026-10-25T16:31:27", "2026-10-25T16:31:27"},
      {"2026-10-25T16:31:27.Z", "2026-10-25T16:31:27.Z"},
      {"2026-13-25T16:31:27Z", "2026-13-25T16:31:27Z"},
  };
  for (const auto& [in, want] : cases) {
    auto out = filter_update_offer(artifact("1.2.3", "https://dl/a", in));
    ASSERT_TRUE(out) << in;
    EXPECT_EQ(out->built_at, want) << in;
  }
}

TEST(FilterUpdateOffer, ADroppedTargetLeavesTheInstallableListInOrder) {
  session::UpdateOffer offer;
  // "v2" is no semantic version, so the target is dropped while the list beside it is still
  // filtered.
  offer.target = artifact("v2", "https://dl/t");
  offer.installable = {artifact("1.0.0", "https://dl/1"), artifact("bad"),
                       artifact("0.9.0", "https://dl/2")};
  // A digest on one entry shows that the filter carries it over to the same artifact after the bad
  // one is removed.
  offer.installable[0].sha256 = "ab";
  auto out = filter_offer(offer);
  EXPECT_FALSE(out.target);
  ASSERT_EQ(out.installable.size(), 2u);
  EXPECT_EQ(out.installable[0].url, "https://dl/1");
  EXPECT_EQ(out.installable[0].sha256, "ab");
  EXPECT_EQ(out.installable[1].url, "https://dl/2");
}

TEST(SemVer, PrecedenceTable) {
  // Each version is lower than the next.
  const char* ordered[] = {"1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.0.0+build.1",
                           "1.0.0+build.2",
                           "1.0.0+build.10",
                           "1.0.1",
                           "1.9.0",
                           "1.10.0",
                           "2.0.0",
                           "18446744073709551616.0.0"};
  // Neighbours are compared both ways, so a comparison that is right in one direction alone fails.
  // beta.2 before beta.11 and 1.9.0 before 1.10.0 catch numbers compared as text; the last major
  // number is 2^64, one more than an unsigned 64-bit integer can hold.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]);
    auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_TRUE(compare_semver(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_semver(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_TRUE(compare_semver(*parse_semver("1.2.3-rc.1+b"), *parse_semver("1.2.3-rc.1+b")) == 0);
}

// Builds the artifact without the filter, so that a version such as "x1.0.0", which the filter
// would drop, can reach the decision.
UpdateArtifact target(std::string version, std::string built_at = "2026-12-01T00:00:00Z") {
  return {"https://dl/t", std::move(version), std::move(built_at), ""};
}

TEST(ApplyUpdateOffer, ShownVersionTable) {
  struct Case {
    std::optional<UpdateArtifact> target;
    std::optional<std::string> shown;
  };
  // The running build: 1.0.0-rc.5 built at 2026-12-01T00:00:00Z.
  const Case cases[] = {
      {target("1.0.0"), "1.0.0"},            // a release is greater than its pre-release
      {target("1.0.0-rc.4"), "1.0.0-rc.4"},  // older, but another text
      {target("1.0.0-rc.5"), std::nullopt},  // the running build itself
      {target("1.0.0-rc.5", "2026-12-02T00:00:00Z"), "1.0.0-rc.5"},  // a rebuild
      {target("x1.0.0"), "x1.0.0"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    tavrine_p2p_proto::testing::LogCapture log;
    std::optional<AgentUpdateOffer> stored;
    // A leftover value shows that the decision overwrites `shown`, and empties it when there is
    // nothing to offer.
    std::optional<std::string> shown = "stale";
    AgentUpdateOffer next{c.target, {}};
    // `next` is passed as a copy, so it can still be compared with `stored` below.
    EXPECT_TRUE(apply_update_offer(stored, shown, next, "1.0.0-rc.5", "2026-12-01T00:00:00Z"));
    EXPECT_EQ(shown, c.shown) << (c.target ? c.target->version : "(none)");
    EXPECT_EQ(stored, next);
    EXPECT_EQ(
        log.matching(c.shown ? "update offer targets Tavrine" : "asks to show nothing").size(), 1u);
  }
}

TEST(ApplyUpdateOffer, TheSameOfferChangesNothingAndAnotherOrderIsNew) {
  AgentUpdateOffer offer{target("2.0.0"), {target("1.5.0"), {"https://dl/other", "1.6.0", "", ""}}};
  std::optional<AgentUpdateOffer> stored;
  std::optional<std::string> shown;
  ASSERT_TRUE(apply_update_offer(stored, shown, offer, "1.0.0", ""));
  // A value that the function would not compute itself: a recomputation would put "2.0.0" back and
  // be noticed.
  shown = "kept";
  {
    tavrine_p2p_proto::testing::LogCapture log;
    EXPECT_FALSE(apply_update_offer(stored, shown, offer, "1.0.0", ""));
    EXPECT_EQ(shown, "kept");
    EXPECT_TRUE(log.lines().empty());
  }
  // The same artifacts in another order. Vectors compare by position, so this counts as a new
  // offer and `shown` is computed again.
  std::swap(offer.installable[0], offer.installable[1]);
  EXPECT_TRUE(apply_update_offer(stored, shown, offer, "1.0.0", ""));
  EXPECT_EQ(shown, "2.0.0");
  EXPECT_EQ(stored->installable[0].version, "1.6.0");
}

}  // namespace
}  // namespace tavrine_agent::agent::update
