#include "tavrine-agent/cli/service.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "tavrine-agent/grpc/auth.hpp"

namespace tavrine_agent::cli::service {
namespace {

namespace ps = platform::service;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAdmin1 = "Make sure that you have root privileges to manage services.";
const std::string kAdmin2 = "Try running this command as root, for example with sudo.";

// Runs print_command_output in a child whose two streams are pipes; with `closed_stdout` the
// reading end of standard output is closed before anything is written.
struct Printed {
  int status = -1;  // exit status; 128 + signal when killed; 0 also when the call returned
  std::string out, err;
};

Printed print_in_child(const ServiceCommandOutput& record, bool closed_stdout) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  if (closed_stdout) ::close(out[0]);
  // What this process still buffers would otherwise be written by the child too, into its pipes.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    print_command_output(record);
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(fd);
    return text;
  };
  Printed p;
  if (!closed_stdout) p.out = drain(out[0]);
  p.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return p;
}

TEST(PrintCommandOutput, OutputLinesThenErrorLinesAndTheFailureStatus) {
  struct Case {
    const char* name;
    ServiceCommandOutput record;
    bool closed_stdout;
    Printed expected;
  };
  const Case cases[] = {
      {"success with a warning",
       {{"one", "two"}, {"warn"}, false},
       false,
       {0, "one\ntwo\n", "warn\n"}},
      {"failure", {{}, {"a", "b", "c"}, true}, false, {1, "", "a\nb\nc\n"}},
      // A terminal control sequence from a service manager's text is shown, not obeyed.
      {"control characters", {{"x\x1b[2Jy"}, {}, false}, false, {0, "x\\u{1b}[2Jy\n", ""}},
      {"stdout closed, success", {{"lost"}, {"kept"}, false}, true, {0, "", "kept\n"}},
      {"stdout closed, failure", {{"lost"}, {"kept"}, true}, true, {1, "", "kept\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = print_in_child(c.record, c.closed_stdout);
    EXPECT_EQ(p.status, c.expected.status);
    EXPECT_EQ(p.out, c.expected.out);
    EXPECT_EQ(p.err, c.expected.err);
  }
}

// Virtual time for the stop wait: sleeping advances it, and the model moves on with it.
struct Rig {
  ps::MemoryServiceManager m;
  Clock::time_point t0{};
  Clock::time_point t{};
  std::vector<std::string> printed;
  std::vector<std::chrono::milliseconds> pauses;
  WaitClock clock{[this] { return t; },
                  [this](std::chrono::milliseconds d) {
                    pauses.push_back(d);
                    t += d;
                  },
                  [this](std::string_view l) { printed.emplace_back(l); }};

  void install(ps::CurrentState state, std::uint32_t hint_ms = 0) {
    m.services["tavrine"].status = {state, 0, hint_ms};
  }
  // The service stops `after` the first stop-pending reading, advancing its checkpoint each
  // `step` (never when step is zero).
  void stops_after(std::chrono::milliseconds after, std::uint32_t hint_ms,
                   std::chrono::milliseconds step = 0ms) {
    m.on_stop = [=, this](ps::MemoryServiceManager::Service& s) {
      s.status = {ps::CurrentState::StopPending, 0, hint_ms};
      auto begun = t;
      m.on_query = [=, this](ps::MemoryServiceManager::Service& s2) {
        if (s2.status.state != ps::CurrentState::StopPending) return;
        if (t - begun >= after) {
          s2.status = {};
          return;
        }
        if (step.count() > 0) s2.status.checkpoint = static_cast<std::uint32_t>((t - begun) / step);
      };
    };
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0);
  }
};

TEST(IsWindowsError, ComparesTheCarriedNumberNotTheText) {
  EXPECT_TRUE(is_windows_error(ps::ServiceError::refused(1060, "x"), 1060));
  EXPECT_FALSE(is_windows_error(ps::ServiceError::refused(5, "service 1060 denied"), 1060));
  EXPECT_FALSE(is_windows_error(ps::ServiceError{std::nullopt, "exit code 1060"}, 1060));
}

TEST(QueryServiceState, MissingServiceIsTheNotInstalledReading) {
  Rig r;
  auto p = query_service_state(r.m);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, ServiceProgress{});
  r.m.fail_next["query"] = 5;
  EXPECT_FALSE(query_service_state(r.m));
}

