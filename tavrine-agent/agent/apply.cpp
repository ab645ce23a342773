#include "tavrine-agent/agent/apply.hpp"

#include <fmt/chrono.h>

#include "base/log/log.hpp"

namespace tavrine_agent::agent::apply {
namespace {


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

}  // namespace tavrine_agent::agent::apply
