/*
 * Runs the timer step: when the deadline has passed, it logs the round and arms the next one.
 */
#include "base/log/log.hpp"
#include "tavrine-p2p-proto/node/node.hpp"

namespace tavrine_p2p_proto::node {
namespace {
constexpr std::string_view kLog = "tavrine_p2p_proto::node";
}

void Housekeeping::poll(TimePoint now) {
  if (!deadline_ || now < *deadline_) return;
  deadline_.reset();
  BASE_LOG_TRACE(kLog, "timeout", base::log::kv("timer", "Housekeeping"));
  BASE_LOG_TRACE(kLog, "Start housekeeping");
  BASE_LOG_TRACE(kLog, "Finished housekeeping");
  // Counts from the call, not from the missed deadline: due at 100 s but polled at 107 s, it is
  // next due at 112 s.
  deadline_ = now + kPeriod;
}

}  // namespace tavrine_p2p_proto::node
