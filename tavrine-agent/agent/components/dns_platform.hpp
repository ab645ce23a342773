// The system DNS settings the agent's start-up clean-up touches: the name-resolution policy rule
// that points the overlay domain at the agent's DNS server, the policy refresh, and the program
// that flushes the system DNS cache. One interface; the Linux backing keeps the rule in a file
// under the data folder and flushes through resolvectl.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavrine_agent::agent::components {

// What a finished child process left.
struct ProcessOutput {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;  // raw bytes
};

class DnsPlatform {
 public:
  virtual ~DnsPlatform() = default;
  // Deletes the rule "Tavrine-Rule-0"; true when one was there.
  virtual std::expected<bool, std::string> remove_nrpt_rule() = 0;
  // Blocking: asks the system to apply the changed policy. Error "DNS policy refresh failed: {}".
  virtual std::expected<void, std::string> refresh_group_policy() = 0;
  // Blocking: runs the cache flush program with its stdout and stderr captured, stdin inherited.
  // The error is the system's text when it cannot be started or waited for.
  virtual std::expected<ProcessOutput, std::string> run_flush_program() = 0;
};

// Runs `argv[0]` (an absolute path) with the arguments, never through a shell; blocking.
std::expected<ProcessOutput, std::string> run_captured(const std::vector<std::string>& argv);

// The rule is the file `<folder>/Tavrine-Rule-0`; the refresh has nothing to do; the flush runs
// `flush_argv` (by default `/usr/bin/resolvectl flush-caches`).
std::shared_ptr<DnsPlatform> make_file_dns_platform(std::filesystem::path folder,
                                                    std::vector<std::string> flush_argv = {
                                                        "/usr/bin/resolvectl", "flush-caches"});

}  // namespace tavrine_agent::agent::components
