// `tavrine service run` as a process in a network namespace of the test's own: the files it
// creates, the local API port, and the stop on an interrupt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/cli/test_process.hpp"

extern char** environ;

namespace tavrine_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::inside_netns;
using agent::testing::run_command;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Golden status output of a service whose agent is stopped, with the build, the key, the data
// root and the derived port masked.
constexpr std::string_view kStoppedStatus = R"(Status
  Connection: Disconnected
  UI: None
  Agent: <VERSION>
  Public Key: <PK>
  Account: Not signed in
  Errors: None

Your Networks
  None

)";

// The same with the agent running and one file network applied, named by its definition. The
// definition names no super peer, so the network uses the built-in ones, which cannot be reached
// from the test's namespace.
constexpr std::string_view kRunningStatus = R"(Status
  Connection: Connected
  UI: None
  Agent: <VERSION>
  Public Key: <PK>
  Account: Not signed in
  Errors:
    Super Peer https://sp-ap.tavrine.net/: Not reachable
    Super Peer https://sp-eu.tavrine.net/: Not reachable
    Super Peer https://sp-us.tavrine.net/: Not reachable

Your Networks
  lab
    Your Node
      Status: Ok
      Hostname: me.tavrine.internal
      Tavrine IP: 10.7.0.1/24
      Tavrine DNS: 10.7.0.254

    Other Nodes
      Hostname             Tavrine IP  TX        RX        RTT     Path     Endpoint
      gw.tavrine.internal  10.7.0.9    —         —         —       Idle     —

)";

constexpr std::string_view kStoppedVerboseStatus = R"(Info:
  Version: <VERSION>
  Built: <BUILT>
  Profile: <PROFILE>
  Features: 
  Agent Status: DISCONNECTED

Config:
  Config Path: <ROOT>/Tavrine/config.toml
  Identity:
    Secret Key: ****
    Public Key: <PK>
  UDP:
    Addresses: 
    Port: <PORT> (derived from own public key; bound port unknown)
    Portmapping:
      Enabled Protocols (in no particular order): PCP, NAT-PMP, UPnP
      State: Information only available when agent is UP
  Super Peers:
    (none; determined by the enabled networks)
  MTU: 1472
  DNS: enabled
  Housekeeping Interval: 5s
Controller:
  URL: https://controller.tavrine.net/api
  Auth URL: https://login.tavrine.net/
  Logged in: No
  HMAC Auth Shared Secret: None
  Connection Status: Information only available when agent is UP

Super Peers:
  Information only available when agent is UP
Node Peers:
  Information only available when agent is UP

TUN Device: None
System DNS Server: None

Networks:
  Information only available when agent is UP

)";