TEST(WaitForServiceStop, StoppedOrMissingEndsAtOnceWithoutTheLine) {
  for (bool installed : {true, false}) {
    Rig r;
    if (installed) r.install(ps::CurrentState::Stopped);
    auto w = wait_for_service_stop(r.m, r.clock);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, StopWaitOutcome::Stopped);
    EXPECT_TRUE(r.printed.empty());
    EXPECT_TRUE(r.pauses.empty());
  }
}

TEST(WaitForServiceStop, PausesAndLimitsFollowTheWaitHint) {
  struct Row {
    std::uint32_t hint_ms;
    std::chrono::milliseconds pause;
    StopWaitOutcome outcome;
    std::chrono::milliseconds ends_at;  // virtual time of the outcome
  };
  const Row rows[] = {
      // No hint: every 2 s, given up only by the 600 s bound.
      {0, 2000ms, StopWaitOutcome::TimedOut, 600000ms},
      // 1 s hint: 250 ms pauses, no progress after 30 s.
      {1000, 250ms, StopWaitOutcome::NoProgress, 30000ms},
      // 40 s hint: 2 s pauses, no progress after 40 s.
      {40000, 2000ms, StopWaitOutcome::NoProgress, 40000ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hint_ms);
    Rig r;
    r.install(ps::CurrentState::StopPending, row.hint_ms);
    auto w = wait_for_service_stop(r.m, r.clock);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, row.outcome);
    EXPECT_EQ(r.pauses.front(), row.pause);
    EXPECT_EQ(r.elapsed(), row.ends_at);
    EXPECT_EQ(r.printed, std::vector<std::string>{"Waiting for the Tavrine service to stop..."});
  }
}

TEST(WaitForServiceStop, ACheckpointMovingEitherWayCountsAsProgress) {
  Rig r;
  r.install(ps::CurrentState::StopPending, 1000);
  std::uint32_t checkpoints[] = {5, 4, 5, 4};
  int reads = 0;
  r.m.on_query = [&](ps::MemoryServiceManager::Service& s) {
    // Alternate every 20 s: well inside the 30 s no-progress limit each time.
    if (r.elapsed() >= 80s) {
      s.status = {};
      return;
    }
    s.status.checkpoint = checkpoints[(r.elapsed() / 20s) % 4];
    ++reads;
  };
  auto w = wait_for_service_stop(r.m, r.clock);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, StopWaitOutcome::Stopped);
}

TEST(WaitForServiceStop, AServiceStoppingAfterFiveSecondsPrintsTheLineOnce) {
  Rig r;
  r.install(ps::CurrentState::Running);
  r.stops_after(5s, 10000, 1s);
  ASSERT_TRUE(r.m.stop("tavrine"));
  auto w = wait_for_service_stop(r.m, r.clock);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, StopWaitOutcome::Stopped);
  EXPECT_EQ(r.printed.size(), 1u);
}

TEST(WaitForServiceStop, AFailedReadEndsTheWait) {
  Rig r;
  r.install(ps::CurrentState::StopPending, 1000);
  r.m.fail_next["query"] = 5;
  EXPECT_FALSE(wait_for_service_stop(r.m, r.clock));
}

