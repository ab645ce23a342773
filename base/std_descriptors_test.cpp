#include "base/std_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace base {
namespace {

bool is_dev_null(int fd) {
  struct stat st {
  }, null{};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev &&
         S_ISCHR(st.st_mode);
}

// With all three closed, or only the last, the file opened next gets a number above them, and
// those closed are /dev/null; one that is open stays what it was.
TEST(StdDescriptors, ClosedOnesBecomeDevNullAndTheNextFileGetsNoneOfThem) {
  for (int first_closed : {0, 2}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int kept = ::dup(1);
      for (int fd = first_closed; fd <= 2; ++fd) ::close(fd);
      open_missing_standard_descriptors();
      const int next = ::open("/proc/self/status", O_RDONLY);
      int status = next > 2 ? 0 : 1;
      for (int fd = first_closed; fd <= 2; ++fd)
        if (!is_dev_null(fd)) status = 2;
      if (first_closed == 2 && !is_dev_null(1)) {
        struct stat a {
        }, b{};
        if (::fstat(1, &a) != 0 || ::fstat(kept, &b) != 0 || a.st_ino != b.st_ino) status = 3;
      }
      ::_exit(status);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "first closed " << first_closed
        << " (1: the next file took a standard number; 2: one is not /dev/null; 3: an open one "
           "was replaced)";
  }
}

}  // namespace
}  // namespace base
