// The production backing of the driver's configuration store: the configuration file.
//
// Flow: called on the driver task under the agent state lock (a synchronous file write).
#pragma once

#include <filesystem>

#include "tavrine-agent/agent/driver/driver.hpp"

namespace tavrine_agent::agent::driver {

class FileConfigStore : public ConfigStore {
 public:
  explicit FileConfigStore(std::filesystem::path path) : path_(std::move(path)) {}
  CommandResult save(const config::AgentConfig& config) override;

 private:
  std::filesystem::path path_;
};

}  // namespace tavrine_agent::agent::driver