TEST(ServiceStart, Rows) {
  struct Row {
    std::optional<ps::CurrentState> state;
    std::optional<std::uint32_t> fail;
    ServiceCommandOutput expected;
  };
  auto failed_with = [](std::string first, std::vector<std::string> rest) {
    auto o = ServiceCommandOutput::failure(std::move(first));
    for (auto& l : rest) o.add_error(l);
    return o;
  };
  const Row rows[] = {
      {ps::CurrentState::Stopped,
       {},
       ServiceCommandOutput::success("Tavrine service started successfully.")},
      {ps::CurrentState::Running,
       {},
       ServiceCommandOutput::success("Tavrine service started successfully.")},
      {std::nullopt,
       {},
       failed_with("Error: Failed to start Tavrine service: Command failed with exit code 1060: No "
                   "such service.",
                   {"You can install it with: tavrine service install"})},
      {ps::CurrentState::Stopped, 5,
       failed_with("Error: Failed to start Tavrine service: Command failed with exit code 5: "
                   "scripted failure",
                   {kAdmin1, kAdmin2})},
  };
  for (const auto& row : rows) {
    Rig r;
    if (row.state) r.install(*row.state);
    if (row.fail) r.m.fail_next["start"] = *row.fail;
    EXPECT_EQ(service_start(r.m), row.expected);
  }
}

TEST(ServiceStop, Rows) {
  const auto ok = ServiceCommandOutput::success("Tavrine service stopped successfully.");
  struct Row {
    const char* what;
    std::optional<ps::CurrentState> state;
    std::optional<std::uint32_t> fail;
    bool sends_stop;
    ServiceCommandOutput expected;
  };
  auto refused = ServiceCommandOutput::failure(
      "Error: Failed to stop Tavrine service: Command failed with exit code 5: scripted failure");
  refused.add_admin_hint();
  const Row rows[] = {
      {"running", ps::CurrentState::Running, {}, true, ok},
      {"stopped (1062)", ps::CurrentState::Stopped, {}, true, ok},
      {"not installed (1060)", std::nullopt, {}, true, ok},
      {"already stopping: no stop sent", ps::CurrentState::StopPending, {}, false, ok},
      {"refused", ps::CurrentState::Running, 5, true, refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig r;
    if (row.state) r.install(*row.state);
    if (row.state == ps::CurrentState::StopPending) {
      r.m.on_query = [&](ps::MemoryServiceManager::Service& s) {
        if (r.elapsed() >= 3s) s.status = {};
      };
    }
    if (row.fail) r.m.fail_next["stop"] = *row.fail;
    EXPECT_EQ(service_stop(r.m, r.clock), row.expected);
    EXPECT_EQ(std::count(r.m.calls.begin(), r.m.calls.end(), "stop"), row.sends_stop ? 1 : 0);
  }
}

TEST(ServiceStop, ARefusalAsAlreadyStoppingWaitsForTheStop) {
  Rig r;
  r.install(ps::CurrentState::Running);
  r.m.fail_next["stop"] = ps::kErrorServiceCannotAcceptCtrl;
  r.m.on_query = [&](ps::MemoryServiceManager::Service& s) {
    if (r.m.calls.size() > 3) s.status = {};
  };
  EXPECT_EQ(service_stop(r.m, r.clock),
            ServiceCommandOutput::success("Tavrine service stopped successfully."));
}

TEST(ServiceStop, WaitOutcomesFailTheCommand) {
  struct Row {
    std::uint32_t hint_ms;
    std::string second_line;
  };
  const Row rows[] = {
      {30000, "The Tavrine service stopped reporting progress while shutting down."},
      {0, "The Tavrine service is still shutting down."},
  };
  for (const auto& row : rows) {
    Rig r;
    r.install(ps::CurrentState::Running);
    r.stops_after(std::chrono::hours(1), row.hint_ms);
    auto out = service_stop(r.m, r.clock);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error_lines, (std::vector<std::string>{"Error: Failed to stop Tavrine service.",
                                                         row.second_line}));
  }
}

