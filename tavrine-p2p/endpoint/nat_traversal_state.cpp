/*
 * Decides when the client side of a connection starts QUIC NAT traversal rounds, and which local
 * addresses the connection advertises to its peer. Updates, offers and the loss of a direct path
 * go through schedule_round, which runs a round at once or leaves a time in deferred_round_at for
 * on_deferred_round. A round that starts spends a token and, while no direct path exists, arms a
 * follow-up at growing intervals. Separately, sync_local_candidates filters the local addresses
 * and applies the difference to the connection, with applied_candidates recording what was
 * accepted. No clock is read here: the caller passes `now`.
 */
#include "tavrine-p2p/endpoint/nat_traversal_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log/log.hpp"

namespace tavrine_p2p::endpoint::nat_traversal_state {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::nat_traversal_state";
using base::log::kv;

std::string addrs_text(const auto& addrs) {
  std::string s = "[";
  bool first = true;
  for (const auto& a : addrs) {
    if (!first) s += ", ";
    first = false;
    s += base::to_string(a);
  }
  return s + "]";
}

// Collecting into a set merges an IPv4 address with its IPv4-mapped twin and gives the sorted
// order that std::includes needs in on_update.
std::set<SocketAddr> normalized(const std::vector<SocketAddr>& v) {
  std::set<SocketAddr> out;
  for (const auto& a : v) out.insert(normalize_nat_addr(a));
  return out;
}

std::pair<std::set<SocketAddr>, std::set<SocketAddr>> snapshot_nat_addresses(
    const NatTraversalConnection& c) {
  // An error yields two empty sets, so callers see it as a connection without addresses.
  auto r = c.nat_traversal_addresses();
  if (!r) return {};
  return {normalized(r->first), normalized(r->second)};
}

// Whole 8-second steps from `from` to `now`; 0 when `now` is earlier.
std::uint64_t refill_steps(Instant from, Instant now) {
  // spend_token can put the refill mark ahead of `now`, so this case does occur; without the check
  // the negative quotient would turn into a huge unsigned count.
  if (now <= from) return 0;
  const auto n = static_cast<std::uint64_t>((now - from) / kTokenRefill);
  return std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max());
}

std::string_view side(const NatTraversalConnection& c) {
  return c.is_server_side() ? "server" : "client";
}

std::string local_ip_text(const NatTraversalConnection& c) {
  auto ip = c.local_ip();
  return ip ? base::to_string(*ip) : std::string("none");
}

std::int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// 1 for a native IPv6 address, 0 for IPv4 or IPv4-mapped.
std::uint8_t family_flag(const SocketAddr& a) {
  if (a.ip.is_v4()) return 0;
  return a.ip.v6().is_v4_mapped() ? 0 : 1;
}

}  // namespace

std::string NatAddressError::to_string() const {
  switch (kind) {
    case Kind::NotNegotiated: return "z9 nat traversal was not negotiated";
    case Kind::Closed: return "the connection is already closed";
    case Kind::WrongSide: return "not allowed for this connection side";
    case Kind::Other: break;
  }
  return "failed to update nat traversal addresses: " + text;
}

std::string NatRoundError::to_string() const {
  switch (kind) {
    case Kind::NotNegotiated: return "z9 nat traversal was not negotiated";
    case Kind::Closed: return "the connection is already closed";
    case Kind::ClientOnly: return "nat traversal round can only be initiated by the client";
    case Kind::NotEnoughAddresses: return "not enough nat traversal addresses available";
    case Kind::Other: break;
  }
  return "failed to initiate nat traversal round: " + text;
}

// Kinds without a case of their own become Other and keep the library's text, which to_string then
// appends.
NatAddressError map_address_error(const quorel_proto::NatExtensionError& e) {
  using K = quorel_proto::NatExtensionError::Kind;
  switch (e.kind) {
    case K::WrongConnectionSide: return {NatAddressError::Kind::WrongSide, {}};
    case K::ExtensionNotNegotiated: return {NatAddressError::Kind::NotNegotiated, {}};
    case K::Closed: return {NatAddressError::Kind::Closed, {}};
    default: return {NatAddressError::Kind::Other, e.to_string()};
  }
}

