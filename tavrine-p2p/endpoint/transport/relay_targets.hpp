// The relay-target table: the addresses by which super peers themselves are known, with the
// super peers owning each. Datagrams between nodes never travel to or from one super peer's
// address through another super peer's tunnel.
//
// The table is replaced as a whole by the endpoint code; the datagram paths only read it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ip_addr.hpp"

namespace tavrine_p2p::endpoint::transport {

// One super peer's URL and the socket addresses it is known by.
struct SuperPeerAddresses {
  std::string super_peer_url;
  std::vector<base::SocketAddr> addrs;
};

// IPv4-mapped IPv6 folded to IPv4; any other address unchanged.
base::IpAddr canonical_ip(const base::IpAddr& ip) noexcept;

struct MasqueRelayTargets {
  std::map<base::IpAddr, std::set<std::string>> owners_by_ip;

  // The table of these records (ports dropped, addresses canonical).
  static MasqueRelayTargets build(const std::vector<SuperPeerAddresses>& records);

  // True when `peer` is a relay target that the super peer of `face_url` does not own alone.
  bool is_foreign(const base::SocketAddr& peer, const std::string& face_url) const;
  bool empty() const { return owners_by_ip.empty(); }

  friend bool operator==(const MasqueRelayTargets&, const MasqueRelayTargets&) = default;
};

// Position by position the same URLs and the same address lists (order matters). Lists of
// different lengths are never the same.
bool same_candidate_lists(const std::vector<SuperPeerAddresses>& a,
                          const std::vector<SuperPeerAddresses>& b);

}  // namespace tavrine_p2p::endpoint::transport
