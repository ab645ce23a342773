// The apply task, the configuration fetch task and the TUN retry schedule: the short tasks the
// driver spawns so that its loop never waits on route, gateway, DNS or HTTP work.
//
// Each task reports back through a completion callback (the driver posts it on its event
// channel). The report is made by a guard, so a task that is dropped before it finishes still
// reports, with no result: the driver's `apply_in_flight` and its set of fetches in flight
// never stick.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/url.hpp"
#include "runtime/core.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/apply_tracker.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/error.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace tavrine_agent::agent::apply {

// Absent result: the task ended without finishing (dropped with the runtime).
using ApplyCompleted = std::function<void(std::optional<components::ApplyPlan>)>;

// Runs `apply_plan` and reports the result; marks the tracker in flight for its whole life.
runtime::Task<void> run_apply_task(components::ApplyPlan plan, components::Components components,
                                   std::shared_ptr<ApplyTracker> tracker, ApplyCompleted done);

// Fetches one network definition. Shared read-only by all fetch tasks.
class NetworkConfigFetcher {
 public:
  virtual ~NetworkConfigFetcher() = default;
  virtual runtime::Task<std::expected<network::NetworkConfig, error::ContextError>> fetch(
      network::PubKey node, base::Url url, std::optional<std::string> name) = 0;
};

struct FetchOutcome {
  base::Url url;
  // Absent when the task ended without finishing.
  std::optional<std::expected<network::NetworkConfig, error::ContextError>> result;
};
using FetchCompleted = std::function<void(FetchOutcome)>;

runtime::Task<void> run_config_fetch_task(base::Url url, std::optional<std::string> name,
                                          network::PubKey node,
                                          std::shared_ptr<NetworkConfigFetcher> fetcher,
                                          FetchCompleted done);

// At most one retrieval per URL in flight. `start` spawns a fetch task for every URL not in
// flight and returns whether it started one; `finished` frees the URL (call it when handling the
// task's report).
class FetchStarter {
 public:
  bool start(const std::vector<base::Url>& urls,
             const std::function<std::optional<std::string>(const base::Url&)>& name_of,
             network::PubKey node, std::shared_ptr<NetworkConfigFetcher> fetcher,
             FetchCompleted done);
  void finished(const base::Url& url) { in_flight_.erase(std::string(url.href())); }
  bool in_flight(const base::Url& url) const {
    return in_flight_.contains(std::string(url.href()));
  }

 private:
  std::set<std::string, std::less<>> in_flight_;
};

// The retry of a TUN device the last plan could not attach: 1 s, doubling, at most 10 s.
class TunRetry {
 public:
  static constexpr std::chrono::seconds kInitial{1};
  static constexpr std::chrono::seconds kMax{10};
  // After each plan build: arms the deadline and doubles the delay while the device is missing;
  // resets both once it is attached.
  void after_plan(bool device_missing, runtime::Instant now);
  // True once when the deadline has passed (which clears it).
  bool due(runtime::Instant now);
  std::optional<runtime::Instant> deadline() const { return deadline_; }
  runtime::Duration delay() const { return delay_; }

 private:
  std::optional<runtime::Instant> deadline_;
  runtime::Duration delay_ = kInitial;
};

}  // namespace tavrine_agent::agent::apply
