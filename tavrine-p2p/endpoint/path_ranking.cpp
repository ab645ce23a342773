#include "tavrine-p2p/endpoint/path_ranking.hpp"

#include <algorithm>

namespace tavrine_p2p::endpoint::path_ranking {

IpAddr canonical_ip(const IpAddr& ip) {
  if (!ip.is_v4() && ip.v6().is_v4_mapped()) {
    base::Ipv4Addr v4;
    std::copy(ip.v6().octets.begin() + 12, ip.v6().octets.end(), v4.octets.begin());
    return v4;
  }
  return ip;
}

namespace {

bool ip_in(const IpAddr& canonical, const std::set<SocketAddr>& set) {
  return std::any_of(set.begin(), set.end(),
                     [&](const SocketAddr& a) { return canonical_ip(a.ip) == canonical; });
}

Duration saturating_add(Duration a, Duration b) {
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

}  // namespace

bool is_native_ipv6(const PathCandidate& c) {
  return !c.relayed && !c.remote_ip.is_v4() && !c.remote_ip.v6().is_v4_mapped();
}

PathRankKey path_rank_key(const PathCandidate& c) {
  const bool native = is_native_ipv6(c);
  Duration rtt = c.rtt;
  if (native) rtt = rtt > kNativeIpv6Bonus ? rtt - kNativeIpv6Bonus : Duration::zero();
  return PathRankKey{c.stale, c.relayed, rtt, !native, c.path_id};
}

std::pair<PathRankKey, const PathCandidate*> min_path_candidate(
    std::span<const PathCandidate> rest, PathRankKey first_key, const PathCandidate& first) {
  std::pair<PathRankKey, const PathCandidate*> best{first_key, &first};
  for (const PathCandidate& c : rest) {
    PathRankKey k = path_rank_key(c);
    if (k < best.first) best = {k, &c};
  }
  return best;
}

std::optional<std::uint32_t> rank_paths(std::span<const PathCandidate> candidates,
                                        std::optional<std::uint32_t> current) {
  if (candidates.empty()) return std::nullopt;
  auto [best_key, best] =
      min_path_candidate(candidates.subspan(1), path_rank_key(candidates[0]), candidates[0]);
  if (!current) return best->path_id;
  auto cur = std::find_if(candidates.begin(), candidates.end(),
                          [&](const PathCandidate& c) { return c.path_id == *current; });
  if (cur == candidates.end()) return best->path_id;
  if (best->path_id == *current) return std::nullopt;
  if (best->relayed != cur->relayed || best->stale != cur->stale) return best->path_id;
  const PathRankKey cur_key = path_rank_key(*cur);
  if (cur_key.adjusted_rtt >= saturating_add(best_key.adjusted_rtt, kPathSwitchMargin)) {
    return best->path_id;
  }
  return std::nullopt;
}

bool is_relay_address(const SocketAddr& remote, const SocketAddr& connection_remote,
                      const RelayAddressSet& relays) {
  const IpAddr ip = canonical_ip(remote.ip);
  if (ip_in(ip, relays.relay_addresses_a)) return true;
  if (ip_in(ip, relays.relay_addresses_b)) return true;
  if (!relays.made_to_relay) return false;
  // Flow information and scope id take no part.
  return ip == canonical_ip(connection_remote.ip) && remote.port == connection_remote.port;
}

}  // namespace tavrine_p2p::endpoint::path_ranking
