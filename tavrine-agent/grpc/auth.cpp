/*
 * Creates the token file, reads it back for local callers and compares it with what a request
 * presents. Both readers go through read_whole, which bounds the size and demands UTF-8, and then
 * trim the text, so a line end after the token does no harm. load_api_token may move on to a
 * second path, while authorize_request uses the strict read and judges a request by the given file
 * alone. Nothing is kept between calls; the file is what links them, and failures travel as
 * IoError values.
 */
#include "tavrine-agent/grpc/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "tavrine-agent/grpc/header_check.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::grpc::auth {
namespace {

constexpr std::string_view kLog = "tavrine_agent::grpc::auth";

// The errno value becomes the kind unchanged, so callers can compare it with std::errc names:
// ENOENT gives no_such_file_or_directory, which load_api_token tests for.
IoError os_error(int err) {
  return IoError{static_cast<std::errc>(err),
                 std::error_code(err, std::generic_category()).message() + " (os error " +
                     std::to_string(err) + ")"};
}

// Reads a whole file without following a final symbolic link.
std::expected<std::string, IoError> read_whole(const std::filesystem::path& path) {
  // With O_NOFOLLOW a link as the last path component fails with ELOOP. That kind is not among
  // those load_api_token falls back for, so a link to an existing file at the primary path is
  // reported, not skipped.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A token file holds a few dozen bytes; anything this large is not one.
    if (out.size() > 1 << 20) {
      ::close(fd);
      return std::unexpected(IoError{std::errc::file_too_large, "token file too large"});
    }
  }
  ::close(fd);
  if (!base::is_utf8(out)) {
    return std::unexpected(
        IoError{std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"});
  }
  return out;
}

IoError empty_error(const std::filesystem::path& path) {
  return IoError{std::errc::invalid_argument, "Token file " + path.string() + " is empty"};
}

}  // namespace

std::filesystem::path program_data_root() {
  const char* root = std::getenv("PROGRAMDATA");
  return root && *root ? std::filesystem::path(root) : std::filesystem::path("/var/lib");
}

std::filesystem::path default_token_path() {
  return program_data_root() / "Tavrine" / "auth.token";
}

// The mixed-case name is tried before the upper-case one; an unset, empty or non-UTF-8 value is
// passed over. Because of the last return the result always holds a path.
std::optional<std::filesystem::path> fallback_token_path() {
  for (const char* name : {"ProgramData", "PROGRAMDATA"}) {
    const char* v = std::getenv(name);
    if (v && *v && base::is_utf8(std::string_view(v))) {
      return std::filesystem::path(v) / "Tavrine" / "auth.token";
    }
  }
  // Without the variable the known folder is still there: the installed service's token.
  return default_token_path();
}

std::expected<std::string, IoError> create_api_token(const std::filesystem::path& path,
                                                     std::size_t length,
                                                     std::optional<unsigned> group) {
  std::vector<std::uint8_t> bytes(length, 0);
  base::random_bytes(bytes);
  // Two digits per byte: a length of 24 gives 48 characters.
  std::string text = base::hex_encode_lower(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);

  // A fresh file beside the target, renamed over it: readers never see a half-written token and
  // a link planted at the target is replaced, not followed.
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(base::random_u32());
  // O_EXCL refuses a name that already exists, and mode 0600 applies from creation, so the token
  // is not readable by others while it is being written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    IoError e = os_error(errno);
    BASE_LOG_ERROR(kLog, "Failed to write gRPC auth token to {}: {}", path.string(), e.message);
    return std::unexpected(e);
  }
  // The argument is evaluated before the body runs, so the errno passed in survives the close and
  // unlink here.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  };
  if (group) {
    // Group first, mode second: were the file made group-readable before fchown, the creating
    // process's group could read it for a moment. The uid of -1 leaves the owner as it is.
    if (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0) return fail(errno);
    if (::fchmod(fd, 0640) != 0) return fail(errno);
  }
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // Handled without fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  BASE_LOG_INFO(kLog, "Created new gRPC auth token and saved to {}", path.string());
  return text;
}

