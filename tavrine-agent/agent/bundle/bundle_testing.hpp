// Test helpers of the support bundle code.
#pragma once

#include <cstdio>
#include <string>

namespace tavrine_agent::agent::bundle::bundle_testing {

// The output and errors of a shell command: the archive tools (unzip, zipinfo) as oracles.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace tavrine_agent::agent::bundle::bundle_testing
