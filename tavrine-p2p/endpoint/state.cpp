#include "tavrine-p2p/endpoint/state.hpp"

#include <algorithm>
#include <cstring>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/siphash.hpp"

namespace tavrine_p2p::endpoint {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::state";
constexpr std::size_t kEventBudget = 138;
constexpr Duration kPeriodicCheck = std::chrono::seconds(30);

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

void PeerEndpointState::forget_attempt(const AttemptKey& key) {
  outgoing.erase(key);
  connecting.erase(key);
  tunnel_attempts.erase(key);
  if (auto it = dial_book.find(key); it != dial_book.end()) {
    it->second.detach();
    dial_book.erase(it);
  }
}

bool PeerEndpointState::end_candidate_attempt(const AttemptKey& key) {
  forget_attempt(key);
  return !dial_queue.empty();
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
  std::vector<SocketAddr> out;
  auto in_scope = [&](const std::string& url) { return !scope || scope->contains(url); };
  for (const auto& [url, targets] : relay_targets) {
    if (!advertised_super_peers.contains(url) || !in_scope(url)) continue;
    for (const auto& t : targets) out.push_back(t);
  }
  for (const auto& h : host_candidates) out.push_back(h);
  for (const auto& [url, addrs] : observed_addresses) {
    for (const auto& a : addrs) out.push_back(a);
  }
  for (const auto& [url, ip] : observed_public_ips) {
    for (const auto& h : host_candidates) {
      SocketAddr a{ip, h.port, 0, 0};
      if (auto f = filter_candidate_addr(a, mode)) out.push_back(*f);
    }
  }
  return sorted_unique(std::move(out));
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

std::expected<std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>, std::string>
PeerEndpointState::offer_candidates(const std::set<std::string>* scope) const {
  auto local = collect_local_candidates(scope);
  if (local.empty()) return std::unexpected("no endpoint candidates available for SuperPeer signaling");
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
  for (const auto& [url, h] : super_peers) {
    if (!scope || scope->contains(url)) targets.emplace_back(url, h);
  }
  if (targets.empty()) return std::unexpected("no SuperPeer endpoints available");
  auto lists = offer_candidates(scope);
  if (!lists) return std::unexpected(lists.error());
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
  host_candidates = std::move(filtered);
  host_candidates_changed = true;
  BASE_LOG_DEBUG(kLog, "Local host candidate set changed",
                 kv("host", addrs_text({host_candidates.begin(), host_candidates.end()})));
  return true;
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
  if (!outgoing.contains(key) && !connecting.contains(key)) {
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
  std::erase_if(outgoing, [&](const AttemptKey& k) { return k.peer == pk; });
  std::erase_if(connecting, [&](const AttemptKey& k) { return k.peer == pk; });
  std::erase_if(tunnel_attempts, [&](const auto& e) { return e.first.peer == pk; });
  connected_peers.erase(pk);
  direct_peers.erase(pk);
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
    if (!super_peers.contains(url)) {
      BASE_LOG_TRACE(kLog, "Dropping event from a Super Peer that is no longer in the set",
                     kv("super_peer_url", url));
      continue;
    }
    auto sender = [&]() -> DriverEventSender* {
      auto it = super_peer_senders.find(url);
      return it == super_peer_senders.end() ? nullptr : &it->second;
    };
    auto super_peer_config = [&] {
      auto c = quorel_proto::ClientConfig::create(tls.super_peer_h3.crypto);
      c.set_transport(tls.super_peer_h3.transport);
      return c;
    };
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, StateEvent::SuperPeerQuicConnect>) {
            if (!ev.url.url().has_host()) base::fatal("validated https URL must have host");
            auto host = std::string(ev.url.url().host());
            auto c = quic->connect_with(super_peer_config(), e.address, host);
            if (!c) {
              BASE_LOG_TRACE(kLog, "Super Peer QUIC connect request failed",
                             kv("super_peer_url", url), kv("addr", base::to_string(e.address)),
                             kv("error", c.error().to_string()));
              if (auto* s = sender())
                (void)s->send(SuperPeerDriverEvent{SuperPeerDriverEvent::QuicConnectFailed{
                    c.error().to_string()}});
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
                (void)s->send(SuperPeerDriverEvent{SuperPeerDriverEvent::QuicConnecting{
                    std::move(early.error()), e.address}});
              }
              return;
            }
            (void)s->send(SuperPeerDriverEvent{
                SuperPeerDriverEvent::QuicConnecting{std::move(*c), e.address}});
          } else if constexpr (std::is_same_v<T, StateEvent::FixedTargetQuicConnect>) {
            auto* s = sender();
            if (!s) return;
            if (!ev.url.url().has_host()) base::fatal("validated https URL must have host");
            auto host = std::string(ev.url.url().host());
            auto c = quic->connect_with(super_peer_config(), e.address, host);
            if (!c) {
              BASE_LOG_TRACE(kLog, "Super Peer QUIC connect for a fixed-target tunnel failed",
                             kv("super_peer_url", url), kv("addr", base::to_string(e.address)),
                             kv("target", base::to_string(e.target)),
                             kv("error", c.error().to_string()));
              (void)s->send(SuperPeerDriverEvent{
                  SuperPeerDriverEvent::FixedTargetConnectFailed{e.target}});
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
          } else if constexpr (std::is_same_v<T, StateEvent::SuperPeerLost>) {
            advertised_super_peers.erase(url);
          } else if constexpr (std::is_same_v<T, StateEvent::ObservedAddresses>) {
            std::set<SocketAddr> observed;
            for (const auto& a : e.addresses) {
              if (auto f = filter_candidate_addr(a, mode)) observed.insert(*f);
            }
            if (observed.empty())
              observed_addresses.erase(url);
            else
              observed_addresses[url] = std::move(observed);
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
  }
  return true;
}

void PeerEndpointState::handle_signal_offer(const SuperPeerUrl& url, StateEvent::SignalOffer offer) {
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
      if (auto it = super_peers.find(*owner); it != super_peers.end())
        it->second->request_fixed_target_tunnel(c);
    }
  }
  const std::vector<SocketAddr>& first = mapped;
  sob::CandidateSet set(first.begin(), first.end());
  const Instant t = now();
  auto* record = offer_book.received(src);
  const bool connected = connected_peers.contains(src);
  const bool under_way =
      dial_queue.contains(src) ||
      std::any_of(outgoing.begin(), outgoing.end(), [&](const AttemptKey& k) { return k.peer == src; }) ||
      std::any_of(connecting.begin(), connecting.end(), [&](const AttemptKey& k) { return k.peer == src; });
  const auto action = sob::classify_offer(record, offer.session_id, set, connected, under_way, t);
  const auto high = static_cast<std::uint32_t>(offer.session_id >> 32);
  const auto low = static_cast<std::uint32_t>(offer.session_id);
  const bool restarted = record && high != record->latest_high && (low == 0 || record->continued);
  if (record)
    record->update(action, offer.session_id, set, t);
  else
    offer_book.insert_received(src, sob::ReceivedOffer::make(offer.session_id, set, t));
  if (action == sob::OfferAction::Drop) {
    BASE_LOG_DEBUG(kLog, "Dropping duplicate SuperPeer signal offer; already handled over another Super Peer",
                   kv("super_peer_url", u), kv("session_id", offer.session_id),
                   kv("src_pk", src.to_string()));
    return;
  }
  BASE_LOG_TRACE(kLog, "Received SuperPeer signal offer", kv("super_peer_url", u),
                 kv("session_id", offer.session_id), kv("src_pk", src.to_string()),
                 kv("n", first.size()), kv("addrs", addrs_text(first)),
                 kv("action", sob::to_string(action)));
  if (restarted) {
    BASE_LOG_DEBUG(kLog, "PeerAuthorization began a new offer sequence; treating what is held for it as unreachable",
                   kv("super_peer_url", u), kv("session_id", offer.session_id),
                   kv("src_pk", src.to_string()));
  }
  bool flag = restarted;
  for (const auto& q : auth_offers) {
    if (q.peer == src && q.restarted) flag = true;
  }
  std::erase_if(auth_offers, [&](const QueuedAuthorizationOffer& q) { return q.peer == src; });
  auth_offers.push_back(QueuedAuthorizationOffer{sorted_unique(first), relay, src, flag});
  if (action == sob::OfferAction::NotifyOnly) {
    BASE_LOG_DEBUG(kLog, "Not re-arming outgoing attempts; unchanged candidates and attempts already under way",
                   kv("super_peer_url", u), kv("session_id", offer.session_id),
                   kv("src_pk", src.to_string()));
    return;
  }
  auto unnamed = [&](const AttemptKey& k) {
    return k.peer == src && !set.contains(k.candidate) && !is_tunnel_mapped(k.candidate);
  };
  std::erase_if(outgoing, unnamed);
  std::erase_if(connecting, unnamed);
  std::erase_if(tunnel_attempts, [&](const auto& e) { return unnamed(e.first); });
  abort_unnamed(src, set);
  dial_queue.remove_peer(src);
  std::vector<OutgoingAttempt> attempts;
  for (const auto& a : first) {
    const bool is_relay = std::any_of(relay.begin(), relay.end(),
                                      [&](const SocketAddr& r) { return same_ip(r, a); });
    attempts.push_back({a, std::nullopt, is_relay ? CandidateKind::Relay : CandidateKind::Host});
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
  if (!dial_queue.enqueue(DialQueueEntry{std::move(attempts), relay, src})) {
    BASE_LOG_DEBUG(kLog, "Dial queue already holds its bound of peers; dropping the outgoing attempts",
                   kv("peer_pk", src.to_string()));
  }
}

// ---- driver timer -------------------------------------------------------------------------------

bool PeerEndpointState::arm_driver_timer(runtime::Context& cx) {
  const Instant t = now();
  if (!periodic_check) periodic_check = t + kPeriodicCheck;
  Instant deadline = *periodic_check;
  // A deadline the step has already passed without acting on it must not keep the driver
  // spinning: it is looked at again one millisecond later at the soonest.
  if (driver_deadline) deadline = std::min(deadline, std::max(*driver_deadline, t + std::chrono::milliseconds(1)));
  if (!driver_sleep) {
    driver_sleep.emplace(runtime, deadline);
    armed_deadline = deadline;
  } else if (armed_deadline != deadline) {
    driver_sleep->reset(deadline);
    armed_deadline = deadline;
  }
  if (driver_sleep->poll(cx).is_pending()) return false;
  const Instant fired = now();
  if (*periodic_check <= fired) periodic_check = fired + kPeriodicCheck;
  armed_deadline.reset();
  return true;
}

// ---- PeerEndpointInner ----------------------------------------------------------------------------

PeerEndpointInner::Guard PeerEndpointInner::lock() {
  auto g = state_.lock();
  if (!g) base::fatal("endpoint state lock poisoned");
  return std::move(*g);
}

void PeerEndpointInner::wake_driver() {
  runtime::Waker w;
  {
    auto g = lock();
    w = std::move(g->driver_waker);
    g->driver_waker.reset();
  }
  if (w) w.wake();
}

void PeerEndpointInner::end_candidate_attempt(const AttemptKey& key) {
  bool queued;
  {
    auto g = lock();
    queued = g->end_candidate_attempt(key);
  }
  if (queued) wake_driver();
}

void PeerEndpointInner::end_candidate_attempt_on_drop(const AttemptKey& key) {
  runtime::Waker w;
  {
    auto g = lock_ignoring_poison();
    if (g->end_candidate_attempt(key)) {
      w = std::move(g->driver_waker);
      g->driver_waker.reset();
    }
  }
  if (w) w.wake();
}

bool PeerEndpointInner::on_connection_adopted(const AttemptKey& key, bool relayed) {
  bool indirect = relayed;
  bool queued;
  {
    auto g = lock();
    if (!indirect) indirect = g->tunnel_attempts.contains(key) || g->is_relay_target_ip(key.candidate);
    g->forget_attempt(key);
    if (!indirect) g->dial_queue.remove_peer(key.peer);
    queued = !g->dial_queue.empty();
  }
  if (queued) wake_driver();
  return indirect;
}

std::expected<CandidateConnect, PeerEndpointError> PeerEndpointInner::connect_candidate(
    const AttemptKey& key) {
  std::expected<tls::node::ClientConfig, std::string> config;
  bool early = false;
  std::optional<quorel::Endpoint> quic;
  {
    auto g = lock();
    if (g->closed || g->driver_stopped) {
      g->forget_attempt(key);
      return std::unexpected(PeerEndpointError{PeerEndpointError::Kind::EndpointClosed, {}});
    }
    g->outgoing.erase(key);
    if (!g->connecting.insert(key).second)
      return std::unexpected(PeerEndpointError{PeerEndpointError::Kind::DuplicateEndpoint, {}});
    config = g->tls.node_peer_client_configs->node_peer_client_config(key.peer);
    early = g->tls.node_peer_early_data;
    quic.emplace(*g->quic);
  }
  if (!config) base::fatal(config.error());
  auto client = quorel_proto::ClientConfig::create(config->crypto);
  client.set_transport(config->transport);
  auto c = quic->connect_with(std::move(client), key.candidate,
                              tls::node::node_server_name(key.peer));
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