// The wrong side is reported as ClientOnly here, since a round is the client's to start.
NatRoundError map_round_error(const quorel_proto::NatExtensionError& e) {
  using K = quorel_proto::NatExtensionError::Kind;
  switch (e.kind) {
    case K::WrongConnectionSide: return {NatRoundError::Kind::ClientOnly, {}};
    case K::ExtensionNotNegotiated: return {NatRoundError::Kind::NotNegotiated, {}};
    case K::NotEnoughAddresses: return {NatRoundError::Kind::NotEnoughAddresses, {}};
    case K::Closed: return {NatRoundError::Kind::Closed, {}};
    default: return {NatRoundError::Kind::Other, e.to_string()};
  }
}

// Gives one spelling to each address so that sets from different sources can be compared: an
// IPv4-mapped address becomes plain IPv4 with the same port, and the two fields after the port are
// zeroed for IPv6 too. A plain IPv4 address is returned as it is.
SocketAddr normalize_nat_addr(const SocketAddr& a) {
  if (a.ip.is_v4()) return a;
  const auto& o = a.ip.v6().octets;
  if (a.ip.v6().is_v4_mapped()) {
    return SocketAddr{base::Ipv4Addr{{o[12], o[13], o[14], o[15]}}, a.port, 0, 0};
  }
  return SocketAddr{a.ip, a.port, 0, 0};
}

// ---- rounds -------------------------------------------------------------------------------------

std::optional<Instant> NatTraversalState::refill_budget(Instant now) {
  // Tokens are credited for whole steps only, and the mark moves by just those steps so that the
  // remainder still counts. With 8 s steps and a mark 20 s old, up to two tokens are added and the
  // mark moves 16 s, leaving 4 s towards the next. A full budget has no mark, as nothing is
  // refilling.
  if (budget_refill_at) {
    const std::uint64_t n = refill_steps(*budget_refill_at, now);
    if (n > 0) {
      const std::uint64_t t = std::min<std::uint64_t>(std::uint64_t{budget_tokens} + n, kRoundBurst);
      budget_tokens = static_cast<std::uint32_t>(t);
      if (budget_tokens == kRoundBurst)
        budget_refill_at.reset();
      else
        *budget_refill_at += kTokenRefill * static_cast<std::int64_t>(n);
    }
  }
  // No value means that a round may run now; otherwise the result is when the next token arrives.
  if (budget_tokens > 0) return std::nullopt;
  return budget_refill_at.value_or(now) + kTokenRefill;
}

// Charges a round that has already started, so it cannot refuse. on_deferred_round does not ask
// the budget first, which is why an empty budget is handled as a debt: the refill mark moves one
// step later. With no tokens and a mark at 0 s, a round at 3 s moves the mark to 8 s, and the next
// token comes at 16 s instead of 8 s.
void NatTraversalState::spend_token(const NatTraversalConnection& c, Instant now) {
  bool taken = false;
  if (!budget_refill_at) {
    // The first token taken from a budget at rest starts the refill clock.
    if (budget_tokens > 0) {
      --budget_tokens;
      taken = true;
      budget_refill_at = now;
    } else {
      budget_refill_at = now + kTokenRefill;
    }
  } else {
    const std::uint64_t n = refill_steps(*budget_refill_at, now);
    if (n == 0) {
      if (budget_tokens > 0) {
        --budget_tokens;
        taken = true;
      } else {
        *budget_refill_at += kTokenRefill;
      }
    } else {
      // Credits the elapsed steps and takes one token in the same move. At least one step has
      // passed, so t is 1 or more and t - 1 cannot wrap. If the credit fills the budget, the
      // refill clock restarts at `now`, since time spent full earns nothing.
      const std::uint64_t t = std::min<std::uint64_t>(std::uint64_t{budget_tokens} + n, kRoundBurst);
      if (t == kRoundBurst) {
        budget_tokens = kRoundBurst - 1;
        budget_refill_at = now;
      } else {
        *budget_refill_at += kTokenRefill * static_cast<std::int64_t>(n);
        budget_tokens = static_cast<std::uint32_t>(t - 1);
      }
      taken = true;
    }
  }
  // Only the spending that takes the last token logs this; rounds run on debt stay quiet.
  if (taken && budget_tokens == 0) {
    BASE_LOG_DEBUG(kLog,
                   "Spent this connection's QUIC NAT traversal round budget; further rounds are held to the ordinary spacing",
                   kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()),
                   kv("remote", base::to_string(c.remote())), kv("burst", kRoundBurst),
                   kv("refill_ms", millis(kTokenRefill)));
  }
}

