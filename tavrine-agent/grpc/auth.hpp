// The local API token file and the per-request authorization against it.
//
// The token lives only in its file: every request reads the file again, so a rewritten file takes
// effect with the next request and a deleted one refuses every request. All functions are plain
// synchronous file operations, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "rpc/grpc/status.hpp"

namespace tavrine_agent::grpc::auth {

// An I/O failure: its kind (the errno class) and the text shown for it.
struct IoError {
  std::errc kind = std::errc::io_error;
  std::string message;
  const std::string& to_string() const { return message; }
};

// The token length bounds the server accepts at start (in random bytes).
inline constexpr std::uint64_t kMinTokenLen = 16;
inline constexpr std::uint64_t kMaxTokenLen = 1024;
inline constexpr std::uint64_t kDefaultTokenLen = 24;

// The data folder that `%ProgramData%` stands for: `$PROGRAMDATA` when set and not empty, else
// `/var/lib`.
std::filesystem::path program_data_root();
// `$PROGRAMDATA/Tavrine/auth.token`, else `/var/lib/Tavrine/auth.token`: the token of the service
// as `service install` sets it up.
std::filesystem::path default_token_path();
// The fallback of load_api_token: `$ProgramData` (or `$PROGRAMDATA`) joined with
// "Tavrine/auth.token", and without either the installed service's token (default_token_path),
// so that a client run from any folder finds the service's token.
std::optional<std::filesystem::path> fallback_token_path();

// Writes `length` random bytes as lower-case hex (no line end) to `path` and returns the text.
// The file is written beside its target and renamed over it, never through a symbolic link, with
// mode 0600, or 0640 and group `group` when one is given. The directory must exist. Errors are
// the file operations' own (logged "Failed to write gRPC auth token to {}: {}" when the file
// cannot be created).
std::expected<std::string, IoError> create_api_token(const std::filesystem::path& path,
                                                     std::size_t length,
                                                     std::optional<unsigned> group = {});

// The strict read: the whole file as UTF-8, white space stripped; empty gives an invalid-data
// error "Token file {} is empty".
std::expected<std::string, IoError> read_api_token_file(const std::filesystem::path& path);

// The read with the fallback path: a missing (or forbidden) primary file falls back to
// fallback_token_path(); an empty primary file never does. A missing primary is reported as
// "Token file {} does not exist".
std::expected<std::string, IoError> load_api_token(const std::filesystem::path& path);

// Checks the "authorization" entry against the file's token; nothing on success. Refusals:
// Internal "token file not found" (file unreadable or empty), Unauthenticated "bearer token
// missing" (no entry, bytes outside tab and 0x20..0x7e, no blank), Unauthenticated "token wrong".
// The token comparison takes time independent of where the bytes differ.
std::optional<::rpc::grpc::Status> authorize_request(const ::rpc::grpc::Metadata& metadata,
                                                     const std::filesystem::path& token_path);

}  // namespace tavrine_agent::grpc::auth
