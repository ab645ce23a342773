// Whether one candidate of one peer may be dialled now: at most one dial per 250 ms on each route
// to a peer, no second dial to an address while one is under way, no dial once the peer's
// connection has a direct path, extra dials only shortly after the peer got a connection, a
// relay route once per connection, and, on the side with the greater key, a wait for the
// signal-offer exchange.
//
// Plain data inside the endpoint state, touched only under the endpoint state lock; time is the
// endpoint's monotonic clock, passed in. The admission test has no side effects: the dial queue
// records the pacing entry and the under-way pair when it hands a dial out.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"
#include "tavrine-p2p/endpoint/path_ranking.hpp"
#include "tavrine-p2p-proto/signal_offer_book.hpp"
#include "tavrine-p2p/endpoint/types.hpp"

namespace tavrine_p2p::endpoint::dial_pacing {

using path_ranking::canonical_ip;

using base::Duration;
using base::Instant;
using base::IpAddr;
using base::SocketAddr;
using tavrine_p2p_proto::identity::PubKey;

inline constexpr Duration kDialSpacing = std::chrono::milliseconds(250);
inline constexpr std::size_t kMaxDialsUnderWayPerPeer = 8;
inline constexpr Duration kConnectionDialWindow = std::chrono::seconds(2);

using tavrine_p2p::endpoint::CandidateKind;

// One candidate of a peer's queued attempts.
struct AttemptCandidate {
  SocketAddr address;
  std::optional<SocketAddr> via;  // a relay candidate's route is derived from it when present
  CandidateKind kind = CandidateKind::Host;
  friend bool operator==(const AttemptCandidate&, const AttemptCandidate&) = default;
};

// A super peer as the endpoint state lists it: its URL text and the addresses it is known by.
struct SuperPeerEntry {
  std::string url;
  std::vector<SocketAddr> addresses;
};

// The route part of a pacing key.
struct DirectRoute {
  friend auto operator<=>(const DirectRoute&, const DirectRoute&) = default;
};
struct SuperPeerRoute {
  std::string url;
  friend auto operator<=>(const SuperPeerRoute&, const SuperPeerRoute&) = default;
};
// A relay candidate that matches no known super peer: its canonical IP (IPv4-mapped taken as
// IPv4; the variant says the family).
struct RelayIpRoute {
  IpAddr ip;
  friend auto operator<=>(const RelayIpRoute&, const RelayIpRoute&) = default;
};
using DialRoute = std::variant<DirectRoute, SuperPeerRoute, RelayIpRoute>;

// The first super peer (in list order) one of whose addresses has `address`'s canonical IP,
// ports ignored.
const SuperPeerEntry* find_super_peer_for_address(std::span<const SuperPeerEntry> super_peers,
                                                  const SocketAddr& address);

// Direct for a host candidate; for a relay candidate the super peer behind its via address (or
// its own address), else that address's IP.
DialRoute dial_route(const AttemptCandidate& c, std::span<const SuperPeerEntry> super_peers);

// The instant of the last dial handed out per (peer, route).
class DialPacing {
 public:
  void record(const PubKey& peer, const DialRoute& route, Instant now);
  // The recorded instant plus 250 ms; none without a record.
  std::optional<Instant> next_allowed(const PubKey& peer, const DialRoute& route) const;
  // No record, or `now` at or after `next_allowed`.
  bool admit(const PubKey& peer, const DialRoute& route, Instant now) const;
  bool has_record(const PubKey& peer, const DialRoute& route) const;
  void forget(const PubKey& peer, const DialRoute& route);
  void forget_peer(const PubKey& peer);
  std::size_t size() const { return last_.size(); }

 private:
  std::map<std::pair<PubKey, DialRoute>, Instant> last_;
};

using DialPair = std::pair<SocketAddr, PubKey>;  // (candidate address, peer)

// The dials under way: two sets of pairs (a pair counts while it is in either) and the routes
// recorded for relay dials.
struct DialsUnderWay {
  std::set<DialPair> attempts;  // the dial queue enters the pairs it hands out here
  std::set<DialPair> connects;
  std::map<DialPair, DialRoute> routes;

  bool contains(const SocketAddr& address, const PubKey& peer) const;
  std::optional<DialRoute> route_of(const SocketAddr& address, const PubKey& peer) const;
  // Fewer than 8 pairs of the two sets carry `peer`.
  bool has_capacity(const PubKey& peer) const;
};

// What the endpoint state knows of each peer's connection.
struct PeerConnectivityRecords {
  std::set<PubKey> connected;         // peers that have a connection
  std::set<PubKey> direct;            // peers whose connection has a direct path
  std::map<PubKey, Instant> connected_since;  // when each peer's connection was reported
};

// False only when the peer's connection was reported 2 s or more before `now`.
bool peer_connectivity_recent(const PeerConnectivityRecords& peers, const PubKey& peer,
                              Instant now);

// Everything admission reads, borrowed from the endpoint state for one call.
struct DialAdmissionInputs {
  const DialsUnderWay& under_way;
  const DialPacing& pacing;
  const PeerConnectivityRecords& peers;
  const tavrine_p2p_proto::signal_offer_book::SignalOfferBook& offers;
  const PubKey& own_key;
  std::span<const SuperPeerEntry> super_peers;
};

// What admission asks of the peer alone, whatever the candidate: no direct path, and not
// connected for the dial window already. Once false it stays so until the peer's connectivity
// is reported again, so a scan of the queue passes over such a peer's candidates.
bool peer_admits_dials(const PeerConnectivityRecords& peers, const PubKey& peer, Instant now);

// The node with the smaller key dials at once; the other waits until the peer's offer is due.
bool offer_exchange_admits_dial(const tavrine_p2p_proto::signal_offer_book::SignalOfferBook& offers,
                                const PubKey& own_key, const PubKey& peer, Instant now);

bool admit_candidate_dial(const DialAdmissionInputs& in, const PubKey& peer,
                          const AttemptCandidate& candidate, Instant now);

}  // namespace tavrine_p2p::endpoint::dial_pacing