class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    ns_ = "tvsvc" + std::to_string(::getpid()) + "n" + std::to_string(++n);
    root_ = fs::temp_directory_path() / ns_;
    fs::create_directories(root_ / "Tavrine");
    run_command("ip netns add " + ns_);
    run_command("ip -n " + ns_ + " link set lo up");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    run_command("ip netns delete " + ns_);
    fs::remove_all(root_);
  }

  fs::path config() const { return root_ / "Tavrine" / "config.toml"; }
  fs::path token() const { return root_ / "Tavrine" / "auth.token"; }
  fs::path log() const { return root_ / "tavrine.log"; }

  void start(std::vector<std::string> env, std::string level = "trace") {
    std::vector<std::string> args = env;
    for (std::string a :
         {std::string(TAVRINE_BINARY_DIR) + "/tavrine-agent/tavrine", std::string("service"),
          std::string("run"), std::string("--config"), config().string(), std::string("--token"),
          token().string(), std::string("--log-file"), log().string(), std::string("--log-level"),
          level})
      args.push_back(a);
    spawn(std::move(args));
  }

  // `service run` with nothing but its data root, as a user starts it by hand: its files are
  // named relative to the data root, which is its working folder, and it logs to stderr.
  void start_bare() {
    spawn({std::string(TAVRINE_BINARY_DIR) + "/tavrine-agent/tavrine", "service", "run"});
  }

  fs::path stderr_log() const { return root_ / "stderr"; }

  // With `stderr_fd`, the run's standard error is that descriptor instead of stderr_log().
  void spawn(std::vector<std::string> command, int stderr_fd = -1) {
    std::vector<std::string> args = {
        "/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/env", "PROGRAMDATA=" + root_.string()};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (stderr_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, stderr_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // The exit status, or -1 when the process is still running after the hang guard.
  int wait_exit() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  bool port_open() {
    bool open = false;
    inside_netns(ns_, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(22527);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    });
    return open;
  }

  std::string masked(std::string text, const std::string& pk) const {
    for (auto [from, to] : {std::pair{pk, std::string("<PK>")}, {root_.string(), "<ROOT>"}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to);
    }
    for (auto [pattern, to] : {std::pair{"((Agent|Version): )[^\\n]+", "$1<VERSION>"},
                               {"(Built: )[^\\n]+", "$1<BUILT>"},
                               {"(Profile: )[^\\n]+", "$1<PROFILE>"},
                               {"(Port: )[0-9]+", "$1<PORT>"}})
      text = std::regex_replace(text, std::regex(pattern), to);
    return text;
  }

  // The command line inside the namespace, with the service's data root: its default token
  // file and the default local API address are the service's.
  cli::testing::ProcessResult tavrine(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/sbin/ip",
                                     "netns",
                                     "exec",
                                     ns_,
                                     "/usr/bin/env",
                                     "PROGRAMDATA=" + root_.string(),
                                     cli::testing::tavrine_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return cli::testing::run_process(argv);
  }

  // The exit status of a command whose standard output is a pipe that nobody reads any more.
  int exit_with_stdout_unread(const std::vector<std::string>& args) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    ::close(p[0]);
    std::vector<std::string> argv = {"/usr/sbin/ip",
                                     "netns",
                                     "exec",
                                     ns_,
                                     "/usr/bin/env",
                                     "PROGRAMDATA=" + root_.string(),
                                     cli::testing::tavrine_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(p[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 2);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(p[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool wait_for(const std::function<bool()>& ready) {
    for (int i = 0; i < 600; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void write_config_without_auto_connect() {
    agent::config::AgentConfig cfg(tavrine_p2p_proto::identity::Identity::generate());
    cfg.auto_connect = false;
    ASSERT_TRUE(cfg.save(config()));
  }

  std::string ns_;
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(ServiceRun, FreshRunGeneratesTheConfigurationAndStartsTheAgent) {
  start({});
  ASSERT_TRUE(wait_for([&] {
    return read_file(log()).find("Agent started.") != std::string::npos;
  })) << read_file(log());
  auto loaded = agent::config::AgentConfig::load(config());
  EXPECT_TRUE(loaded) << read_file(config());
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_NE(read_file(log()).find("Peer endpoint started"), std::string::npos);
  ::kill(pid_, SIGINT);
  EXPECT_EQ(wait_exit(), 0) << read_file(log());
}

TEST_F(ServiceRun, ServesTheLocalApiWithAPrivateTokenAndStopsOnInterrupt) {
  write_config_without_auto_connect();
  start({});
  ASSERT_TRUE(wait_for([&] { return port_open(); })) << read_file(log());
  auto text = read_file(token());
  EXPECT_EQ(text.size(), 48u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(token()), 0600u);
  ::kill(pid_, SIGINT);
  EXPECT_EQ(wait_exit(), 0);
  text = read_file(log());
  auto signal = text.find("Shutdown signal received, starting graceful shutdown");
  auto down = text.find("gRPC server shut down");
  auto finished = text.find("Runtime finished");
  EXPECT_NE(signal, std::string::npos) << text;
  EXPECT_LT(signal, down);
  EXPECT_LT(down, finished);
}

// An interrupt stops the server, then the running agent, each step logged in order, and the
// process ends with status 0 well within the 1 s drain plus the 3 s agent stop bound.
TEST_F(ServiceRun, BareRunStopsTheAgentInOrderOnInterrupt) {
  start_bare();
  ASSERT_TRUE(wait_for([&] {
    return port_open() && read_file(stderr_log()).find("Agent started.") != std::string::npos;
  })) << read_file(stderr_log());
  EXPECT_TRUE(fs::exists(root_ / "config.toml"));
  EXPECT_TRUE(fs::exists(root_ / "auth.token"));
  auto sent = std::chrono::steady_clock::now();
  ::kill(pid_, SIGINT);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s);
  auto text = read_file(stderr_log());
  std::size_t at = 0;
  for (std::string_view line :
       {"INFO tavrine_agent::grpc::server: Shutdown signal received, starting graceful shutdown",
        "INFO tavrine_agent::cli::service_runtime: Shutting down agent and resetting DNS",
        "INFO tavrine_agent::agent: Shutdown agent.",
        "INFO tavrine_agent::agent: Agent shut down."}) {
    auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found + line.size();
  }
  for (std::string_view bound : {"did not finish graceful shutdown", "did not finish within"})
    EXPECT_EQ(text.find(bound), std::string::npos) << text;
}

// The reader of the pipe on its standard error goes away while the run logs at trace level:
// the lines are lost, the agent is not.
TEST_F(ServiceRun, ARunOutlivesTheReaderOfItsStandardError) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  spawn({std::string(TAVRINE_BINARY_DIR) + "/tavrine-agent/tavrine", "service", "run",
         "--log-level", "trace"},
        p[1]);
  ::close(p[1]);
  char first[512];
  ASSERT_GT(::read(p[0], first, sizeof first), 0);
  ::close(p[0]);
  ASSERT_TRUE(wait_for([&] { return port_open(); }));
  std::this_thread::sleep_for(500ms);
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0)
      << "the run ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
      << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  EXPECT_TRUE(port_open());
  ::kill(pid_, SIGINT);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ServiceRun, HeadlessRunWaitsForTheStopAndWritesNoToken) {
  write_config_without_auto_connect();
  start({"TAVRINE_API_LISTEN="});
  ASSERT_TRUE(
      wait_for([&] { return read_file(log()).find("gRPC server disabled") != std::string::npos; }));
  std::this_thread::sleep_for(200ms);
  int status = 0;
  EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the headless run ended by itself";
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_FALSE(fs::exists(token()));
  EXPECT_FALSE(port_open());
}

// Every command goes through the service's own socket and token file: the answers are the
// running service's, and a log filter set through it changes what the service logs at once.
TEST_F(ServiceRun, CommandLineDrivesTheRunningService) {
  write_config_without_auto_connect();
  start({}, "info");
  ASSERT_TRUE(wait_for([&] { return port_open(); })) << read_file(log());

  auto pk = agent::config::AgentConfig::load(config())->identity.pk.to_string();
  auto status = tavrine({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(masked(status.out, pk), kStoppedStatus);
  auto verbose = tavrine({"status", "--verbose"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(masked(verbose.out, pk), kStoppedVerboseStatus);

  const std::string net_url = "file://" + (root_ / "net.toml").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  auto run_cases = [&](std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.front() + " " + c.args.back());
      auto r = tavrine(c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  };
  { std::ofstream(root_ / "other.token") << std::string(48, '0'); }
  // Refusals while no agent runs.
  run_cases({
      {{"disconnect"}, 1, "", "Error: Agent is already disconnected\n"},
      {{"network", "add", net_url}, 1, "", "Agent is not running\n"},
      {{"network", "disable", net_url}, 1, "", "Agent is not running\n"},
      {{"connect", "--token", (root_ / "other.token").string()},
       1,
       "",
       "Failed to connect agent: gRPC request failed: code: 'The request does not have valid "
       "authentication credentials', message: token wrong\n"},
  });
  EXPECT_EQ(read_file(log()).find("Add network request received"), std::string::npos);

  // A log filter set through the service holds at once, without a restart.
  auto level = tavrine({"service", "log-level", "tavrine_agent=trace"});
  EXPECT_EQ(level.status, 0) << level.err;
  EXPECT_EQ(level.out, "Tavrine service log level updated to tavrine_agent=trace for this run.\n");
  auto bad = tavrine({"service", "log-level", "tavrine_agent=loud"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(
      bad.err.starts_with("Failed to update Tavrine service log level: invalid log filter: "))
      << bad.err;

  {
    std::ofstream out(root_ / "net.toml");
    out << "network = \"10.7.0.0/24\"\nname = \"lab\"\nnode = [\n  { pk = \"" << pk
        << "\", ip = \"10.7.0.1\", hostname = \"me\" },\n  { pk = \"" << std::string(64, 'f')
        << "\", ip = \"10.7.0.9\", hostname = \"gw\" },\n]\n";
  }
  auto has_address = [&] {
    return run_command("ip -n " + ns_ + " -4 addr show").find("10.7.0.1/24") != std::string::npos;
  };
  auto listed = [&] { return read_file(config()).find(net_url) != std::string::npos; };

  auto saved_before = read_file(config());
  run_cases({
      {{"connect"}, 0, "Agent connected successfully\n", ""},
      {{"connect"}, 1, "", "Error: Agent is already connected\n"},
      {{"network", "add", "not a url"},
       1,
       "",
       "Failed to add network 'not a url': Configuration parse error: Failed to parse URL: "
       "relative URL without a base\n"},
      {{"network", "disable", "file:///nowhere/" + ns_ + ".toml"},
       1,
       "",
       "Failed to disable network 'file:///nowhere/" + ns_ +
           ".toml': Network not found: "
           "file:///nowhere/" +
           ns_ + ".toml\n"},
      {{"network", "add", net_url}, 0, "Network '" + net_url + "' added successfully\n", ""},
  });
  EXPECT_NE(read_file(log()).find("Add network request received"), std::string::npos);
  EXPECT_TRUE(listed());
  // The refusals changed nothing: the one network added is all the configuration gained.
  auto saved = read_file(config());
  EXPECT_EQ(saved.find("nowhere"), std::string::npos);
  EXPECT_EQ(saved_before.find("[[network]]"), std::string::npos);
  EXPECT_EQ(saved.find("[[network]]"), saved.rfind("[[network]]"));
  ASSERT_TRUE(wait_for(has_address)) << read_file(log());
  ASSERT_TRUE(wait_for([&] {
    return tavrine({"status"}).out.find("Status: Ok") != std::string::npos;
  })) << tavrine({"status"}).out;
  // The super peers' connect errors are recorded a moment after the network is up.
  std::string running;
  EXPECT_TRUE(wait_for([&] {
    running = masked(tavrine({"status"}).out, pk);
    return running == kRunningStatus;
  })) << running;
  // A reader that has gone does not turn the report into a failure.
  for (const auto& args : {std::vector<std::string>{"status"}, {"status", "--verbose"}})
    EXPECT_EQ(exit_with_stdout_unread(args), 0) << args.back();

  run_cases({{{"network", "disable", net_url},
              0,
              "Network '" + net_url + "' disabled successfully\n",
              ""}});
  EXPECT_TRUE(wait_for([&] { return !has_address(); }));
  EXPECT_NE(read_file(config()).find("disabled = true"), std::string::npos);
  run_cases({{{"network", "enable", net_url},
              0,
              "Network '" + net_url + "' enabled successfully\n",
              ""}});
  EXPECT_TRUE(wait_for(has_address));
  run_cases({{{"network", "remove", net_url},
              0,
              "Network '" + net_url + "' removed successfully\n",
              ""}});
  EXPECT_TRUE(wait_for([&] { return !has_address(); }));
  EXPECT_FALSE(listed());

  run_cases({{{"disconnect"}, 0, "Agent disconnected successfully\n", ""}});
  ::kill(pid_, SIGINT);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_FALSE(port_open());
}

// The manager's notify socket, as systemd offers it to a Type=notify service.
struct NotifySocket {
  int fd = -1;
  fs::path path;
  explicit NotifySocket(fs::path p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~NotifySocket() {
    ::close(fd);
    fs::remove(path);
  }
  // The next message, or nothing after `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

// Under a service manager the start counts as done only once the service can be used: READY
// comes after the agent is up and the local API listens, never before.
TEST_F(ServiceRun, ReportsReadyOnlyOnceTheAgentIsUpAndTheApiListens) {
  NotifySocket notify(root_ / "notify");
  start({"NOTIFY_SOCKET=" + notify.path.string()});
  std::optional<std::string> msg;
  for (int i = 0; i < 600; ++i) {
    msg = notify.next(100ms);
    if (msg && msg->find("READY=1") != std::string::npos) break;
  }
  ASSERT_TRUE(msg && msg->find("READY=1") != std::string::npos) << read_file(log());
  // Nothing is awaited here: at the moment READY arrives the service must already answer.
  EXPECT_TRUE(port_open());
  auto status = tavrine({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Connection: Connected"), std::string::npos) << status.out;
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << read_file(log());
}

// A run that cannot start tells the manager so: no READY, and a non-zero exit with the reason
// on standard error (the journal), so that the start fails and Restart=on-failure applies.
TEST_F(ServiceRun, AFailedRunExitsNonZeroWithoutReady) {
  NotifySocket notify(root_ / "notify");
  // Plaintext and a bearer token: an address the network reaches is refused.
  start({"NOTIFY_SOCKET=" + notify.path.string(), "TAVRINE_API_LISTEN=0.0.0.0:22527"});
  int code = wait_exit();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "still running";
  std::string all;
  while (auto m = notify.next(10ms)) all += *m + "\n";
  EXPECT_EQ(all.find("READY=1"), std::string::npos) << all;
  EXPECT_NE(read_file(stderr_log()).find("is not a loopback address"), std::string::npos)
      << read_file(stderr_log());
  EXPECT_FALSE(port_open());
}

// Local clients that only open connections cannot take the agent's descriptors from it: with
// more idle connections open than its descriptor limit, the status still answers at once.
TEST_F(ServiceRun, IdleConnectionsCannotStarveTheLocalApi) {
  write_config_without_auto_connect();
  std::vector<std::string> args = {"/usr/bin/prlimit",
                                   "--nofile=128:128",
                                   std::string(TAVRINE_BINARY_DIR) + "/tavrine-agent/tavrine",
                                   "service",
                                   "run",
                                   "--config",
                                   config().string(),
                                   "--token",
                                   token().string(),
                                   "--log-file",
                                   log().string()};
  spawn(args);
  ASSERT_TRUE(wait_for([&] { return port_open(); })) << read_file(log());
  auto probe = run_command("ip netns exec " + ns_ + " " + TAVRINE_PYTHON3 + " " +
                           TAVRINE_SOURCE_DIR + "/tavrine-agent/grpc/local_api_limits_probe.py " +
                           TAVRINE_PROTO_PY_DIR + " 22527 " + token().string() + " 300");
  EXPECT_NE(probe.find("status answered"), std::string::npos) << probe << read_file(log());
  auto status = tavrine({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << read_file(log());
}

}  // namespace
}  // namespace tavrine_agent
