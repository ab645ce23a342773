// The composition root: the one place that builds every component of the running agent from
// the configuration and the environment, each with its production implementation. The service
// run gets all it needs from `production_run_deps`.
//
// Parts this build lacks are named here: without the userspace gateway a network's resources
// behind this node are refused with an error in that network's applied state.
#pragma once

#include <filesystem>

#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/start.hpp"
#include "tavrine-agent/cli/service_runtime.hpp"

namespace tavrine_agent::composition {

// Every factory of the agent start, for this configuration file.
agent::start::ComponentFactories production_factories(const std::filesystem::path& config_path);

// `Agent::start` with the production factories.
grpc::AgentStarter production_agent_starter();

// The run body's dependencies: the agent starter behind the local API handlers.
cli::service_runtime::RunDeps production_run_deps();

}  // namespace tavrine_agent::composition
