#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tavrine-agent/agent/components/dns_platform.hpp"

extern char** environ;

namespace tavrine_agent::agent::components {
namespace {

std::string errno_text(int e) {
  return std::system_category().message(e);
}

class FileDnsPlatform : public DnsPlatform {
 public:
  FileDnsPlatform(std::filesystem::path folder, std::vector<std::string> flush)
      : rule_(std::move(folder) / "Tavrine-Rule-0"), flush_(std::move(flush)) {}

  std::expected<bool, std::string> remove_nrpt_rule() override {
    std::error_code ec;
    bool removed = std::filesystem::remove(rule_, ec);
    if (ec) return std::unexpected(ec.message());
    return removed;
  }
  std::expected<void, std::string> refresh_group_policy() override { return {}; }
  std::expected<ProcessOutput, std::string> run_flush_program() override {
    return run_captured(flush_);
  }

 private:
  std::filesystem::path rule_;
  std::vector<std::string> flush_;
};

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

std::expected<ProcessOutput, std::string> run_captured(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return std::unexpected(errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errno_text(rc));
  ::close(out.fd[1]);
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;

  ProcessOutput result;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

std::shared_ptr<DnsPlatform> make_file_dns_platform(std::filesystem::path folder,
                                                    std::vector<std::string> flush_argv) {
  return std::make_shared<FileDnsPlatform>(std::move(folder), std::move(flush_argv));
}

}  // namespace tavrine_agent::agent::components
