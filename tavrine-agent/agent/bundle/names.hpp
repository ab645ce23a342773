// Support bundle file names and numbers, the private bundle directory and its capture working
// directories, and the checks that a path named over the local API is one of the agent's
// bundles. All operations are synchronous file-system calls; run them on the blocking pool
// inside the agent. None holds a lock: files and directories are created exclusively, so
// concurrent callers never get the same name.
//
// "Private" means: a real directory (not a symbolic link), owned by the agent's effective user,
// with no write bit for group or others. A bundle file is a regular file with exactly one link,
// opened without following a symbolic link.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tavrine_agent::agent::bundle {

inline constexpr std::string_view kBundlePrefix = "tavrine-support-bundle-";

// An I/O failure: the errno class and the text shown for it.
struct IoError {
  std::errc kind = std::errc::io_error;
  std::string message;
  const std::string& to_string() const { return message; }
  static IoError from_errno(int err, std::string_view context = {});
};

using SystemTime = std::chrono::system_clock::time_point;

// An open file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "%Y-%m-%d_%H-%M-%S" in UTC.
std::string format_bundle_timestamp(SystemTime t);
// RFC 3339 in UTC, whole seconds, "Z".
std::string format_rfc3339(SystemTime t);
// tavrine-support-bundle-<stamp>[-k].work, attempt 1..1000.
std::string support_bundle_work_name(SystemTime t, unsigned attempt);
// The number of a bundle file name (tavrine-support-bundle-<n>[_...].zip), or none.
std::optional<std::uint32_t> support_bundle_name_number(std::string_view name);
// One more than the highest number of any entry in `dir` (1 when none or unlistable), staying
// at 4294967295.
std::uint32_t next_bundle_number(const std::filesystem::path& dir);

struct AllocatedBundle {
  std::filesystem::path path;
  Fd file;  // open for writing, empty
};
// Creates a new, empty bundle file with a fresh number (up to 1000 tries past the next number).
std::expected<AllocatedBundle, IoError> allocate_bundle_file_name(const std::filesystem::path& dir,
                                                                  SystemTime t);
// Creates a fresh private working directory in `dir`.
std::expected<std::filesystem::path, IoError> create_capture_work_dir(
    const std::filesystem::path& dir, SystemTime t);
// The bundle file with the highest number, or none.
std::optional<std::filesystem::path> newest_support_bundle(const std::filesystem::path& dir);

// Makes sure the bundle directory exists and is private.
std::expected<void, IoError> bundle_directory(const std::filesystem::path& dir);
// Creates that one directory with mode 0700; an existing name is "'{}' already exists".
std::expected<void, IoError> create_private_directory(const std::filesystem::path& path);
// "'{}' exists but is not a directory", "'{}' belongs to another user; ...", "'{}' grants write
// access to other users; ...".
std::expected<void, IoError> check_private_directory(const std::filesystem::path& path);
// The bundle file at `path` directly in `dir`, open for reading; "not a support bundle path"
// (invalid_argument), or the checks' permission errors: "'{}' is not a regular file", "'{}' is
// also known by another name".
std::expected<Fd, IoError> check_support_bundle_path(const std::filesystem::path& dir,
                                                     const std::filesystem::path& path);

// The system's temporary folder: $TMPDIR when it names a folder, else /tmp.
std::filesystem::path temp_directory();

// The bundle directory of this process: the temporary folder joined with "tavrine".
std::filesystem::path default_bundle_directory();

}  // namespace tavrine_agent::agent::bundle
