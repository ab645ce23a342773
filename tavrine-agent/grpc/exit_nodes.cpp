#include "tavrine-agent/grpc/exit_nodes.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/exit_nodes.hpp"
#include "tavrine-agent/agent/status/snapshot.hpp"

namespace tavrine_agent::grpc {
namespace {

constexpr std::string_view kLog = "tavrine_agent::grpc::exit_nodes";
using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::OperationResult;
using ::rpc::grpc::Response;
namespace en = agent::exit_nodes;

template <class M>
OperationResult reply(M m) {
  Response r;
  r.message = AnyMessage::from(std::move(m));
  return OperationResult(std::move(r));
}

template <class M>
OperationResult result(bool success, std::string message) {
  M m;
  m.success = success;
  m.message = std::move(message);
  return reply(std::move(m));
}

std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> underlay_of(
    const agent::AgentInner& inner) {
  return inner.node ? inner.node->underlay_addresses() : std::nullopt;
}

}  // namespace

runtime::Task<OperationResult> list_exit_nodes_body(std::shared_ptr<ServerFrame> frame) {
  BASE_LOG_TRACE(kLog, "List exit nodes request received");
  auto pickup = co_await frame->pick_up();
  if (!pickup.agent) co_return result<av1::ListExitNodesResponse>(false, "Agent is not running");
  std::vector<en::ExitNodeRow> rows;
  {
    auto inner = agent::lock_state(pickup.agent->shared(), "grpc_list_exit_nodes");
    rows = en::list_exit_nodes(*inner, inner->public_key, underlay_of(*inner));
  }
  auto status = agent::status::status_from_agent(*pickup.agent, pickup.config_path.string());
  en::exit_node_rows(rows, status);
  pickup.agent->drop();
  av1::ListExitNodesResponse out;
  out.success = true;
  for (const auto& row : rows) {
    av1::ExitNodeEntry e;
    e.name = row.candidate.network;
    e.alias = row.candidate.network_name;
    e.public_key = row.candidate.public_key.to_string();
    e.ip = row.candidate.overlay_ip.to_string();
    e.source = row.candidate.fqdn;
    e.selected = row.selected;
    e.state = row.kind + 1;
    if (row.summary_present) e.metric = row.rtt_ms;
    out.exit_nodes.push_back(std::move(e));
  }
  co_return reply(std::move(out));
}

runtime::Task<OperationResult> select_exit_node_body(std::shared_ptr<ServerFrame> frame,
                                                     std::string text) {
  BASE_LOG_TRACE(kLog, "Select exit node request received");
  auto agent = co_await frame->clone_running_agent();
  if (!agent) co_return result<av1::SelectExitNodeResponse>(false, "Agent is not running");
  std::expected<en::ExitNodeCandidate, std::string> chosen;
  {
    auto inner = agent::lock_state(agent->shared(), "grpc_select_exit_node");
    chosen = en::resolve_exit_node(*inner, inner->public_key, underlay_of(*inner), text,
                                   en::collect_exit_node_map(*inner));
  }
  if (!chosen) {
    agent->drop();
    co_return result<av1::SelectExitNodeResponse>(false, std::move(chosen.error()));
  }
  auto done = co_await en::select_exit_node(*agent, *chosen);
  agent->drop();
  if (!done)
    co_return result<av1::SelectExitNodeResponse>(
        false, fmt::format("Failed to select exit node: {}", done.error().to_string()));
  co_return result<av1::SelectExitNodeResponse>(
      true, fmt::format("Exit node '{}' ({}) in network '{}' selected; IPv4 traffic now routes "
                        "through it and IPv6 is blocked while it is active.",
                        chosen->fqdn, chosen->overlay_ip.to_string(), en::network_label(*chosen)));
}

runtime::Task<OperationResult> unselect_exit_node_body(std::shared_ptr<ServerFrame> frame) {
  BASE_LOG_TRACE(kLog, "Unselect exit node request received");
  auto agent = co_await frame->clone_running_agent();
  if (!agent) co_return result<av1::UnselectExitNodeResponse>(false, "Agent is not running");
  std::optional<std::pair<std::string, std::string>> labels;
  {
    auto inner = agent::lock_state(agent->shared(), "grpc_unselect_exit_node");
    if (const auto& sel = inner->exit_node) {
      std::string network = sel->network, node = sel->public_key.to_string();
      if (auto url = base::Url::parse(sel->network)) {
        if (auto net = inner->config.network.find(*url);
            net != inner->config.network.end() && net->second.name)
          network = *net->second.name;
        if (auto c =
                en::build_exit_node_candidate(*inner, *url, inner->public_key, std::nullopt, {});
            c && c->public_key == sel->public_key)
          node = fmt::format("{} ({})", c->fqdn, c->overlay_ip.to_string());
      }
      labels.emplace(std::move(node), std::move(network));
    }
  }
  if (!labels) {
    agent->drop();
    co_return result<av1::UnselectExitNodeResponse>(true, "No exit node was selected.");
  }
  auto done = co_await en::clear_exit_node(*agent);
  agent->drop();
  if (!done)
    co_return result<av1::UnselectExitNodeResponse>(
        false, fmt::format("Failed to unselect the exit node: {}", done.error().to_string()));
  co_return result<av1::UnselectExitNodeResponse>(
      true, fmt::format("Exit node '{}' in network '{}' unselected; your traffic uses the physical "
                        "routes again.",
                        labels->first, labels->second));
}

}  // namespace tavrine_agent::grpc