// Runs a round now if both the gap since the last round and the token budget allow it, otherwise
// defers it. `changed` picks which of the two gaps applies. True means that run_round was called,
// not that the connection accepted the round.
bool NatTraversalState::schedule_round(NatTraversalConnection& c, Instant now,
                                       std::set<SocketAddr> local, std::set<SocketAddr> remote,
                                       std::string_view trigger, bool changed) {
  Instant target;
  const bool gap_passed =
      !last_round || now >= last_round->at + (changed ? kChangedGap : kOrdinaryGap);
  if (gap_passed) {
    auto wait = refill_budget(now);
    if (!wait) {
      run_round(c, now, std::move(local), std::move(remote), trigger);
      return true;
    }
    target = *wait;
  } else {
    target = last_round->at + (changed ? kChangedGap : kOrdinaryGap);
  }
  // Only one deferred round is kept, at the earliest time asked for: with one pending at 30 s, a
  // request for 12 s moves it to 12 s, and a later request for 20 s changes nothing. The address
  // sets passed in are dropped, as on_deferred_round takes fresh ones.
  if (!deferred_round_at || target < *deferred_round_at) deferred_round_at = target;
  // A round that an event asked for must run even if a direct path exists by then, and
  // on_deferred_round drops only follow-ups.
  deferred_is_follow_up = false;
  BASE_LOG_TRACE(kLog, "Coalesced QUIC NAT traversal round into a deferred round",
                 kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()),
                 kv("trigger", trigger),
                 kv("scheduled_in_ms", target > now ? millis(target - now) : std::int64_t{0}));
  return false;
}

void NatTraversalState::run_round(NatTraversalConnection& c, Instant now, std::set<SocketAddr> local,
                                  std::set<SocketAddr> remote, std::string_view trigger) {
  auto probed = c.initiate_nat_traversal_round();
  // A round that did not start costs nothing: the budget, last_round, the spacing and any pending
  // deferred round stay as they were. A closed connection is an ordinary end and is not logged.
  if (!probed) {
    if (probed.error().kind != NatRoundError::Kind::Closed) {
      BASE_LOG_WARN(kLog, "Failed to initiate QUIC NAT traversal round",
                    kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()),
                    kv("remote", base::to_string(c.remote())), kv("local_ip", local_ip_text(c)),
                    kv("side", side(c)), kv("trigger", trigger),
                    kv("error", probed.error().to_string()));
    }
    return;
  }
  BASE_LOG_TRACE(kLog, "Initiated QUIC NAT traversal round", kv("stable_id", c.stable_id()),
                 kv("remote_pk", c.remote_pk().to_string()),
                 kv("remote", base::to_string(c.remote())), kv("local_ip", local_ip_text(c)),
                 kv("side", side(c)), kv("trigger", trigger), kv("probes", probed->size()),
                 kv("probed_addresses", addrs_text(*probed)));
  // The token is spent before the follow-up is timed below, so refill_budget there already counts
  // this round.
  spend_token(c, now);
  // on_update compares later addresses with these sets to tell whether there is anything new to
  // probe.
  last_round = LastRound{std::move(local), std::move(remote), now};
  deferred_round_at.reset();
  deferred_is_follow_up = false;
  const std::size_t open = c.open_path_count();
  // With enough paths, or with a direct one, no follow-up is armed, and the spacing goes back to
  // its start for the next time a path is missing.
  if (open >= kEnoughPaths) {
    spacing = kInitialSpacing;
    BASE_LOG_TRACE(kLog,
                   "Not arming another QUIC NAT traversal round; this connection already holds enough paths",
                   kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()),
                   kv("open_paths", open));
    return;
  }
  if (c.has_direct_path()) {
    spacing = kInitialSpacing;
    return;
  }
  // The current spacing is used first and doubled afterwards, up to its cap, so fruitless rounds
  // grow further apart. The ordinary gap is the floor, and an empty budget pushes the time on to
  // the next token; with a token in hand, the wait alone decides.
  const Duration wait = std::max(spacing, kOrdinaryGap);
  deferred_round_at = std::max(now + wait, refill_budget(now).value_or(now));
  deferred_is_follow_up = true;
  spacing = std::min(spacing * 2, kMaxSpacing);
  BASE_LOG_TRACE(kLog, "Scheduled another QUIC NAT traversal round; this one produced no direct path",
                 kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()),
                 kv("wait_ms", millis(wait)));
}

