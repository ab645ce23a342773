#include "tavrine-p2p/endpoint/state.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/siphash.hpp"
#include "quorel-proto/nat_traversal.hpp"
#include "tavrine-p2p/endpoint/network_change_hint.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint {

namespace {

// The TLS name of a super peer is its host alone: no port, no IPv6 brackets.
std::string super_peer_server_name(const SuperPeerUrl& url) {
  std::string host(url.url().hostname());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

constexpr std::string_view kLog = "tavrine_p2p::endpoint::state";
constexpr std::size_t kEventBudget = 138;
constexpr Duration kPeriodicCheck = std::chrono::seconds(30);
constexpr Duration kPortmappingRefreshMin = std::chrono::seconds(20);
constexpr Duration kPortmappingRefreshMax = std::chrono::seconds(26);

// Uniform over [low, high], both included, at the clock's resolution.
Duration random_duration_in_range(Duration low, Duration high) {
  if (low > high) base::fatal("called `Result::unwrap()` on an `Err` value");
  const auto span = static_cast<std::uint64_t>((high - low).count());
  const std::uint64_t r = span == UINT64_MAX ? base::random_u64() : base::random_u64() % (span + 1);
  return low + Duration(static_cast<Duration::rep>(r));
}

using base::log::kv;

std::string addrs_text(const std::vector<SocketAddr>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += base::to_string(v[i]);
  }
  return s + "]";
}

std::vector<SocketAddr> sorted_unique(std::vector<SocketAddr> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<UdpInterfaceBinding> from_windows(const std::vector<windows::UdpInterfaceBinding>& v) {
  std::vector<UdpInterfaceBinding> out;
  for (const auto& b : v) out.push_back(UdpInterfaceBinding{b.name, b.index});
  return out;
}

std::string bindings_text(const std::vector<UdpInterfaceBinding>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += windows::to_string(windows::UdpInterfaceBinding{v[i].name, v[i].index});
  }
  return s + "]";
}

std::string external_text(const std::optional<SocketAddr>& a) {
  return a ? base::to_string(*a) : std::string("None");
}

}  // namespace

std::size_t PubKeyHasher::operator()(const PubKey& k) const {
  std::size_t h;
  std::memcpy(&h, k.bytes().data(), sizeof h);
  return h;
}

// ---- PeerEndpointState -------------------------------------------------------------------------

bool PeerEndpointState::is_peer_wanted(const PubKey& pk) const {
  auto it = peers.find(pk);
  return it != peers.end() && !it->second.record.expired();
}

bool PeerEndpointState::has_dial_activity(const PubKey& peer) const {
  if (dial_queue.contains(peer)) return true;
  auto of = [&](const std::set<dial_pacing::DialPair>& s) {
    return std::any_of(s.begin(), s.end(), [&](const auto& p) { return p.second == peer; });
  };
  return of(under_way.attempts) || of(under_way.connects);
}

