#include "base/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

void write_all(const char* p, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void fatal(std::string_view message) noexcept {
  // One write for the whole line when it fits the stack buffer; long messages go in two writes.
  char line[1024];
  if (message.size() < sizeof(line)) {
    std::memcpy(line, message.data(), message.size());
    line[message.size()] = '\n';
    write_all(line, message.size() + 1);
  } else {
    write_all(message.data(), message.size());
    write_all("\n", 1);
  }
  std::abort();
}

}  // namespace base
