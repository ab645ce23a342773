// Statistics of a connection and of each of its paths. The connection record only accumulates
// paths already discarded; the live paths' records are folded in when a snapshot is taken, so
// every datagram and frame is counted exactly once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/frame_stats.hpp"
#include "quorel-proto/path_id_map.hpp"
#include "quorel-proto/saturating.hpp"

namespace quorel_proto {

struct UdpStats {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t ios = 0;

  // One I/O operation carrying `datagrams` datagrams of `bytes` bytes in total.
  void on_io(std::uint64_t datagrams_in_io, std::uint64_t bytes_in_io);
  UdpStats& operator+=(const UdpStats& o);
  friend bool operator==(const UdpStats&, const UdpStats&) = default;
  std::string debug() const;
};

struct PathStats {
  Duration rtt{};
  UdpStats udp_tx;
  UdpStats udp_rx;
  FrameStats frame_tx;
  FrameStats frame_rx;
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t spurious_congestion_events = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;
  std::uint64_t sent_plpmtud_probes = 0;
  std::uint64_t lost_plpmtud_probes = 0;
  std::uint64_t black_holes_detected = 0;
  std::uint16_t current_mtu = 0;
  // The path's oldest wait for an acknowledgement (RecoveryPath::unanswered_since): a path
  // that has waited long for one no longer carries what is sent on it.
  std::optional<Instant> unanswered_since;
  std::string debug() const;
};

// The few figures of a path that its frequent looks weigh, read without copying its frame counters.
struct PathBrief {
  Duration rtt{};
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t tx_datagram_frames = 0;
  std::uint64_t rx_datagram_frames = 0;
  std::optional<Instant> unanswered_since;
};

struct ConnectionStats {
  UdpStats udp_tx;
  UdpStats udp_rx;
  FrameStats frame_tx;
  FrameStats frame_rx;
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;

  // Adds the counters that the connection sums over its paths.
  void add_path(const PathStats& p);
};

// What moves on a connection's paths with every datagram sent or received, summed over them, and
// whether any waits for an acknowledgement: two equal readings mean no path sent, received or
// changed its round trip in between.
struct PathsActivity {
  std::size_t paths = 0;
  std::uint64_t tx_datagrams = 0;
  std::uint64_t rx_datagrams = 0;
  std::uint64_t rx_datagram_frames = 0;
  bool unanswered = false;
  friend bool operator==(const PathsActivity&, const PathsActivity&) = default;
};

// The connection's statistics: totals of discarded paths and one record per live path.
class StatsTable {
 public:
  // The path's record, created empty on first use; never fails.
  PathStats& path_stats_entry(PathId id) { return paths_[id.value]; }
  const PathStats* find(PathId id) const;
  // The path is gone: its counters move into the totals and its final record is returned
  // (none when it never had one).
  std::optional<PathStats> discard(PathId id);
  // A snapshot of the whole connection.
  ConnectionStats stats() const;
  // The UDP datagrams received over the connection's life, without a whole snapshot.
  std::uint64_t udp_rx_datagrams() const;
  std::size_t live_paths() const { return paths_.size(); }

 private:
  ConnectionStats totals_;
  PathIdMap<PathStats> paths_;
};

}  // namespace quorel_proto
