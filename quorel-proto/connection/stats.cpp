/*
 * Keeps traffic counters that stick at their maximum instead of wrapping. A live path's record
 * stays in the table until discard adds it to the totals and removes it; whole-connection figures
 * start from those totals and add the live records.
 */
#include "quorel-proto/connection/stats.hpp"

#include <fmt/format.h>

namespace quorel_proto {

// A batch counts as one I/O however many datagrams it holds: 10 datagrams of 12000 bytes in total
// add 10, 12000 and 1.
void UdpStats::on_io(std::uint64_t datagrams_in_io, std::uint64_t bytes_in_io) {
  datagrams = saturating_add(datagrams, datagrams_in_io);
  bytes = saturating_add(bytes, bytes_in_io);
  ios = saturating_add(ios, 1);
}

UdpStats& UdpStats::operator+=(const UdpStats& o) {
  datagrams = saturating_add(datagrams, o.datagrams);
  bytes = saturating_add(bytes, o.bytes);
  ios = saturating_add(ios, o.ios);
  return *this;
}

std::string UdpStats::debug() const {
  return fmt::format("UdpStats {{ datagrams: {}, bytes: {}, ios: {} }}", datagrams, bytes, ios);
}

std::string PathStats::debug() const {
  return fmt::format(
      "PathStats {{ rtt: {}ns, udp_tx: {}, udp_rx: {}, frame_tx: {}, frame_rx: {}, cwnd: {}, "
      "congestion_events: {}, "
      "spurious_congestion_events: {}, lost_packets: {}, lost_bytes: {}, sent_plpmtud_probes: {}, "
      "lost_plpmtud_probes: {}, black_holes_detected: {}, current_mtu: {} }}",
      rtt.count(), udp_tx.debug(), udp_rx.debug(), frame_tx.to_string(), frame_rx.to_string(), cwnd,
      congestion_events, spurious_congestion_events, lost_packets, lost_bytes, sent_plpmtud_probes,
      lost_plpmtud_probes, black_holes_detected, current_mtu);
}

// Round trip, window, MTU, congestion and probe figures are not summed; after a discard they
// survive only in the returned record.
void ConnectionStats::add_path(const PathStats& p) {
  udp_tx += p.udp_tx;
  udp_rx += p.udp_rx;
  frame_tx += p.frame_tx;
  frame_rx += p.frame_rx;
  lost_packets = saturating_add(lost_packets, p.lost_packets);
  lost_bytes = saturating_add(lost_bytes, p.lost_bytes);
}

const PathStats* StatsTable::find(PathId id) const {
  auto it = paths_.find(id.value);
  return it == paths_.end() ? nullptr : &it->second;
}

std::optional<PathStats> StatsTable::discard(PathId id) {
  auto it = paths_.find(id.value);
  if (it == paths_.end()) return std::nullopt;
  // Moved out first because erase destroys the entry. A second discard of the same id finds
  // nothing and adds nothing to the totals.
  PathStats last = std::move(it->second);
  paths_.erase(it);
  totals_.add_path(last);
  return last;
}

std::uint64_t StatsTable::udp_rx_datagrams() const {
  std::uint64_t n = totals_.udp_rx.datagrams;
  for (const auto& [_, p] : paths_) n = saturating_add(n, p.udp_rx.datagrams);
  return n;
}

ConnectionStats StatsTable::stats() const {
  // Works on a copy: adding live paths to totals_ itself would count them again at the next
  // snapshot.
  ConnectionStats out = totals_;
  for (const auto& [_, p] : paths_) out.add_path(p);
  return out;
}

}  // namespace quorel_proto
