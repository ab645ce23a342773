#include "quorel-proto/nat_traversal.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace quorel_proto {
namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
}  // namespace
namespace {

using Err = NatExtensionError;
using K = NatExtensionError::Kind;
constexpr std::uint64_t kMaxVarInt = (std::uint64_t{1} << 62) - 1;

std::unexpected<Err> fail(K k) {
  return std::unexpected(Err{k, {}});
}

Ipv4Addr mapped_v4(const Ipv6Addr& a) {
  return Ipv4Addr{{a.octets[12], a.octets[13], a.octets[14], a.octets[15]}};
}

Ipv6Addr to_mapped(const Ipv4Addr& a) {
  Ipv6Addr v6;
  v6.octets[10] = v6.octets[11] = 0xff;
  std::copy(a.octets.begin(), a.octets.end(), v6.octets.begin() + 12);
  return v6;
}

}  // namespace

std::string NatExtensionError::to_string() const {
  switch (kind) {
    case K::TooManyAddresses:
      return "Tried to add too many addresses to their advertised set";
    case K::WrongConnectionSide:
      return "Not allowed for this endpoint's connection side";
    case K::ExtensionNotNegotiated:
      return "z9's nat traversal was not negotiated";
    case K::NotEnoughAddresses:
      return "Not enough addresses";
    case K::Multipath:
      return "Failed to establish paths " + path_error;
    case K::Closed:
      return "The connection is already closed";
  }
  return {};
}

SocketAddr fold_mapped(const SocketAddr& a) {
  if (!a.ip.is_v4() && a.ip.v6().is_v4_mapped()) return {mapped_v4(a.ip.v6()), a.port};
  return a;
}

std::optional<SocketAddr> map_to_socket_family(const SocketAddr& a, bool ipv6_capable) {
  if (ipv6_capable) {
    if (a.ip.is_v4()) return SocketAddr{to_mapped(a.ip.v4()), a.port};
    return a;
  }
  if (a.ip.is_v4()) return a;
  if (a.ip.v6().is_v4_mapped()) return SocketAddr{mapped_v4(a.ip.v6()), a.port};
  return std::nullopt;
}

bool is_probe_target(const SocketAddr& addr) {
  if (addr.port == 0) return false;
  const SocketAddr a = fold_mapped(addr);
  if (a.ip.is_v4()) {
    const auto& o = a.ip.v4().octets;
    if (o[0] == 0) return false;                   // this network, unspecified
    if (o[0] == 127) return false;                 // loopback
    if (o[0] >= 224 && o[0] <= 239) return false;  // multicast
    if (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255) return false;  // broadcast
    return true;
  }
  const auto& o = a.ip.v6().octets;
  if (o[0] == 0xff) return false;  // multicast
  bool zero_prefix = std::all_of(o.begin(), o.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && (o[15] == 0 || o[15] == 1)) return false;  // unspecified, loopback
  return true;
}

NatExtensionState NatExtensionState::client(std::uint64_t max_remote, std::uint64_t max_local) {
  NatExtensionState s;
  Client c;
  c.max_remote_addresses = max_remote;
  c.max_local_addresses = max_local;
  s.state_ = std::move(c);
  return s;
}

NatExtensionState NatExtensionState::server(std::uint64_t max_remote, std::uint64_t max_local) {
  NatExtensionState s;
  Server c;
  c.max_remote_addresses = max_remote;
  c.max_local_addresses = max_local;
  s.state_ = std::move(c);
  return s;
}

