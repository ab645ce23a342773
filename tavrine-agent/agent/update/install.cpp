#include "tavrine-agent/agent/update/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/bundle/names.hpp"
#include "tavrine-agent/agent/update/marker.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::agent::update {
namespace {

namespace fs = std::filesystem;

std::string os_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}

std::string shown(std::string_view url) {
  return network::credentials::redact_url_credentials(url);
}

// The body of a 200 goes into the package file, made (with its directory) at the first piece.
struct PackageSink {
  fs::path temp_root;
  std::string url;
  fs::path dir;
  fs::path file;
  int fd = -1;
  std::optional<UpdateError> error;

  bool open() {
    std::array<std::uint8_t, 16> random{};
    base::random_bytes(random);
    dir = temp_root / fmt::format("tavrine-update-{}", base::hex_encode_lower(random));
    if (auto made = bundle::create_private_directory(dir); !made) {
      error =
          UpdateError{fmt::format("failed to create private download directory {}", dir.string()),
                      made.error().to_string()};
      dir.clear();
      return false;
    }
    file = dir / update_package_file_name(url);
    BASE_LOG_TRACE(kInstallLog, "Saving update to {}", file.string());
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = UpdateError{fmt::format("failed to create update file {}", file.string()),
                          os_text(errno)};
      return false;
    }
    return true;
  }

  bool write(long status, std::string_view piece) {
    if (status != 200) return true;  // a body that is no package is not kept
    if (fd < 0 && !open()) return false;
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = UpdateError{fmt::format("failed to write update file {}", file.string()),
                            n < 0 ? os_text(errno) : std::string("no byte was written")};
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Removes whatever the download made.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::expected<fs::path, UpdateError> download_blocking(const http_client::HttpClient& client,
                                                       const std::string& url,
                                                       const fs::path& temp_root) {
  BASE_LOG_TRACE(kInstallLog, "Downloading update from {}", shown(url));
  PackageSink sink{temp_root, url, {}, {}, -1, std::nullopt};
  http_client::HttpRequest request;
  request.url = url;
  request.body_sink = [&sink](long status, std::string_view piece) {
    return sink.write(status, piece);
  };
  auto response = client.send_blocking(request);
  auto fail = [&](UpdateError e) -> std::expected<fs::path, UpdateError> {
    sink.discard();
    return std::unexpected(std::move(e));
  };
  if (sink.error) return fail(std::move(*sink.error));
  if (!response) {
    if (response.error().kind == http_client::HttpError::Kind::ReadBody)
      return fail({fmt::format("failed to read update response chunk from {}", shown(url)),
                   response.error().text});
    return fail({fmt::format("failed to send update download request to {}", shown(url)),
                 response.error().text});
  }
  if (response->status != 200) {
    auto status = http_client::status_text(response->status);
    BASE_LOG_WARN(kInstallLog, "Update download returned non-200 status: {}; url: {}", status,
                  shown(url));
    return fail(
        {fmt::format("update download from {} failed with status {}", shown(url), status), {}});
  }
  if (sink.fd < 0 && !sink.open()) return fail(std::move(*sink.error));
  if (::fsync(sink.fd) != 0)
    return fail(
        {fmt::format("failed to flush update file {}", sink.file.string()), os_text(errno)});
  ::close(sink.fd);
  sink.fd = -1;
  BASE_LOG_TRACE(kInstallLog, "Download completed: {}", sink.file.string());
  return sink.file;
}

constexpr std::string_view kScript = R"(#!/bin/sh
# Puts the update package in place of the agent program: stops the service through the service
# manager, replaces the program by rename (never a half-written program), starts the service
# again and removes this folder. Arguments: the package, the program it replaces.
set -u
folder=$(dirname -- "$0")
package=$1
program=$2
echo "stopping the service"
"$program" service stop
next="$program.update-$$"
if cp -- "$package" "$next" && chmod 755 -- "$next" && mv -f -- "$next" "$program"; then
  echo "installed the update as $program"
else
  echo "could not replace $program; starting the installed version again"
  rm -f -- "$next"
fi
"$program" service start
rm -rf -- "$folder"
)";

}  // namespace

std::expected<PreparedInstall, UpdateError> prepare_update_install(const fs::path& config_path,
                                                                   std::string url) {
  PreparedInstall out;
  out.url = std::move(url);
  out.marker_dir = config_path.parent_path();
  if (out.marker_dir.empty()) {
    return std::unexpected(UpdateError{
        fmt::format("the config path {} has no directory to hold the pending-update marker",
                    config_path.string()),
        {}});
  }
  auto client = http_client::build_http_client(
      std::chrono::seconds(30), http_client::build_tls_client_config(false), true, std::nullopt);
  if (!client)
    return std::unexpected(
        UpdateError{"failed to build the update download client", client.error()});
  out.client = std::move(*client);
  return out;
}

std::string update_package_file_name(std::string_view url) {
  // The path's segments, with both separators; the last plain one names the file.
  std::string_view last;
  std::size_t start = 0;
  while (start <= url.size()) {
    auto end = url.find_first_of("/\\", start);
    auto part =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty() && part != ".") last = part;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (last.empty() || last == ".." || last.find(':') != std::string_view::npos ||
      last.find('\0') != std::string_view::npos)
    return std::string(kFallbackPackageName);
  return std::string(last);
}

