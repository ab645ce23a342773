// A test's helper program that prints the port it listens on and serves until its standard
// input closes: started with a pipe on each, stopped and reaped when this object goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace base::testing {

class PortChild {
 public:
  explicit PortChild(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    // The port is the first line that is all digits; anything else on stdout is skipped.
    stdout_fd_ = out[0];
    std::string line;
    char ch;
    while (port == 0 && ::read(stdout_fd_, &ch, 1) == 1) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(line));
      }
      line.clear();
    }
  }
  PortChild(const PortChild&) = delete;
  PortChild& operator=(const PortChild&) = delete;
  ~PortChild() {
    ::close(stdin_fd_);
    ::close(stdout_fd_);
    int st;
    ::waitpid(pid_, &st, 0);
  }

  std::uint16_t port = 0;  // 0 when the program printed none

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace base::testing
