// Windows error numbers as the platform layers report them, and the calling thread's "last
// error". The layers above react to these numbers exactly as they would on Windows, so the Linux
// backings translate errno into them; the errno behind a number is kept for the message.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorProcNotFound = 127;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
inline constexpr std::uint32_t kErrorBadFileType = 222;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorIoIncomplete = 996;
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorObjectAlreadyExists = 5010;

// A failed platform call: the Windows number callers compare, and the Linux errno it came from
// (0 when the layer produced the number itself).
struct OsError {
  std::uint32_t code = kErrorGenFailure;
  int sys_errno = 0;

  // The number `errno_to_code` gives for `e`, keeping `e`.
  static OsError from_errno(int e) noexcept;
  // The calling thread's last error.
  static OsError last() noexcept;
  friend bool operator==(const OsError& a, const OsError& b) noexcept { return a.code == b.code; }
};

// The general translation; a layer with its own meaning for an errno (EEXIST as an object that
// already exists, say) translates that one itself.
std::uint32_t errno_to_code(int e) noexcept;

// The calling thread's last error, as `GetLastError`/`SetLastError` keep it. The Linux errno
// behind it travels along.
std::uint32_t last_error() noexcept;
void set_last_error(std::uint32_t code, int sys_errno = 0) noexcept;
void set_last_error(const OsError& error) noexcept;
int last_errno() noexcept;

// The system's text for a number ("Access is denied."), or "Unknown error {}".
std::string error_message(std::uint32_t code);

// "Access is denied. (os error 5)", with the Linux cause appended when there is one.
std::string to_string(const OsError& error);

}  // namespace platform