TEST(ServiceRestart, Rows) {
  {
    Rig r;  // stopped: 1062 from the stop, the wait ends at once, then the start
    r.install(ps::CurrentState::Stopped);
    EXPECT_EQ(service_restart(r.m, r.clock),
              ServiceCommandOutput::success("Tavrine service restarted successfully."));
    EXPECT_EQ(r.m.services["tavrine"].status.state, ps::CurrentState::Running);
  }
  {
    Rig r;  // running: stop, wait, start
    r.install(ps::CurrentState::Running);
    r.stops_after(3s, 10000, 1s);
    EXPECT_EQ(service_restart(r.m, r.clock),
              ServiceCommandOutput::success("Tavrine service restarted successfully."));
  }
  {
    Rig r;  // not installed
    auto out = service_restart(r.m, r.clock);
    auto expected = ServiceCommandOutput::failure("Error: Failed to restart Tavrine service.");
    expected.add_error("Tavrine service is not installed.");
    EXPECT_EQ(out, expected);
  }
  {
    Rig r;  // the wait gives up: no start is sent
    r.install(ps::CurrentState::Running);
    r.stops_after(std::chrono::hours(1), 1000);
    auto out = service_restart(r.m, r.clock);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error_lines.front(), "Error: Failed to restart Tavrine service.");
    EXPECT_EQ(std::count(r.m.calls.begin(), r.m.calls.end(), "start"), 0);
  }
  {
    Rig r;  // the start fails as not installed (removed meanwhile)
    r.install(ps::CurrentState::Stopped);
    r.m.fail_next["start"] = ps::kErrorServiceDoesNotExist;
    auto out = service_restart(r.m, r.clock);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error_lines,
              (std::vector<std::string>{
                  "Error: Failed to start Tavrine service: Command failed with exit code 1060: "
                  "scripted failure",
                  "Error: The Tavrine service is not installed.",
                  "Install it first with: tavrine service install"}));
  }
  {
    Rig r;  // the stop is refused otherwise
    r.install(ps::CurrentState::Running);
    r.m.fail_next["stop"] = 5;
    auto out = service_restart(r.m, r.clock);
    EXPECT_EQ(out.error_lines.size(), 3u);
    EXPECT_EQ(out.error_lines[1], kAdmin1);
  }
}

TEST(ServiceStatus, OneLinePerState) {
  const std::pair<std::optional<ps::CurrentState>, std::string> rows[] = {
      {ps::CurrentState::Stopped, "Tavrine service is stopped."},
      {ps::CurrentState::StartPending, "Tavrine service is starting."},
      {ps::CurrentState::StopPending, "Tavrine service is stopping."},
      {ps::CurrentState::Running, "Tavrine service is running."},
      {ps::CurrentState::Paused, "Tavrine service is neither running nor stopped."},
      {std::nullopt, "Tavrine service is not installed."},
  };
  for (const auto& [state, line] : rows) {
    Rig r;
    if (state) r.install(*state);
    auto out = service_status(r.m);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->failed);
    EXPECT_EQ(out->output_lines, std::vector<std::string>{line});
    EXPECT_EQ(out->error_lines.size(), state ? 0u : 1u);
  }
  Rig r;
  r.m.fail_next["query"] = 5;
  EXPECT_FALSE(service_status(r.m));
}

TEST(ServiceIsInstalled, AnyStateButNotInstalledCounts) {
  Rig r;
  auto text = service_is_installed(r.m);
  ASSERT_TRUE(text);
  // Worded for this platform: no Windows service, no Command Prompt.
  EXPECT_TRUE(text->starts_with(
      "Update install requires Tavrine to be installed as a system service (tavrine service "
      "install)"))
      << *text;
  EXPECT_EQ(text->find("Windows"), std::string::npos);
  r.install(ps::CurrentState::Stopped);
  EXPECT_FALSE(service_is_installed(r.m));
  r.m.fail_next["query"] = 5;
  EXPECT_TRUE(service_is_installed(r.m)->starts_with("Could not determine"));
}

