#include "tunkit/io_error.hpp"

namespace tunkit {

namespace pw = ::platform;

std::string_view describe(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound:
      return "entity not found";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::AlreadyExists:
      return "entity already exists";
    case ErrorKind::WouldBlock:
      return "operation would block";
    case ErrorKind::InvalidInput:
      return "invalid input parameter";
    case ErrorKind::InvalidData:
      return "invalid data";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::WriteZero:
      return "write zero";
    case ErrorKind::Interrupted:
      return "operation interrupted";
    case ErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case ErrorKind::Other:
      break;
  }
  return "other error";
}

ErrorKind kind_of(std::uint32_t code) noexcept {
  switch (code) {
    case pw::kErrorFileNotFound:
    case pw::kErrorNotFound:
    case pw::kErrorModNotFound:
      return ErrorKind::NotFound;
    case pw::kErrorAccessDenied:
      return ErrorKind::PermissionDenied;
    case pw::kErrorAlreadyExists:
    case pw::kErrorObjectAlreadyExists:
      return ErrorKind::AlreadyExists;
    case pw::kErrorInvalidParameter:
    case pw::kErrorInvalidName:
      return ErrorKind::InvalidInput;
    case pw::kErrorInvalidData:
      return ErrorKind::InvalidData;
    case pw::kWaitTimeout:
    case pw::kErrorTimeout:
      return ErrorKind::TimedOut;
    case pw::kErrorHandleEof:
      return ErrorKind::UnexpectedEof;
    case pw::kErrorOperationAborted:
      return ErrorKind::Interrupted;
    default:
      return ErrorKind::Other;
  }
}

IoError IoError::os(const pw::OsError& error) {
  IoError e(kind_of(error.code));
  e.os_ = error;
  return e;
}

IoError IoError::with_text(ErrorKind kind, std::string text) {
  IoError e(kind);
  e.text_ = std::move(text);
  return e;
}

IoError IoError::with_cause(ErrorKind kind, std::string text, const pw::OsError& cause) {
  IoError e(kind);
  e.text_ = std::move(text);
  e.os_ = cause;
  return e;
}

std::optional<std::uint32_t> IoError::raw_os_error() const noexcept {
  if (!os_) return std::nullopt;
  return os_->code;
}

std::string IoError::to_string() const {
  if (text_.empty()) return os_ ? pw::to_string(*os_) : std::string(describe(kind_));
  return os_ ? text_ + ": " + pw::to_string(*os_) : text_;
}

}  // namespace tunkit