std::expected<std::optional<frame::AddAddress>, NatExtensionError>
NatExtensionState::add_local_address(const SocketAddr& addr) {
  const SocketAddr a = fold_mapped(addr);
  if (auto* s = std::get_if<Server>(&state_)) {
    if (s->local_addresses.count(a)) return std::optional<frame::AddAddress>();
    if (s->local_addresses.size() >= s->max_local_addresses) return fail(K::TooManyAddresses);
    const std::uint64_t seq = s->next_seq;
    s->next_seq = std::min(seq + 1, kMaxVarInt);
    s->local_addresses[a] = seq;
    return std::optional<frame::AddAddress>(frame::AddAddress{seq, a.ip, a.port});
  }
  if (auto* c = std::get_if<Client>(&state_)) {
    if (c->local_addresses.size() < c->max_local_addresses) {
      c->local_addresses.insert(a);
    } else if (!c->local_addresses.count(a)) {
      return fail(K::TooManyAddresses);
    }
    return std::optional<frame::AddAddress>();
  }
  return fail(K::ExtensionNotNegotiated);
}

std::expected<std::optional<std::uint64_t>, NatExtensionError>
NatExtensionState::remove_local_address(const SocketAddr& addr) {
  const SocketAddr a = fold_mapped(addr);
  if (auto* s = std::get_if<Server>(&state_)) {
    auto it = s->local_addresses.find(a);
    if (it == s->local_addresses.end()) return std::optional<std::uint64_t>();
    const std::uint64_t seq = it->second;
    s->local_addresses.erase(it);
    return std::optional<std::uint64_t>(seq);
  }
  if (auto* c = std::get_if<Client>(&state_)) {
    c->local_addresses.erase(a);
    return std::optional<std::uint64_t>();
  }
  return fail(K::ExtensionNotNegotiated);
}

bool NatExtensionState::no_conflicting_candidate(const frame::AddAddress& f) const {
  const auto* c = std::get_if<Client>(&state_);
  if (!c) return true;
  auto it = c->remote_candidates.find(f.seq_no);
  return it == c->remote_candidates.end() ||
         it->second.address == fold_mapped(SocketAddr{f.ip, f.port});
}

std::expected<std::optional<NatTraversalEvent>, NatExtensionError>
NatExtensionState::on_add_address(const frame::AddAddress& f, bool ipv6_capable) {
  if (std::holds_alternative<std::monostate>(state_)) return fail(K::ExtensionNotNegotiated);
  auto* c = std::get_if<Client>(&state_);
  if (!c) return fail(K::WrongConnectionSide);
  const SocketAddr a = fold_mapped(SocketAddr{f.ip, f.port});
  auto it = c->remote_candidates.find(f.seq_no);
  if (it != c->remote_candidates.end() && it->second.address == a)
    return std::optional<NatTraversalEvent>();
  if (it == c->remote_candidates.end() && c->remote_candidates.size() >= c->max_remote_addresses)
    return fail(K::TooManyAddresses);
  c->remote_candidates[f.seq_no] = {a, {false, kAddedRetries}};
  // The server may be probing this node's addresses already, from the address just learnt, in a
  // round this node started before it knew of it: an opener now lets those probes in rather
  // than leaving a NAT that takes unasked packets to move this node's own probes to another port.
  if (c->round > 0) {
    auto mapped = map_to_socket_family(a, ipv6_capable);
    if (mapped && is_probe_target(*mapped)) c->pending_openers.insert(*mapped);
  }
  return std::optional<NatTraversalEvent>(
      NatTraversalEvent{NatTraversalEvent::Kind::AddressAdded, a});
}

std::expected<std::optional<NatTraversalEvent>, NatExtensionError>
NatExtensionState::on_remove_address(const frame::RemoveAddress& f) {
  if (std::holds_alternative<std::monostate>(state_)) return fail(K::ExtensionNotNegotiated);
  auto* c = std::get_if<Client>(&state_);
  if (!c) return fail(K::WrongConnectionSide);
  auto it = c->remote_candidates.find(f.seq_no);
  if (it == c->remote_candidates.end()) return std::optional<NatTraversalEvent>();
  const SocketAddr a = it->second.address;
  c->remote_candidates.erase(it);
  return std::optional<NatTraversalEvent>(
      NatTraversalEvent{NatTraversalEvent::Kind::AddressRemoved, a});
}

