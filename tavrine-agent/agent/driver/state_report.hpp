// The agent state report of the driver's status pass: the status parts joined with the host's
// underlay addresses, built into a complete report and offered to the controller session.
//
// Runs on the driver's task with the agent state lock held; offering a report never waits.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "runtime/time.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/status/status_collect.hpp"
#include "tavrine-controller-api/session.hpp"

namespace tavrine_agent::agent::driver {

// The endpoint's underlay addresses; none without an endpoint.
std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> read_endpoint_underlay(
    const std::shared_ptr<components::PeerEndpoint>& endpoint);

struct StateReportRecord {
  std::optional<tavrine_controller_api::session::AddressList> addresses;  // at most 255
  status::StatusParts parts;  // the network map's counters capped at 2^63 - 1
};

StateReportRecord collect_state_report(
    status::StatusParts parts,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay);

// The complete report of the record: the addresses, the UI version (field 8), the networks by
// id text (field 10), the empty text (field 11) and the errors.
tavrine_controller_api::session::AgentStateReport build_agent_state_report(
    const StateReportRecord& record);

// Offers the report to the session's queue: complete when the session has taken none yet, else
// the changes against the last one it took. True when the queue took it; a full or closed queue
// (or none) drops it and keeps the reference, so the next pass reports every change since.
bool send_state_report(ControllerSession* session,
                       tavrine_controller_api::session::AgentStateReport complete);

// The status pass: without a controller registration nothing is built; without a session the
// report is dropped.
void run_status_pass(AgentInner& inner, runtime::Instant now);

}  // namespace tavrine_agent::agent::driver