bool NatTraversalState::on_deferred_round(NatTraversalConnection& c, Instant now) {
  // Both fields are cleared before anything else, because run_round may arm the next deferred
  // round. The due time is not checked here, so the caller must call this only once it has come.
  deferred_round_at.reset();
  const bool follow_up = std::exchange(deferred_is_follow_up, false);
  if (c.is_server_side()) return false;
  // A round has no direct path yet when it starts, so it always arms a follow-up; the probes
  // usually find one within a round trip, and probing every candidate again then only costs
  // both ends a burst of padded challenges.
  if (follow_up && c.has_direct_path()) {
    spacing = kInitialSpacing;
    BASE_LOG_TRACE(
        kLog, "Dropped the follow-up QUIC NAT traversal round; the last round found a direct path",
        kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()));
    return false;
  }
  // Addresses may have changed since the round was deferred, so they are read again.
  auto [local, remote] = snapshot_nat_addresses(c);
  run_round(c, now, std::move(local), std::move(remote), "nat_traversal_deferred_round");
  return true;
}

// Does different work by side. The server watches for a new set of remote candidates, the sign
// that the client began a round; the client starts a round when its direct path goes. True reports
// either of these, and the candidate sync is then left to a later call.
bool NatTraversalState::on_direct_path_lost(NatTraversalConnection& c, Instant now) {
  if (c.is_server_side()) {
    if (auto r = c.nat_candidate_addresses()) {
      auto set = normalized(*r);
      // Forgetting the set when it empties lets the same candidates count as a new initiation when
      // they come back.
      if (set.empty()) {
        remote_round_candidates.reset();
      } else if (remote_round_candidates != set) {
        remote_round_candidates = std::move(set);
        remote_round_seen_at = now;
        BASE_LOG_TRACE(kLog, "Observed remote QUIC NAT traversal initiation",
                       kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()),
                       kv("remote", base::to_string(c.remote())), kv("local_ip", local_ip_text(c)),
                       kv("side", side(c)));
        return true;
      }
    }
  }
  const bool has = c.has_direct_path();
  // Acts on the change from having a direct path to having none, not on the lack itself: for
  // readings of yes, no, no, only the second call reaches the branch that can start a round.
  if (has || !had_direct_path) {
    had_direct_path = has;
  } else {
    had_direct_path = false;
    if (!c.is_server_side()) {
      spacing = kInitialSpacing;
      auto [local, remote] = snapshot_nat_addresses(c);
      if (schedule_round(c, now, std::move(local), std::move(remote),
                         "nat_traversal_direct_path_lost", false))
        return true;
    }
  }
  sync_local_candidates(c);
  return false;
}

// Starts a round only when there is an address that the last round did not cover. If that round
// had local addresses A and B, then A alone is no change, while A and C is one. Without a last
// round, everything counts as new. `lagged` lets an unchanged set through, but at the ordinary
// gap.
bool NatTraversalState::on_update(NatTraversalConnection& c, Instant now, bool lagged) {
  if (c.is_server_side()) return false;
  auto [local, remote] = snapshot_nat_addresses(c);
  bool changed = true;
  if (last_round && std::includes(last_round->remote.begin(), last_round->remote.end(),
                                  remote.begin(), remote.end())) {
    changed = !std::includes(last_round->local.begin(), last_round->local.end(), local.begin(),
                             local.end());
    if (!changed && !lagged) return false;
  }
  // New addresses make earlier fruitless rounds a poor guide, so the follow-up spacing starts
  // over.
  spacing = kInitialSpacing;
  return schedule_round(c, now, std::move(local), std::move(remote), "nat_traversal_update", changed);
}

