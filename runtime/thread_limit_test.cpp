// The runtime where the system lets it start fewer threads than it asks for: this file interposes
// the thread creation call to refuse threads past a count, as a task limit does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {
std::atomic<int> threads_left{-1};  // below zero: no limit
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  for (int left = threads_left.load(); left >= 0;) {
    if (left == 0) return EAGAIN;
    if (threads_left.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}

namespace runtime {
namespace {

namespace fs = std::filesystem;

std::ptrdiff_t threads() {
  return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
}

// This process's threads before the runtime's, once a sanitizer has started the helper thread it
// starts beside the first thread of a process.
std::ptrdiff_t threads_before() {
  std::thread([] {}).join();
  return threads();
}

Task<int> add_in_pool(Handle h, int n) {
  auto r = co_await h.spawn_blocking([n] { return n + 1; });
  co_return r ? *r : -1;
}

TEST(RuntimeUnderATaskLimit, RunsOnTheWorkersThatStarted) {
  const auto alone = threads_before();
  threads_left = 3;  // the watchdog and two of the six workers
  Runtime rt = Runtime::multi_thread(6);
  EXPECT_EQ(threads() - alone, 3);
  threads_left = -1;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 32; ++i) handles.push_back(rt.spawn(add_in_pool(rt.handle(), i)));
  for (int i = 0; i < 32; ++i) {
    auto out = rt.block_on(std::move(handles[i]));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, i + 1);
  }
}

// A control group's task limit (a container's, a service's TasksMax) is read before the workers
// start: they leave room for the program's other threads.
TEST(RuntimeUnderATaskLimit, DefaultWorkersLeaveRoomUnderTheControlGroupsLimit) {
  constexpr int kNoGroup = 77;
  const fs::path pids = "/sys/fs/cgroup/pids";
  const fs::path group = pids / ("tv-runtime-test-" + std::to_string(::getpid()));
  std::error_code ec;
  if (::geteuid() != 0 || !fs::exists(pids / "cgroup.procs", ec) ||
      !fs::create_directory(group, ec))
    GTEST_SKIP() << "needs root and a writable hierarchy of the pids controller's own";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for nine more threads: four for the program's others, one worker and four in the pool.
    std::ofstream(group / "pids.max") << "10\n";
    std::ofstream(group / "cgroup.procs") << ::getpid() << "\n";
    std::ifstream list("/proc/self/cgroup");
    std::stringstream text;
    text << list.rdbuf();
    if (text.str().find(group.filename().string()) == std::string::npos) ::_exit(kNoGroup);
    const auto alone = threads_before();
    int status = 0;
    {
      Runtime rt = Runtime::multi_thread();
      if (rt.block_on([]() -> Task<int> { co_return 7; }()) != 7) status = 2;
      if (threads() - alone != 1) status = 3;
    }
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::remove(group, ec);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoGroup) GTEST_SKIP() << "the process could not join the group";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the task did not run; 3: not one worker";
}

}  // namespace
}  // namespace runtime
