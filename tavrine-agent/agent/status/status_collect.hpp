// The status parts the driver reports to the controller: the errors that have lasted long enough
// to be worth reporting, and what the agent knows of each controller network's traffic.
//
// Runs on the driver's task with the agent state lock held for its pass; it is the only code
// that reads or changes the state's first-seen map.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/time.hpp"
#include "tavrine-agent/agent/firewall/tries.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/status/status_model.hpp"

namespace tavrine_agent::agent::status {

// An error is reported once it has been found in every status pass for this long.
inline constexpr std::chrono::seconds kErrorReportDelay{180};
inline constexpr std::size_t kMaxReportedErrors = 64;
inline constexpr std::size_t kMaxErrorDetailBytes = 1024;
inline constexpr std::size_t kMaxErrorDetailsTotal = 8192;

// One controller network in the report: its received and sent byte counts, and whether it is
// enabled.
struct NetworkReportEntry {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool enabled = false;
  friend bool operator==(const NetworkReportEntry&, const NetworkReportEntry&) = default;
};

struct StatusParts {
  std::vector<StatusError> errors;
  std::optional<std::string> ui_version;  // as the last local status call left it
  std::string text;                       // empty
  std::map<firewall::NetworkId, NetworkReportEntry> networks;
  friend bool operator==(const StatusParts&, const StatusParts&) = default;
};

// Nothing when the configuration has no controller section or no shared secret. Otherwise the
// errors of the agent's networks and super peers that `tracked_errors` lets through, the UI
// version and the network map of `network_reports`.
std::optional<StatusParts> collect_status_errors(AgentInner& inner, runtime::Instant now);

// The errors of this pass, in order, that have been found in every pass for 180 s or more (once
// through, an error stays reported while it persists, even when its texts change). A key met
// twice counts once, the first time; keys not met in this pass are forgotten, so an error that
// comes back waits anew. At most 64 errors, their details cut at character boundaries to 1024
// bytes each and 8192 bytes in all.
std::vector<StatusError> tracked_errors(FirstSeenMap& seen, std::vector<StatusErrorEntry> entries,
                                        runtime::Instant now);

// One entry per controller network with an id and a retrieved definition, by id (of two networks
// with one id, the later in URL order), with the id's traffic counters (0 without a record).
std::map<firewall::NetworkId, NetworkReportEntry> network_reports(const AgentInner& inner);

}  // namespace tavrine_agent::agent::status
