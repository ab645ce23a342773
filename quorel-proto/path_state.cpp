/*
 * Takes each returned challenge token out of the outstanding set, then compares the path it was
 * sent on with the current one to choose between validating the path and reporting an off-path
 * answer. Until validation, the received and sent byte totals decide whether another datagram may
 * start; success lifts that limit and clears the loss count behind the challenge backoff.
 * Responses owed to the peer wait in a separate queue and are picked by comparing their path with
 * the current one. Nothing is sent and no timer is set here: results come out as flags, deadlines
 * and return values.
 */
#include "quorel-proto/path_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "quorel-proto/internal.hpp"
#include "quorel-proto/saturating.hpp"

namespace quorel_proto {
namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
}  // namespace
namespace {}  // namespace

NetworkPath NetworkPath::from_remote(const SocketAddr& remote) {
  NetworkPath out{remote, std::nullopt};
  if (remote.ip.is_v4()) return out;
  const auto& o = remote.ip.v6().octets;
  const bool scoped = (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) || o[0] == 0xff;
  out.remote.flowinfo = 0;
  if (!scoped) out.remote.scope_id = 0;
  return out;
}

std::string NetworkPath::to_string() const {
  return fmt::format("(local: {}, remote: {})",
                     local_ip ? quorel_proto::to_string(*local_ip) : "<unspecified>",
                     quorel_proto::to_string(remote));
}

// The wildcard works one way: a missing local IP in this object matches any, but a missing one in
// `current` does not match a known one here. Callers must therefore mind which side they call it
// on.
bool NetworkPath::matches(const NetworkPath& current) const {
  if (remote != current.remote) return false;
  return !local_ip || local_ip == current.local_ip;
}

const char* to_string(PathStatus s) {
  return s == PathStatus::Available ? "Available" : "Backup";
}

void PathValidationState::spend_anti_amplification_budget(std::uint64_t bytes) {
  total_sent = saturating_add(total_sent, bytes);
  if (!validated) {
    BASE_LOG_TRACE(kLog, "anti amplification budget decreased",
                   base::log::kv("network_path", network_path.to_string()),
                   base::log::kv("anti_amplification_budget", budget()));
  }
}

void PathValidationState::trace_budget() const {
  BASE_LOG_TRACE(kLog, "anti amplification budget increased",
                 base::log::kv("network_path", network_path.to_string()),
                 base::log::kv("anti_amplification_budget", budget()));
}

// The product is taken in 128 bits because three times a large 64-bit total would wrap. With 1200
// bytes received and 3599 sent, 1 byte remains.
std::uint64_t PathValidationState::budget() const {
  const unsigned __int128 allowed = static_cast<unsigned __int128>(total_recvd) * 3;
  return allowed > total_sent ? static_cast<std::uint64_t>(
                                    std::min<unsigned __int128>(allowed - total_sent, UINT64_MAX))
                              : 0;
}

bool PathValidationState::anti_amplification_blocked(std::uint64_t buffered) const {
  if (validated) return false;
  const unsigned __int128 allowed = static_cast<unsigned __int128>(total_recvd) * 3;
  // The extra 1 asks for room for at least one more byte. With 3600 allowed and 3599 sent the path
  // is open; at 3600 sent it is blocked.
  return allowed < static_cast<unsigned __int128>(total_sent) + buffered + 1;
}

PathValidation PathValidationState::on_path_response(Instant now, std::uint64_t token,
                                                     RttEstimator& rtt) {
  auto it = challenges.find(token);
  if (it == challenges.end()) return {PathResponseOutcome::NoChallenge, {}, {}};
  // Copied because the erase ends the life of the map entry. A token counts once, so a repeated
  // response finds no challenge.
  const Challenge c = it->second;
  challenges.erase(it);
  // Asked of the challenge's path, so a challenge recorded without a local IP accepts whichever
  // local IP the path has now.
  if (c.network_path.matches(network_path)) {
    if (!validated) BASE_LOG_TRACE(kLog, "new path validated");
    validated = true;
    challenges.clear();
    // A short challenge is followed by a full-size one, which the lifted limit now lets out;
    // MTU discovery waits for it.
    send_new_challenge = !c.expanded;
    challenges_lost = 0;
    const Duration sample = now > c.sent ? now - c.sent : Duration::zero();
    // The sample only seeds an estimator that has no smoothed value yet; a running estimate is
    // left alone.
    if (!rtt.smoothed) {
      rtt.latest = sample;
      rtt.var = sample / 2;
      rtt.min = sample;
    }
    return {PathResponseOutcome::Validated, {}, {}};
  }
  // Uses full equality, which is stricter than `matches`: a challenge without a local IP is
  // dropped if the current path has one. A new challenge is requested only if one for the current
  // path remains.
  std::erase_if(challenges,
                [&](const auto& kv) { return !(kv.second.network_path == network_path); });
  if (!challenges.empty()) send_new_challenge = true;
  return {PathResponseOutcome::OffPath, c.network_path, network_path};
}

Duration PathValidationState::challenge_timeout(const RttEstimator& rtt) const {
  const Duration base = rtt.pto_base();
  // The timeout doubles with each loss. Bounding the shift at 16 keeps the multiplier small
  // however high the count climbs, before the two-second cap applies: a 300 ms base gives 1200 ms
  // after two losses.
  const Duration scaled = base * (std::int64_t{1} << std::min<std::uint32_t>(challenges_lost, 16));
  return std::min<Duration>(scaled, std::chrono::seconds(2));
}

