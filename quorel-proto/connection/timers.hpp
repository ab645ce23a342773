// The connection's timer table: seven connection-wide deadlines and a row of eight per path.
// The connection reads no clock; its owner sleeps until next_timeout() and then takes the
// expired timers out one by one with expire_before(now), in table order (connection timers in
// kind order, then the path rows, each in kind order), not in deadline order.
// Up to four path rows live inline; a fifth concurrent path brings in a hash map, so the common
// case never allocates. Single-threaded, under the connection's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/frame.hpp"

namespace quorel_proto {

enum class ConnTimer : std::uint8_t {
  Idle,
  Close,
  KeyDiscard,
  KeepAlive,
  PushNewCid,
  NoAvailablePath,
  NatTraversalProbeRetry,
};
inline constexpr std::size_t kConnTimerCount = 7;

enum class PathTimer : std::uint8_t {
  LossDetection,
  PathIdle,
  PathValidationFailed,
  PathChallengeLost,
  PathKeepAlive,
  Pacing,
  MaxAckDelay,
  PathDrained,
};
inline constexpr std::size_t kPathTimerCount = 8;

const char* to_string(ConnTimer t);
const char* to_string(PathTimer t);

struct Timer {
  enum class Scope : std::uint8_t { Conn, Path };
  Scope scope = Scope::Conn;
  ConnTimer conn{};
  PathTimer path_timer{};
  PathId path_id;

  static constexpr Timer connection(ConnTimer t) { return {Scope::Conn, t, {}, {}}; }
  static constexpr Timer path(PathId p, PathTimer t) { return {Scope::Path, {}, t, p}; }
  bool is_path() const { return scope == Scope::Path; }
  // kind << 8 for a connection timer; path id << 32 | kind << 8 | 1 for a path timer.
  std::uint64_t id() const;
  friend bool operator==(const Timer& a, const Timer& b) {
    if (a.scope != b.scope) return false;
    return a.scope == Scope::Conn ? a.conn == b.conn
                                  : a.path_timer == b.path_timer && a.path_id == b.path_id;
  }
};

class TimerTable {
 public:
  static constexpr std::size_t kInlineRows = 4;

  // Arms the timer, replacing an earlier deadline of the same timer; a path's row is created
  // on first use.
  // Inline for connection timers: every received packet re-arms the idle timer.
  void set(Timer t, Instant deadline) {
    if (!t.is_path()) {
      const auto k = static_cast<std::size_t>(t.conn);
      conn_at_[k] = deadline;
      conn_armed_ |= static_cast<std::uint8_t>(1u << k);
      return;
    }
    set_path(t, deadline);
  }
  void stop(Timer t);
  void set_or_stop(Timer t, std::optional<Instant> deadline) {
    if (deadline) {
      set(t, *deadline);
    } else {
      stop(t);
    }
  }
  // Unsets the path's eight timers; the row goes at the next scan of expired timers.
  void stop_per_path(PathId p);
  // Unsets every timer and releases the overflow rows.
  void stop_all();

  // One timer whose deadline is at or before now, unset and returned; connection timers first.
  std::optional<std::pair<Timer, Instant>> expire_before(Instant now);
  // The earliest armed deadline.
  std::optional<Instant> next_timeout() const;

  std::optional<Instant> get(Timer t) const;
  bool is_set(Timer t) const { return get(t).has_value(); }
  // For tests: where a path's row lives (inline slot index, or none when in the map or absent).
  std::optional<std::size_t> inline_slot_of(PathId p) const;
  bool has_row(PathId p) const { return find_row(p) != nullptr; }

 private:
  // A deadline counts only while its bit in `armed` is set: a bit instead of an optional per
  // timer halves the table, which every connection holds for its life.
  struct Row {
    std::array<Instant, kPathTimerCount> at{};
    PathId id;  // inline rows
    std::uint8_t armed = 0;
    bool used = false;  // inline rows
  };
  static_assert(kPathTimerCount <= 8 && kConnTimerCount <= 8);
  Row* find_row(PathId p);
  const Row* find_row(PathId p) const;
  Row& row_for(PathId p);
  void set_path(Timer t, Instant deadline);
  void compact();

  std::array<Instant, kConnTimerCount> conn_at_{};
  std::uint8_t conn_armed_ = 0;
  std::array<Row, kInlineRows> inline_{};
  std::unique_ptr<std::unordered_map<std::uint32_t, Row>> overflow_;
};

}  // namespace quorel_proto
