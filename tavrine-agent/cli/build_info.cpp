#include "tavrine-agent/cli/build_info.hpp"

// Filled in by the build; the fallbacks keep an unconfigured compile working.
#ifndef TAVRINE_BUILD_VERSION
#define TAVRINE_BUILD_VERSION "0.0.0"
#endif
#ifndef TAVRINE_BUILD_COMMIT
#define TAVRINE_BUILD_COMMIT "unknown"
#endif
#ifndef TAVRINE_BUILD_DIRTY
#define TAVRINE_BUILD_DIRTY "false"
#endif
#ifndef TAVRINE_BUILD_TIME
#define TAVRINE_BUILD_TIME "unknown"
#endif
#ifndef TAVRINE_BUILD_FEATURES
#define TAVRINE_BUILD_FEATURES ""
#endif

namespace tavrine_agent::cli {

BuildInfo build_info() {
#ifdef NDEBUG
  constexpr const char* kDebug = "false";
#else
  constexpr const char* kDebug = "true";
#endif
  return BuildInfo{
      TAVRINE_BUILD_VERSION, TAVRINE_BUILD_COMMIT, TAVRINE_BUILD_DIRTY, TAVRINE_BUILD_TIME, kDebug,
      TAVRINE_BUILD_FEATURES};
}

}  // namespace tavrine_agent::cli
