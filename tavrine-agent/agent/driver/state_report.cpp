/*
 * Turns the agent's collected status into the report offered to the controller session.
 * run_status_pass gathers the status parts, joins them with the underlay addresses, builds a
 * complete report and hands it to send_state_report. The state kept between passes is the
 * session's last_report, the complete form of the last report its queue took, and later reports
 * are sent as differences from it.
 */
#include "tavrine-agent/agent/driver/state_report.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "tavrine-controller-api/network_toml.hpp"

namespace tavrine_agent::agent::driver {
namespace {

namespace session = tavrine_controller_api::session;

// Maps an error argument to its wire form. A variant without a branch here reaches base::fatal, so
// a new one needs its branch before an error carries it.
session::IssueRef issue_ref(const status::StatusErrorArgument& a) {
  using Kind = session::IssueRef::Kind;
  if (const auto* n = std::get_if<status::NetworkArgument>(&a))
    return {std::pair{Kind::TextA, n->id}};
  if (const auto* t = std::get_if<status::TextArgument>(&a))
    return {std::pair{Kind::TextB, t->text}};
  if (std::holds_alternative<status::LocallyManagedArgument>(a)) return {session::IssueRefMarker{}};
  // Only the controller hides a subject; the agent's own errors never carry one.
  base::fatal("an agent never sends a redacted ref");
}

}  // namespace

std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> read_endpoint_underlay(
    const std::shared_ptr<components::PeerEndpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return endpoint->underlay_addresses();
}

StateReportRecord collect_state_report(
    status::StatusParts parts,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay) {
  for (auto& [id, entry] : parts.networks) {
    entry.rx_bytes = std::min(entry.rx_bytes, session::kMaxReportedCounter);
    entry.tx_bytes = std::min(entry.tx_bytes, session::kMaxReportedCounter);
  }
  return {session::local_addresses_field(underlay), std::move(parts)};
}

session::AgentStateReport build_agent_state_report(const StateReportRecord& record) {
  session::AgentStateReport report;
  report.full = true;
  report.local_addresses = record.addresses;
  report.field8 = record.parts.ui_version;
  for (const auto& [id, entry] : record.parts.networks) {
    report.networks.emplace(tavrine_controller_api::Uuid{id}.to_string(),
                            session::NetworkReport{entry.rx_bytes, entry.tx_bytes, entry.enabled});
  }
  report.field11 = record.parts.text;
  session::IssueList issues;
  for (const auto& e : record.parts.errors) {
    session::Issue issue;
    // The enum's numeric value goes out as is, so renumbering the enum changes what the controller
    // receives.
    issue.kind = static_cast<std::int32_t>(e.kind);
    for (const auto& a : e.arguments) issue.refs.push_back(issue_ref(a));
    issue.args = e.details;
    issues.entries.push_back(std::move(issue));
  }
  // Set even without errors: an empty list says there are none, while a missing list in a change
  // report means unchanged.
  report.issues = std::move(issues);
  return report;
}

bool send_state_report(ControllerSession* s, session::AgentStateReport complete) {
  if (!s || !s->reports) return false;
  session::AgentMessage message;
  message.msg = s->last_report ? session::change_report(*s->last_report, complete) : complete;
  // The message holds its own copy, so `complete` is still whole below. It becomes the reference
  // only once accepted: if report 2 is refused, report 3 is compared with report 1 and carries
  // both sets of changes.
  if (!s->reports->try_send(std::move(message))) return false;
  s->last_report = std::move(complete);
  return true;
}

void run_status_pass(AgentInner& inner, runtime::Instant now) {
  auto parts = status::collect_status_errors(inner, now);
  if (!parts) return;
  auto record = collect_state_report(std::move(*parts), read_endpoint_underlay(inner.node));
  ControllerSession* s = inner.controller_session ? &*inner.controller_session : nullptr;
  send_state_report(s, build_agent_state_report(record));
}

}  // namespace tavrine_agent::agent::driver