std::vector<PubKey> PeerEndpointState::peers_in_dial_activity() const {
  std::vector<PubKey> out;
  // A queued dial that waits for the offer exchange (this node has the greater key) is no dial
  // about to happen: counted, it would hold back the very offer the peer needs to dial us.
  const Instant t = now();
  dial_queue.for_each([&](const auto& e) {
    if (dial_pacing::offer_exchange_admits_dial(offer_book, own_key, e.peer, t))
      out.push_back(e.peer);
  });
  for (const auto* set : {&under_way.attempts, &under_way.connects}) {
    for (const auto& [a, pk] : *set) out.push_back(pk);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<dial_pacing::SuperPeerEntry> PeerEndpointState::super_peer_list() const {
  std::vector<dial_pacing::SuperPeerEntry> out;
  for (const auto& [url, targets] : relay_targets) out.push_back({url, targets});
  return out;
}

std::set<SocketAddr> PeerEndpointState::super_peer_addresses() const {
  // Candidates match relay targets by IP, whatever port the peer saw: every queued or under-way
  // address on such an IP counts, beside the targets themselves.
  std::set<SocketAddr> out;
  for (const auto& [url, targets] : relay_targets) out.insert(targets.begin(), targets.end());
  dial_queue.for_each([&](const auto& e) {
    for (const auto& c : e.candidates) {
      if (!c.via && is_relay_target_ip(c.address)) out.insert(c.address);
    }
  });
  for (const auto* set : {&under_way.attempts, &under_way.connects}) {
    for (const auto& [a, pk] : *set) {
      if (is_relay_target_ip(a)) out.insert(a);
    }
  }
  return out;
}

void PeerEndpointState::refresh_relay_routes() {
  const auto addresses = super_peer_addresses();
  dial_queue.reclassify_relay_candidates(addresses);
  const auto list = super_peer_list();
  std::map<dial_pacing::DialPair, dial_pacing::DialRoute> routes;
  for (const auto* set : {&under_way.attempts, &under_way.connects}) {
    for (const auto& [a, pk] : *set)
      dial_queue::record_relay_route(a, pk, under_way.routes, addresses, list, routes);
  }
  under_way.routes = std::move(routes);
}

void PeerEndpointState::record_connectivity(const PubKey& peer, bool open, bool direct) {
  bool changed = false;
  if (open) {
    if (connectivity.connected.insert(peer).second) {
      changed = true;
      connectivity.connected_since[peer] = now();
      if (auto* rec = offer_book.received(peer)) rec->settled = false;
    }
  } else if (connectivity.connected.erase(peer) != 0) {
    changed = true;
    connectivity.connected_since.erase(peer);
    dial_pacing.forget_peer(peer);
  }
  if (direct)
    connectivity.direct.insert(peer);
  else
    changed = connectivity.direct.erase(peer) != 0 || changed;
  if (changed) dial_queue.wake_peer(peer);
}

std::optional<std::uint64_t> PeerEndpointState::dial_activity_mark() const {
  if (!under_way.attempts.empty() || !under_way.connects.empty()) return std::nullopt;
  return dial_queue.version();
}

std::optional<dial_queue::DispatchedDial> PeerEndpointState::take_next_dial() {
  if (dial_queue.entries().empty()) return std::nullopt;
  const auto list = super_peer_list();
  return dial_queue.take_next(under_way, dial_pacing, connectivity, offer_book, own_key, list,
                              now());
}

bool PeerEndpointState::has_admissible_dial() const {
  if (dial_queue.entries().empty() || !dial_queue.spacing_admits(now())) return false;
  const auto list = super_peer_list();
  const dial_pacing::DialAdmissionInputs in{under_way,  dial_pacing, connectivity,
                                            offer_book, own_key,     list};
  const Instant t = now();
  return std::any_of(dial_queue.entries().begin(), dial_queue.entries().end(), [&](const auto& e) {
    return dial_queue::DialQueue::has_admissible(e, in, t);
  });
}

std::optional<Instant> PeerEndpointState::next_dial_wake() const {
  // Set-aside entries arm no wake.
  if (dial_queue.entries().empty()) return candidate_growth.deferred_due(now());
  const auto list = super_peer_list();
  const dial_pacing::DialAdmissionInputs in{under_way,  dial_pacing, connectivity,
                                            offer_book, own_key,     list};
  const Instant t = now();
  std::optional<Instant> out = dial_queue.next_pacing_wake(in, t);
  auto take = [&](std::optional<Instant> x) {
    if (x && (!out || *x < *out)) out = x;
  };
  take(dial_queue.next_offer_deadline(in, t));
  take(candidate_growth.deferred_due(t));
  return out;
}

void PeerEndpointState::forget_attempt(const AttemptKey& key, bool connected) {
  const dial_pacing::DialPair pair{key.candidate, key.peer};
  if (!connected && under_way.contains(key.candidate, key.peer) && !has_connection(key.peer)) {
    dial_pacing.forget(key.peer, under_way.route_of(key.candidate, key.peer)
                                     .value_or(dial_pacing::DialRoute{dial_pacing::DirectRoute{}}));
  }
  under_way.attempts.erase(pair);
  under_way.connects.erase(pair);
  under_way.routes.erase(pair);
  if (auto it = dial_book.find(key); it != dial_book.end()) {
    it->second.detach();
    dial_book.erase(it);
  }
}

bool PeerEndpointState::end_candidate_attempt(const AttemptKey& key, bool unanswered) {
  if (unanswered) note_straight_relay_dial(key, /*answered=*/false);
  forget_attempt(key);
  return dial_queue.size() != 0;
}

void PeerEndpointState::note_straight_relay_dial(const AttemptKey& key, bool answered) {
  if (is_tunnel_mapped(key.candidate)) return;
  const auto owner = relay_target_owner(key.candidate);
  if (!owner) return;
  if (!answered) {
    // A peer reached some other way says nothing of the road to the relay.
    if (has_connection(key.peer) || !relays_reached_straight.erase(*owner)) return;
    BASE_LOG_DEBUG(kLog,
                   "A straight dial to a super peer's relay went unanswered; its relay addresses "
                   "are dialled through the tunnel again",
                   kv("super_peer_url", *owner), kv("remote", base::to_string(key.candidate)));
    return;
  }
  if (!relays_reached_straight.insert(*owner).second) return;
  BASE_LOG_DEBUG(kLog,
                 "A straight dial reached a super peer's relay; its relay addresses are no longer "
                 "dialled through the tunnel",
                 kv("super_peer_url", *owner));
  dial_queue.drop_candidates_if([&](const dial_pacing::AttemptCandidate& c) {
    return c.via && relay_target_owner(*c.via) == owner;
  });
}

std::vector<SocketAddr> PeerEndpointState::candidate_addrs_for_family(
    const std::set<SocketAddr>& addrs) const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs) {
    if (auto f = filter_candidate_addr(a, mode)) out.push_back(*f);
  }
  return out;
}

std::vector<SocketAddr> PeerEndpointState::collect_local_candidates(
    const std::set<std::string>* scope) const {
  // Relay candidates first: a peer dials in offer order, and the relay road is the one that
  // works through every NAT.
  std::vector<SocketAddr> relays;
  for (const auto& [url, targets] : relay_targets) {
    if (!advertised_super_peers.contains(url) || (scope && !scope->contains(url))) continue;
    for (const auto& t : targets) {
      if (auto f = filter_candidate_addr(t, mode)) relays.push_back(*f);
    }
  }
  std::stable_sort(relays.begin(), relays.end());
  std::set<SocketAddr> others(host_candidates.begin(), host_candidates.end());
  for (const auto& [url, addrs] : observed_addresses) others.insert(addrs.begin(), addrs.end());
  // A public IP alone is only a guess at the port the NAT gives: it is made only where the super
  // peer reported no observed address, and with the host ports of the IP's own family.
  for (const auto& [url, ip] : observed_public_ips) {
    if (auto it = observed_addresses.find(url);
        it != observed_addresses.end() && !it->second.empty())
      continue;
    const bool v4 = fold_ip(ip).is_v4();
    for (const auto& h : host_candidates) {
      if (fold_ip(h.ip).is_v4() != v4) continue;
      others.insert(SocketAddr{ip, h.port, 0, 0});
    }
  }
  if (!temporary_ipv6.empty()) {
    std::erase_if(others, [&](const SocketAddr& a) {
      return !a.ip.is_v4() && !a.ip.v6().is_v4_mapped() && temporary_ipv6.contains(a.ip.v6());
    });
  }
  std::vector<SocketAddr> out = std::move(relays);
  std::vector<SocketAddr> rest;
  for (const auto& a : others) {
    if (auto f = filter_candidate_addr(a, mode)) rest.push_back(*f);
  }
  std::stable_sort(rest.begin(), rest.end());
  for (const auto& a : rest) out.push_back(a);
  std::vector<SocketAddr> unique;
  unique.reserve(out.size());
  std::set<SocketAddr> seen;
  for (const auto& a : out) {
    if (seen.insert(a).second) unique.push_back(a);
  }
  return unique;
}