std::expected<NatExtensionState::Round, NatExtensionError> NatExtensionState::initiate_round(
    bool ipv6_capable) {
  if (std::holds_alternative<std::monostate>(state_)) return fail(K::ExtensionNotNegotiated);
  auto* c = std::get_if<Client>(&state_);
  if (!c) return fail(K::WrongConnectionSide);
  if (c->local_addresses.empty()) return fail(K::NotEnoughAddresses);
  c->round = std::min(c->round + 1, kMaxVarInt);
  c->attempts = 0;
  c->probes.clear();
  c->pending_openers.clear();
  c->pending_probes.clear();
  c->riding_probes.clear();
  for (auto& [_, cand] : c->remote_candidates) {
    auto mapped = map_to_socket_family(cand.address, ipv6_capable);
    if (mapped && is_probe_target(*mapped)) {
      // The opener now; the full probes from the first retry on, one more of them for the one
      // the opener took the place of.
      c->pending_openers.insert(*mapped);
      cand.retry = {false, kRoundRetries + 1};
    } else {
      if (!mapped) {
        BASE_LOG_TRACE(kLog, "not using IPv6 NAT candidate for IPv4 socket",
                       base::log::kv("ip_port", to_string(cand.address)));
      }
      cand.retry = {false, 0};
    }
  }
  Round r;
  for (const auto& a : c->local_addresses)
    r.reach_out.push_back(frame::ReachOut{c->round, a.ip, a.port});
  r.probes.assign(c->pending_openers.begin(), c->pending_openers.end());
  BASE_LOG_TRACE(kLog, "initiating NAT traversal round", base::log::kv("round", c->round),
                 base::log::kv("reach_out", r.reach_out.size()),
                 base::log::kv("to_probe", r.probes.size()));
  return r;
}

std::expected<bool, NatExtensionError> NatExtensionState::on_reach_out(const frame::ReachOut& f,
                                                                       bool ipv6_capable) {
  if (std::holds_alternative<std::monostate>(state_)) return fail(K::ExtensionNotNegotiated);
  auto* s = std::get_if<Server>(&state_);
  if (!s) return fail(K::WrongConnectionSide);
  if (f.round < s->round) {
    BASE_LOG_TRACE(kLog, "ignoring REACH_OUT for previous round",
                   base::log::kv("current_round", s->round));
    return false;
  }
  auto target = map_to_socket_family(SocketAddr{f.ip, f.port}, ipv6_capable);
  if (!target) {
    BASE_LOG_TRACE(kLog, "Ignoring IPv6 REACH_OUT frame due to not supporting IPv6 locally");
    return false;
  }
  if (!is_probe_target(*target)) return false;
  bool new_round = false;
  if (f.round > s->round) {
    s->round = f.round;
    s->attempts = 0;
    s->round_targets.clear();
    s->probes.clear();
    s->pending_openers.clear();
    s->pending_probes.clear();
    s->riding_probes.clear();
    new_round = true;
  } else {
    if (s->round_targets.count(*target)) return false;
    if (s->round_targets.size() >= s->max_remote_addresses) return fail(K::TooManyAddresses);
  }
  // The opener now; the full probes from the first retry on, one more of them for the one the
  // opener took the place of.
  s->round_targets[*target] = {false, kRoundRetries + 1};
  s->pending_openers.insert(*target);
  return new_round;
}

