// Test helper: runs programs by absolute path with an argument vector (never a shell), with their
// output in a log file and a bound on how long they may take.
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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorel::testing {

// A program running in the background with its output in `log`. Going away, or waiting past its
// bound, stops it with `stop_signal`.
class Child {
 public:
  static Child start(const std::vector<std::string>& argv, const std::filesystem::path& log,
                     int stop_signal = SIGKILL) {
    Child c(log, stop_signal);
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return c;
  }
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        log_(std::move(other.log_)),
        stop_signal_(other.stop_signal_) {}
  Child& operator=(Child&&) = delete;
  ~Child() { stop(); }

  // Waits up to `limit`, then stops it. The exit status, or -1 when it did not exit by itself.
  int wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return -1;
  }
  // Sends `sig` (the stop signal by default) and reaps it.
  void stop(int sig = 0) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig == 0 ? stop_signal_ : sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits until `text` shows in the output, up to `limit`; false when the program exited or the
  // bound passed first. Waiting for what a server prints once it is ready beats a fixed sleep.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      if (pid_ <= 0 || std::chrono::steady_clock::now() >= end)
        return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string output() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  pid_t pid() const { return pid_; }

 private:
  Child(std::filesystem::path log, int stop_signal)
      : log_(std::move(log)), stop_signal_(stop_signal) {}

  pid_t pid_ = -1;
  std::filesystem::path log_;
  int stop_signal_;
};

// The exit status (-1 when the program did not exit, or was killed at `limit`) and the output.
inline std::pair<int, std::string> run_bounded(const std::vector<std::string>& argv,
                                               const std::filesystem::path& log,
                                               std::chrono::seconds limit) {
  Child c = Child::start(argv, log);
  int rc = c.wait(limit);
  return {rc, c.output()};
}

// A self-signed P-256 certificate for `san` (such as "DNS:localhost,IP:127.0.0.1"), valid for a
// day, as `cert.pem` and `key.pem` in `dir`. The exit status of openssl and its output.
inline std::pair<int, std::string> make_test_certificate(const std::filesystem::path& dir,
                                                         const std::string& san) {
  return run_bounded({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1",
                      "-subj", "/CN=localhost", "-addext", "subjectAltName=" + san},
                     dir / "openssl.log", std::chrono::seconds(60));
}

}  // namespace quorel::testing
