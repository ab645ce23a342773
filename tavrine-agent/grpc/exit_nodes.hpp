// The local API's exit-node handlers: ListExitNodes, SelectExitNode and UnselectExitNode, over
// the running agent (every outcome is a reply; only the token check, done before, ends a call
// with a status). Each locks the agent state once, briefly, under its label.
#pragma once

#include <memory>

#include "tavrine-agent/grpc/handlers.hpp"

namespace tavrine_agent::grpc {

runtime::Task<::rpc::grpc::OperationResult> list_exit_nodes_body(
    std::shared_ptr<ServerFrame> frame);
runtime::Task<::rpc::grpc::OperationResult> select_exit_node_body(
    std::shared_ptr<ServerFrame> frame, std::string gateway_ip_or_hostname);
runtime::Task<::rpc::grpc::OperationResult> unselect_exit_node_body(
    std::shared_ptr<ServerFrame> frame);

}  // namespace tavrine_agent::grpc
