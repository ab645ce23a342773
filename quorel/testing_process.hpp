// Test helper: runs a program by absolute path with an argument vector (never a shell), with its
// output in a log file and a bound on how long it may take.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorel::testing {

// The exit status (-1 when the program did not exit, or was killed at `limit`) and the output.
inline std::pair<int, std::string> run_bounded(const std::vector<std::string>& argv,
                                               const std::filesystem::path& log,
                                               std::chrono::seconds limit) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      done = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::ifstream in(log);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  return {done && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace quorel::testing
