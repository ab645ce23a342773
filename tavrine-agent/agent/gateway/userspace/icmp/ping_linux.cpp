#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tavrine-agent/agent/gateway/userspace/icmp/ping.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"

extern char** environ;

namespace tavrine_agent::agent::gateway::userspace::icmp {

std::vector<std::filesystem::path> ping_program_candidates() {
  return {"/usr/bin/ping", "/bin/ping"};
}

std::optional<std::filesystem::path> find_ping_program(
    std::span<const std::filesystem::path> candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec) && !ec) return c;
  }
  return std::nullopt;
}

std::vector<std::string> ping_arguments(std::uint32_t dst, std::chrono::milliseconds timeout) {
  auto ms = std::max<std::int64_t>(timeout.count(), 1);
  return {"-n",
          "-c",
          "1",
          "-W",
          fmt::format("{}.{:03}", ms / 1000, ms % 1000),
          std::string(netif::ipv4::format_addr(dst).view())};
}

std::expected<bool, std::error_code> run_ping(const std::filesystem::path& program,
                                              std::uint32_t dst, std::chrono::nanoseconds timeout,
                                              const std::atomic<bool>& shutdown) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (ms.count() == 0) ms = std::chrono::milliseconds(1);
  auto args = ping_arguments(dst, ms);
  std::string path = program.string();
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  auto deadline = std::chrono::steady_clock::now() + ms;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR)
      return std::unexpected(std::error_code(errno, std::system_category()));
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (shutdown.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= deadline) {
      (void)::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tavrine_agent::agent::gateway::userspace::icmp
