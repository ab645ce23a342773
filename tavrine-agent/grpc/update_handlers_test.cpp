/*
 * Checks the two decision functions of the update calls with hand-made offers, without an agent, a
 * lock or a runtime. One test runs a table of artifact choices, the other goes through the answers
 * for a pinned version.
 */
#include "tavrine-agent/grpc/update_handlers.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::grpc {
namespace {

using agent::update::AgentUpdateOffer;
using agent::update::UpdateArtifact;

// Takes the version first, while the struct starts with the URL, hence the swapped order in the
// initializer.
UpdateArtifact art(std::string version, std::string url) {
  return {std::move(url), std::move(version), "", ""};
}

TEST(SelectUpdateArtifact, ChecksInOrder) {
  // Version 1.5.0 is listed twice with different URLs, which shows that the first entry is chosen.
  AgentUpdateOffer offer{
      art("2.0.0", "https://t"),
      {art("1.5.0", "https://first"), art("1.5.0", "https://second"), art("1.6.0", "https://b")}};
  AgentUpdateOffer target_only{art("2.0.0", "https://t"), {}};
  struct Case {
    bool running;
    std::optional<std::string> requested;
    std::optional<AgentUpdateOffer> offer;
    std::string want;  // the URL chosen, or the refusal
  };
  // The first two rows show that a running install wins over a valid request, and "1.5.0 " with
  // its trailing space shows that versions are not trimmed.
  const Case cases[] = {
      {true, std::nullopt, offer, std::string(kUpdateInProgress)},
      {true, "1.5.0", offer, std::string(kUpdateInProgress)},
      {false, std::nullopt, offer, "https://t"},
      {false, std::nullopt, AgentUpdateOffer{std::nullopt, offer.installable},
       std::string(kNoUpdateVersion)},
      {false, std::nullopt, std::nullopt, std::string(kNoUpdateVersion)},
      {false, "1.5.0", offer, "https://first"},
      {false, "1.6.0", offer, "https://b"},
      {false, "2.0.0", target_only, std::string(kPinnedNotInCatalog)},  // the target is no catalog
      {false, "1.5.0 ", offer, std::string(kPinnedNotInCatalog)},
      {false, "1.5.0", std::nullopt, std::string(kPinnedNotInCatalog)},
  };
  for (const auto& c : cases) {
    auto r = select_update_artifact(c.running, c.requested, c.offer);
    // The requested version is printed on failure to tell which row it was.
    EXPECT_EQ(r ? r->url : r.error(), c.want) << c.requested.value_or("(none)");
  }
}

TEST(CheckPinnedVersion, CatalogOrWhyThereIsNone) {
  AgentUpdateOffer offer{std::nullopt, {art("1.5.0", "https://a")}};
  auto found = check_pinned_version(offer, true, "1.5.0");
  EXPECT_TRUE(found.success);
  EXPECT_EQ(found.pinned_version_exists, true);
  EXPECT_FALSE(found.latest_version);
  EXPECT_EQ(check_pinned_version(offer, true, "1.5.0-RC").pinned_version_exists, false);
  // An offer with an empty catalog still succeeds and answers false, unlike the missing offer
  // below, which fails.
  EXPECT_EQ(check_pinned_version(AgentUpdateOffer{}, true, "1.5.0").pinned_version_exists, false);

  auto managed = check_pinned_version(std::nullopt, true, "1.5.0");
  EXPECT_FALSE(managed.success);
  EXPECT_TRUE(managed.message.starts_with("This node has received no update offer"));
  EXPECT_FALSE(managed.pinned_version_exists);
  auto unmanaged = check_pinned_version(std::nullopt, false, "1.5.0");
  EXPECT_TRUE(unmanaged.message.starts_with("This node is not managed by a controller"));
}

}  // namespace
}  // namespace tavrine_agent::grpc
