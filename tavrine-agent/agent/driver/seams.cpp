#include "tavrine-agent/agent/driver/seams.hpp"

namespace tavrine_agent::agent::driver {

CommandResult FileConfigStore::save(const config::AgentConfig& config) {
  auto r = config.save(path_);
  if (!r) return std::unexpected(AgentError::wrapped(r.error().to_string()));
  return {};
}

}  // namespace tavrine_agent::agent::driver