void PeerEndpointState::refresh_connectivity() {
  std::vector<RelayTargetEntry> relays;
  std::vector<transport::SuperPeerAddresses> owners;
  for (const auto& [url, targets] : relay_targets) {
    RelayTargetEntry e{url, {}};
    for (const auto& t : targets) {
      if (auto f = filter_candidate_addr(t, mode)) e.addrs.push_back(*f);
    }
    owners.push_back({url, e.addrs});
    relays.push_back(std::move(e));
  }
  // The tunnel faces drop what would cross from one super peer's relay address into another
  // super peer's tunnel; they learn the owners here, on every refresh.
  if (transport) transport->set_masque_relay_targets(owners);
  published->refresh(collect_local_candidates(nullptr), std::move(relays));
}

bool PeerEndpointState::has_non_host_candidates() const {
  std::set<SocketAddr> hosts;
  for (const auto& h : host_candidates) {
    if (auto f = filter_candidate_addr(h, mode)) hosts.insert(*f);
  }
  for (const auto& c : collect_local_candidates(nullptr)) {
    if (!hosts.contains(c)) return true;
  }
  return false;
}

std::set<SocketAddr> PeerEndpointState::candidate_snapshot() const {
  auto all = collect_local_candidates(nullptr);
  return std::set<SocketAddr>(all.begin(), all.end());
}

void PeerEndpointState::local_candidates_changed(const std::set<SocketAddr>& previous) {
  const auto current = candidate_snapshot();
  if (current != previous) {
    // The arguments are only worked out when the event is wanted.
    auto minus = [](const std::set<SocketAddr>& a, const std::set<SocketAddr>& b) {
      std::vector<SocketAddr> out;
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
      return out;
    };
    auto offered = [&] {
      const auto appeared = minus(current, previous);
      return std::count_if(appeared.begin(), appeared.end(),
                           [&](const SocketAddr& a) { return last_offered.contains(a); });
    };
    BASE_LOG_DEBUG(
        kLog, "Local candidate set changed", kv("appeared", addrs_text(minus(current, previous))),
        kv("lost", addrs_text(minus(previous, current))), kv("already_offered", offered()),
        kv("candidates", current.size()), kv("last_offered", last_offered.size()));
  }
  const bool grew = std::any_of(current.begin(), current.end(), [&](const SocketAddr& a) {
    return !previous.contains(a) && !last_offered.contains(a);
  });
  // A growth while an offered candidate is gone (a tunnel moved to another transport, say) is not
  // spaced: what the peers hold to the old candidate carries nothing until they hear of the new.
  const bool offer_stale = std::any_of(last_offered.begin(), last_offered.end(),
                                       [&](const SocketAddr& a) { return !current.contains(a); });
  if (offer_stale && (grew || candidate_growth.deferred)) {
    BASE_LOG_TRACE(kLog, "Raising a local candidate growth that replaces an offered candidate, unspaced");
    candidate_growth.record(now());
    offered_candidate_replaced = true;
    return;
  }
  if (grew) candidate_growth.raise(has_non_host_candidates(), now());
}

bool PeerEndpointState::is_relay_target_ip(const SocketAddr& a) const {
  for (const auto& [url, targets] : relay_targets) {
    for (const auto& t : targets) {
      if (same_ip(t, a)) return true;
    }
  }
  return false;
}

std::optional<std::string> PeerEndpointState::relay_target_owner(const SocketAddr& a) const {
  std::optional<std::string> owner;
  for (const auto& [url, targets] : relay_targets) {
    bool match = std::any_of(targets.begin(), targets.end(),
                             [&](const SocketAddr& t) { return same_ip(t, a); });
    if (!match) continue;
    if (owner) return std::nullopt;
    owner = url;
  }
  return owner;
}

std::optional<std::pair<SocketAddr, SocketAddr>> resolve_transport_addr(const PeerEndpointState& s,
                                                                        const SocketAddr& addr) {
  auto owner = s.relay_target_owner(addr);
  if (!owner || !s.transport) return std::nullopt;
  if (auto it = s.relay_targets.find(*owner); it != s.relay_targets.end()) {
    if (std::any_of(it->second.begin(), it->second.end(),
                    [&](const SocketAddr& t) { return same_ip_port(t, addr); }))
      return std::nullopt;
  }
  auto mapped = s.transport->faces_for_super_peer(*owner, addr);
  if (!mapped) return std::nullopt;
  return std::pair{*mapped, addr};
}

std::expected<std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>, std::string>
PeerEndpointState::offer_candidates(const std::set<std::string>* scope) const {
  auto local = collect_local_candidates(scope);
  if (local.empty())
    return std::unexpected("no endpoint candidates available for SuperPeer signaling");
  std::vector<SocketAddr> relay;
  for (const auto& c : local) {
    if (is_relay_target_ip(c)) relay.push_back(c);
  }
  return std::pair{local, sorted_unique(std::move(relay))};
}

std::expected<std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>, std::string>
PeerEndpointState::dispatch_offer_signalling(const PubKey& peer,
                                             const std::set<std::string>* scope) {
  std::vector<std::pair<std::string, std::shared_ptr<SuperPeerHandle>>> targets;
  for (const auto& [url, h] : super_peers.handles) {
    if (!scope || scope->contains(url)) targets.emplace_back(url, h);
  }
  if (targets.empty()) return std::unexpected("no SuperPeer endpoints available");
  auto lists = offer_candidates(scope);
  if (!lists) return std::unexpected(lists.error());
  // A full queue would push out another peer's offer, which its peer would then miss until the
  // next attempt, 30 s on; this one waits for the queue's room instead, as an unsent offer.
  std::erase_if(targets, [](const auto& t) { return !t.second->has_offer_room(); });
  if (targets.empty()) return std::unexpected("the SuperPeer offer queues are full");
  const std::uint64_t session = offer_book.next_session_id(peer, base::random_u32(), now());
  for (const auto& [url, h] : targets) {
    h->send_offer(OfferRequest{lists->first, session, own_key, peer});
    BASE_LOG_TRACE(kLog, "Super Peer offer signalling dispatched", kv("super_peer_url", url),
                   kv("target_pk", peer.to_string()), kv("session_id", session));
  }
  auto all = collect_local_candidates(nullptr);
  last_offered = std::set<SocketAddr>(all.begin(), all.end());
  return lists;
}

