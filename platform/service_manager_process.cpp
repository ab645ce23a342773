// The supervised-process backing, for hosts (containers, tests) whose systemd cannot run units:
// a service is a registration file in one directory; `start` runs its program as a plain
// process under a small supervisor of its own session, which records the process id while it
// runs and clears it when the process ends; `stop` sends SIGTERM. The registration and the
// process id file are replaced by rename, so a reader never sees half a file.
//
// Files in the directory, for service NAME: NAME.service (the registration), NAME.pid (the
// running program's id), NAME.stopping (a stop was sent), NAME.log (the program's output).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/run_program.hpp"
#include "platform/service_manager.hpp"

extern char** environ;

namespace platform::service {
namespace {

namespace fs = std::filesystem;

bool holds_line_break(std::string_view s) {
  return s.find_first_of("\n\r") != std::string_view::npos;
}

std::expected<void, ServiceError> write_replacing(const fs::path& path, std::string_view text) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return std::unexpected(ServiceError{{}, errno_text(errno ? errno : EIO)});
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(ServiceError{{}, ec.message()});
  return {};
}

// A process that exists and has not ended (a zombie has ended).
bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

struct Registration {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // KEY=VALUE
  std::string working_directory;
};

// Writes all of `text` to `fd`; only system calls, so a forked child may use it.
void write_fully(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Closes every descriptor but 0, 1, 2 and `keep`, so that a program started from the agent holds
// none of its sockets (the local API's port among them) once the agent has ended.
void keep_only_stdio_and(int keep) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
}

// Forks a child in a session of its own that runs `in_session(report)` and exits; what it starts
// writes an errno to `report` when its program cannot run, and `report` closes (close-on-exec)
// once it runs. Waits for the child and for that answer. Error: the errno reported.
template <class F>
std::expected<void, int> start_in_own_session(F&& in_session) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(e);
  }
  if (child == 0) {
    ::setsid();
    in_session(report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof e)) return std::unexpected(e);
  return {};
}

class ProcessManager : public ServiceManager {
 public:
  explicit ProcessManager(fs::path dir) : dir_(std::move(dir)) {}

  std::expected<void, ServiceError> create(const CreateRequest& r) override {
    auto bad = [](std::string what) { return std::unexpected(ServiceError{{}, std::move(what)}); };
    if (r.name.empty() || r.name.find_first_of("/.") != std::string::npos)
      return bad(fmt::format("invalid service name {:?}", r.name));
    if (r.user) return bad("this service manager runs services as the calling user only");
    std::string text = "program=" + r.program.string() + "\n";
    if (holds_line_break(r.program.string())) return bad("the program path holds a line break");
    for (const auto& a : r.arguments) {
      if (holds_line_break(a))
        return bad(fmt::format("the service argument {:?} holds a line break", a));
      text += "arg=" + a + "\n";
    }
    if (r.environment) {
      for (const auto& [k, v] : *r.environment) {
        if (k.empty() || k.find('=') != std::string::npos || holds_line_break(k) ||
            holds_line_break(v))
          return bad(fmt::format("invalid environment variable {:?}", k));
        text += "env=" + k + "=" + v + "\n";
      }
    }
    if (r.working_directory) {
      if (holds_line_break(r.working_directory->string()) || !r.working_directory->is_absolute())
        return bad("the working directory must be an absolute path");
      text += "cwd=" + r.working_directory->string() + "\n";
    }
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (fs::exists(file(r.name, ".service"), ec))
      return std::unexpected(ServiceError::refused(kErrorServiceExists, ""));
    return write_replacing(file(r.name, ".service"), text);
  }

  std::expected<void, ServiceError> remove(const std::string& name) override {
    std::error_code ec;
    if (!fs::remove(file(name, ".service"), ec))
      return std::unexpected(ServiceError::refused(kErrorServiceDoesNotExist, ""));
    return {};
  }

  std::expected<void, ServiceError> start(const std::string& name) override {
    auto reg = read_registration(name);
    if (!reg) return std::unexpected(reg.error());
    if (running_pid(name))
      return std::unexpected(ServiceError::refused(kErrorServiceAlreadyRunning, ""));
    return spawn(name, *reg);
  }