struct TempRoot {
  fs::path dir = fs::temp_directory_path() / ("tavrine-install-" + std::to_string(::getpid()));
  TempRoot() {
    fs::remove_all(dir);
    ::setenv("PROGRAMDATA", dir.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("PROGRAMDATA");
    fs::remove_all(dir);
  }
};

service_command::Install defaults() {
  return service_command::Install{Path("%ProgramData%\\Tavrine\\config.toml"),
                                  Path("%ProgramData%\\Tavrine\\auth.token"),
                                  Path("%ProgramData%\\Tavrine\\tavrine.log"),
                                  "info",
                                  {},
                                  std::nullopt,
                                  std::nullopt};
}

TEST(ServiceInstall, DefaultsCreateTheFolderAndRegisterTheServiceCommandLine) {
  TempRoot root;
  Rig r;
  auto out = service_install(r.m, defaults(), {"/usr/bin/tavrine"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->output_lines, std::vector<std::string>{"Tavrine service installed successfully."});
  EXPECT_TRUE(fs::is_directory(root.dir / "Tavrine"));
  const auto& req = r.m.services.at("tavrine").request;
  auto t = (root.dir / "Tavrine").string();
  EXPECT_EQ(req.arguments,
            (std::vector<std::string>{"service", "run", "--config", t + "/config.toml", "--token",
                                      t + "/auth.token", "--log-file", t + "/tavrine.log",
                                      "--log-level", "info"}));
  EXPECT_EQ(req.program, "/usr/bin/tavrine");
  EXPECT_FALSE(req.environment);
}

TEST(ServiceInstall, OptionsAndTheirErrors) {
  TempRoot root;
  {
    Rig r;  // empty paths omit their flags; env split at the first "="; user and directory kept
    auto o = defaults();
    o.service_config = Path("");
    o.service_token = Path("");
    o.env = {"A=b=c", "=v", "K="};
    o.user = "svc";
    o.working_directory = Path("/srv");
    auto out = service_install(r.m, o, {"/usr/bin/tavrine"});
    ASSERT_TRUE(out);
    const auto& req = r.m.services.at("tavrine").request;
    EXPECT_EQ(req.arguments.size(), 6u);
    EXPECT_EQ(req.arguments[2], "--log-file");
    EXPECT_EQ(*req.environment, (std::vector<std::pair<std::string, std::string>>{
                                    {"A", "b=c"}, {"", "v"}, {"K", ""}}));
    EXPECT_EQ(req.user, "svc");
    EXPECT_EQ(req.working_directory, fs::path("/srv"));
  }
  {
    Rig r;  // an --env value without "=" fails before any service operation
    auto o = defaults();
    o.env = {"NOEQUALS"};
    auto out = service_install(r.m, o, {"/usr/bin/tavrine"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message,
              "invalid environment variable format: NOEQUALS; expected KEY=VALUE");
    EXPECT_TRUE(r.m.calls.empty());
  }
  {
    Rig r;  // an existing service: success, the old registration stays
    r.install(ps::CurrentState::Running);
    r.m.services["tavrine"].request.arguments = {"old"};
    auto out = service_install(r.m, defaults(), {"/usr/bin/tavrine"});
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->failed);
    EXPECT_EQ(r.m.services["tavrine"].request.arguments, std::vector<std::string>{"old"});
  }
  {
    Rig r;  // refused: three error lines, no warning, exit 1
    r.m.fail_next["create"] = 5;
    auto out = service_install(r.m, defaults(), {"/usr/bin/tavrine"});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->failed);
    EXPECT_EQ(out->error_lines.size(), 3u);
    EXPECT_EQ(out->error_lines[0],
              "Error: Failed to install Tavrine service: Command failed with exit code 5: "
              "scripted failure");
  }
  {
    Rig r;  // a folder that cannot be created
    auto o = defaults();
    o.service_config = Path("/proc/tavrine-no/config.toml");
    auto out = service_install(r.m, o, {"/usr/bin/tavrine"});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("failed to create directory /proc/tavrine-no"));
  }
}

// `service install` writes the token path into the unit; a client run from any folder, without
// PROGRAMDATA, must read that same file.
TEST(ExpandProgramData, TheInstalledTokenIsTheClientsFallback) {
  ::unsetenv("PROGRAMDATA");
  ::unsetenv("ProgramData");
  EXPECT_EQ(expand_program_data(Path("%ProgramData%\\Tavrine\\auth.token")),
            grpc::auth::fallback_token_path());
}

