// The error value of the TUN device layer: a kind, and either a Windows error number, a text, or
// a text with a Windows error as its cause. Displayed as "text: cause".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win_error.hpp"

namespace tunkit {

enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
};

// "entity not found", "operation would block", ...
std::string_view describe(ErrorKind kind) noexcept;

class IoError {
 public:
  // A Windows error; the kind follows from the number.
  static IoError os(const ::platform::OsError& error);
  static IoError os(std::uint32_t code) { return os(::platform::OsError{code, 0}); }
  // The calling thread's last error.
  static IoError last_os_error() { return os(::platform::OsError::last()); }
  // A bare kind: never allocates.
  static IoError of(ErrorKind kind) noexcept { return IoError(kind); }
  static IoError with_text(ErrorKind kind, std::string text);
  // A text with a Windows error under it ("LoadLibraryExW failed: ... (os error 126)").
  static IoError with_cause(ErrorKind kind, std::string text, const ::platform::OsError& cause);

  ErrorKind kind() const noexcept { return kind_; }
  // The Windows number of an OS error or of the cause.
  std::optional<std::uint32_t> raw_os_error() const noexcept;
  const std::optional<::platform::OsError>& os_error() const noexcept { return os_; }
  // The text, empty for OS errors and bare kinds.
  const std::string& text() const noexcept { return text_; }
  bool is_would_block() const noexcept { return kind_ == ErrorKind::WouldBlock; }

  std::string to_string() const;
  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  explicit IoError(ErrorKind kind) noexcept : kind_(kind) {}
  ErrorKind kind_;
  std::optional<::platform::OsError> os_;
  std::string text_;
};

// The kind Windows numbers stand for.
ErrorKind kind_of(std::uint32_t code) noexcept;

}  // namespace tunkit
