#include "tavrine-agent/agent/gateway/userspace/icmp/ping.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tavrine_agent::agent::gateway::userspace::icmp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of its own under the system's temporary folder, removed at the end.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("tavrine-ping-test." + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  // An executable script standing in for the ping program.
  fs::path program(const std::string& name, const std::string& body) const {
    auto p = path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST(PingArguments, OneNumericEchoWithTheTimeoutInSeconds) {
  struct Case {
    std::chrono::milliseconds timeout;
    const char* wait;
  };
  for (auto [timeout, wait] : {Case{5000ms, "5.000"}, Case{1500ms, "1.500"}, Case{1ms, "0.001"},
                               Case{0ms, "0.001"}, Case{61234ms, "61.234"}}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(ping_arguments(0xc0a8010a, timeout),
              (std::vector<std::string>{"-n", "-c", "1", "-W", wait, "192.168.1.10"}));
  }
}

TEST(FindPingProgram, TakesTheFirstRegularFile) {
  Folder f;
  auto real = f.program("ping", "exit 0");
  fs::create_directory(f.path / "dir");
  fs::create_symlink(real, f.path / "link");
  fs::create_symlink(f.path / "gone", f.path / "dangling");
  std::vector<fs::path> in_order{f.path / "missing", f.path / "dir", f.path / "dangling",
                                 f.path / "link", real};
  EXPECT_EQ(find_ping_program(in_order), f.path / "link") << "a link to a file counts";
  std::vector<fs::path> none{f.path / "missing", f.path / "dir"};
  EXPECT_FALSE(find_ping_program(none));
}

// The program gets exactly its arguments (no shell reads them), and its exit tells the outcome.
TEST(RunPing, JudgesTheProgramsExitAndEndsItAtTheTimeoutOrShutdown) {
  Folder f;
  const auto seen = f.path / "argv";
  auto record = f.program(
      "record", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + seen.string() + "\nexit 0");
  std::atomic<bool> shutdown{false};
  EXPECT_EQ(run_ping(record, 0x0a000001, 2s, shutdown), true);
  std::stringstream argv;
  argv << std::ifstream(seen).rdbuf();
  EXPECT_EQ(argv.str(), "-n\n-c\n1\n-W\n2.000\n10.0.0.1\n");

  EXPECT_EQ(run_ping(f.program("fails", "exit 1"), 0x0a000001, 2s, shutdown), false);

  // A program that never ends is killed at the time-out, and at once on shutdown.
  auto hangs = f.program("hangs", "exec sleep 30");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run_ping(hangs, 0x0a000001, 100ms, shutdown), false);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  std::thread stop([&] {
    std::this_thread::sleep_for(100ms);
    shutdown = true;
  });
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(run_ping(hangs, 0x0a000001, 60s, shutdown), false);
  stop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);

  auto missing = run_ping(f.path / "missing", 0x0a000001, 1s, shutdown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace::icmp