// Handles addresses that the connection already holds when watching begins. It does nothing once a
// round has run, or while the peer has offered no address.
bool NatTraversalState::on_watch_start(NatTraversalConnection& c, Instant now) {
  if (c.is_server_side() || last_round) return false;
  auto addrs = c.nat_traversal_addresses();
  if (!addrs || addrs->second.empty()) return false;
  return on_update(c, now, false);
}

bool NatTraversalState::on_offer_without_direct_path(NatTraversalConnection& c, Instant now,
                                                     const std::set<SocketAddr>& offer_candidates,
                                                     bool suppress) {
  auto [local, remote] = snapshot_nat_addresses(c);
  if (suppress || c.is_server_side() || local.empty()) return false;
  // An offer counts only if it names an address that the connection already knows for the peer.
  // The snapshot is normalized, so the offer's addresses must be too, or an IPv4-mapped spelling
  // would never match.
  const bool common = std::any_of(offer_candidates.begin(), offer_candidates.end(),
                                  [&](const SocketAddr& a) { return remote.contains(normalize_nat_addr(a)); });
  if (!common) return false;
  return schedule_round(c, now, std::move(local), std::move(remote),
                        "signal_offer_without_direct_path", false);
}

// Only logs the event; it neither schedules a round nor changes any state.
void NatTraversalState::on_address_event(const NatTraversalConnection& c, AddressEvent event,
                                         const SocketAddr& address) {
  BASE_LOG_TRACE(kLog, "Observed QUIC NAT traversal update", kv("stable_id", c.stable_id()),
                 kv("remote_pk", c.remote_pk().to_string()),
                 kv("remote", base::to_string(c.remote())), kv("local_ip", local_ip_text(c)),
                 kv("side", side(c)), kv("address", base::to_string(address)),
                 kv("event", event == AddressEvent::Added ? "address_added" : "address_removed"));
}

// ---- local candidate sync -----------------------------------------------------------------------

std::optional<std::size_t> first_candidate_index(const std::vector<SocketAddr>& candidates,
                                                 const std::vector<std::uint8_t>& kinds,
                                                 std::uint8_t kind, std::uint8_t family) {
  // The lists run in parallel, and the scan stops at the end of the shorter one. `family` takes
  // the values of family_flag.
  for (std::size_t i = 0; i < candidates.size() && i < kinds.size(); ++i) {
    if (kinds[i] == kind && family_flag(candidates[i]) == family) return i;
  }
  return std::nullopt;
}

void NatTraversalState::resync_connection(NatTraversalConnection& c,
                                          const std::set<std::string>& super_peers) {
  // relay_super_peers starts out distinct from any set while it holds no value, so a first call
  // with an empty set still syncs.
  if (relay_super_peers == super_peers) return;
  relay_super_peers = super_peers;
  sync_local_candidates(c);
}