bool NatExtensionState::on_probe_response(std::uint64_t token, const NetworkPath& arrival) {
  auto handle = [&](auto& st) -> std::optional<SocketAddr> {
    auto it = st.probes.find(token);
    if (it == st.probes.end()) return std::nullopt;
    if (it->second != arrival.remote) {
      // The probe stays outstanding.
      BASE_LOG_DEBUG(kLog, "PATH_RESPONSE matched a NAT traversal probe but mismatching addr",
                     base::log::kv("network_path.remote", to_string(arrival.remote)),
                     base::log::kv("expected_remote", to_string(it->second)),
                     base::log::kv("challenge", token));
      return std::nullopt;
    }
    SocketAddr a = it->second;
    st.probes.erase(it);
    if (auto r = st.riding_probes.find(a); r != st.riding_probes.end()) r->second = kRoundRetries;
    return a;
  };
  if (auto* c = std::get_if<Client>(&state_)) {
    auto a = handle(*c);
    if (!a) return false;
    BASE_LOG_TRACE(kLog, "Received valid NAT traversal probe response",
                   base::log::kv("network_path", arrival.to_string()),
                   base::log::kv("challenge", token));
    c->paths_to_open.push_back(arrival);
    const SocketAddr folded = fold_mapped(*a);
    bool advertised = false;
    for (auto& [_, cand] : c->remote_candidates) {
      if (cand.address == folded) {
        cand.retry.done = true;
        advertised = true;
      }
    }
    if (!advertised)
      BASE_LOG_TRACE(kLog, "probe opened un-advertised address, peer likely behind DEDN");
    return true;
  }
  if (auto* s = std::get_if<Server>(&state_)) {
    auto a = handle(*s);
    if (!a) return false;
    if (auto it = s->round_targets.find(*a); it != s->round_targets.end()) it->second = {true, 0};
    return true;
  }
  return false;
}

void NatExtensionState::requeue_probes(bool ipv6_capable) {
  if (auto* c = std::get_if<Client>(&state_)) {
    c->attempts = static_cast<std::uint8_t>(std::min(c->attempts + 1, 255));
    for (auto& [_, cand] : c->remote_candidates) {
      if (cand.retry.done || cand.retry.remaining == 0) continue;
      --cand.retry.remaining;
      auto mapped = map_to_socket_family(cand.address, ipv6_capable);
      if (!mapped) {
        BASE_LOG_TRACE(kLog, "skipping IPv6 NAT candidate for IPv4 socket",
                       base::log::kv("ip_port", to_string(cand.address)));
      } else if (is_probe_target(*mapped)) {
        c->pending_probes.insert(*mapped);
      }
    }
  } else if (auto* s = std::get_if<Server>(&state_)) {
    s->attempts = static_cast<std::uint8_t>(std::min(s->attempts + 1, 255));
    for (auto& [addr, retry] : s->round_targets) {
      if (retry.done || retry.remaining == 0) continue;
      --retry.remaining;
      s->pending_probes.insert(addr);
    }
  }
}

std::optional<Duration> NatExtensionState::retry_delay(Duration initial_rtt) const {
  std::uint8_t attempts = 0;
  bool any = false;
  if (auto* c = std::get_if<Client>(&state_)) {
    attempts = c->attempts;
    for (const auto& [_, cand] : c->remote_candidates)
      any |= !cand.retry.done && cand.retry.remaining > 0;
  } else if (auto* s = std::get_if<Server>(&state_)) {
    attempts = s->attempts;
    for (const auto& [_, r] : s->round_targets) any |= !r.done && r.remaining > 0;
  }
  if (!any) return std::nullopt;
  const Duration step = initial_rtt / 10;
  const Duration d =
      attempts == 0 ? step : step * (std::int64_t{1} << (std::min<int>(attempts, 8) - 1));
  return std::min<Duration>(d, std::chrono::seconds(2));
}

std::optional<NatExtensionState::Probe> NatExtensionState::next_probe() {
  auto take = [](auto& st) -> std::optional<Probe> {
    for (auto* pending : {&st.pending_openers, &st.pending_probes}) {
      if (pending->empty()) continue;
      Probe p{*pending->begin(), std::nullopt};
      if (pending == &st.pending_openers) p.hop_limit = kOpenerHopLimit;
      pending->erase(pending->begin());
      return p;
    }
    return std::nullopt;
  };
  if (auto* c = std::get_if<Client>(&state_)) return take(*c);
  if (auto* s = std::get_if<Server>(&state_)) return take(*s);
  return std::nullopt;
}

