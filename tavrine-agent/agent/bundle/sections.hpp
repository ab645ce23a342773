// The five sections a support bundle can include, in their fixed order, and the include list
// that names them ("all", or names joined by ",").
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace tavrine_agent::agent::bundle {

// In the fixed order of a bundle.
enum class BundleSection { Status = 0, Config = 1, Logs = 2, Network = 3, System = 4 };
inline constexpr BundleSection kAllSections[] = {BundleSection::Status, BundleSection::Config,
                                                 BundleSection::Logs, BundleSection::Network,
                                                 BundleSection::System};
std::string_view section_name(BundleSection s);
using SectionSet = std::set<BundleSection>;

// The refused item (trimmed) of an include list.
struct IncludeError {
  std::string name;
  // "unknown bundle component '{}', expected one of: all, status, config, logs, network, system"
  std::string display() const;
};
// "all" (any case) or section names joined by ","; empty items are skipped, an empty list is all.
std::expected<SectionSet, IncludeError> parse_bundle_include(std::string_view text);
// "status, logs".
std::string format_bundle_sections(const SectionSet& set);

// `text` without leading and trailing Unicode white space.
std::string trim_text(std::string_view text);

}  // namespace tavrine_agent::agent::bundle
