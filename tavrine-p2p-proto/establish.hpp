// The per-peer establishment timer (when to send offers and dial again) and the per-peer
// establishment record (the candidate snapshots compared between rounds).
//
// Plain data; the peer tables own one of each per peer and call them under their locks. The
// owner's part of the contract: when `enabled` turns off it also clears `armed_on_enable`, sets
// `mode` 2 and clears `pending` and `deadline`; when `enabled` turns on it sets `armed_on_enable`;
// after each offer that went out it sets `last_change` to now and clears `forced`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "quorel-proto/net.hpp"

namespace tavrine_p2p_proto::establish {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using quorel_proto::SocketAddr;

inline constexpr std::chrono::seconds kChangeHoldOff{5};
inline constexpr std::chrono::seconds kDisconnectedInterval{30};
inline constexpr std::chrono::seconds kConnectedInterval{300};
inline constexpr std::chrono::seconds kEnableHoldOff{2};

enum : std::uint8_t { kModeNotConnected = 0, kModeConnected = 1, kModeStopped = 2 };

struct EstablishTimer {
  std::optional<TimePoint> last_change;
  std::optional<TimePoint> pending;
  std::optional<TimePoint> deadline;
  bool enabled = false;
  bool forced = false;
  bool requested = false;
  bool carried = false;
  bool armed_on_enable = false;
  std::uint8_t mode = kModeNotConnected;

  // Whether an establishment attempt is due now. `direct`: an open connection has a direct path;
  // `active`: the driver's refresh-due flag of this step; `connected`: the peer has an open
  // connection; `hold`: a dial to it is queued or under way; `hold_off`: the delay before the
  // first arming while held (2 s).
  bool on_tick(TimePoint now, bool direct, bool active, bool connected, bool hold,
               Duration hold_off);
  // Asks for an attempt as early as allowed; remembered while the timer may not act on it.
  void request_attempt(TimePoint now, bool direct);
  // Sets the next deadline; returns `result`, or false when the timer stops.
  bool rearm(TimePoint now, bool direct, bool result, bool connected);

 private:
  TimePoint target(TimePoint now) const;
};

struct CandidateSnapshot {
  std::vector<SocketAddr> first;
  std::vector<SocketAddr> second;
  TimePoint taken_at;
  friend bool operator==(const CandidateSnapshot&, const CandidateSnapshot&) = default;
};

struct EstablishRecord {
  std::optional<CandidateSnapshot> snapshot_a_;
  std::optional<CandidateSnapshot> snapshot_b_;
  std::set<SocketAddr> set_a;
  std::set<SocketAddr> set_b;

  std::optional<CandidateSnapshot> snapshot_a() const { return snapshot_a_; }
  std::optional<CandidateSnapshot> snapshot_b() const { return snapshot_b_; }
  void set_snapshot_a(std::optional<CandidateSnapshot> s) { snapshot_a_ = std::move(s); }
  void set_snapshot_b(std::optional<CandidateSnapshot> s) { snapshot_b_ = std::move(s); }
  // The union of both sets, ascending, without duplicates.
  std::vector<SocketAddr> candidate_set_from_pair() const;
  void reset();
};

}  // namespace tavrine_p2p_proto::establish
