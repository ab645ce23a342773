/*
 * Stores deadlines in fixed arrays with a bit mask per row saying which of them count. Arming
 * writes the deadline and sets its bit; stopping and expiring only clear the bit, so old instants
 * remain in the arrays and readers must test the mask first. Path rows are looked up in the inline
 * slots, then in the overflow map, and are created only by arming. Emptied rows keep their place
 * until expire_before reaches its path scan and compacts them.
 */
#include "quorel-proto/connection/timers.hpp"

#include <algorithm>

namespace quorel_proto {

namespace {
// The earliest of the armed deadlines in `at`, folded into `best`.
template <std::size_t N>
void fold(std::optional<Instant>& best, const std::array<Instant, N>& at, std::uint8_t armed) {
  // Shifting the mask ends the loop after the highest armed bit: a mask of 0b10010 visits indexes
  // 0 to 4 and compares only 1 and 4.
  for (std::size_t k = 0; armed; ++k, armed >>= 1) {
    if ((armed & 1) && (!best || at[k] < *best)) best = at[k];
  }
}
}  // namespace

const char* to_string(ConnTimer t) {
  // Indexed by enumerator value, so the names must keep the order of ConnTimer.
  static constexpr const char* kNames[] = {"Idle",
                                           "Close",
                                           "KeyDiscard",
                                           "KeepAlive",
                                           "PushNewCid",
                                           "NoAvailablePath",
                                           "NatTraversalProbeRetry"};
  return kNames[static_cast<std::size_t>(t)];
}

const char* to_string(PathTimer t) {
  static constexpr const char* kNames[] = {
      "LossDetection", "PathIdle", "PathValidationFailed", "PathChallengeLost",
      "PathKeepAlive", "Pacing",   "MaxAckDelay",          "PathDrained"};
  return kNames[static_cast<std::size_t>(t)];
}

std::uint64_t Timer::id() const {
  // The low bit stays 0 here and is 1 for path timers, which keeps Idle (0) apart from
  // LossDetection on path 0 (1).
  if (scope == Scope::Conn) return static_cast<std::uint64_t>(conn) << 8;
  return static_cast<std::uint64_t>(path_id.value) << 32 |
         static_cast<std::uint64_t>(path_timer) << 8 | 1;
}

TimerTable::Row* TimerTable::find_row(PathId p) {
  for (Row& s : inline_) {
    if (s.used && s.id == p) return &s;
  }
  if (overflow_) {
    auto it = overflow_->find(p.value);
    if (it != overflow_->end()) return &it->second;
  }
  return nullptr;
}

const TimerTable::Row* TimerTable::find_row(PathId p) const {
  return const_cast<TimerTable*>(this)->find_row(p);
}

TimerTable::Row& TimerTable::row_for(PathId p) {
  // Looking for an existing row first keeps a path in the map even after an inline slot frees up,
  // so it never owns two rows.
  if (Row* r = find_row(p)) return *r;
  for (Row& s : inline_) {
    if (!s.used) {
      // A released slot still holds its former path's deadlines, so the row is reset before reuse.
      s = Row{};
      s.id = p;
      s.used = true;
      return s;
    }
  }
  if (!overflow_) overflow_ = std::make_unique<std::unordered_map<std::uint32_t, Row>>();
  // operator[] default-constructs a missing row. Its id and used fields stay unset, since the map
  // key identifies the path.
  return (*overflow_)[p.value];
}

void TimerTable::set_path(Timer t, Instant deadline) {
  Row& r = row_for(t.path_id);
  const auto k = static_cast<std::size_t>(t.path_timer);
  r.at[k] = deadline;
  r.armed |= static_cast<std::uint8_t>(1u << k);
}

void TimerTable::stop(Timer t) {
  if (!t.is_path()) {
    conn_armed_ &= static_cast<std::uint8_t>(~(1u << static_cast<std::size_t>(t.conn)));
    return;
  }
  // Uses find_row, not row_for, so stopping a timer on an unknown path creates no row.
  if (Row* r = find_row(t.path_id))
    r->armed &= static_cast<std::uint8_t>(~(1u << static_cast<std::size_t>(t.path_timer)));
}

void TimerTable::stop_per_path(PathId p) {
  if (Row* r = find_row(p)) r->armed = 0;
}

void TimerTable::stop_all() {
  conn_armed_ = 0;
  for (Row& s : inline_) s = Row{};
  overflow_.reset();
}

std::optional<Instant> TimerTable::get(Timer t) const {
  if (!t.is_path()) {
    const auto k = static_cast<std::size_t>(t.conn);
    if (conn_armed_ & (1u << k)) return conn_at_[k];
    return std::nullopt;
  }
  const Row* r = find_row(t.path_id);
  const auto k = static_cast<std::size_t>(t.path_timer);
  if (r && (r->armed & (1u << k))) return r->at[k];
  return std::nullopt;
}

std::optional<std::size_t> TimerTable::inline_slot_of(PathId p) const {
  for (std::size_t i = 0; i < kInlineRows; ++i) {
    if (inline_[i].used && inline_[i].id == p) return i;
  }
  return std::nullopt;
}

void TimerTable::compact() {
  for (Row& s : inline_) {
    if (s.used && s.armed == 0) s.used = false;
  }
  if (overflow_) std::erase_if(*overflow_, [](const auto& kv) { return kv.second.armed == 0; });
}

// Takes at most one timer per call, so the owner repeats it until it returns nothing. A due
// connection timer returns early, before any path row is scanned or compacted.
std::optional<std::pair<Timer, Instant>> TimerTable::expire_before(Instant now) {
  for (std::size_t k = 0; k < kConnTimerCount; ++k) {
    if ((conn_armed_ & (1u << k)) && conn_at_[k] <= now) {
      conn_armed_ &= static_cast<std::uint8_t>(~(1u << k));
      return std::pair{Timer::connection(static_cast<ConnTimer>(k)), conn_at_[k]};
    }
  }
  std::optional<std::pair<Timer, Instant>> found;
  auto scan = [&](PathId id, Row& row) {
    // Testing found in the loop condition leaves the row's other due timers armed for later calls.
    for (std::size_t k = 0; k < kPathTimerCount && !found; ++k) {
      if ((row.armed & (1u << k)) && row.at[k] <= now) {
        found = std::pair{Timer::path(id, static_cast<PathTimer>(k)), row.at[k]};
        row.armed &= static_cast<std::uint8_t>(~(1u << k));
      }
    }
  };
  for (Row& s : inline_) {
    if (found) break;
    if (s.used) scan(s.id, s);
  }
  if (!found && overflow_) {
    // Map rows come in the hash map's own iteration order, so overflow paths have no fixed order
    // among themselves.
    for (auto& [id, row] : *overflow_) {
      scan(PathId{id}, row);
      if (found) break;
    }
  }
  // Runs after the loops because erasing map entries during the walk would invalidate its
  // iterator. A row whose last timer was just taken is dropped here too.
  compact();
  return found;
}

std::optional<Instant> TimerTable::next_timeout() const {
  std::optional<Instant> best;
  fold(best, conn_at_, conn_armed_);
  for (const Row& s : inline_) {
    if (s.used) fold(best, s.at, s.armed);
  }
  if (overflow_) {
    for (const auto& [_, row] : *overflow_) fold(best, row.at, row.armed);
  }
  return best;
}

}  // namespace quorel_proto
