// What each expired timer does, and the helpers that re-arm or stop timers.
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/connection/timeouts.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
// An answered ping postpones the path's keep-alive by up to this fraction more.
constexpr int kKeepAliveJitterDivisor = 8;
using base::log::kv;
}  // namespace

void Connection::stop_all_timers() {
  BASE_LOG_TRACE(kLog, "connection closed");
  quorel_proto::stop_all_timers(timers_);
}

void Connection::reset_keep_alive(PathId path_id, Instant now) {
  reset_path_keep_alive(now, path_id, false);
}

void Connection::reset_path_keep_alive(Instant now, PathId path_id, bool answered) {
  if (!state_.is_established()) return;
  auto it = paths_.find(path_id);
  const std::optional<Duration> interval =
      it != paths_.end() ? it->second.data.keep_alive : std::nullopt;
  const std::optional<Duration>& grid = config_->keep_alive_grid;
  Duration extra = Duration::zero();
  if (answered && interval) {
    // Postponed like a receipt on the path: the peer's keep-alive, armed when our ping reached
    // it, then falls due first, and one end pings the path in turn. The random part parts two
    // ends that pinged together: they would otherwise fall due together again, every time.
    const auto span =
        std::chrono::duration_cast<std::chrono::microseconds>(*interval / kKeepAliveJitterDivisor)
            .count();
    if (span > 0) extra = std::chrono::microseconds(rng_.below(static_cast<std::uint64_t>(span)));
    // On a grid the peer's keep-alive and ours would round to the same instant: ours goes a step
    // later, so that the peer's still comes first.
    if (grid) extra += *grid;
  }
  auto on_grid = [&](Instant at) {
    if (!grid || *grid <= Duration::zero() || at >= Instant::max() - *grid) return at;
    const Duration since = at.time_since_epoch() - config_->keep_alive_grid_phase;
    Duration steps = since / *grid * *grid;
    if (steps < since) steps += *grid;
    return Instant(config_->keep_alive_grid_phase + steps);
  };
  // A reset leaves a postponement that is still ahead of it, and the connection's keep-alive
  // (which pings every path) is postponed with the path's: two ends that pinged together each
  // send their acknowledgement about when the other's arrives, and either undoing it would put
  // both ends back in step.
  auto arm = [&](Timer t, Instant at) {
    const std::optional<Instant> armed = timers_.get(t);
    timers_.set(t, armed && *armed > at ? *armed : at);
  };
  if (config_->keep_alive_interval)
    arm(Timer::connection(ConnTimer::KeepAlive),
        on_grid(saturating_add(saturating_add(now, *config_->keep_alive_interval), extra)));
  if (interval)
    arm(Timer::path(path_id, PathTimer::PathKeepAlive),
        on_grid(saturating_add(saturating_add(now, *interval), extra)));
}

void Connection::ask_for_keep_alive_answer(PacketSpace& sp) {
  if (!config_->keep_alive_immediate_ack || !peer_params_.min_ack_delay ||
      highest_space_ != SpaceId::Data)
    return;
  // One ask for the paths pinged together, where an ask on each drew an answer on each, and none
  // when one goes out already. It rides the ping likeliest to arrive last, so that the answer
  // acknowledges the others' too: a path kept in reserve (a detour that the traffic does not
  // take), else the slowest; of equals, the last written. The smoothed RTTs alone tell the paths
  // apart badly: a path's acknowledgements often come back on another one.
  PacketNumberSpace* ask = nullptr;
  std::pair<bool, Duration> latest{};
  for (auto& [id, pns] : sp.number_spaces) {
    if (pns.immediate_ack_pending) return;
    if (!pns.ping_pending) continue;
    const auto it = paths_.find(id);
    const std::pair<bool, Duration> arrives =
        it != paths_.end() ? std::pair{it->second.data.status == PathStatus::Backup,
                                       it->second.data.recovery.rtt.get()}
                           : std::pair{false, Duration::zero()};
    if (ask == nullptr || arrives >= latest) {
      ask = &pns;
      latest = arrives;
    }
  }
  if (ask == nullptr) return;
  ask->ping_pending = false;
  ask->immediate_ack_pending = true;
}

