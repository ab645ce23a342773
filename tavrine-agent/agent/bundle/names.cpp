/*
 * Numbers and creates bundle files and capture directories, and opens a bundle named by a caller
 * after checking it. Numbers are not stored anywhere: each call lists the directory and reads them
 * back from the file names, and the exclusive create settles a race between callers. The checks
 * work on open descriptors rather than on paths, so what was judged is also what gets used.
 * Failures travel as IoError, whose kind steers control here: file_exists means try the next name,
 * or go on to check the directory that is there.
 */
#include "tavrine-agent/agent/bundle/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

namespace tavrine_agent::agent::bundle {
namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) {
  return fmt::format("'{}'", p.string());
}

IoError error(std::errc kind, std::string message) {
  return IoError{kind, std::move(message)};
}

std::tm utc(SystemTime t) {
  // Floor rounds down before 1970 too, where a plain cast would round towards zero: -0.5 s becomes
  // -1 s, not 0.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string stamp(SystemTime t, const char* format) {
  std::tm tm = utc(t);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The names of the entries of `dir`, or none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Judges the directory open at `fd` (opened without following a link) as private.
std::expected<void, IoError> judge_private(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        error(std::errc::file_exists, quoted(path) + " exists but is not a directory"));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        error(std::errc::permission_denied,
              quoted(path) + " belongs to another user; remove it and the agent creates its own"));
  }
  // Read access for others is accepted, so mode 0755 passes and 0770 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(
        error(std::errc::permission_denied,
              quoted(path) +
                  " grants write access to other users; remove it and the agent creates its own"));
  }
  return {};
}

// Opens `name` in the directory `dirfd` (or the path itself with AT_FDCWD) for inspection,
// never following a symbolic link. A link opens as itself.
std::expected<Fd, IoError> open_inspection(int dirfd, const char* name) {
  // O_PATH yields a descriptor that can be examined with fstat but not read, and it needs no read
  // permission on the file. Together with O_NOFOLLOW it opens a symbolic link itself, so the
  // callers' file type tests see a link and refuse it.
  int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(fd);
}

// Splits at '/' and drops empty and "." parts: "/a//./b" gives "a", "b". A ".." is kept, so it
// never matches by being resolved. The leading slash is lost, which is why the caller compares
// absoluteness separately. The views point into `p`, whose text must outlive them.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
  std::string text = std::generic_category().message(err);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return IoError{static_cast<std::errc>(err), std::move(text)};
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak; the self-assignment test keeps
    // that from closing the one being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string format_bundle_timestamp(SystemTime t) {
  return stamp(t, "%Y-%m-%d_%H-%M-%S");
}

std::string format_rfc3339(SystemTime t) {
  return stamp(t, "%Y-%m-%dT%H:%M:%SZ");
}

std::string support_bundle_work_name(SystemTime t, unsigned attempt) {
  std::string name = std::string(kBundlePrefix) + format_bundle_timestamp(t);
  if (attempt >= 2) name += fmt::format("-{}", attempt);
  return name + ".work";
}

