#include "platform/win_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

thread_local std::uint32_t t_last_error = 0;
thread_local int t_last_errno = 0;

}  // namespace

std::uint32_t errno_to_code(int e) noexcept {
  switch (e) {
    case 0:
      return kErrorSuccess;
    case EPERM:
    case EACCES:
      return kErrorAccessDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return kErrorFileNotFound;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    case EINVAL:
    case ERANGE:
      return kErrorInvalidParameter;
    case EEXIST:
      return kErrorAlreadyExists;
    case EBUSY:
      return kErrorBusy;
    case EAGAIN:
      return kErrorNoMoreItems;
    case EOPNOTSUPP:
    case ENOSYS:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return kErrorNotSupported;
    case ENAMETOOLONG:
      return kErrorInvalidName;
    case ETIMEDOUT:
      return kErrorTimeout;
    case EINTR:
    case ECANCELED:
      return kErrorOperationAborted;
    case ESRCH:
    case EADDRNOTAVAIL:
      return kErrorNotFound;
    case EMSGSIZE:
      return kErrorInsufficientBuffer;
    case EIO:
    default:
      return kErrorGenFailure;
  }
}

OsError OsError::from_errno(int e) noexcept {
  return OsError{errno_to_code(e), e};
}

OsError OsError::last() noexcept {
  return OsError{t_last_error, t_last_errno};
}

std::uint32_t last_error() noexcept {
  return t_last_error;
}
int last_errno() noexcept {
  return t_last_errno;
}
void set_last_error(std::uint32_t code, int sys_errno) noexcept {
  t_last_error = code;
  t_last_errno = sys_errno;
}
void set_last_error(const OsError& error) noexcept {
  set_last_error(error.code, error.sys_errno);
}

std::string error_message(std::uint32_t code) {
  switch (code) {
    case kErrorSuccess:
      return "The operation completed successfully.";
    case kErrorInvalidFunction:
      return "Incorrect function.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData:
      return "The data is invalid.";
    case kErrorGenFailure:
      return "A device attached to the system is not functioning.";
    case kErrorHandleEof:
      return "Reached the end of the file.";
    case kErrorNotSupported:
      return "The request is not supported.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorBufferOverflow:
      return "The file name is too long.";
    case kErrorInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case kErrorInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorModNotFound:
      return "The specified module could not be found.";
    case kErrorProcNotFound:
      return "The specified procedure could not be found.";
    case kErrorBusy:
      return "The requested resource is in use.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorBadExeFormat:
      return "The file is not a valid application.";
    case kErrorBadFileType:
      return "The file type being saved or retrieved has been blocked.";
    case kErrorMoreData:
      return "More data is available.";
    case kWaitTimeout:
      return "The wait operation timed out.";
    case kErrorNoMoreItems:
      return "No more data is available.";
    case kErrorOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an "
             "application request.";
    case kErrorIoIncomplete:
      return "Overlapped I/O event is not in a signaled state.";
    case kErrorIoPending:
      return "Overlapped I/O operation is in progress.";
    case kErrorNotFound:
      return "Element not found.";
    case kErrorTimeout:
      return "This operation returned because the timeout period expired.";
    case kErrorObjectAlreadyExists:
      return "The object already exists.";
    default:
      return fmt::format("Unknown error {}", code);
  }
}

std::string to_string(const OsError& error) {
  if (error.sys_errno == 0)
    return fmt::format("{} (os error {})", error_message(error.code), error.code);
  return fmt::format("{} (os error {}; {})", error_message(error.code), error.code,
                     std::strerror(error.sys_errno));
}

}  // namespace platform
