// Any text either fails to read as config.toml with a positioned message, or reads to a record
// whose written form reads back to a record that writes the same text: a load and save never
// changes or loses what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavrine-agent/agent/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrine_agent::agent::config::AgentConfig;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = AgentConfig::deserialize(text);
  if (!config) {
    if (config.error().message.empty()) std::abort();
    (void)config.error().to_string();
    return 0;
  }
  auto written = config->serialize();
  if (!written) std::abort();
  auto again = AgentConfig::deserialize(*written);
  if (!again) std::abort();
  auto rewritten = again->serialize();
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