runtime::Task<std::expected<fs::path, UpdateError>> download_update(
    std::shared_ptr<const http_client::HttpClient> client, std::string url, fs::path temp_root) {
  auto job = runtime::spawn_blocking(
      [client = std::move(client), url = std::move(url), temp_root = std::move(temp_root)] {
        return download_blocking(*client, url, temp_root);
      });
  auto done = co_await std::move(job);
  if (!done)
    co_return std::unexpected(
        UpdateError{"failed to download the update", "background task failed"});
  co_return std::move(*done);
}

std::expected<void, UpdateError> verify_update_package(const fs::path& package,
                                                       std::string_view expected_hex) {
  if (expected_hex.empty())
    return std::unexpected(UpdateError{
        "the update offer carries no SHA-256 digest for this package, so it cannot be verified",
        {}});
  auto expected = base::hex_decode(expected_hex);
  if (!expected || expected->size() != 32)
    return std::unexpected(UpdateError{
        fmt::format("the update offer's SHA-256 digest {:?} is not 64 hexadecimal digits",
                    expected_hex),
        {}});
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(
        UpdateError{fmt::format("could not read {}", package.string()), os_text(errno)});
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::array<char, 65536> buf;
  int read_error = 0;
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (read_error != 0)
    return std::unexpected(
        UpdateError{fmt::format("could not read {}", package.string()), os_text(read_error)});
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size())
    return std::unexpected(UpdateError{"could not compute the package's SHA-256 digest", {}});
  if (!std::equal(digest.begin(), digest.end(), expected->begin())) {
    return std::unexpected(
        UpdateError{fmt::format("its SHA-256 digest is {}, but the update offer says {}",
                                base::hex_encode_lower(digest), base::hex_encode_lower(*expected)),
                    {}});
  }
  return {};
}

std::string_view install_script_text() {
  return kScript;
}

std::expected<void, UpdateError> stage_update_installer(platform::service::ServiceManager& manager,
                                                        const fs::path& package,
                                                        const fs::path& program,
                                                        const fs::path& output) {
  auto dir = package.parent_path();
  if (dir.empty())
    return std::unexpected(
        UpdateError{"the downloaded installer has no directory to stage from", {}});
  if (!package.has_filename())
    return std::unexpected(UpdateError{"the downloaded installer path names no file", {}});
  auto script = dir / kScriptName;
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << kScript;
    out.close();
    if (!out)
      return std::unexpected(
          UpdateError{fmt::format("failed to write update batch {}", script.string()),
                      os_text(errno ? errno : EIO)});
  }
  std::vector<std::string> argv = {"/bin/sh", script.string(), package.string(), program.string()};
  BASE_LOG_TRACE(kInstallLog, "Starting update installer detached: /bin/sh {} {} {}",
                 script.string(), package.string(), program.string());
  if (auto started = manager.run_outside_service(argv, output); !started) {
    return std::unexpected(
        UpdateError{fmt::format("failed to start the update installer ({})", package.string()),
                    started.error().text});
  }
  return {};
}

InstallHost InstallHost::system() {
  InstallHost host;
  host.service_manager =
      []() -> std::expected<std::shared_ptr<platform::service::ServiceManager>, std::string> {
    auto m = platform::service::native_service_manager();
    if (!m) return std::unexpected(m.error().text);
    return *m;
  };
  host.temp_root = bundle::temp_directory();
  std::error_code ec;
  host.program = fs::read_symlink("/proc/self/exe", ec);
  return host;
}

runtime::Task<void> run_install_update(AgentHandle agent, InstallRequest request,
                                       InstallHost host) {
  auto set_status = [&agent](std::optional<status::UpdateState> value) {
    lock_state(agent.shared(), "run_install_update_set_status")->update_status = value;
  };
  std::optional<UpdateError> failure;
  auto prepared = prepare_update_install(request.config_path, request.url);
  if (!prepared) {
    set_status(std::nullopt);
    failure = std::move(prepared.error());
  } else {
    set_status(status::UpdateState::Downloading);
    auto downloading = download_update(prepared->client, prepared->url, host.temp_root);
    auto package = co_await std::move(downloading);
    if (!package) {
      set_status(std::nullopt);
      failure = std::move(package.error());
    } else if (auto checked = verify_update_package(*package, request.sha256); !checked) {
      std::error_code ec;
      fs::remove_all(package->parent_path(), ec);
      set_status(std::nullopt);
      failure = UpdateError{
          fmt::format("the downloaded update {} did not verify and was deleted without running",
                      package->string()),
          checked.error().to_string()};
    } else {
      set_status(status::UpdateState::Installing);
      auto manager = host.service_manager();
      std::expected<void, std::error_code> marked;
      if (!manager) {
        failure = UpdateError{"failed to start the update installer", manager.error()};
      } else if (marked = write_pending_update_marker(prepared->marker_dir, request.version);
                 !marked) {
        failure = UpdateError{
            fmt::format("could not record the pending update to {}; not installing it unrecorded",
                        request.version),
            marked.error().message()};
      } else if (auto staged = stage_update_installer(**manager, *package, host.program,
                                                      prepared->marker_dir / kInstallOutputName);
                 !staged) {
        remove_pending_update_marker(prepared->marker_dir);
        failure = std::move(staged.error());
      } else {
        BASE_LOG_INFO(kInstallLog, "Update installer started for version {}", request.version);
      }
      if (failure) {
        std::error_code ec;
        fs::remove_all(package->parent_path(), ec);
        set_status(std::nullopt);
      }
    }
  }
  if (failure) BASE_LOG_WARN(kInstallLog, "Update task failed: {}", failure->to_string());
  agent.drop();
}

}  // namespace tavrine_agent::agent::update