std::expected<std::string, IoError> read_api_token_file(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return std::unexpected(text.error());
  std::string_view token = tavrine_controller_api::ip::trim(*text);
  if (token.empty()) return std::unexpected(empty_error(path));
  return std::string(token);
}

std::expected<std::string, IoError> load_api_token(const std::filesystem::path& path) {
  IoError primary;
  struct stat st {};
  // Whatever makes stat fail is recorded as a missing file, so the fallback below is tried.
  if (::stat(path.c_str(), &st) != 0) {
    primary = IoError{std::errc::no_such_file_or_directory,
                      "Token file " + path.string() + " does not exist"};
  } else {
    auto text = read_whole(path);
    if (text) {
      std::string_view token = tavrine_controller_api::ip::trim(*text);
      if (token.empty()) return std::unexpected(empty_error(path));
      BASE_LOG_TRACE(kLog, "Loaded gRPC auth token from {}", path.string());
      return std::string(token);
    }
    primary = text.error();
  }
  // Other failures, such as a file that is too large or not UTF-8, mean a token file is there but
  // unusable. They end the call, so that another file's token does not quietly take its place.
  if (primary.kind != std::errc::no_such_file_or_directory &&
      primary.kind != std::errc::permission_denied) {
    return std::unexpected(primary);
  }
  auto fallback = fallback_token_path();
  if (!fallback) return std::unexpected(primary);
  // From here on failures return the primary error, so the message names the path the caller asked
  // for.
  if (::stat(fallback->c_str(), &st) != 0) {
    BASE_LOG_TRACE(kLog, "gRPC auth token not found at fallback path {}", fallback->string());
    return std::unexpected(primary);
  }
  auto text = read_whole(*fallback);
  if (!text) return std::unexpected(primary);
  std::string_view token = tavrine_controller_api::ip::trim(*text);
  if (token.empty()) return std::unexpected(primary);
  BASE_LOG_TRACE(kLog, "Loaded gRPC auth token from fallback path {}", fallback->string());
  return std::string(token);
}

std::optional<::rpc::grpc::Status> authorize_request(const ::rpc::grpc::Metadata& metadata,
                                                     const std::filesystem::path& token_path) {
  using ::rpc::grpc::Code;
  using ::rpc::grpc::Status;
  // A read failure of whatever kind gives the same Internal status; its detail does not reach the
  // caller.
  auto token = read_api_token_file(token_path);
  if (!token) return Status(Code::Internal, "token file not found");
  BASE_LOG_TRACE(kLog, "Loaded gRPC auth token (strict) from {}", token_path.string());

  auto missing = Status(Code::Unauthenticated, "bearer token missing");
  auto value = ::rpc::grpc::find(metadata, "authorization");
  if (!value) return missing;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return missing;
  }
  // Splits at the first blank only. A second blank becomes part of the presented token, so "Bearer
  // abc" compares " abc" and is refused as wrong.
  auto blank = value->find(' ');
  if (blank == std::string_view::npos) return missing;
  std::string_view scheme = value->substr(0, blank);
  std::string_view presented = value->substr(blank + 1);
  // The length test guards the indexing below, which reads exactly six characters.
  bool scheme_ok = scheme.size() == 6;
  if (scheme_ok) {
    constexpr std::string_view kBearer = "bearer";
    for (std::size_t i = 0; i < 6; ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      scheme_ok &= c == kBearer[i];
    }
  }
  // Scheme and token are both evaluated before answering, and share one message, so the reply does
  // not tell which of them was wrong.
  bool token_ok = !presented.empty() && constant_time_equal(presented, *token);
  std::string wipe(token->size(), '\0');
  token->swap(wipe);
  if (!scheme_ok || !token_ok) return Status(Code::Unauthenticated, "token wrong");
  return std::nullopt;
}

}  // namespace tavrine_agent::grpc::auth
