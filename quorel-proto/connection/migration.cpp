// Paths on the receive side: the passive local-address update and the server's move of a path
// to the peer's new address, closing a path, remote CID rotation, CIDs for new path ids and the
// peer's path status.
#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
using base::log::kv;

std::string four_tuple(const NetworkPath& p) {
  return p.to_string();
}
}  // namespace

void Connection::update_path_address(
    Instant now, const NetworkPath& network_path, PathId path_id, std::uint64_t number,
    bool probing, const std::optional<frame::ObservedAddr>& deferred_observation) {
  // Without NAT traversal a multipath peer probes new addresses on new paths, so any packet of a
  // path speaks for the path's address.
  if (multipath_negotiated() && !nat_traversal_.negotiated()) probing = false;
  if (probing) return;
  const PacketNumberSpace& pns = space_mut(SpaceId::Data).for_path(path_id);
  if (pns.rx_packet_number != number) return;  // reordered: an older packet says nothing new

  auto it = paths_.find(path_id);
  if (it == paths_.end()) fatal(fmt::format("unknown path: {}", path_id.value));
  const bool settled = !state_.is_handshake() && !keys_.space(SpaceId::Handshake);

  if (settled && (is_client() || nat_traversal_.negotiated()) && network_path.local_ip) {
    NetworkPath& known = it->second.data.validation.network_path;
    // Nearly every packet arrives on the address already known: one compare, no copy.
    if (known.local_ip != network_path.local_ip) {
      if (known.local_ip) {
        BASE_LOG_DEBUG(kLog, "local address passive migration", kv("path_id", path_id.value),
                       kv("new_4tuple", four_tuple(network_path)),
                       kv("prev_4tuple", four_tuple(known)));
      }
      known.local_ip = network_path.local_ip;
    }
  }

  const auto* server = std::get_if<ServerSide>(&side_);
  if (!server || !server->server_config || !server->server_config->migration || !settled) return;
  if (network_path.remote == it->second.data.network_path().remote) return;
  BASE_LOG_TRACE(kLog, "migration initiated", kv("new_4tuple", four_tuple(network_path)),
                 kv("prev_4tuple", four_tuple(it->second.data.network_path())),
                 kv("path_id", path_id.value));
  migrate(now, path_id, network_path, deferred_observation);
}

void Connection::migrate(Instant now, PathId path_id, const NetworkPath& network_path,
                         const std::optional<frame::ObservedAddr>& deferred_observation) {
  auto it = paths_.find(path_id);
  if (it == paths_.end()) fatal(fmt::format("unknown path: {}", path_id.value));
  PathRecord& rec = it->second;
  const Duration old_pto = quorel_proto::path_pto(rs_, rec.data.recovery.rtt, SpaceId::Data);
  ++path_generation_counter_;

  const SocketAddr& old_remote = rec.data.network_path().remote;
  const bool rebinding = old_remote.ip.is_v4() && network_path.remote.ip.is_v4() &&
                         old_remote.ip == network_path.remote.ip;
  PathData fresh =
      rebinding ? PathData::from_previous(network_path, rec.data, now, path_generation_counter_)
                : PathData::create(network_path, now, *config_, allow_mtud_,
                                   static_cast<std::uint16_t>(std::min<std::uint64_t>(
                                       peer_params_.max_udp_payload_size, 65535)),
                                   path_generation_counter_);
  fresh.validation.last_observed_addr_report = rec.data.validation.last_observed_addr_report;
  if (deferred_observation) {
    if (auto addr = fresh.validation.on_observed_address(*deferred_observation)) {
      BASE_LOG_INFO(kLog, "adding observed addr event from migration",
                    kv("path_id", path_id.value));
      events_.push_back(Event{PathEvent{PathEvent::ObservedAddr{path_id, *addr}}});
    }
  }
  fresh.validation.send_new_challenge = true;
  fresh.recovery.observed_addr_due =
      config_->address_discovery_role.send && peer_params_.address_discovery_role.receive;
  // Packets still in flight on the old address keep counting until they are acknowledged or lost.
  fresh.recovery.previous = rec.data.recovery.in_flight;

  // The record to fall back to when the new address fails validation (a spoofed or abandoned
  // move) must be a validated one: keep the old record only when it was validated, and never let
  // an unvalidated one displace a validated record kept from an earlier move.
  auto q = remote_cids_.find(path_id.value);
  if (rec.data.validation.validated && q != remote_cids_.end()) {
    rec.prev_remote_cid = q->second.active();
    rec.prev = std::make_unique<PathData>(std::move(rec.data));
    rec.prev->validation.send_new_challenge = true;
  }
  rec.data = std::move(fresh);

  const Duration new_pto = quorel_proto::path_pto(rs_, rec.data.recovery.rtt, SpaceId::Data);
  timers_.set(Timer::path(path_id, PathTimer::PathValidationFailed),
              saturating_add(now, saturating_mul(std::max(old_pto, new_pto), 3)));
  // The reset token goes with the address: without a spare CID to move to, the one in use moves.
  if (!rotate_remote_cid(path_id)) register_path_reset_token(path_id);
  spin_ = false;
}

