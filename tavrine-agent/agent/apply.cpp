#include "tavrine-agent/agent/apply.hpp"

#include <fmt/chrono.h>

#include "base/log/log.hpp"

namespace tavrine_agent::agent::apply {
namespace {

constexpr std::string_view kDriverLog = "tavrine_agent::agent::driver";

// Reports with no result unless a result was handed over first.
template <typename Out>
class CompletionGuard {
 public:
  using Fn = std::function<void(Out)>;
  explicit CompletionGuard(Fn fn) : fn_(std::move(fn)) {}
  CompletionGuard(const CompletionGuard&) = delete;
  ~CompletionGuard() {
    if (fn_) fn_(Out{});
  }
  void complete(Out out) {
    auto fn = std::exchange(fn_, nullptr);
    if (fn) fn(std::move(out));
  }

 private:
  Fn fn_;
};

}  // namespace

runtime::Task<void> run_apply_task(components::ApplyPlan plan, components::Components components,
                                   std::shared_ptr<ApplyTracker> tracker, ApplyCompleted done) {
  // Declared first so the in-flight mark is cleared only after the report.
  std::optional<ApplyTracker::InFlight> in_flight;
  if (tracker) in_flight.emplace(ApplyTracker::begin(tracker));
  CompletionGuard<std::optional<components::ApplyPlan>> guard(std::move(done));
  auto result = co_await components::apply_plan(std::move(plan), std::move(components));
  guard.complete(std::move(result));
}

runtime::Task<void> run_config_fetch_task(base::Url url, std::optional<std::string> name,
                                          network::PubKey node,
                                          std::shared_ptr<NetworkConfigFetcher> fetcher,
                                          FetchCompleted done) {
  auto report = [done = std::move(done),
                 url](std::optional<std::expected<network::NetworkConfig, error::ContextError>> r) {
    if (done) done(FetchOutcome{url, std::move(r)});
  };
  CompletionGuard<std::optional<std::expected<network::NetworkConfig, error::ContextError>>> guard(
      std::move(report));
  auto result = co_await fetcher->fetch(node, url, std::move(name));
  guard.complete(std::move(result));
}

bool FetchStarter::start(const std::vector<base::Url>& urls,
                         const std::function<std::optional<std::string>(const base::Url&)>& name_of,
                         network::PubKey node, std::shared_ptr<NetworkConfigFetcher> fetcher,
                         FetchCompleted done) {
  bool started = false;
  for (const auto& url : urls) {
    if (!in_flight_.emplace(url.href()).second) continue;
    runtime::spawn(
        run_config_fetch_task(url, name_of ? name_of(url) : std::nullopt, node, fetcher, done));
    started = true;
  }
  return started;
}

void TunRetry::after_plan(bool device_missing, runtime::Instant now) {
  if (!device_missing) {
    delay_ = kInitial;
    deadline_.reset();
    return;
  }
  BASE_LOG_TRACE(
      kDriverLog, "Scheduling another attempt at the TUN device",
      base::log::kv("delay", std::chrono::duration_cast<std::chrono::milliseconds>(delay_)));
  deadline_ = now + delay_;
  delay_ = std::min<runtime::Duration>(delay_ * 2, kMax);
}

bool TunRetry::due(runtime::Instant now) {
  if (!deadline_ || now < *deadline_) return false;
  deadline_.reset();
  BASE_LOG_TRACE(kDriverLog, "Retrying the TUN device the last apply could not create");
  return true;
}

}  // namespace tavrine_agent::agent::apply
