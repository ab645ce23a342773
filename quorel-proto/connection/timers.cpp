#include "quorel-proto/connection/timers.hpp"

#include <algorithm>

namespace quorel_proto {

namespace {
bool row_empty(const TimerTable::Row& r) {
  return std::none_of(r.begin(), r.end(), [](const auto& d) { return d.has_value(); });
}
void fold(std::optional<Instant>& best, const std::optional<Instant>& d) {
  if (d && (!best || *d < *best)) best = d;
}
}  // namespace

const char* to_string(ConnTimer t) {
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
  if (scope == Scope::Conn) return static_cast<std::uint64_t>(conn) << 8;
  return static_cast<std::uint64_t>(path_id.value) << 32 |
         static_cast<std::uint64_t>(path_timer) << 8 | 1;
}

TimerTable::Row* TimerTable::find_row(PathId p) {
  for (Slot& s : inline_) {
    if (s.used && s.id == p) return &s.row;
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
  if (Row* r = find_row(p)) return *r;
  for (Slot& s : inline_) {
    if (!s.used) {
      s = Slot{true, p, Row{}};
      return s.row;
    }
  }
  if (!overflow_) overflow_ = std::make_unique<std::unordered_map<std::uint32_t, Row>>();
  return (*overflow_)[p.value];
}

void TimerTable::set_path(Timer t, Instant deadline) {
  row_for(t.path_id)[static_cast<std::size_t>(t.path_timer)] = deadline;
}

void TimerTable::stop(Timer t) {
  if (!t.is_path()) {
    conn_[static_cast<std::size_t>(t.conn)].reset();
    return;
  }
  if (Row* r = find_row(t.path_id)) (*r)[static_cast<std::size_t>(t.path_timer)].reset();
}

void TimerTable::stop_per_path(PathId p) {
  if (Row* r = find_row(p)) r->fill(std::nullopt);
}

void TimerTable::stop_all() {
  conn_.fill(std::nullopt);
  for (Slot& s : inline_) s = Slot{};
  overflow_.reset();
}

std::optional<Instant> TimerTable::get(Timer t) const {
  if (!t.is_path()) return conn_[static_cast<std::size_t>(t.conn)];
  const Row* r = find_row(t.path_id);
  return r ? (*r)[static_cast<std::size_t>(t.path_timer)] : std::nullopt;
}

std::optional<std::size_t> TimerTable::inline_slot_of(PathId p) const {
  for (std::size_t i = 0; i < kInlineRows; ++i) {
    if (inline_[i].used && inline_[i].id == p) return i;
  }
  return std::nullopt;
}

void TimerTable::compact() {
  for (Slot& s : inline_) {
    if (s.used && row_empty(s.row)) s.used = false;
  }
  if (overflow_) std::erase_if(*overflow_, [](const auto& kv) { return row_empty(kv.second); });
}

std::optional<std::pair<Timer, Instant>> TimerTable::expire_before(Instant now) {
  for (std::size_t k = 0; k < kConnTimerCount; ++k) {
    if (conn_[k] && *conn_[k] <= now) {
      const Instant d = *conn_[k];
      conn_[k].reset();
      return std::pair{Timer::connection(static_cast<ConnTimer>(k)), d};
    }
  }
  std::optional<std::pair<Timer, Instant>> found;
  auto scan = [&](PathId id, Row& row) {
    for (std::size_t k = 0; k < kPathTimerCount && !found; ++k) {
      if (row[k] && *row[k] <= now) {
        found = std::pair{Timer::path(id, static_cast<PathTimer>(k)), *row[k]};
        row[k].reset();
      }
    }
  };
  for (Slot& s : inline_) {
    if (found) break;
    if (s.used) scan(s.id, s.row);
  }
  if (!found && overflow_) {
    for (auto& [id, row] : *overflow_) {
      scan(PathId{id}, row);
      if (found) break;
    }
  }
  compact();
  return found;
}

std::optional<Instant> TimerTable::next_timeout() const {
  std::optional<Instant> best;
  for (const auto& d : conn_) fold(best, d);
  for (const Slot& s : inline_) {
    if (!s.used) continue;
    for (const auto& d : s.row) fold(best, d);
  }
  if (overflow_) {
    for (const auto& [_, row] : *overflow_) {
      for (const auto& d : row) fold(best, d);
    }
  }
  return best;
}

}  // namespace quorel_proto
