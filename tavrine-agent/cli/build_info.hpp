// What this build of the program is: version, commit, build time and profile.
#pragma once

#include <string>

namespace tavrine_agent::cli {

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string dirty;       // "true" or "false"
  std::string build_time;  // RFC 3339, UTC, whole seconds, "Z"
  std::string debug;       // "true" or "false"
  std::string features;    // may be empty
};

BuildInfo build_info();

}  // namespace tavrine_agent::cli
