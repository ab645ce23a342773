/*
 * Writes, deletes and checks a one-line marker file through small synchronous calls. The start-up
 * check reads the whole file, tests that it is UTF-8, deletes it and only then compares the
 * trimmed text with the running version. A marker that could be read is thus reported once if its
 * removal succeeds, while an unreadable one stays and is reported again at the next check.
 */
#include "tavrine-agent/agent/update/marker.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace tavrine_agent::agent::update {
namespace {

// Returns a view into `s`, so the caller's string must outlive it. Blank-only text gives an empty
// view; "1.0.0\r\n" gives "1.0.0".
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

std::expected<void, std::error_code> write_pending_update_marker(const std::filesystem::path& dir,
                                                                 std::string_view version) {
  auto path = dir / kMarkerName;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A stream need not set errno. EIO stands in for zero, because an error code of zero would read
  // as success.
  if (!out) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  out << version << '\n';
  // Closing flushes the buffer, so a write that fails late, on a full disk for example, is seen by
  // the check below and not lost in the destructor.
  out.close();
  if (!out) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  BASE_LOG_TRACE(kMarkerLog, "Recorded pending update to {} in {}", version, path.string());
  return {};
}

void remove_pending_update_marker(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(dir / kMarkerName, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    BASE_LOG_WARN(kMarkerLog, "Could not remove the pending-update marker: {}", ec.message());
}

void check_pending_update_marker(const std::filesystem::path& config_path,
                                 std::string_view running_version) {
  auto dir = config_path.parent_path();
  // A bare file name has no parent, and going on would look for the marker in the working
  // directory.
  if (dir.empty()) return;
  auto marker = dir / kMarkerName;
  // Cleared so that a value left by an earlier call is not taken for the reason of this open: a
  // stale ENOENT would silence the warning.
  errno = 0;
  std::ifstream in(marker, std::ios::binary);
  if (!in) {
    int err = errno;
    if (err == ENOENT) return;
    BASE_LOG_WARN(kMarkerLog, "Could not read the pending-update marker {}: {}", marker.string(),
                  std::error_code(err ? err : EIO, std::generic_category()).message());
    return;
  }
  std::ostringstream ss;
  // An empty file inserts nothing and sets the fail bit of `ss` alone; `whole` is then empty and
  // ends in the empty-marker branch.
  ss << in.rdbuf();
  if (in.bad()) {
    BASE_LOG_WARN(kMarkerLog, "Could not read the pending-update marker {}: {}", marker.string(),
                  "read failed");
    return;
  }
  auto whole = ss.str();
  if (!base::is_utf8(whole)) {
    BASE_LOG_WARN(kMarkerLog, "Could not read the pending-update marker {}: {}", marker.string(),
                  "stream did not contain valid UTF-8");
    return;
  }
  in.close();
  auto text = trim(whole);
  // `text` views `whole`, not the file, so it stays valid after the removal.
  remove_pending_update_marker(dir);
  if (text.empty()) {
    BASE_LOG_WARN(kMarkerLog, "The pending-update marker {} was empty; ignoring it",
                  marker.string());
  } else if (text == running_version) {
    BASE_LOG_INFO(kMarkerLog, "Update completed: now running Tavrine {}", running_version);
  } else {
    BASE_LOG_WARN(kMarkerLog, "Update to Tavrine {} did not happen: still running {}", text,
                  running_version);
  }
}

}  // namespace tavrine_agent::agent::update