bool PeerEndpointState::set_host_candidates(const std::set<SocketAddr>& hosts) {
  std::set<SocketAddr> filtered;
  for (const auto& h : hosts) {
    if (auto f = filter_candidate_addr(h, mode)) filtered.insert(*f);
  }
  if (filtered == host_candidates) return false;
  const bool grew = std::any_of(filtered.begin(), filtered.end(),
                                [&](const SocketAddr& a) { return !host_candidates.contains(a); });
  host_candidates = std::move(filtered);
  refresh_connectivity();
  BASE_LOG_DEBUG(kLog, "Local host candidate set changed",
                 kv("host", addrs_text({host_candidates.begin(), host_candidates.end()})));
  // A shrink is offered at once; growths are spaced, so that a flapping interface does not set
  // off a round of offers to every peer each time.
  if (!grew) {
    host_candidates_changed = true;
  } else {
    const bool peer_could_dial = std::any_of(
        peers.begin(), peers.end(), [](const auto& p) { return !p.second.record.expired(); });
    candidate_growth.raise(peer_could_dial, now());
  }
  return true;
}

bool PeerEndpointState::refresh_host_candidates() {
  std::set<base::Ipv6Addr> temporary;
  if (last_underlay) {
    for (const auto& i : last_underlay->interfaces) {
      for (const auto& a : i.addresses) {
        if (a.temporary && !a.ip.is_v4()) temporary.insert(a.ip.v6());
      }
    }
  }
  const bool temporary_changed = temporary != temporary_ipv6;
  if (temporary_changed) temporary_ipv6 = std::move(temporary);
  std::set<SocketAddr> hosts;
  if (last_underlay)
    hosts = underlay::compute_host_candidates(*last_underlay, bindings, mode, bound_port);
  if (external_address) hosts.insert(*external_address);
  std::set<SocketAddr> next;
  for (const auto& h : hosts) {
    if (auto f = filter_candidate_addr(h, mode)) next.insert(*f);
  }
  if (next == host_candidates) {
    // Privacy addresses that came or went change the candidates without changing the hosts:
    // the connections must stop advertising one that was retired.
    if (temporary_changed) refresh_connectivity();
    host_candidates_changed = host_candidates_changed || temporary_changed;
    return temporary_changed;
  }
  auto minus = [](const std::set<SocketAddr>& a, const std::set<SocketAddr>& b) {
    std::vector<SocketAddr> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  };
  BASE_LOG_DEBUG(kLog, "Local host candidate set changed",
                 kv("appeared", addrs_text(minus(next, host_candidates))),
                 kv("lost", addrs_text(minus(host_candidates, next))),
                 kv("host", addrs_text({next.begin(), next.end()})));
  host_candidates = std::move(next);
  // Another network may block UDP to a relay that this one let through.
  relays_reached_straight.clear();
  refresh_connectivity();
  if (quic) {
    std::shared_ptr<const LocalAddressesHint> hint;
    if (last_underlay) hint = network_change_hint(last_underlay->interfaces, bindings);
    quic->notify_network_change(std::move(hint));
  }
  host_candidates_changed = true;
  return true;
}

bool PeerEndpointState::poll_external_address(runtime::Context& cx) {
  bool progress = false;
  for (;;) {
    auto* active = std::get_if<portmapping::Active>(&portmapping);
    if (!active) return progress;
    auto r = active->receiver.poll_changed(cx);
    if (r.is_pending()) return progress;
    if (!r.value()) {
      // Released here: dropping it stops the client.
      auto gone = portmapping::Portmapping::disable_with_text(portmapping,
                                                              "external address watcher closed");
      if (external_address) {
        external_address.reset();
        refresh_host_candidates();
      }
      return true;
    }
    progress = true;
    const std::optional<SocketAddr> next = *active->receiver.borrow_and_update();
    if (next == external_address) {
      BASE_LOG_TRACE(kLog, "Portmapping external address re-reported unchanged",
                     kv("address", external_text(next)));
      continue;
    }
    const auto previous = external_address;
    external_address = next;
    if (refresh_host_candidates()) {
      BASE_LOG_DEBUG(kLog, "Portmapping external address changed",
                     kv("previous", external_text(previous)), kv("new", external_text(next)));
    } else {
      BASE_LOG_TRACE(kLog, "Portmapping external address re-reported unchanged",
                     kv("address", external_text(next)));
    }
  }
}

void PeerEndpointState::request_port_mapping() {
  auto* active = std::get_if<portmapping::Active>(&portmapping);
  if (!active) return;
  std::optional<std::string> failed;
  try {
    active->client->request_mapping();
  } catch (const std::exception& e) {
    failed = e.what();
  } catch (...) {
    failed = "unknown panic payload";
  }
  if (!failed) return;
  // Released here: dropping it stops the client.
  auto gone =
      portmapping::Portmapping::disable(portmapping, "mapping request panicked: " + *failed);
  if (external_address) {
    external_address.reset();
    refresh_host_candidates();
  }
}

