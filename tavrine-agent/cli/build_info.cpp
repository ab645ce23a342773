#include "tavrine-agent/cli/build_info.hpp"

#include <cstring>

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
namespace {

// The version sits in a section of its own, of a fixed size, so that a packaging step can stamp
// another version into a finished program (objcopy --update-section .tavrine_version=FILE).
[[gnu::section(".tavrine_version"), gnu::used]] const char kVersion[32] = TAVRINE_BUILD_VERSION;
static_assert(sizeof(TAVRINE_BUILD_VERSION) <= sizeof(kVersion));

std::string stamped_version() {
  const char* text = kVersion;
  // Read at run time: the section's bytes are not the compiler's to fold.
  asm("" : "+r"(text));
  return std::string(text, ::strnlen(text, sizeof(kVersion)));
}

}  // namespace

BuildInfo build_info() {
#ifdef NDEBUG
  constexpr const char* kDebug = "false";
#else
  constexpr const char* kDebug = "true";
#endif
  return BuildInfo{
      stamped_version(),     TAVRINE_BUILD_COMMIT, TAVRINE_BUILD_DIRTY, TAVRINE_BUILD_TIME, kDebug,
      TAVRINE_BUILD_FEATURES};
}

}  // namespace tavrine_agent::cli
