/*
 * Hands lines to a descriptor, holding the mutex across the whole loop so that a short write's
 * remainder follows directly.
 */
#include "base/log/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base::log {

FdWriter::~FdWriter() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

void FdWriter::write(std::string_view line) noexcept {
  std::lock_guard lock(mutex_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // Interrupted before any byte was taken, so `p` and `left` still hold and the same write is
      // repeated.
      if (errno == EINTR) continue;
      failures_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::expected<std::shared_ptr<FdWriter>, std::error_code> open_log_file(
    const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::make_shared<FdWriter>(fd, true);
}

std::shared_ptr<FdWriter> stderr_writer() {
  // Not owned, so destroying the writer leaves standard error open.
  static auto writer = std::make_shared<FdWriter>(STDERR_FILENO, false);
  return writer;
}

}  // namespace base::log