void NatTraversalState::sync_local_candidates(NatTraversalConnection& c) {
  const SettledRelayProxy proxy = c.settled_relay_proxy();
  const bool no_settled = std::holds_alternative<NoSettledRelay>(proxy);
  // 1. The peer's family, settled once.
  if (no_settled && peer_family == 2) {
    const bool has_v4 = std::any_of(local_addrs.begin(), local_addrs.end(),
                                    [](const SocketAddr& a) { return family_flag(a) == 0; });
    const bool has_v6 = std::any_of(local_addrs.begin(), local_addrs.end(),
                                    [](const SocketAddr& a) { return family_flag(a) == 1; });
    // Family 2 means not yet settled. The choice matters only when there are local addresses of
    // both families to choose between, and it waits until the peer has shown an address.
    if (has_v4 && has_v6) {
      auto [local, remote] = snapshot_nat_addresses(c);
      if (!remote.empty()) {
        // One IPv4 address among the peer's is enough to settle on IPv4, even beside IPv6 ones.
        // Mapped addresses were already turned into plain IPv4 by the snapshot.
        peer_family = std::any_of(remote.begin(), remote.end(),
                                  [](const SocketAddr& a) { return a.ip.is_v4(); })
                          ? 0
                          : 1;
      }
    }
  }
  // These five values are all that wanted_candidates reads, so its last result is reused while
  // they are equal. Anything new that it comes to depend on must be compared and stored here as
  // well, or a stale list would be applied.
  const bool same =
      last_sync_ && last_sync_->proxy == proxy && last_sync_->peer_family == peer_family &&
      last_sync_->relay_super_peers == relay_super_peers &&
      last_sync_->local_addrs == local_addrs && last_sync_->relay_targets == relay_targets;
  if (!same) {
    last_sync_ = SyncInputs{proxy,       peer_family,   relay_super_peers,
                            local_addrs, relay_targets, wanted_candidates(proxy)};
  }
  const std::vector<SocketAddr>& wanted = last_sync_->wanted;
  BASE_LOG_TRACE(kLog, "Applying local NAT traversal candidate sync to connection",
                 kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()),
                 kv("remote", base::to_string(c.remote())), kv("candidates", addrs_text(wanted)),
                 kv("count", wanted.size()), kv("current", addrs_text(applied_candidates)));
  // An element-by-element comparison works because wanted_candidates returns a sorted list without
  // repeats. After a failed apply the two still differ, so the next sync tries again.
  if (!std::equal(wanted.begin(), wanted.end(), applied_candidates.begin(),
                  applied_candidates.end()) &&
      !apply_wanted(c, wanted))
    return;
  auto applied = [&] {
    auto back = c.nat_local_addresses();
    return back ? *back
                : std::vector<SocketAddr>(applied_candidates.begin(), applied_candidates.end());
  };
  BASE_LOG_TRACE(kLog, "Finished local NAT traversal candidate sync for connection",
                 kv("stable_id", c.stable_id()), kv("remote_pk", c.remote_pk().to_string()),
                 kv("remote", base::to_string(c.remote())), kv("applied", addrs_text(applied())),
                 kv("count", applied().size()));
}

std::vector<SocketAddr> NatTraversalState::wanted_candidates(const SettledRelayProxy& proxy) const {
  auto in_local = [&](const SocketAddr& a) {
    return std::find(local_addrs.begin(), local_addrs.end(), a) != local_addrs.end();
  };
  // 2. Admission.
  auto is_relay = [&](const SocketAddr& a) {
    return std::any_of(relay_targets.begin(), relay_targets.end(), [&](const RelayTargetEntry& e) {
      return std::find(e.addrs.begin(), e.addrs.end(), a) != e.addrs.end();
    });
  };
  // Whether target `e` lets its address `a` be advertised. An unset relay_super_peers sets no
  // limit, and a settled proxy name must match the target's super peer. An address of the other
  // family passes only as a fallback: if the target has local IPv4 and IPv6 addresses and the peer
  // is IPv4, the IPv6 one is refused, but it passes when the target's IPv4 one is not local.
  auto admits = [&](const RelayTargetEntry& e, const SocketAddr& a) {
    if (std::find(e.addrs.begin(), e.addrs.end(), a) == e.addrs.end()) return false;
    if (relay_super_peers && !relay_super_peers->contains(e.super_peer)) return false;
    if (std::holds_alternative<SettledNoProxy>(proxy)) return false;
    if (const auto* text = std::get_if<std::string>(&proxy); text && *text != e.super_peer)
      return false;
    if (peer_family == 2 || family_flag(a) == peer_family) return true;
    return std::none_of(e.addrs.begin(), e.addrs.end(), [&](const SocketAddr& x) {
      return family_flag(x) == peer_family && in_local(x);
    });
  };
  std::vector<SocketAddr> passed;
  for (const auto& a : local_addrs) {
    // Without relay targets every address passes. Otherwise one admitting target is enough, and an
    // address that belongs to no target passes as a direct one.
    bool ok = relay_targets.empty();
    if (!ok) {
      ok = std::any_of(relay_targets.begin(), relay_targets.end(),
                       [&](const RelayTargetEntry& e) { return admits(e, a); });
      if (!ok) ok = !is_relay(a);
    }
    if (ok) passed.push_back(a);
  }
  // 3. At most five, keeping one of each family and one relay when there are more.
  std::vector<SocketAddr> wanted = passed;
  if (passed.size() > kMaxAdvertised) {
    std::vector<std::uint8_t> kinds;
    for (const auto& a : passed) kinds.push_back(is_relay(a) ? 1 : 0);
    std::vector<std::size_t> order;
    // Ignores a missing index and one already taken, so `order` lists each address once, by
    // priority.
    auto take = [&](std::optional<std::size_t> i) {
      if (i && std::find(order.begin(), order.end(), *i) == order.end()) order.push_back(*i);
    };
    take(first_candidate_index(passed, kinds, 0, 0));
    take(first_candidate_index(passed, kinds, 0, 1));
    std::optional<std::size_t> relay;
    // A relay of the peer's family is preferred; failing that, or with no family settled, the
    // first relay of any family gets the reserved place.
    if (peer_family != 2) relay = first_candidate_index(passed, kinds, 1, peer_family);
    for (std::size_t i = 0; !relay && i < passed.size(); ++i) {
      if (kinds[i] == 1) relay = i;
    }
    take(relay);
    for (std::uint8_t k : {std::uint8_t{0}, std::uint8_t{1}}) {
      for (std::size_t i = 0; i < passed.size(); ++i) {
        if (kinds[i] == k) take(i);
      }
    }
    // By now `order` holds every index, more than the limit, so this cuts the lowest priorities.
    // With direct IPv4 at 0 to 3, direct IPv6 at 4 and a relay at 5, the order is 0, 4, 5, 1, 2,
    // 3, and a limit of five drops 3.
    order.resize(kMaxAdvertised);
    std::sort(order.begin(), order.end());
    wanted.clear();
    for (auto i : order) wanted.push_back(passed[i]);
  }
  // apply_wanted searches this list by bisection, so it must leave here sorted.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return wanted;
}

