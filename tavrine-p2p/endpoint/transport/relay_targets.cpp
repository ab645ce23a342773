/*
 * Builds and queries the table of super-peer addresses, folding every IP through canonical_ip both
 * when storing and when asking, so the two spellings of one IPv4 address meet in one entry.
 */
#include "tavrine-p2p/endpoint/transport/relay_targets.hpp"

namespace tavrine_p2p::endpoint::transport {

base::IpAddr canonical_ip(const base::IpAddr& ip) noexcept {
  if (ip.is_v4() || !ip.v6().is_v4_mapped()) return ip;
  const auto& o = ip.v6().octets;
  return base::Ipv4Addr{{o[12], o[13], o[14], o[15]}};
}

MasqueRelayTargets MasqueRelayTargets::build(const std::vector<SuperPeerAddresses>& records) {
  MasqueRelayTargets t;
  for (const auto& r : records) {
    for (const auto& a : r.addrs) t.owners_by_ip[canonical_ip(a.ip)].insert(r.super_peer_url);
  }
  return t;
}

bool MasqueRelayTargets::is_foreign(const base::SocketAddr& peer,
                                    const std::string& face_url) const {
  auto it = owners_by_ip.find(canonical_ip(peer.ip));
  if (it == owners_by_ip.end()) return false;
  // A single owner makes the address foreign to every other face. With two or more owners it is
  // foreign to all faces, the owners' own included.
  if (it->second.size() == 1) return *it->second.begin() != face_url;
  return true;
}

bool same_candidate_lists(const std::vector<SuperPeerAddresses>& a,
                          const std::vector<SuperPeerAddresses>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].super_peer_url != b[i].super_peer_url || a[i].addrs != b[i].addrs) return false;
  }
  return true;
}

}  // namespace tavrine_p2p::endpoint::transport
