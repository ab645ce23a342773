// The controller's update offer as the agent keeps it: the filter that drops the artifacts the
// agent cannot use, Semantic Versioning 2.0.0 parsing and precedence, the canonical build time
// stamp, and the decision which version the agent shows as an available update. Pure, apart
// from the warnings and debug lines the filter and the decision log.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrine-controller-api/session.hpp"

namespace tavrine_agent::agent::update {

inline constexpr std::string_view kOfferLog = "tavrine_agent::agent::update::offer";

// One artifact that passed the filter. `version` is always a valid semantic version, kept as
// offered; `sha256` is the digest of the package the controller published beside it (empty when
// the offer carries none; such an artifact is shown but never installed).
struct UpdateArtifact {
  std::string url;
  std::string version;
  std::string built_at;
  std::string sha256;
  friend bool operator==(const UpdateArtifact&, const UpdateArtifact&) = default;
};

struct AgentUpdateOffer {
  std::optional<UpdateArtifact> target;
  std::vector<UpdateArtifact> installable;  // in the controller's order
  friend bool operator==(const AgentUpdateOffer&, const AgentUpdateOffer&) = default;
};

// A parsed semantic version. Numeric identifiers are kept as digit texts (no leading zeros), so
// any length compares correctly.
struct SemVer {
  std::string major, minor, patch;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// Nothing when the text is not MAJOR.MINOR.PATCH[-PRE][+BUILD] exactly (a leading "v", blanks,
// missing parts and leading zeros in numbers are refused).
std::optional<SemVer> parse_semver(std::string_view text);
// Major, minor and patch numerically; then pre-release precedence (a release is greater than its
// pre-releases); then build metadata by the same identifier rules, none before any.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// The RFC 3339 text of the same instant with whole seconds (the fraction dropped), the offset
// kept and a zero offset written "Z"; nothing when the text is no RFC 3339 date-time.
std::optional<std::string> normalize_rfc3339(std::string_view text);

// Drops an artifact without a build (warn "Ignoring an artifact without a build ...") or with an
// unusable version or an empty URL (warn "Ignoring an artifact with an unusable version or no
// URL ..."); otherwise the artifact with its time stamp normalised. Never fails.
std::optional<UpdateArtifact> filter_update_offer(
    tavrine_controller_api::session::VersionArtifact a);
// The filter applied to the target and to each installable artifact, in order.
AgentUpdateOffer filter_offer(tavrine_controller_api::session::UpdateOffer offer);

// Keeps `next` as the stored offer and recomputes the shown version, unless `next` equals the
// stored offer (then nothing changes and nothing is logged): returns whether it replaced it.
// `running_version` and `running_built_at` are the running build's own (normalised) texts.
bool apply_update_offer(std::optional<AgentUpdateOffer>& stored, std::optional<std::string>& shown,
                        AgentUpdateOffer next, std::string_view running_version,
                        std::string_view running_built_at);

}  // namespace tavrine_agent::agent::update
