// Holds every free descriptor number of the process up to past FD_SETSIZE for this object's
// life, so that the next socket is numbered beyond what a select() set holds, as in a service
// whose gateway carries thousands of flows under its raised limit.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <vector>

namespace base::testing {

class DescriptorsPastASelectSet {
 public:
  DescriptorsPastASelectSet() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    if (lim.rlim_cur < kUpTo + 64 && lim.rlim_max >= kUpTo + 64) {
      lim.rlim_cur = kUpTo + 64;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
      held_.push_back(fd);
      if (fd >= kUpTo - 1) break;
    }
  }
  ~DescriptorsPastASelectSet() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsPastASelectSet(const DescriptorsPastASelectSet&) = delete;
  DescriptorsPastASelectSet& operator=(const DescriptorsPastASelectSet&) = delete;

  // False when the limit let the process hold too few.
  bool held() const { return !held_.empty() && held_.back() >= kUpTo - 1; }

 private:
  static constexpr int kUpTo = FD_SETSIZE + 16;
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace base::testing
