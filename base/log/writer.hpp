// Writers onto file descriptors: a log file opened for appending, and standard error.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/log/log.hpp"

namespace base::log {

// Hands each line to its descriptor in one write() under a mutex, so lines of different
// threads never interleave. A failed write (a full disk, say) drops the line and is counted.
class FdWriter final : public Writer {
 public:
  // Takes ownership of `fd` when `owns` is set and closes it on destruction.
  FdWriter(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  void write(std::string_view line) noexcept override;

  std::uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  bool owns_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> failures_{0};
};

// Opens `path` for appending, creating it (mode 0644 before the umask) when missing. Other
// processes may go on reading, writing and deleting it. Fails with the system error.
std::expected<std::shared_ptr<FdWriter>, std::error_code> open_log_file(
    const std::filesystem::path& path);

// The process's standard error, shared by every output that writes there.
std::shared_ptr<FdWriter> stderr_writer();

}  // namespace base::log