void NatExtensionState::record_probe(std::uint64_t token, const SocketAddr& a) {
  if (auto* c = std::get_if<Client>(&state_)) c->probes[token] = a;
  if (auto* s = std::get_if<Server>(&state_)) s->probes[token] = a;
}

bool NatExtensionState::take_riding_probe(const SocketAddr& a) {
  auto take = [&](auto& st) {
    auto it = st.riding_probes.find(a);
    if (it == st.riding_probes.end()) {
      // Any address can send a challenge: the record stays within the candidates' bound.
      if (st.riding_probes.size() >= st.max_remote_addresses) return false;
      it = st.riding_probes.emplace(a, 0).first;
    }
    if (it->second >= kRoundRetries) return false;
    ++it->second;
    return true;
  };
  if (auto* c = std::get_if<Client>(&state_)) return take(*c);
  if (auto* s = std::get_if<Server>(&state_)) return take(*s);
  return false;
}

std::vector<NetworkPath> NatExtensionState::take_paths_to_open() {
  auto* c = std::get_if<Client>(&state_);
  if (!c) return {};
  return std::exchange(c->paths_to_open, {});
}

void NatExtensionState::requeue_path_to_open(NetworkPath p) {
  if (auto* c = std::get_if<Client>(&state_)) c->paths_to_open.push_back(std::move(p));
}

std::expected<std::vector<SocketAddr>, NatExtensionError> NatExtensionState::local_addresses()
    const {
  if (auto* c = std::get_if<Client>(&state_))
    return std::vector<SocketAddr>(c->local_addresses.begin(), c->local_addresses.end());
  if (auto* s = std::get_if<Server>(&state_)) {
    std::vector<SocketAddr> out;
    for (const auto& [a, _] : s->local_addresses) out.push_back(a);
    return out;
  }
  return fail(K::ExtensionNotNegotiated);
}

std::expected<std::vector<SocketAddr>, NatExtensionError> NatExtensionState::remote_addresses()
    const {
  if (std::holds_alternative<std::monostate>(state_)) return fail(K::ExtensionNotNegotiated);
  auto* c = std::get_if<Client>(&state_);
  if (!c) return fail(K::WrongConnectionSide);
  std::vector<SocketAddr> out;
  for (const auto& [_, cand] : c->remote_candidates) out.push_back(cand.address);
  return out;
}

std::expected<std::vector<SocketAddr>, NatExtensionError> NatExtensionState::round_addresses()
    const {
  if (std::holds_alternative<std::monostate>(state_)) return fail(K::ExtensionNotNegotiated);
  auto* s = std::get_if<Server>(&state_);
  if (!s) return fail(K::WrongConnectionSide);
  std::vector<SocketAddr> out;
  for (const auto& [a, _] : s->round_targets) out.push_back(a);
  return out;  // the map keeps them in ascending order
}

std::uint64_t NatExtensionState::round() const {
  if (auto* c = std::get_if<Client>(&state_)) return c->round;
  if (auto* s = std::get_if<Server>(&state_)) return s->round;
  return 0;
}

std::size_t NatExtensionState::pending_probe_count() const {
  if (auto* c = std::get_if<Client>(&state_))
    return c->pending_openers.size() + c->pending_probes.size();
  if (auto* s = std::get_if<Server>(&state_))
    return s->pending_openers.size() + s->pending_probes.size();
  return 0;
}

std::size_t NatExtensionState::outstanding_probe_count() const {
  if (auto* c = std::get_if<Client>(&state_)) return c->probes.size();
  if (auto* s = std::get_if<Server>(&state_)) return s->probes.size();
  return 0;
}

}  // namespace quorel_proto