bool PeerEndpointState::poll_rebind(runtime::Context& cx) {
  bool progress = false;
  auto take = [&](underlay::UnderlaySnapshot snapshot) {
    // Another network (a new gateway, a new address) may hold no mapping for the node, or
    // another one: port mapping asks again now instead of at its next renewal.
    if (last_underlay) request_port_mapping();
    last_underlay = std::move(snapshot);
    const auto old = bindings;
    const auto desired =
        from_windows(transport::expected_udp_interface_bindings(last_underlay->primary, mode));
    if (desired != old && transport) {
      auto rebound = transport->rebind_udp_interface(mode, last_underlay->primary);
      if (rebound) {
        bindings = from_windows(*rebound);
        relays_reached_straight.clear();
        if (binding_watch) {
          InterfaceBindings pinned;
          const auto& primary = last_underlay->primary;
          if (mode != UdpSocketMode::Ipv6Only && primary.ipv4)
            pinned.ipv4 = UdpInterfaceBinding{primary.ipv4->name, primary.ipv4->index};
          if (mode != UdpSocketMode::Ipv4Only && primary.ipv6)
            pinned.ipv6 = UdpInterfaceBinding{primary.ipv6->name, primary.ipv6->index};
          binding_watch->send_if_modified([&](InterfaceBindings& v) {
            if (v == pinned) return false;
            v = std::move(pinned);
            return true;
          });
        }
        if (quic)
          quic->notify_network_change(network_change_hint(last_underlay->interfaces, bindings));
        BASE_LOG_DEBUG(kLog, "UDP socket interface binding updated after primary interface change",
                       kv("bound_udp_port", bound_port), kv("udp_socket_mode", to_string(mode)),
                       kv("old_udp_interface_bindings", bindings_text(old)),
                       kv("new_udp_interface_bindings", bindings_text(bindings)));
      } else {
        BASE_LOG_DEBUG(kLog, "Failed to refresh UDP interface binding",
                       kv("error", rebound.error().message()));
      }
    }
    progress = refresh_host_candidates() || progress;
  };
  // The reading published before the endpoint started counts as seen by the receiver.
  if (underlay && !last_underlay) {
    auto current = *underlay->borrow();
    if (current) take(std::move(*current));
  }
  while (underlay) {
    auto r = underlay->poll_changed(cx);
    if (r.is_pending()) return progress;
    if (!r.value()) {
      underlay.reset();
      return progress;
    }
    auto snapshot = *underlay->borrow_and_update();
    if (snapshot) take(std::move(*snapshot));
  }
  return progress;
}

void PeerEndpointState::give_up_direct(const PubKey& peer) {
  for (auto it = dial_book.begin(); it != dial_book.end();) {
    if (it->first.peer != peer) {
      ++it;
      continue;
    }
    BASE_LOG_TRACE(kLog, "Giving up a dial for a peer whose connection is already direct",
                   kv("pk", peer.to_string()), kv("remote", base::to_string(it->first.candidate)));
    it->second.abort();
    it->second.detach();
    it = dial_book.erase(it);
  }
}

bool PeerEndpointState::dial_is_relayed(const AttemptKey& key) const {
  return under_way.route_of(key.candidate, key.peer).has_value() ||
         is_relay_target_ip(key.candidate) || is_tunnel_mapped(key.candidate);
}

void PeerEndpointState::give_up_outranked(const AttemptKey& adopted, bool relayed) {
  // A later connection of the same or a lower rank gets a larger sequence number and loses the
  // race on arrival: ended in its handshake, neither side builds it in full only to close it.
  std::vector<AttemptKey> beaten;
  for (const auto& [key, handle] : dial_book) {
    if (key.peer != adopted.peer || key == adopted || (relayed && !dial_is_relayed(key))) continue;
    BASE_LOG_TRACE(kLog, "Giving up a dial that a connection already adopted outranks",
                   kv("pk", adopted.peer.to_string()), kv("remote", base::to_string(key.candidate)),
                   kv("adopted", base::to_string(adopted.candidate)));
    handle.abort();
    beaten.push_back(key);
  }
  // Their routes stay paced: the peer is connected, whatever the last report said.
  for (const auto& key : beaten) forget_attempt(key, /*connected=*/true);
}

void PeerEndpointState::abort_unnamed(const PubKey& peer, const std::set<SocketAddr>& named) {
  for (auto it = dial_book.begin(); it != dial_book.end();) {
    const auto& c = it->first.candidate;
    if (it->first.peer != peer || named.contains(c) || is_tunnel_mapped(c)) {
      ++it;
      continue;
    }
    BASE_LOG_TRACE(kLog, "Aborting a dial for a candidate the peer no longer names",
                   kv("pk", peer.to_string()), kv("remote", base::to_string(c)));
    it->second.abort();
    it->second.detach();
    it = dial_book.erase(it);
  }
}

void PeerEndpointState::record_dial_abort(const AttemptKey& key, runtime::JoinHandle<void> handle) {
  if (!under_way.contains(key.candidate, key.peer)) {
    BASE_LOG_TRACE(kLog, "Not recording an abort handle for a dial that is already over",
                   kv("pk", key.peer.to_string()), kv("remote", base::to_string(key.candidate)));
    handle.detach();
    return;
  }
  if (auto it = dial_book.find(key); it != dial_book.end()) {
    it->second.detach();
    it->second = std::move(handle);
  } else {
    dial_book.emplace(key, std::move(handle));
  }
}

void PeerEndpointState::remove_peer(const PubKey& pk) {
  peers.erase(pk);
  dial_queue.remove_peer(pk);
  std::erase_if(auth_offers, [&](const QueuedAuthorizationOffer& o) { return o.peer == pk; });
  std::erase_if(under_way.attempts, [&](const auto& p) { return p.second == pk; });
  std::erase_if(under_way.connects, [&](const auto& p) { return p.second == pk; });
  std::erase_if(under_way.routes, [&](const auto& e) { return e.first.second == pk; });
  connectivity.connected.erase(pk);
  connectivity.connected_since.erase(pk);
  connectivity.direct.erase(pk);
  dial_pacing.forget_peer(pk);
  offer_book.forget_peer(pk);
  for (auto it = dial_book.begin(); it != dial_book.end();) {
    if (it->first.peer != pk) {
      ++it;
      continue;
    }
    it->second.abort();
    it->second.detach();
    it = dial_book.erase(it);
  }
}

// ---- events -------------------------------------------------------------------------------------