std::optional<std::uint32_t> support_bundle_name_number(std::string_view name) {
  constexpr std::string_view kSuffix = ".zip";
  if (name.size() < kBundlePrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kBundlePrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle =
      name.substr(kBundlePrefix.size(), name.size() - kBundlePrefix.size() - kSuffix.size());
  // Without a '_' find gives npos and the whole middle is the number: "7.zip" after the prefix
  // gives 7, "0042_x.zip" gives 42. One leading '+' is accepted, a '-' fails the digit test.
  std::string_view number = middle.substr(0, middle.find('_'));
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` is at most 4294967295 before the next multiplication and
    // the 64-bit arithmetic cannot wrap, however long the name is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t next_bundle_number(const fs::path& dir) {
  auto names = list_names(dir);
  if (!names) return 1;
  std::optional<std::uint32_t> highest;
  for (const auto& n : *names) {
    if (auto v = support_bundle_name_number(n); v && (!highest || *v > *highest)) highest = v;
  }
  if (!highest) return 1;
  return *highest == 0xFFFFFFFFu ? *highest : *highest + 1;
}

std::expected<AllocatedBundle, IoError> allocate_bundle_file_name(const fs::path& dir,
                                                                  SystemTime t) {
  std::uint64_t start = next_bundle_number(dir);
  // The end is exclusive and capped, so 4294967295 is never handed out. With 4294967293 as the
  // highest number, one try remains (4294967294); after that start equals end, the loop does not
  // run and `last` stays empty.
  std::uint64_t end = std::min<std::uint64_t>(start + 1000, 0xFFFFFFFFull);
  std::string when = format_bundle_timestamp(t);
  std::optional<IoError> last;
  for (std::uint64_t n = start; n < end; ++n) {
    fs::path path = dir / fmt::format("{}{:04}_{}.zip", kBundlePrefix, n, when);
    // O_EXCL makes the kernel refuse an existing name, a dangling link included, so of two callers
    // that computed the same number one gets EEXIST and moves on to the next.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return AllocatedBundle{std::move(path), Fd(fd)};
    int err = errno;
    // Another number helps only against a taken name; errors such as a missing directory or a full
    // disk would repeat on each try.
    if (err != EEXIST) return std::unexpected(IoError::from_errno(err));
    last = IoError::from_errno(err);
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(error(std::errc::file_exists, "no free bundle number"));
}

// Captures within the same second share a timestamp, so a taken name leads to the next attempt: no
// suffix first, then "-2", "-3" up to "-1000". The loop runs at least once, so `last` is set when
// it ends.
std::expected<fs::path, IoError> create_capture_work_dir(const fs::path& dir, SystemTime t) {
  std::optional<IoError> last;
  for (unsigned k = 1; k <= 1000; ++k) {
    fs::path path = dir / support_bundle_work_name(t, k);
    auto made = create_private_directory(path);
    if (made) return path;
    if (made.error().kind != std::errc::file_exists) return std::unexpected(made.error());
    last = made.error();
  }
  return std::unexpected(*last);
}

std::optional<fs::path> newest_support_bundle(const fs::path& dir) {
  auto names = list_names(dir);
  if (!names) return std::nullopt;
  std::optional<std::uint32_t> highest;
  std::optional<fs::path> best;
  for (const auto& n : *names) {
    auto v = support_bundle_name_number(n);
    if (!v) continue;
    // Two names can carry the same number, as "7" and "0007" do; the one listed later wins then,
    // and directory order is not sorted.
    if (!highest || *v >= *highest) {
      highest = v;
      best = dir / n;
    }
  }
  return best;
}

std::expected<void, IoError> create_private_directory(const fs::path& path) {
  // Creates one level; a missing parent is an ENOENT error. The umask can only take bits away from
  // 0700.
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == EEXIST)
    return std::unexpected(error(std::errc::file_exists, quoted(path) + " already exists"));
  return std::unexpected(IoError::from_errno(err));
}

std::expected<void, IoError> check_private_directory(const fs::path& path) {
  auto fd = open_inspection(AT_FDCWD, path.c_str());
  if (!fd) return std::unexpected(fd.error());
  return judge_private(fd->get(), path);
}

// Creating first and checking on "exists" leaves no gap between a test and the creation. A
// directory made here needs no check, since it is new and has mode 0700.
std::expected<void, IoError> bundle_directory(const fs::path& dir) {
  auto made = create_private_directory(dir);
  if (made) return {};
  if (made.error().kind != std::errc::file_exists) return made;
  return check_private_directory(dir);
}

// Compares the path as text first, then judges the directory, then the file, each through its
// descriptor. The text step touches no file, so a foreign path gets the same answer whether it
// exists or not.
std::expected<Fd, IoError> check_support_bundle_path(const fs::path& dir, const fs::path& path) {
  auto not_bundle = [] {
    return std::unexpected(error(std::errc::invalid_argument, "not a support bundle path"));
  };
  std::string text = path.string();
  auto parts = components(text);
  std::string dir_text = dir.string();
  auto dir_parts = components(dir_text);
  // Both absolute or both relative; the parent must be the directory component by component.
  bool absolute = !text.empty() && text.front() == '/';
  bool dir_absolute = !dir_text.empty() && dir_text.front() == '/';
  if (parts.empty() || absolute != dir_absolute) return not_bundle();
  std::string_view name = parts.back();
  parts.pop_back();
  if (parts != dir_parts) return not_bundle();
  if (name == ".." || !support_bundle_name_number(name)) return not_bundle();

  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
      return std::unexpected(
          error(std::errc::file_exists, quoted(dir) + " exists but is not a directory"));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  Fd dirfd(dfd);
  if (auto ok = judge_private(dirfd.get(), dir); !ok) return std::unexpected(ok.error());
  std::string leaf(name);
  // Opened relative to the judged directory, so renaming or replacing `dir` in the meantime cannot
  // lead to another one.
  auto inspect = open_inspection(dirfd.get(), leaf.c_str());
  if (!inspect) return std::unexpected(inspect.error());
  struct stat st {};
  if (::fstat(inspect->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        error(std::errc::permission_denied, quoted(path) + " is not a regular file"));
  }
  // A second hard link means the same content is reachable, and can be changed, under a name
  // outside this check.
  if (st.st_nlink != 1) {
    return std::unexpected(
        error(std::errc::permission_denied, quoted(path) + " is also known by another name"));
  }
  // Reopen the very file that was judged for reading, through its own descriptor.
  int rfd = ::open(fmt::format("/proc/self/fd/{}", inspect->get()).c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(rfd);
}

fs::path temp_directory() {
  // A TMPDIR that names no folder (a session's, carried into the service) must not stop the
  // agent: the system's own temporary folder then.
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

fs::path default_bundle_directory() {
  return temp_directory() / "tavrine";
}

}  // namespace tavrine_agent::agent::bundle
