// Test helper: a network namespace of the test's own, entered by the calling thread for the
// helper's life, with `ip` run inside it (JSON output parsed). Needs root.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorel/testing_netns.hpp"

namespace platform::testing {

class NetnsScope {
 public:
  // `label` tells the namespaces of one test program apart in `ip netns` listings.
  explicit NetnsScope(const std::string& label)
      : name_("tv" + label + quorel::testing::process_tag() + "n" + std::to_string(next_id())),
        log_(std::filesystem::temp_directory_path() / (name_ + ".log")),
        netns_(log_) {
    error_ = netns_.add(name_, true);
    if (error_.empty()) {
      inside_ = std::make_unique<quorel::testing::InNetns>(name_);
      if (!inside_->entered()) error_ = "could not enter " + name_;
    }
  }
  ~NetnsScope() {
    inside_.reset();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

  // Empty when the namespace is made and entered.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // `ip -n <ns> args...`: empty on success, else the command and its output.
  std::string ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {quorel::testing::kIp, "-n", name_});
    return netns_.step(args);
  }
  // `ip -n <ns> -j args...` parsed; null when it fails.
  nlohmann::json ip_json(std::vector<std::string> args) const {
    args.insert(args.begin(), {quorel::testing::kIp, "-n", name_, "-j"});
    auto [rc, out] = netns_.run(args);
    if (rc != 0) return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
  }
  // Runs a program inside the namespace: the exit status and its output.
  std::pair<int, std::string> exec(std::vector<std::string> argv) const {
    return netns_.run(quorel::testing::TestNetns::exec(name_, std::move(argv)));
  }

 private:
  static int next_id() {
    static std::atomic<int> n{0};
    return n++;
  }
  std::string name_;
  std::filesystem::path log_;
  quorel::testing::TestNetns netns_;
  std::unique_ptr<quorel::testing::InNetns> inside_;
  std::string error_;
};

}  // namespace platform::testing
