// An update install, as the installer task runs it in the agent: the preparation, the download
// of the package into a private directory of its own, its check against the SHA-256 digest the
// controller's offer carries, the pending-update marker, and the staged install script, which
// runs outside the service, stops the service through the service manager, puts the package in
// place of the agent program by rename, starts the service again and removes the directory.
//
// Flow: the task runs on the agent's runtime; the transfer and every file operation of the
// download run on the blocking pool; the agent state lock is taken only to change the update
// status and never across a wait. Nothing downloaded runs unless its digest matched: a package
// that does not match is deleted with its directory.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_manager.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/http_client.hpp"

namespace tavrine_agent::agent::update {

inline constexpr std::string_view kInstallLog = "tavrine_agent::agent::update::install";
inline constexpr std::string_view kScriptName = "tavrine-update-install.sh";
inline constexpr std::string_view kInstallOutputName = "update-install.log";
inline constexpr std::string_view kFallbackPackageName = "tavrine-update-package";

// A failure with the failure beneath it; shown as "text: cause".
struct UpdateError {
  std::string text;
  std::string cause;  // may be empty
  std::string to_string() const { return cause.empty() ? text : text + ": " + cause; }
};

struct PreparedInstall {
  std::string url;
  std::filesystem::path marker_dir;
  std::shared_ptr<const http_client::HttpClient> client;
};

// The marker directory (the configuration's own) and the download client (30 s, system
// resolver). Errors: "the config path {} has no directory to hold the pending-update marker",
// "failed to build the update download client".
std::expected<PreparedInstall, UpdateError> prepare_update_install(
    const std::filesystem::path& config_path, std::string url);

// The last plain segment of the URL's path (query and fragment included, "." and empty
// segments skipped), or "tavrine-update-package" when that is "..", empty, or would name
// anything but one file in a folder ("/", "\", ":" or a NUL in it).
std::string update_package_file_name(std::string_view url);

// GETs the URL; only a final 200 is a package. The directory "tavrine-update-{32 hex}" under
// `temp_root` is made (owner only) once the 200 has arrived, and the body is written into it
// chunk by chunk. On any failure after that the directory is removed again; nothing is left
// behind. Returns the package's path. Errors: the texts of the download table ("failed to send
// update download request to {}", "update download from {} failed with status {}", ...).
runtime::Task<std::expected<std::filesystem::path, UpdateError>> download_update(
    std::shared_ptr<const http_client::HttpClient> client, std::string url,
    std::filesystem::path temp_root);

// Whether the file's SHA-256 is `expected_hex` (64 hexadecimal digits, either case). Errors:
// no digest to check against, a malformed one, an unreadable file, or a mismatch (naming both
// digests).
std::expected<void, UpdateError> verify_update_package(const std::filesystem::path& package,
                                                       std::string_view expected_hex);

// The install script's text; it takes the package and the program to replace as its arguments,
// so no name is ever written into it.
std::string_view install_script_text();

// Writes the script beside the package and starts it outside the service, with its output in
// `output`. Errors: "the downloaded installer has no directory to stage from", "failed to write
// update batch {}", "failed to start the update installer ({})".
std::expected<void, UpdateError> stage_update_installer(platform::service::ServiceManager& manager,
                                                        const std::filesystem::path& package,
                                                        const std::filesystem::path& program,
                                                        const std::filesystem::path& output);

// What the installer task needs of its host; production values from `InstallHost::system()`.
struct InstallHost {
  std::function<std::expected<std::shared_ptr<platform::service::ServiceManager>, std::string>()>
      service_manager;
  std::filesystem::path temp_root;  // the process's temporary directory
  std::filesystem::path program;    // the agent program the package replaces
  static InstallHost system();
};

struct InstallRequest {
  std::string url;
  std::string version;
  std::string sha256;
  std::filesystem::path config_path;
};

// The installer task. Moves the update status to Downloading, then Installing, and back to none
// on any failure (logged at warn as "Update task failed: {}"); on success it stays Installing
// until the script restarts the service. Holds its agent handle until it ends.
runtime::Task<void> run_install_update(AgentHandle agent, InstallRequest request, InstallHost host);

}  // namespace tavrine_agent::agent::update