bool PeerEndpointState::handle_event(runtime::Context& cx) {
  for (std::size_t handled = 0; handled < kEventBudget; ++handled) {
    auto r = events.poll_recv(cx);
    if (r.is_pending()) return false;
    auto& item = r.value();
    if (!item) base::fatal("internal error: entered unreachable code: State owns a sender");
    StateEvent ev = std::move(*item);
    const std::string url = url_key(ev.url);
    if (!super_peers.handles.contains(url)) {
      BASE_LOG_TRACE(kLog, "Dropping event from a Super Peer that is no longer in the set",
                     kv("super_peer_url", url));
      continue;
    }
    auto sender = [&]() -> DriverEventSender* {
      auto it = super_peers.senders.find(url);
      return it == super_peers.senders.end() ? nullptr : &it->second;
    };
    auto super_peer_config = [&] {
      auto c = quorel_proto::ClientConfig::create(tls.super_peer_h3.crypto);
      c.set_transport(tls.super_peer_h3.transport);
      return c;
    };
    if (!std::holds_alternative<StateEvent::SignalOffer>(ev.v)) broad_event_handled = true;
    // The four candidate sources report how the local candidates moved.
    std::optional<std::set<SocketAddr>> before;
    if (!std::holds_alternative<StateEvent::SuperPeerQuicConnect>(ev.v) &&
        !std::holds_alternative<StateEvent::FixedTargetQuicConnect>(ev.v) &&
        !std::holds_alternative<StateEvent::SignalOffer>(ev.v))
      before = candidate_snapshot();
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, StateEvent::SuperPeerQuicConnect>) {
            if (!ev.url.url().has_host()) base::fatal("validated https URL must have host");
            auto host = super_peer_server_name(ev.url);
            auto c = quic->connect_with(super_peer_config(), e.address, host);
            if (!c) {
              BASE_LOG_TRACE(kLog, "Super Peer QUIC connect request failed",
                             kv("super_peer_url", url), kv("addr", base::to_string(e.address)),
                             kv("error", c.error().to_string()));
              if (auto* s = sender())
                (void)s->send(SuperPeerDriverEvent{
                    SuperPeerDriverEvent::QuicConnectFailed{c.error().to_string()}});
              return;
            }
            auto* s = sender();
            if (!s) return;
            if (e.allow_early_data && tls.super_peer_early_data) {
              auto early = std::move(*c).into_0rtt();
              if (early) {
                (void)s->send(SuperPeerDriverEvent{SuperPeerDriverEvent::QuicConnectingEarly{
                    std::move(early->first), std::move(early->second), e.address}});
              } else {
                (void)s->send(SuperPeerDriverEvent{
                    SuperPeerDriverEvent::QuicConnecting{std::move(early.error()), e.address}});
              }
              return;
            }
            (void)s->send(SuperPeerDriverEvent{
                SuperPeerDriverEvent::QuicConnecting{std::move(*c), e.address}});
          } else if constexpr (std::is_same_v<T, StateEvent::FixedTargetQuicConnect>) {
            auto* s = sender();
            if (!s) return;
            if (!ev.url.url().has_host()) base::fatal("validated https URL must have host");
            auto host = super_peer_server_name(ev.url);
            auto c = quic->connect_with(super_peer_config(), e.address, host);
            if (!c) {
              BASE_LOG_TRACE(kLog, "Super Peer QUIC connect for a fixed-target tunnel failed",
                             kv("super_peer_url", url), kv("addr", base::to_string(e.address)),
                             kv("target", base::to_string(e.target)),
                             kv("error", c.error().to_string()));
              (void)s->send(
                  SuperPeerDriverEvent{SuperPeerDriverEvent::FixedTargetConnectFailed{e.target}});
              return;
            }
            (void)s->send(SuperPeerDriverEvent{
                SuperPeerDriverEvent::FixedTargetConnecting{std::move(*c), e.address, e.target}});
          } else if constexpr (std::is_same_v<T, StateEvent::RelayTargets>) {
            std::vector<SocketAddr> targets;
            for (const auto& a : e.addresses) {
              if (auto f = filter_candidate_addr(a, mode)) targets.push_back(*f);
            }
            targets = sorted_unique(std::move(targets));
            if (targets.empty())
              relay_targets.erase(url);
            else
              relay_targets[url] = std::move(targets);
            if (!e.addresses.empty())
              advertised_super_peers.insert(url);
            else
              advertised_super_peers.erase(url);
            refresh_relay_routes();
          } else if constexpr (std::is_same_v<T, StateEvent::SuperPeerLost>) {
            // Paths may run through the tunnel even when it offered no relay targets.
            advertised_super_peers.erase(url);
            published->apply_update(url);
          } else if constexpr (std::is_same_v<T, StateEvent::ObservedAddresses>) {
            std::set<SocketAddr> observed;
            for (const auto& a : e.addresses) {
              if (auto f = filter_candidate_addr(a, mode)) observed.insert(*f);
            }
            if (observed.empty())
              observed_addresses.erase(url);
            else
              observed_addresses[url] = std::move(observed);
          } else if constexpr (std::is_same_v<T, StateEvent::OfferRoom>) {
            offer_room_returned = true;
          } else if constexpr (std::is_same_v<T, StateEvent::ObservedPublicIp>) {
            if (e.ip)
              observed_public_ips[url] = *e.ip;
            else
              observed_public_ips.erase(url);
          } else {
            handle_signal_offer(ev.url, std::move(e));
          }
        },
        ev.v);
    refresh_connectivity();
    if (before) local_candidates_changed(*before);
  }
  return true;
}