// Removes what is no longer wanted, then adds what is missing, and stops at the first failure.
// applied_candidates changes only after the connection accepts each step, so it stays a true
// record after a partial run and the next sync carries on from there.
bool NatTraversalState::apply_wanted(NatTraversalConnection& c,
                                     const std::vector<SocketAddr>& wanted) {
  auto failed = [&](bool removing, const SocketAddr& a, const NatAddressError& e) {
    if (e.kind == NatAddressError::Kind::Closed) return;
    const auto id = c.stable_id();
    const auto pk = c.remote_pk().to_string();
    const auto remote = base::to_string(c.remote());
    const auto address = base::to_string(a);
    const auto error = e.to_string();
    if (removing) {
      BASE_LOG_WARN(kLog, "Failed to remove local NAT traversal candidate from connection",
                    kv("stable_id", id), kv("remote_pk", pk), kv("remote", remote),
                    kv("address", address), kv("error", error));
    } else {
      BASE_LOG_WARN(kLog, "Failed to add local NAT traversal candidate to connection",
                    kv("stable_id", id), kv("remote_pk", pk), kv("remote", remote),
                    kv("address", address), kv("error", error));
    }
  };
  auto is_wanted = [&](const SocketAddr& a) {
    return std::binary_search(wanted.begin(), wanted.end(), a);
  };
  // Collected first, because erasing from applied_candidates while looping over it would
  // invalidate the iterator in use.
  std::vector<SocketAddr> gone;
  for (const auto& a : applied_candidates) {
    if (!is_wanted(a)) gone.push_back(a);
  }
  for (const auto& a : gone) {
    BASE_LOG_TRACE(kLog, "Remove local NAT traversal candidate from connection",
                   kv("address", base::to_string(a)));
    auto r = c.remove_nat_traversal_address(a);
    if (!r) {
      failed(true, a, r.error());
      return false;
    }
    applied_candidates.erase(a);
  }
  for (const auto& a : wanted) {
    if (applied_candidates.contains(a)) continue;
    BASE_LOG_TRACE(kLog, "Add local NAT traversal candidate to connection",
                   kv("address", base::to_string(a)));
    auto r = c.add_nat_traversal_address(a);
    if (!r) {
      failed(false, a, r.error());
      return false;
    }
    applied_candidates.insert(a);
  }
  return true;
}

}  // namespace tavrine_p2p::endpoint::nat_traversal_state
