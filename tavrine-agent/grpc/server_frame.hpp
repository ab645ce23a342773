// The handlers' view of the local API server state: the running agent's handle and the
// configuration copy behind the state's asynchronous lock, and the agent's start and stop.
//
// Lock order: the server state lock, then the agent state lock. The start and the stop hold the
// server state lock for their whole run, so concurrent starts and stops run one after another
// and other handlers wait for them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/error.hpp"
#include "tavrine-agent/agent/start.hpp"
#include "tavrine-agent/grpc/handlers.hpp"
#include "tavrine-agent/grpc/server.hpp"

namespace tavrine_agent::grpc {

// Stops a started agent (the production stop sequence by default).
using AgentStopper = std::function<runtime::Task<void>(std::shared_ptr<agent::stop::StopTarget>)>;

std::shared_ptr<ServerFrame> make_server_frame(std::shared_ptr<SharedApiServerState> state,
                                               AgentStarter start, AgentStopper stop = {});

// Under the caller's hold of the server state lock: replaces `target` with a copy of the
// running agent's configuration (agent state lock label "grpc_sync_config_from_agent").
void grpc_sync_config_from_agent(agent::config::AgentConfig& target,
                                 const agent::AgentHandle& agent);

using ServiceFactory =
    std::function<std::shared_ptr<AgentService>(std::shared_ptr<const ApiService>)>;

// The handler factory for run_api_server: these handlers over the state, with the methods they
// do not answer themselves going to `rest` (default: the status calls of StatusService and every
// other method the stand-in's).
ServiceFactory api_handlers(AgentStarter start, AgentStopper stop = {}, ServiceFactory rest = {});

}  // namespace tavrine_agent::grpc