std::optional<Instant> PathValidationState::earliest_challenge_deadline(
    const RttEstimator& rtt) const {
  std::optional<Instant> best;
  const Duration timeout = challenge_timeout(rtt);
  for (const auto& [_, c] : challenges) {
    const Instant t = c.sent + timeout;
    if (!best || t < *best) best = t;
  }
  return best;
}

std::optional<SocketAddr> PathValidationState::on_observed_address(const frame::ObservedAddr& f) {
  const SocketAddr addr{f.ip, f.port};
  if (!last_observed_addr_report) {
    last_observed_addr_report = f;
    return addr;
  }
  auto& stored = *last_observed_addr_report;
  if (stored.seq_no >= f.seq_no) return std::nullopt;
  if (stored.ip == f.ip && stored.port == f.port) {
    // The number advances even though the address is the same, so that a delayed report numbered
    // between the two cannot replace it later.
    stored.seq_no = f.seq_no;
    return std::nullopt;
  }
  stored = f;
  return addr;
}

bool PathValidationState::on_path_status(PathStatus status, std::uint64_t seq) {
  // An equal sequence number is also stale. A newer one is stored even when the status stays the
  // same, which keeps older updates out.
  if (remote_status && remote_status->first >= seq) {
    BASE_LOG_TRACE(kLog, "ignoring path status update", base::log::kv("seq", seq));
    return false;
  }
  const bool changed = !remote_status || remote_status->second != status;
  remote_status = {seq, status};
  if (changed) {
    BASE_LOG_DEBUG(kLog, "remote changed path status", base::log::kv("status", to_string(status)),
                   base::log::kv("seq", seq));
  }
  return changed;
}

void PathResponses::push(std::uint64_t packet, std::uint64_t token, const NetworkPath& path) {
  // Keyed by remote and local address: a peer probing two of our addresses is owed an answer
  // from each, or it cannot tell which of them it reached.
  for (auto& e : pending_) {
    if (e.network_path == path) {
      if (e.packet > packet) return;
      // The newer challenge takes over the slot but keeps the bytes credited so far, and its place
      // in the queue.
      e = {packet, token, path, e.received};
      return;
    }
  }
  // Checked after the search, so a full queue still accepts a newer challenge for a path it
  // already holds.
  if (pending_.size() >= kMax) {
    BASE_LOG_TRACE(kLog, "ignoring excessive PATH_CHALLENGE");
    return;
  }
  pending_.push_back({packet, token, path});
}

std::optional<std::uint64_t> PathResponses::pop_on_path(const NetworkPath& path) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Entry& e) { return path.matches(e.network_path); });
  if (it == pending_.end()) return std::nullopt;
  const std::uint64_t token = it->token;
  pending_.erase(it);
  return token;
}

// Compares by full equality, so bytes heard on one local address do not count for another. With no
// entry queued for the path, the bytes are not recorded.
void PathResponses::credit(const NetworkPath& path, std::uint64_t bytes) {
  for (auto& e : pending_) {
    if (e.network_path == path) {
      e.received = saturating_add(e.received, bytes);
      return;
    }
  }
}

// The pointer refers into the queue's vector, so a later push or pop can invalidate it.
// `pop_off_path` uses the same test and takes the same entry if the queue has not changed in
// between.
const PathResponses::Entry* PathResponses::next_off_path(const NetworkPath& path) const {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Entry& e) { return !path.matches(e.network_path); });
  return it == pending_.end() ? nullptr : &*it;
}

std::optional<PathResponses::Entry> PathResponses::pop_off_path(const NetworkPath& path) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Entry& e) { return !path.matches(e.network_path); });
  if (it == pending_.end()) return std::nullopt;
  Entry e = *it;
  pending_.erase(it);
  return e;
}

std::uint64_t PacketNumberFilter::allocate(std::uint64_t& next_packet_number, Rng& rng) {
  const std::uint64_t pn = next_packet_number;
  if (pn >= (std::uint64_t{1} << 62))
    fatal("assertion failed: self.next_packet_number < 2u64.pow(62)");
  next_packet_number = pn + 1;
  // When the counter stands on the chosen number, the packet gets the one after it. With 10 to be
  // skipped, a counter of 10 returns 11 and moves on to 12.
  if (pn != next_skipped_) return pn;
  BASE_LOG_TRACE(kLog, "skipping pn {}", pn);
  prev_skipped_ = pn;
  const std::uint64_t lo = exponent_ >= 64 ? UINT64_MAX : std::uint64_t{1} << exponent_;
  const std::uint64_t span = exponent_ >= 63 ? UINT64_MAX - lo : lo;
  // The next skip is drawn from [lo, lo + span), at first [64, 128). `Rng::below` aborts on an
  // empty range, hence the test for a zero span once the exponent reaches 64.
  next_skipped_ = lo + (span ? rng.below(span) : 0);
  exponent_ = exponent_ == UINT32_MAX ? exponent_ : exponent_ + 1;
  next_packet_number = pn + 2;
  return pn + 1;
}

}  // namespace quorel_proto
