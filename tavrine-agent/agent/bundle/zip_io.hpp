// The zip facility under the support bundle archive: errors as I/O errors, entries with the
// bundle's fixed options (Deflate level 6, mode 0600, dated 1980-01-01 00:00:00), and the
// manifest check and rewrite that the command line runs on a local bundle. All calls block.
#pragma once

#include <zip.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrine-agent/agent/bundle/names.hpp"

namespace tavrine_agent::agent::bundle {

// Success when `path` is a zip archive whose manifest.json is JSON text with a numeric
// schema_version. Errors after the open are invalid data, "not a support bundle: {}".
std::expected<void, IoError> read_bundle_manifest(const std::filesystem::path& path);

// Sets (or, with none, removes) the manifest's comment: the new manifest first, keys sorted,
// then every other entry copied raw. The bundle is replaced only by a complete archive; two
// rewrites of one bundle must not overlap (they share "<bundle>.rewrite").
std::expected<void, IoError> rewrite_bundle_manifest(const std::filesystem::path& path,
                                                     std::optional<std::string> comment);

namespace zip_io {

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

IoError invalid_data(std::string text);
// The system's error where the archive facility met one, else invalid data with its text.
IoError zip_failure(zip_error_t* e);
IoError archive_failure(zip_t* za);
std::expected<ZipPtr, IoError> open_archive(const std::filesystem::path& path, int flags);
std::expected<void, IoError> set_entry_options(zip_t* za, zip_int64_t idx);
// Adds `src` as `name` (taking it over) with the fixed options.
std::expected<void, IoError> add_entry(zip_t* za, const std::string& name, zip_source_t* src);
std::expected<void, IoError> add_text(zip_t* za, const std::string& name, std::string_view text);

}  // namespace zip_io
}  // namespace tavrine_agent::agent::bundle
