// The pending-update marker: a file "pending-update" beside the configuration that holds the
// version an update install is about to put in place. The installer task writes it right before
// the staged installer starts; the next start of the agent reads it, removes it and logs whether
// the update happened. Synchronous file calls; no lock guards the file (one install at a time).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tavrine_agent::agent::update {

inline constexpr std::string_view kMarkerLog = "tavrine_agent::agent::update::marker";
inline constexpr std::string_view kMarkerName = "pending-update";

// Creates or truncates the marker and writes the version and a line feed. Error: the system's.
std::expected<void, std::error_code> write_pending_update_marker(const std::filesystem::path& dir,
                                                                 std::string_view version);
// Deletes the marker; a missing one is no error, any other failure is logged (warn) and ignored.
void remove_pending_update_marker(const std::filesystem::path& dir);
// At start: with a marker beside `config_path` (none for a bare file name), reads it, removes it
// and logs "Update completed: now running Tavrine {}" (info) when it names `running_version`,
// otherwise that the update did not happen or that it was empty (warn). A marker that cannot be
// read (or is not UTF-8) is reported and left in place.
void check_pending_update_marker(const std::filesystem::path& config_path,
                                 std::string_view running_version);

}  // namespace tavrine_agent::agent::update
