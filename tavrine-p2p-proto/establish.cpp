/*
 * Decides when a peer is due another establishment attempt, and merges its two candidate sets.
 * on_tick drives the timer: it waits out a hold-off, shifts the deadline when the connection state
 * changes, and on expiry calls rearm for the next one. A request pulls the deadline forward, or
 * stays in requested until rearm can honour it.
 */
#include "tavrine-p2p-proto/establish.hpp"

#include <algorithm>
#include <iterator>

namespace tavrine_p2p_proto::establish {
namespace {

// A missing deadline sets no limit, so b wins.
TimePoint earlier(std::optional<TimePoint> a, TimePoint b) {
  return a ? std::min(*a, b) : b;
}

}  // namespace

// The later of the hold-off and five seconds after the last change, never earlier than now.
TimePoint EstablishTimer::target(TimePoint now) const {
  TimePoint p = pending.value_or(now);
  TimePoint c = last_change ? std::max(*last_change + kChangeHoldOff, now) : now;
  return std::max(p, c);
}

bool EstablishTimer::rearm(TimePoint now, bool direct, bool result, bool connected) {
  if (!enabled) {
    deadline.reset();
    mode = kModeStopped;
    return false;
  }
  if (direct && !forced) {
    // A request already built into the dropped deadline goes back to requested, so that a later
    // rearm still honours it.
    requested |= carried;
    carried = false;
    deadline.reset();
    mode = kModeStopped;
    return false;
  }
  deadline = now + (connected ? Duration(kConnectedInterval) : Duration(kDisconnectedInterval));
  mode = connected ? kModeConnected : kModeNotConnected;
  if (requested) {
    // The request can only shorten the interval; carried records that this deadline now stands for
    // it.
    deadline = std::min(*deadline, target(now));
    carried = true;
  } else {
    carried = false;
  }
  requested = false;
  return result;
}

void EstablishTimer::request_attempt(TimePoint now, bool direct) {
  if (!enabled || (direct && !forced)) {
    requested = true;
    return;
  }
  deadline = earlier(deadline, target(now));
  requested = false;
  carried = true;
}

bool EstablishTimer::on_tick(TimePoint now, bool direct, bool active, bool connected, bool hold,
                             Duration hold_off) {
  if (!active) return false;
  if (pending) {
    if (*pending > now) return false;
    pending.reset();
    const bool o = armed_on_enable;
    armed_on_enable = false;
    // The end of the hold-off fires only for a newly enabled peer that is still unconnected;
    // otherwise it just sets a deadline.
    const bool x = !o || connected;
    if (x) requested |= carried;
    return rearm(now, direct, !x, connected);
  }
  if (armed_on_enable && (hold || connected)) {
    pending = now + hold_off;
    return false;
  }
  const bool o = armed_on_enable;
  armed_on_enable = false;
  if (connected) {
    // A carried deadline is left alone, as moving it to the 300-second interval would delay the
    // request.
    if (mode == kModeNotConnected && !carried && ((enabled && !direct) || forced)) {
      mode = kModeConnected;
      deadline = last_change ? *last_change + kConnectedInterval : now;
    }
  } else if (mode == kModeConnected) {
    mode = kModeNotConnected;
    deadline = earlier(deadline, last_change ? *last_change + kDisconnectedInterval : now);
  }
  // Reached with no deadline, as after enabling: a newly enabled peer fires at once.
  if (!deadline) return rearm(now, direct, o, connected);
  if (*deadline > now) return false;
  const bool result = (enabled && !direct) || forced;
  rearm(now, direct, false, connected);
  return result;
}

std::vector<SocketAddr> EstablishRecord::candidate_set_from_pair() const {
  std::vector<SocketAddr> out;
  out.reserve(set_a.size() + set_b.size());
  std::set_union(set_a.begin(), set_a.end(), set_b.begin(), set_b.end(), std::back_inserter(out));
  return out;
}

void EstablishRecord::reset() {
  set_a.clear();
  set_b.clear();
  snapshot_a_.reset();
  snapshot_b_.reset();
}

}  // namespace tavrine_p2p_proto::establish
