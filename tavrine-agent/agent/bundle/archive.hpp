// The support bundle as one zip archive: writing a new bundle from a capture's texts and files
// (every entry scrubbed), checking that a file is a support bundle, and storing or removing the
// comment in the manifest of an existing bundle while every other entry is copied raw.
//
// Every entry written here is Deflate level 6, mode 0600, dated 1980-01-01 00:00:00, and not
// encrypted. All operations block; the agent runs them on its blocking pool. Two rewrites of one
// bundle must not overlap (they share the temporary file "<bundle>.rewrite").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrine-agent/agent/bundle/names.hpp"
#include "tavrine-agent/agent/bundle/scrub.hpp"
#include "tavrine-agent/agent/bundle/zip_io.hpp"

namespace tavrine_agent::agent::bundle {

struct Section {
  std::string name;  // the entry name, e.g. "network/routes.txt"
  std::string content;
};

struct BundleArchiveContents {
  std::string readme;
  std::string manifest;
  std::vector<Section> sections;
  std::vector<std::filesystem::path> snapshot_paths;     // oldest first
  std::vector<std::filesystem::path> capture_log_paths;  // in the order written
};

// Writes the archive at `path` (the empty file allocated for it) and returns its size. On
// failure the caller deletes `path`.
std::expected<std::uint64_t, IoError> write_bundle_archive(const std::filesystem::path& path,
                                                           BundleArchiveContents contents,
                                                           const SecretScrubber& scrubber);

}  // namespace tavrine_agent::agent::bundle