void PeerEndpointState::handle_signal_offer(const SuperPeerUrl& url,
                                            StateEvent::SignalOffer offer) {
  namespace sob = tavrine_p2p_proto::signal_offer_book;
  const std::string u = url_key(url);
  if (offer.dst != own_key) {
    BASE_LOG_TRACE(kLog, "Dropping SuperPeer signal offer addressed to another node",
                   kv("super_peer_url", u), kv("session_id", offer.session_id),
                   kv("src_pk", offer.src.to_string()), kv("dst_pk", offer.dst.to_string()));
    return;
  }
  if (!is_peer_wanted(offer.src)) {
    BASE_LOG_TRACE(kLog, "Dropping SuperPeer signal offer from a peer nobody is authorized for",
                   kv("super_peer_url", u), kv("session_id", offer.session_id),
                   kv("src_pk", offer.src.to_string()));
    return;
  }
  const PubKey src = offer.src;
  std::vector<SocketAddr> mapped;
  for (const auto& c : offer.candidates) {
    auto f = filter_candidate_addr(c, mode);
    if (f && std::find(mapped.begin(), mapped.end(), *f) == mapped.end()) mapped.push_back(*f);
  }
  std::vector<SocketAddr> relay;
  for (const auto& c : mapped) {
    if (is_relay_target_ip(c)) relay.push_back(c);
  }
  relay = sorted_unique(std::move(relay));
  if (opts.node_quic_forwarding) {
    for (const auto& c : relay) {
      auto owner = relay_target_owner(c);
      if (!owner) continue;
      const auto& list = relay_targets[*owner];
      if (std::any_of(list.begin(), list.end(),
                      [&](const SocketAddr& t) { return same_ip_port(t, c); }))
        continue;
      if (auto it = super_peers.handles.find(*owner); it != super_peers.handles.end())
        it->second->request_fixed_target_tunnel(c);
    }
  }
  // An excluded network is never dialled, unless the address is one a super peer relays on.
  std::vector<SocketAddr> first;
  for (const auto& c : mapped) {
    const bool ignored = std::any_of(ignored_routes.begin(), ignored_routes.end(),
                                     [&](const IpPrefix& r) { return r.contains(c.ip); });
    if (ignored && std::none_of(relay.begin(), relay.end(),
                                [&](const SocketAddr& r) { return same_ip(r, c); }))
      continue;
    first.push_back(c);
  }
  sob::CandidateSet set(first.begin(), first.end());
  const Instant t = now();
  auto* record = offer_book.received(src);
  const bool connected = has_connection(src);
  const bool dialling = has_dial_activity(src);
  auto action = sob::classify_offer(record, offer.session_id, set, connected, dialling, t);
  const auto high = static_cast<std::uint32_t>(offer.session_id >> 32);
  const auto low = static_cast<std::uint32_t>(offer.session_id);
  // Without a record, the first offer of a sequence from a peer we hold a connection with also
  // means its process started over: the connection was made before it ever offered to us.
  const bool restarted = record ? high != record->latest_high && (low == 0 || record->continued)
                                : low == 0 && connected;
  if (restarted) {
    // The attempts under way and the connection held are the old process's: the new one is
    // dialled afresh, within a dial window opened again for it.
    if (action == sob::OfferAction::NotifyOnly) action = sob::OfferAction::Process;
    if (connected) {
      connectivity.connected_since[src] = t;
      dial_queue.wake_peer(src);
    }
  }
  if (record)
    record->update(action, offer.session_id, set, t);
  else
    offer_book.insert_received(src, sob::ReceivedOffer::make(offer.session_id, set, t));
  if (action == sob::OfferAction::Drop) {
    BASE_LOG_DEBUG(
        kLog, "Dropping duplicate SuperPeer signal offer; already handled over another Super Peer",
        kv("super_peer_url", u), kv("session_id", offer.session_id), kv("src_pk", src.to_string()));
    return;
  }
  BASE_LOG_TRACE(kLog, "Received SuperPeer signal offer", kv("super_peer_url", u),
                 kv("session_id", offer.session_id), kv("src_pk", src.to_string()),
                 kv("n", first.size()), kv("addrs", addrs_text(first)),
                 kv("action", sob::to_string(action)));
  if (restarted) {
    BASE_LOG_DEBUG(
        kLog,
        "PeerAuthorization began a new offer sequence; treating what is held for it as unreachable",
        kv("super_peer_url", u), kv("session_id", offer.session_id), kv("src_pk", src.to_string()));
  }
  bool flag = restarted;
  bool first_heard = !record;
  for (const auto& q : auth_offers) {
    if (q.peer != src) continue;
    flag = flag || q.restarted;
    first_heard = first_heard || q.first_heard;
  }
  std::erase_if(auth_offers, [&](const QueuedAuthorizationOffer& q) { return q.peer == src; });
  auth_offers.push_back(
      QueuedAuthorizationOffer{sorted_unique(first), relay, src, flag, first_heard});
  if (action == sob::OfferAction::NotifyOnly) {
    BASE_LOG_DEBUG(
        kLog,
        "Not re-arming outgoing attempts; unchanged candidates and attempts already under way",
        kv("super_peer_url", u), kv("session_id", offer.session_id), kv("src_pk", src.to_string()));
    return;
  }
  arm_outgoing_attempts(src, first, relay);
}

void PeerEndpointState::arm_outgoing_attempts(const PubKey& src,
                                              const std::vector<SocketAddr>& first,
                                              const std::vector<SocketAddr>& relay) {
  const std::set<SocketAddr> set(first.begin(), first.end());
  auto unnamed = [&](const dial_pacing::DialPair& p) {
    return p.second == src && !set.contains(p.first) && !is_tunnel_mapped(p.first);
  };
  std::erase_if(under_way.attempts, unnamed);
  std::erase_if(under_way.connects, unnamed);
  std::erase_if(under_way.routes, [&](const auto& e) { return unnamed(e.first); });
  abort_unnamed(src, set);
  dial_queue.remove_peer(src);
  std::vector<dial_pacing::AttemptCandidate> attempts;
  for (const auto& a : first) {
    const bool is_relay =
        std::any_of(relay.begin(), relay.end(), [&](const SocketAddr& r) { return same_ip(r, a); });
    attempts.push_back({a, std::nullopt, is_relay ? CandidateKind::Relay : CandidateKind::Host});
  }
  // A relay candidate is also tried through this node's own tunnel to the super peer that owns
  // it: the one road left when UDP to the super peer is blocked. Where a straight dial has
  // reached that super peer's relay, it is not blocked.
  for (const auto& c : relay) {
    if (const auto owner = relay_target_owner(c); owner && relays_reached_straight.contains(*owner))
      continue;
    if (auto t = resolve_transport_addr(*this, c))
      attempts.push_back({t->first, t->second, CandidateKind::Relay});
  }
  std::stable_sort(attempts.begin(), attempts.end(), [](const auto& x, const auto& y) {
    return x.kind == CandidateKind::Relay && y.kind == CandidateKind::Host;
  });
  if (attempts.empty()) {
    BASE_LOG_TRACE(kLog, "Cleared outgoing attempt candidates", kv("peer_pk", src.to_string()));
    return;
  }
  BASE_LOG_TRACE(kLog, "Queue outgoing attempt", kv("peer_pk", src.to_string()),
                 kv("n", attempts.size()));
  if (!dial_queue.push(dial_queue::OutgoingAttempts{std::move(attempts), relay, src})) {
    BASE_LOG_DEBUG(kLog,
                   "Dial queue already holds its bound of peers; dropping the outgoing attempts",
                   kv("peer_pk", src.to_string()));
  }
}

