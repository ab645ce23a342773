#include "tavrine-p2p/endpoint/dial_pacing.hpp"

#include <algorithm>

namespace tavrine_p2p::endpoint::dial_pacing {

const SuperPeerEntry* find_super_peer_for_address(std::span<const SuperPeerEntry> super_peers,
                                                  const SocketAddr& address) {
  const IpAddr ip = canonical_ip(address.ip);
  for (const SuperPeerEntry& sp : super_peers) {
    for (const SocketAddr& a : sp.addresses) {
      if (canonical_ip(a.ip) == ip) return &sp;
    }
  }
  return nullptr;
}

DialRoute dial_route(const AttemptCandidate& c, std::span<const SuperPeerEntry> super_peers) {
  if (c.kind == CandidateKind::Host) return DirectRoute{};
  const SocketAddr& target = c.via ? *c.via : c.address;
  if (const SuperPeerEntry* sp = find_super_peer_for_address(super_peers, target)) {
    return SuperPeerRoute{sp->url};
  }
  return RelayIpRoute{canonical_ip(target.ip)};
}

void DialPacing::record(const PubKey& peer, const DialRoute& route, Instant now) {
  last_.insert_or_assign({peer, route}, now);
}

std::optional<Instant> DialPacing::next_allowed(const PubKey& peer, const DialRoute& route) const {
  auto it = last_.find({peer, route});
  if (it == last_.end()) return std::nullopt;
  return it->second + kDialSpacing;
}

bool DialPacing::admit(const PubKey& peer, const DialRoute& route, Instant now) const {
  auto next = next_allowed(peer, route);
  return !next || now >= *next;
}

bool DialPacing::has_record(const PubKey& peer, const DialRoute& route) const {
  return last_.contains({peer, route});
}

void DialPacing::forget(const PubKey& peer, const DialRoute& route) { last_.erase({peer, route}); }

void DialPacing::forget_peer(const PubKey& peer) {
  std::erase_if(last_, [&](const auto& kv) { return kv.first.first == peer; });
}

bool DialsUnderWay::contains(const SocketAddr& address, const PubKey& peer) const {
  const DialPair p{address, peer};
  return attempts.contains(p) || connects.contains(p);
}

std::optional<DialRoute> DialsUnderWay::route_of(const SocketAddr& address,
                                                 const PubKey& peer) const {
  auto it = routes.find({address, peer});
  if (it == routes.end()) return std::nullopt;
  return it->second;
}

bool DialsUnderWay::has_capacity(const PubKey& peer) const {
  auto count = [&](const std::set<DialPair>& s) {
    return std::count_if(s.begin(), s.end(), [&](const DialPair& p) { return p.second == peer; });
  };
  return static_cast<std::size_t>(count(attempts) + count(connects)) < kMaxDialsUnderWayPerPeer;
}

bool peer_connectivity_recent(const PeerConnectivityRecords& peers, const PubKey& peer,
                              Instant now) {
  auto it = peers.connected_since.find(peer);
  return it == peers.connected_since.end() || now < it->second + kConnectionDialWindow;
}

bool peer_admits_dials(const PeerConnectivityRecords& peers, const PubKey& peer, Instant now) {
  if (peers.direct.contains(peer)) return false;
  return !peers.connected.contains(peer) || peer_connectivity_recent(peers, peer, now);
}

bool offer_exchange_admits_dial(const tavrine_p2p_proto::signal_offer_book::SignalOfferBook& offers,
                                const PubKey& own_key, const PubKey& peer, Instant now) {
  return own_key.bytes() < peer.bytes() || offers.is_due(peer, now);
}

bool admit_candidate_dial(const DialAdmissionInputs& in, const PubKey& peer,
                          const AttemptCandidate& candidate, Instant now) {
  if (!peer_admits_dials(in.peers, peer, now)) return false;
  if (in.under_way.contains(candidate.address, peer)) return false;
  const DialRoute route = dial_route(candidate, in.super_peers);
  if (!in.pacing.admit(peer, route, now)) return false;
  if (candidate.kind == CandidateKind::Relay && in.peers.connected.contains(peer) &&
      in.pacing.has_record(peer, route))
    return false;
  return offer_exchange_admits_dial(in.offers, in.own_key, peer, now);
}

}  // namespace tavrine_p2p::endpoint::dial_pacing
