// `tavrine service run` as a process in a network namespace of the test's own: the files it
// creates, the local API port, and the stop on an interrupt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/config.hpp"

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

  void start(std::vector<std::string> env) {
    std::vector<std::string> args = {
        "/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/env", "PROGRAMDATA=" + root_.string()};
    for (auto& e : env) args.push_back(e);
    for (std::string a :
         {std::string(TAVRINE_BINARY_DIR) + "/tavrine-agent/tavrine", std::string("service"),
          std::string("run"), std::string("--config"), config().string(), std::string("--token"),
          token().string(), std::string("--log-file"), log().string(), std::string("--log-level"),
          std::string("trace")})
      args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  ASSERT_TRUE(wait_for([&] { return read_file(log()).find("Agent started.") != std::string::npos; }))
      << read_file(log());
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

}  // namespace
}  // namespace tavrine_agent