// ---- driver timer -------------------------------------------------------------------------------

bool PeerEndpointState::arm_driver_timer(runtime::Context& cx) {
  const Instant t = now();
  if (!periodic_check) periodic_check = t + kPeriodicCheck;
  if (!portmapping_refresh)
    portmapping_refresh =
        now() + random_duration_in_range(kPortmappingRefreshMin, kPortmappingRefreshMax);
  Instant deadline = std::min(*periodic_check, *portmapping_refresh);
  // A deadline the step has already passed without acting on it must not keep the driver
  // spinning: it is looked at again one millisecond later at the soonest.
  if (driver_deadline)
    deadline = std::min(deadline, std::max(*driver_deadline, t + std::chrono::milliseconds(1)));
  if (!driver_sleep) {
    driver_sleep.emplace(runtime, deadline);
    armed_deadline = deadline;
  } else if (armed_deadline != deadline) {
    driver_sleep->reset(deadline);
    armed_deadline = deadline;
  }
  if (driver_sleep->poll(cx).is_pending()) return false;
  const Instant fired = now();
  if (*periodic_check <= fired) {
    periodic_check = fired + kPeriodicCheck;
    if (transport) transport->expire_tunnel_mappings(fired);
  }
  if (*portmapping_refresh <= fired) {
    portmapping_refresh =
        fired + random_duration_in_range(kPortmappingRefreshMin, kPortmappingRefreshMax);
    request_port_mapping();
  }
  armed_deadline.reset();
  return true;
}

// ---- PeerEndpointInner
// ----------------------------------------------------------------------------

PeerEndpointInner::Guard PeerEndpointInner::lock() {
  auto g = state_.lock();
  if (!g) base::fatal("endpoint state lock poisoned");
  return std::move(*g);
}

runtime::Waker PeerEndpointState::take_driver_waker() {
  runtime::Waker w = std::move(driver_waker);
  driver_waker.reset();
  if (!w) driver_wake_missed = true;
  return w;
}

bool PeerEndpointState::arm_driver_waker(const runtime::Waker& waker) {
  if (!driver_waker) driver_waker = waker;
  return std::exchange(driver_wake_missed, false);
}

void PeerEndpointInner::wake_driver() {
  runtime::Waker w = lock()->take_driver_waker();
  if (w) w.wake();
}

void PeerEndpointInner::end_candidate_attempt(const AttemptKey& key, bool unanswered) {
  bool queued;
  {
    auto g = lock();
    queued = g->end_candidate_attempt(key, unanswered);
  }
  if (queued) wake_driver();
}

void PeerEndpointInner::end_candidate_attempt_on_drop(const AttemptKey& key) {
  runtime::Waker w;
  {
    auto g = lock_ignoring_poison();
    if (g->end_candidate_attempt(key)) w = g->take_driver_waker();
  }
  if (w) w.wake();
}

bool PeerEndpointInner::on_connection_adopted(const AttemptKey& key, bool relayed, bool complete) {
  bool indirect = relayed;
  bool queued;
  {
    auto g = lock();
    if (!indirect)
      indirect = g->under_way.route_of(key.candidate, key.peer).has_value() ||
                 g->is_relay_target_ip(key.candidate);
    if (complete) {
      g->give_up_outranked(key, indirect);
      g->note_straight_relay_dial(key, /*answered=*/true);
    }
    // A connection whose handshake is done is the peer's connection before the convergence pass
    // reports it: its route stays paced, so that another dial on it does not go out at once.
    g->forget_attempt(key, complete);
    if (!indirect) g->dial_queue.remove_peer(key.peer);
    queued = g->dial_queue.size() != 0;
  }
  if (queued) wake_driver();
  return indirect;
}

std::expected<CandidateConnect, PeerEndpointError> PeerEndpointInner::connect_candidate(
    const AttemptKey& key, CandidateKind kind) {
  std::expected<tls::node::ClientConfig, std::string> config;
  bool early = false;
  std::optional<quorel::Endpoint> quic;
  {
    auto g = lock();
    if (g->closed || g->driver_stopped) {
      g->forget_attempt(key);
      return std::unexpected(PeerEndpointError{PeerEndpointError::Kind::EndpointClosed, {}});
    }
    const dial_pacing::DialPair pair{key.candidate, key.peer};
    g->under_way.attempts.erase(pair);
    if (!g->under_way.connects.insert(pair).second)
      return std::unexpected(PeerEndpointError{PeerEndpointError::Kind::DuplicateEndpoint, {}});
    config = g->tls.node_peer_client_configs->node_peer_client_config(key.peer);
    early = g->tls.node_peer_early_data;
    quic.emplace(*g->quic);
  }
  if (!config) base::fatal(config.error());
  auto client = quorel_proto::ClientConfig::create(config->crypto);
  client.set_transport(config->transport);
  if (kind == CandidateKind::Host && !is_tunnel_mapped(key.candidate))
    client.first_datagram_hop_limit = quorel_proto::NatExtensionState::kOpenerHopLimit;
  auto c =
      quic->connect_with(std::move(client), key.candidate, tls::node::node_server_name(key.peer));
  if (!c) {
    end_candidate_attempt(key);
    return std::unexpected(
        PeerEndpointError{PeerEndpointError::Kind::Rejected, c.error().to_string()});
  }
  if (early) {
    auto e = std::move(*c).into_0rtt();
    if (e) return CandidateConnect{std::move(*e)};
    return CandidateConnect{std::move(e.error())};
  }
  return CandidateConnect{std::move(*c)};
}

}  // namespace tavrine_p2p::endpoint