TEST(ExpandProgramData, ReplacesThePlaceholderOnly) {
  ::setenv("PROGRAMDATA", "/data", 1);
  EXPECT_EQ(expand_program_data("%ProgramData%\\Tavrine\\auth.token"),
            fs::path("/data/Tavrine/auth.token"));
  EXPECT_EQ(expand_program_data("%programdata%\\x"), fs::path("%programdata%\\x"));
  EXPECT_EQ(expand_program_data("/etc/x"), fs::path("/etc/x"));
  ::unsetenv("PROGRAMDATA");
  EXPECT_EQ(expand_program_data("%ProgramData%\\x\\auth.token"), fs::path("/var/lib/x/auth.token"));
}

TEST(ServiceUninstall, Rows) {
  const std::string ok = "Tavrine service uninstalled successfully.";
  {
    Rig r;  // not installed
    auto out = service_uninstall(r.m, r.clock);
    EXPECT_EQ(out, ServiceCommandOutput::success(ok));
  }
  {
    Rig r;  // running, stops after 3 s: the waiting line once, then removed
    r.install(ps::CurrentState::Running);
    r.stops_after(3s, 10000, 1s);
    auto out = service_uninstall(r.m, r.clock);
    EXPECT_EQ(out, ServiceCommandOutput::success(ok));
    EXPECT_EQ(r.printed.size(), 1u);
    EXPECT_FALSE(r.m.services.contains("tavrine"));
  }
  {
    Rig r;  // still stopping at the end of the wait: the note on stderr, still a success
    r.install(ps::CurrentState::Running);
    r.stops_after(std::chrono::hours(1), 1000);
    auto out = service_uninstall(r.m, r.clock);
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.output_lines, std::vector<std::string>{ok});
    EXPECT_EQ(out.error_lines,
              std::vector<std::string>{"Note: The Tavrine service is still shutting down and will "
                                       "be removed once it has stopped."});
  }
  {
    Rig r;  // the delete is refused
    r.install(ps::CurrentState::Stopped);
    r.m.fail_next["remove"] = 5;
    auto out = service_uninstall(r.m, r.clock);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error_lines.size(), 3u);
  }
}

TEST(TerminalSafe, EscapesControlCharactersAndKeepsTheRest) {
  EXPECT_EQ(terminal_safe("plain text, \xc3\xa9"), "plain text, \xc3\xa9");
  EXPECT_EQ(terminal_safe("a\x1b[2Jb\n\x7f"), "a\\u{1b}[2Jb\\u{a}\\u{7f}");
  EXPECT_EQ(terminal_safe("\xc2\x9b"
                          "31m"),
            "\\u{9b}31m");
}

TEST(ValidateJoinKey, AcceptsDistinctKeysAndRefusesBadOnesWithoutEchoingThem) {
  auto ok = validate_join_key({"tavrine_jk_AAAA", "tavrine_jk_AAAA", "tavrine_jk_AQ"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  constexpr std::string_view kSuffix =
      "Join key suffix must be valid URL-safe base64 (no padding): ";
  struct Case {
    const char* key;
    std::string error;
  };
  const Case bad[] = {
      {"tavrine_jk_", "Join key must not be empty after the prefix"},
      {"Tavrine_jk_AAAA", "Join key must start with 'tavrine_jk_'"},
      {"tavrine_jk", "Join key must start with 'tavrine_jk_'"},
      {" tavrine_jk_AAAA", "Join key must start with 'tavrine_jk_'"},
      {"tavrine_jk_AAAA ", std::string(kSuffix) + "Invalid symbol 32, offset 4."},
      {"tavrine_jk_AA==", std::string(kSuffix) + "Invalid padding"},
      {"tavrine_jk_a+b/", std::string(kSuffix) + "Invalid symbol 43, offset 1."},
      {"tavrine_jk_A", std::string(kSuffix) + "Invalid input length: 1"},
      {"tavrine_jk_AB", std::string(kSuffix) + "Invalid last symbol 66, offset 1."},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.key);
    auto r = validate_join_key({"tavrine_jk_AAAA", c.key});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrine_agent::cli::service
