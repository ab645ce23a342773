// Test helper: network namespaces a test makes for itself, the veth links between them, and a
// thread's stay inside one. Needs root. Names carry `process_tag()`, so that tests run at the same
// time by other processes never meet.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quorel/testing_process.hpp"

namespace quorel::testing {

inline const std::string kIp = "/usr/sbin/ip";

// This process's tag for namespace, link and directory names.
inline std::string process_tag() {
  return std::to_string(::getpid() % 100000);
}

// The namespaces a test made; each is deleted, with its links, when this goes.
class TestNetns {
 public:
  // One end of a veth link: its namespace, device name and address with prefix.
  struct End {
    std::string ns, dev, addr;
  };

  // The ip commands' output goes to `log`.
  explicit TestNetns(std::filesystem::path log) : log_(std::move(log)) {}
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;
  ~TestNetns() {
    for (const auto& n : names_) run_bounded({kIp, "netns", "del", n}, "/dev/null", kLimit);
  }

  // Runs `argv` with the output in the log. The exit status and the output.
  std::pair<int, std::string> run(const std::vector<std::string>& argv) const {
    return run_bounded(argv, log_, kLimit);
  }

  // Makes namespace `name`, with its loopback device up when `lo_up`. Empty on success, else
  // the failing command and its output.
  std::string add(const std::string& name, bool lo_up) {
    if (auto e = step({kIp, "netns", "add", name}); !e.empty()) return e;
    names_.push_back(name);
    return lo_up ? step({kIp, "-n", name, "link", "set", "lo", "up"}) : "";
  }

  // A veth link between two namespaces made here, each end with its address and up. Empty on
  // success, else the failing command and its output.
  std::string veth(const End& a, const End& b) const {
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "link", "add", a.dev, "netns", a.ns, "type", "veth", "peer", "name", b.dev, "netns",
         b.ns},
        {kIp, "-n", a.ns, "addr", "add", a.addr, "dev", a.dev},
        {kIp, "-n", b.ns, "addr", "add", b.addr, "dev", b.dev},
        {kIp, "-n", a.ns, "link", "set", a.dev, "up"},
        {kIp, "-n", b.ns, "link", "set", b.dev, "up"},
    };
    for (const auto& s : steps)
      if (auto e = step(s); !e.empty()) return e;
    return "";
  }

  // `argv` run inside namespace `ns`.
  static std::vector<std::string> exec(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kIp, "netns", "exec", ns});
    return argv;
  }

  // Runs one command; empty on success, else the command and its output.
  std::string step(const std::vector<std::string>& argv) const {
    auto [rc, out] = run(argv);
    if (rc == 0) return "";
    std::string what;
    for (const auto& a : argv) what += a + " ";
    return what + "failed: " + out;
  }

 private:
  static constexpr std::chrono::seconds kLimit{30};
  std::filesystem::path log_;
  std::vector<std::string> names_;
};

// The calling thread lives in namespace `name` while this exists; sockets it opens meanwhile
// stay there. The thread always returns to its own namespace.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  ~InNetns() {
    if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();  // never stay inside
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

}  // namespace quorel::testing