void Connection::on_loss_detection_timeout(Instant now, PathId path_id) {
  quorel_proto::on_loss_detection_timeout(*this, now, path_id);
}

void Connection::handle_timeout(Instant now) {
  // The connection's keep-alive and its paths' fall due together: the pings they set ask once,
  // after all of them.
  bool keep_alive = false;
  while (auto expired = timers_.expire_before(now)) {
    const Timer t = expired->first;
    if (!t.is_path()) {
      BASE_LOG_TRACE(kLog, "timeout", kv("scope", "conn"), kv("timer", to_string(t.conn)));
      switch (t.conn) {
        case ConnTimer::Idle:
          kill(ConnectionError::timed_out());
          break;
        case ConnTimer::Close:
          if (!state_.is_drained()) state_.move_to_drained(std::nullopt, endpoint_events_);
          break;
        case ConnTimer::KeyDiscard:
          keys_.zero_rtt_keys.reset();
          keys_.previous_keys.reset();
          break;
        case ConnTimer::KeepAlive:
          if (auto* sp = packet_space(highest_space_)) {
            for (auto& [_, pns] : sp->number_spaces) pns.ping_pending = true;
            keep_alive = true;
          }
          break;
        case ConnTimer::PushNewCid:
          for (;;) {
            std::optional<std::pair<Instant, std::uint32_t>> earliest;
            for (auto& [pid, cs] : local_cid_state_) {
              if (auto n = cs.next_timeout(); n && (!earliest || *n < earliest->first))
                earliest = {*n, pid};
            }
            if (!earliest || earliest->first > now) break;
            auto it = local_cid_state_.find(earliest->second);
            if (it == local_cid_state_.end()) {
              BASE_LOG_ERROR(kLog, "No local CID state for path", kv("path_id", earliest->second));
              break;
            }
            const bool need = it->second.pop_expired();
            if (!state_.is_closed()) {
              BASE_LOG_TRACE(kLog, "push a new CID to peer RETIRE_PRIOR_TO field {}",
                             it->second.retire_prior_to());
              endpoint_events_.push_back(EndpointEvent{
                  EndpointEvent::NeedIdentifiers{PathId{earliest->second}, now, need ? 1u : 0u}});
            }
          }
          break;
        case ConnTimer::NoAvailablePath:
          if (state_.is_closed()) {
            BASE_LOG_ERROR(kLog, "no viable path timer fired, but connection already closing");
            break;
          }
          BASE_LOG_TRACE(kLog, "no viable path grace period expired, closing connection");
          close_common(now);
          send_close_ = true;
          state_.move_to_closed(TransportError(TransportErrorCode::NO_VIABLE_PATH,
                                               "last path abandoned, no new path opened"));
          break;
        case ConnTimer::NatTraversalProbeRetry: {
          nat_traversal_.requeue_probes(nat_ipv6_capable());
          if (auto d = nat_traversal_.retry_delay(config_->initial_rtt)) {
            timers_.set(Timer::connection(ConnTimer::NatTraversalProbeRetry),
                        saturating_add(now, *d));
            BASE_LOG_TRACE(kLog, "re-queued NAT probes");
          } else {
            BASE_LOG_TRACE(kLog, "no more NAT probes remaining");
          }
          break;
        }
      }
      continue;
    }
    const PathId p = t.path_id;
    BASE_LOG_TRACE(kLog, "timer_fired", kv("scope", "path"), kv("path_id", p.value),
                   kv("timer", to_string(t.path_timer)));
    auto it = paths_.find(p);
    switch (t.path_timer) {
      case PathTimer::LossDetection:
        on_loss_detection_timeout(now, p);
        break;
      case PathTimer::PathIdle:
        if (auto r =
                close_path_inner(now, p, PathAbandonReason{PathAbandonReason::Kind::TimedOut, 0});
            !r) {
          BASE_LOG_WARN(kLog, "failed closing path", kv("err", to_string(r.error())));
        }
        break;
      case PathTimer::PathValidationFailed:
        if (it == paths_.end()) break;
        timers_.stop(Timer::path(p, PathTimer::PathChallengeLost));
        BASE_LOG_DEBUG(kLog, "path migration validation failed");
        it->second.data.validation.challenges.clear();
        it->second.data.validation.send_new_challenge = false;
        it->second.data.validation.challenges_lost = 0;
        if (it->second.prev) {
          it->second.data = std::move(*it->second.prev);
          it->second.prev.reset();
          if (it->second.prev_remote_cid) it->second.prev_remote_cid.reset();
          set_loss_detection_timer(now, p);
        }
        break;
      case PathTimer::PathChallengeLost: {
        if (it == paths_.end()) break;
        auto& v = it->second.data.validation;
        BASE_LOG_TRACE(kLog, "path challenge deemed lost",
                       kv("path.data.lost_challenge_count", v.challenges_lost));
        v.send_new_challenge = true;
        v.challenges_lost = v.challenges_lost == UINT32_MAX ? UINT32_MAX : v.challenges_lost + 1;
        timers_.set(
            Timer::path(p, PathTimer::PathChallengeLost),
            saturating_add(now, pto_with_backoff(it->second.data.recovery.rtt, v.challenges_lost)));
        break;
      }
      case PathTimer::PathKeepAlive:
        if (auto* sp = packet_space(highest_space_)) {
          if (auto* pns = sp->find(p)) pns->ping_pending = true;
          // The connection's other paths that fall due within half their interval ping in the
          // same wake: their keep-alives then stay in step, and the peer acknowledges them all
          // in one packet, instead of each path waking both ends on its own.
          for (auto& [q, path] : paths_) {
            if (q == p || !path.data.keep_alive) continue;
            const auto due = timers_.get(Timer::path(q, PathTimer::PathKeepAlive));
            if (!due || *due > saturating_add(now, *path.data.keep_alive / 2)) continue;
            if (auto* other = sp->find(q)) other->ping_pending = true;
          }
          keep_alive = true;
        }
        break;
      case PathTimer::Pacing:
        break;
      case PathTimer::MaxAckDelay:
        if (auto* sp = packet_space(SpaceId::Data)) {
          if (auto* pns = sp->find(p)) on_max_ack_delay_timeout(*pns);
        }
        break;
      case PathTimer::PathDrained:
        on_path_drained(now, p);
        break;
    }
  }
  if (keep_alive) {
    if (auto* sp = packet_space(highest_space_)) ask_for_keep_alive_answer(*sp);
  }
}

void Connection::on_path_drained(Instant now, PathId p) {
  timers_.stop_per_path(p);
  if (auto cs = local_cid_state_.find(p.value); cs != local_cid_state_.end()) {
    // The whole span of active sequence numbers is released, gaps included.
    if (auto lo = cs->second.lowest_active()) {
      for (std::uint64_t s = *lo; s <= *cs->second.highest_active(); ++s) {
        endpoint_events_.push_back(
            EndpointEvent{EndpointEvent::RetireConnectionId{now, p, s, false}});
      }
    }
    local_cid_state_.erase(cs);
  }
  BASE_LOG_TRACE(kLog, "dropping path state", kv("path_id", p.value));
  declare_drained_path_lost(*this, now, p);
  const auto final_stats = path_stats(p);
  stats_.discard(p);
  paths_.erase(p);
  remote_cids_.erase(p.value);
  for (auto& sp : spaces_) {
    if (sp) sp->number_spaces.erase(p);
  }
  auto shared = std::make_shared<const PathStats>(final_stats.value_or(PathStats{}));
  events_.push_back(Event{PathEvent{PathEvent::Discarded{p, std::move(shared)}}});
}

}  // namespace quorel_proto