std::expected<void, ClosePathError> Connection::close_path_inner(Instant now, PathId path_id,
                                                                 PathAbandonReason reason) {
  if (state_.is_drained()) return {};
  if (state_.is_handshake() || !multipath_negotiated()) {
    return std::unexpected(ClosePathError::MultipathNotNegotiated);
  }
  if (rs_.abandoned.contains(path_id.value) ||
      path_id.value > std::min(local_max_path_id_, remote_max_path_id_) || !has_path(path_id)) {
    return std::unexpected(ClosePathError::ClosedPath);
  }
  const bool other_open = std::any_of(paths_.begin(), paths_.end(), [&](const auto& kv_) {
    return kv_.first != path_id && !rs_.abandoned.contains(kv_.first.value);
  });
  if (other_open) {
    abandon_path(now, path_id, reason);
    return {};
  }
  if (reason.kind != PathAbandonReason::Kind::RemoteAbandoned) {
    return std::unexpected(ClosePathError::LastOpenPath);
  }
  abandon_path(now, path_id, reason);
  // A grace period for a new path, measured on a fresh estimate: the old path's is meaningless.
  timers_.set(Timer::connection(ConnTimer::NoAvailablePath),
              three_ptos_from(now, RttEstimator::initial(config_->initial_rtt)));
  return {};
}

bool Connection::rotate_remote_cid(PathId path_id) {
  auto q = remote_cids_.find(path_id.value);
  if (q == remote_cids_.end()) return false;
  auto next = q->second.next();
  if (!next) return false;
  const auto& [token, retired] = *next;
  for (std::uint64_t seq = retired.start; seq < retired.end; ++seq) queue_retire_cid(path_id, seq);
  if (path_id == PathId::ZERO) peer_params_.stateless_reset_token = token;
  register_path_reset_token(path_id);
  return true;
}

const std::optional<ResetToken>& Connection::remote_reset_token(PathId path_id) const {
  static const std::optional<ResetToken> kNone;
  if (path_id == PathId::ZERO) return peer_params_.stateless_reset_token;
  auto q = remote_cids_.find(path_id.value);
  return q == remote_cids_.end() ? kNone : q->second.active_token();
}

void Connection::register_path_reset_token(PathId path_id) {
  auto path = paths_.find(path_id);
  const std::optional<ResetToken>& token = remote_reset_token(path_id);
  if (path == paths_.end() || !token) return;
  endpoint_events_.push_back(EndpointEvent{
      EndpointEvent::ResetToken{path_id, path->second.data.network_path().remote, *token}});
}

void Connection::issue_cids_for_new_paths(Instant now) {
  if (state_.is_handshake() || !multipath_negotiated()) return;
  const std::uint32_t limit = std::min(local_max_path_id_, remote_max_path_id_);
  const std::uint64_t count = std::min<std::uint64_t>(peer_params_.active_connection_id_limit, 12);
  for (std::uint64_t id = std::uint64_t{max_path_id_with_cids_} + 1; id <= limit; ++id) {
    endpoint_events_.push_back(EndpointEvent{
        EndpointEvent::NeedIdentifiers{PathId{static_cast<std::uint32_t>(id)}, now, count}});
  }
  max_path_id_with_cids_ = limit;
}

void Connection::raise_local_max_path_id(Instant now, std::uint32_t limit) {
  if (limit <= local_max_path_id_) return;
  local_max_path_id_ = limit;
  space_mut(SpaceId::Data).pending.max_path_id = true;
  if (!multipath_negotiated()) return;
  const std::uint32_t upto = std::min(limit, remote_max_path_id_);
  const std::uint64_t count = std::min<std::uint64_t>(peer_params_.active_connection_id_limit, 12);
  for (std::uint64_t id = std::uint64_t{max_path_id_with_cids_} + 1; id <= upto; ++id) {
    endpoint_events_.push_back(EndpointEvent{
        EndpointEvent::NeedIdentifiers{PathId{static_cast<std::uint32_t>(id)}, now, count}});
  }
  max_path_id_with_cids_ = std::max(max_path_id_with_cids_, upto);
}

void Connection::handle_path_status(PathId path_id, PathStatus status, std::uint64_t seq) {
  if (auto it = paths_.find(path_id); it != paths_.end()) {
    it->second.data.validation.on_path_status(status, seq);
  } else {
    BASE_LOG_DEBUG(kLog, "PATH_STATUS_AVAILABLE received unknown path {}", path_id.value);
  }
  events_.push_back(Event{PathEvent{PathEvent::RemoteStatus{path_id, status}}});
}

}  // namespace quorel_proto