  std::expected<void, ServiceError> stop(const std::string& name) override {
    auto status = query(name);
    if (!status) return std::unexpected(status.error());
    if (auto refusal = stop_refusal(status->state)) return std::unexpected(*refusal);
    auto pid = running_pid(name);
    if (!pid) return std::unexpected(ServiceError::refused(kErrorServiceNotActive, ""));
    if (auto w = write_replacing(file(name, ".stopping"), ""); !w) return w;
    if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH)
      return std::unexpected(ServiceError{{}, errno_text(errno)});
    return {};
  }

  std::expected<ServiceStatus, ServiceError> query(const std::string& name) override {
    std::error_code ec;
    if (!fs::exists(file(name, ".service"), ec))
      return std::unexpected(ServiceError::refused(kErrorServiceDoesNotExist, ""));
    ServiceStatus s;
    if (running_pid(name)) {
      s.state = fs::exists(file(name, ".stopping"), ec) ? CurrentState::StopPending
                                                        : CurrentState::Running;
      if (s.state == CurrentState::StopPending) s.wait_hint_ms = 10000;
    }
    return s;
  }

 private:
  fs::path file(const std::string& name, std::string_view suffix) const {
    return dir_ / (name + std::string(suffix));
  }

  std::optional<pid_t> running_pid(const std::string& name) const {
    std::ifstream in(file(name, ".pid"));
    long pid = 0;
    if (!(in >> pid) || !process_alive(static_cast<pid_t>(pid))) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  std::expected<Registration, ServiceError> read_registration(const std::string& name) const {
    std::ifstream in(file(name, ".service"));
    if (!in) return std::unexpected(ServiceError::refused(kErrorServiceDoesNotExist, ""));
    Registration r;
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      auto key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "program") r.program = value;
      if (key == "arg") r.arguments.push_back(value);
      if (key == "env") r.environment.push_back(value);
      if (key == "cwd") r.working_directory = value;
    }
    if (r.program.empty())
      return std::unexpected(
          ServiceError{{}, fmt::format("the registration of {} names no program", name)});
    return r;
  }

  // Parent -> child A (new session, exits at once) -> supervisor B -> the program C. C writes
  // its own id file before it runs the program, and tells the parent through a close-on-exec
  // pipe whether the program could be run, so `start` returns once the id is in place.
  std::expected<void, ServiceError> spawn(const std::string& name, const Registration& reg) {
    std::error_code ec;
    fs::remove(file(name, ".stopping"), ec);
    // Everything the children need is prepared here: after fork only system calls run.
    std::string pid_path = file(name, ".pid").string(), pid_tmp = pid_path + ".tmp";
    std::string stopping = file(name, ".stopping").string(), log = file(name, ".log").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kProcessDirVariable) + "=" + dir_.string());
    for (const auto& e : reg.environment) env_text.push_back(e);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = reg.arguments;
    args.insert(args.begin(), reg.program);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* cwd = reg.working_directory.empty() ? nullptr : reg.working_directory.c_str();

    auto started = start_in_own_session([&](int report) {
      // The supervisor holds nothing of its starter: a caller that reads the starter's output
      // to its end must not wait for the service.
      keep_only_stdio_and(report);
      int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; fd < 3 && quiet >= 0; ++fd) ::dup2(quiet, fd);
      pid_t b = ::fork();
      if (b != 0) ::_exit(b < 0 ? 1 : 0);
      pid_t c = ::fork();
      if (c == 0) {
        keep_only_stdio_and(report);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (null >= 0) ::dup2(null, 0);
        if (out >= 0) {
          ::dup2(out, 1);
          ::dup2(out, 2);
        }
        char digits[24];
        int n = std::snprintf(digits, sizeof digits, "%d\n", static_cast<int>(::getpid()));
        int fd = ::open(pid_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          write_fully(fd, digits, static_cast<std::size_t>(n));
          ::close(fd);
          ::rename(pid_tmp.c_str(), pid_path.c_str());
        }
        int rc = cwd ? ::chdir(cwd) : 0;
        if (rc == 0) ::execve(argv[0], argv.data(), envp.data());
        int e = errno;
        ::unlink(pid_path.c_str());
        write_fully(report, reinterpret_cast<const char*>(&e), sizeof e);
        ::_exit(127);
      }
      ::close(report);
      int status = 0;
      if (c > 0) {
        while (::waitpid(c, &status, 0) < 0 && errno == EINTR) {
        }
      }
      ::unlink(pid_path.c_str());
      ::unlink(stopping.c_str());
      ::_exit(0);
    });
    if (!started) {
      return std::unexpected(ServiceError{
          {}, fmt::format("could not run {}: {}", reg.program, errno_text(started.error()))});
    }
    return {};
  }

  fs::path dir_;
};

}  // namespace

std::shared_ptr<ServiceManager> process_service_manager(std::filesystem::path dir) {
  return std::make_shared<ProcessManager>(std::move(dir));
}

std::expected<void, ServiceError> ServiceManager::run_outside_service(
    const std::vector<std::string>& argv, const std::filesystem::path& output) {
  if (argv.empty()) return std::unexpected(ServiceError{{}, "nothing to run"});
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string out_path = output.string();
  auto started = start_in_own_session([&](int report) {
    pid_t b = ::fork();
    if (b != 0) ::_exit(b < 0 ? 1 : 0);
    keep_only_stdio_and(report);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int out = out_path.empty()
                  ? -1
                  : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(out >= 0 ? out : null, 2);
    ::execve(cargv[0], cargv.data(), environ);
    int e = errno;
    write_fully(report, reinterpret_cast<const char*>(&e), sizeof e);
    ::_exit(127);
  });
  if (!started) return std::unexpected(ServiceError{{}, errno_text(started.error())});
  return {};
}

}  // namespace platform::service
