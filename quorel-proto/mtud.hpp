// Path MTU discovery of one path (DPLPMTUD, RFC 8899, as QUIC uses it): a bisection search
// between the current MTU and an upper bound with padded probes in the application-data space,
// and a black-hole detector that drops the path to the minimum MTU when large packets keep
// getting lost while only small ones are acknowledged.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/packet.hpp"

namespace quorel_proto {

struct MtuDiscoveryConfig {
  Duration interval = std::chrono::seconds(600);
  std::uint16_t upper_bound = 1452;
  std::uint16_t minimum_change = 20;
  Duration black_hole_cooldown = std::chrono::seconds(60);
};

namespace mtud_detail {
struct Search {
  enum class Phase : std::uint8_t { Initial, Searching, Complete } phase = Phase::Initial;
  Instant complete_until{};
  std::uint16_t lower_bound = 0, upper_bound = 0, minimum_change = 0, last_probed_mtu = 0;
  std::optional<std::uint64_t> in_flight_probe;
  std::uint32_t lost_probe_count = 0;
  MtuDiscoveryConfig config;
  std::uint16_t peer_max_udp_payload_size = 65527;
};
struct BlackHoleDetector {
  std::optional<std::pair<std::uint64_t, std::uint16_t>>
      current_loss_burst;  // latest pn, smallest size
  std::vector<std::uint16_t> suspicious_loss_bursts;
  std::uint64_t largest_post_loss_packet = 0;
  std::uint16_t acked_mtu = 0;
  std::uint16_t min_mtu = 0;
  void finish_loss_burst();
};
}  // namespace mtud_detail

class MtuDiscovery {
 public:
  // Discovery on: probes from current_mtu upwards. peer_max_udp_payload_size: 65527 until known.
  MtuDiscovery(std::uint16_t current_mtu, std::uint16_t min_mtu,
               std::optional<std::uint16_t> peer_max_udp_payload_size,
               const MtuDiscoveryConfig& config);
  // Discovery off: only the black-hole fallback runs.
  static MtuDiscovery disabled(std::uint16_t current_mtu, std::uint16_t min_mtu);

  // The size of the probe to send now with packet number `next_pn`, or nothing.
  std::optional<std::uint16_t> poll_probe(Instant now, std::uint64_t next_pn);
  // False only where poll_probe(now, _) certainly returns nothing and changes nothing: no
  // search, a completed search not yet due again, or a probe in flight.
  bool may_probe(Instant now) const;
  // True when the acknowledged packet was the probe in flight. Inline: every acknowledged
  // packet asks, and nearly all are neither the probe nor larger than any acknowledged before.
  bool on_acked(SpaceId space, std::uint64_t pn, std::uint16_t size) {
    if (space != SpaceId::Data || (size <= detector_.acked_mtu && !is_probe(pn))) return false;
    return on_data_acked(pn, size);
  }
  // The probe in flight was declared lost.
  void on_probe_lost();
  void on_non_probe_lost(std::uint64_t pn, std::uint16_t size);
  // After each round of loss detection: true when the path fell back to the minimum MTU.
  bool black_hole_detected(Instant now);
  // The peer's max_udp_payload_size: lowers the current MTU to it when larger (returns true
  // then) and caps a search under way.
  bool on_peer_max_udp_payload_size(std::uint16_t size);

  std::uint16_t current_mtu() const { return current_mtu_; }
  bool is_probe(std::uint64_t pn) const {
    return search_ && search_->phase == Search::Phase::Searching && search_->in_flight_probe == pn;
  }
  bool enabled() const { return search_.has_value(); }

 private:
  using Search = mtud_detail::Search;
  using BlackHoleDetector = mtud_detail::BlackHoleDetector;
  std::optional<std::uint16_t> next_probe(Instant now, std::uint64_t next_pn);
  // on_acked for a Data packet that is the probe or larger than any acknowledged before.
  bool on_data_acked(std::uint64_t pn, std::uint16_t size);

  std::uint16_t current_mtu_;
  std::optional<Search> search_;
  BlackHoleDetector detector_;
};

}  // namespace quorel_proto
