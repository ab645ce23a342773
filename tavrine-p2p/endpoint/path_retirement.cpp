#include "tavrine-p2p/endpoint/path_retirement.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace tavrine_p2p::endpoint::path_retirement {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::path_retirement";

std::string opt_ip(const std::optional<base::IpAddr>& ip) {
  return ip ? base::to_string(*ip) : std::string("None");
}
std::string opt_addr(const std::optional<base::SocketAddr>& a) {
  return a ? base::to_string(*a) : std::string("None");
}

void close_with(RetirementTarget& conn, ConnectionRetirement cause) {
  if (cause == ConnectionRetirement::MasqueTunnelRetired) conn.mark_transport_retired();
  conn.close_connection(close_code(cause), close_reason(cause));
}

}  // namespace

std::string_view to_string(ConnectionRetirement c) {
  return c == ConnectionRetirement::MasqueTunnelRetired ? "MasqueTunnelRetired"
                                                        : "ForeignRelayTarget";
}

std::uint64_t close_code(ConnectionRetirement cause) {
  return cause == ConnectionRetirement::MasqueTunnelRetired ? 7 : 0;
}

std::string_view close_reason(ConnectionRetirement cause) {
  return cause == ConnectionRetirement::MasqueTunnelRetired ? "transport retired"
                                                            : "masque relay target";
}

bool path_is_relay_target(const PathRecord& record, const MasqueRelayTargets& table) {
  if (!record.resolved) return false;
  auto it = table.owners_by_ip.find(transport::canonical_ip(record.remote.ip));
  if (it == table.owners_by_ip.end()) return false;
  if (record.super_peer_url && it->second.size() == 1) {
    return *it->second.begin() != *record.super_peer_url;
  }
  return true;
}

std::vector<PathRetirementAction> path_retirement_candidates(
    RetirementTarget& conn, const std::vector<SuperPeerAddresses>& super_peers) {
  const MasqueRelayTargets table = MasqueRelayTargets::build(super_peers);
  if (table.empty()) return {};
  const std::vector<PathRecord> records = conn.path_records();
  std::vector<const PathRecord*> selected;
  for (const auto& r : records) {
    if (path_is_relay_target(r, table)) selected.push_back(&r);
  }
  if (selected.empty()) return {};
  if (selected.size() == records.size()) {
    return {CloseConnection{ConnectionRetirement::ForeignRelayTarget}};
  }
  std::vector<PathRetirementAction> out;
  for (const auto* r : selected) {
    out.push_back(
        RetirePath{r->remote, r->path_id, true, ConnectionRetirement::ForeignRelayTarget});
  }
  return out;
}

std::vector<PathRetirementAction> path_addresses_match(RetirementTarget& conn,
                                                       const std::string& super_peer_url) {
  const std::vector<PathRecord> records = conn.path_records();
  const bool other_path = std::any_of(records.begin(), records.end(), [&](const PathRecord& r) {
    return !r.super_peer_url || *r.super_peer_url != super_peer_url;
  });
  std::vector<PathRetirementAction> out;
  for (const auto& r : records) {
    if (r.super_peer_url && *r.super_peer_url == super_peer_url) {
      out.push_back(
          RetirePath{r.remote, r.path_id, other_path, ConnectionRetirement::MasqueTunnelRetired});
    }
  }
  return out;
}

void retire_quic_paths(RetirementTarget& conn, const std::vector<PathRetirementAction>& actions) {
  for (const auto& action : actions) {
    if (const auto* close = std::get_if<CloseConnection>(&action)) {
      BASE_LOG_TRACE(kLog, "Closing QUIC connection after path retirement left it no usable path",
                     base::log::kv("stable_id", conn.stable_id()),
                     base::log::kv("remote_pk", conn.remote_pk()),
                     base::log::kv("local_ip", opt_ip(conn.local_ip())),
                     base::log::kv("remote", opt_addr(conn.remote())),
                     base::log::kv("connection_retirement", to_string(close->cause)));
      close_with(conn, close->cause);
      return;
    }
    const auto* by_id = std::get_if<RetirePathById>(&action);
    const auto* path = std::get_if<RetirePath>(&action);
    const std::uint32_t id = by_id ? by_id->path_id : path->path_id;
    const std::string path_remote = path ? base::to_string(path->path_remote) : "None";
    auto outcome = conn.close_path(id);
    if (!outcome) continue;
    if (*outcome) {
      BASE_LOG_TRACE(kLog, "Closed a retired QUIC path",
                     base::log::kv("stable_id", conn.stable_id()),
                     base::log::kv("remote_pk", conn.remote_pk()),
                     base::log::kv("local_ip", opt_ip(conn.local_ip())),
                     base::log::kv("remote", opt_addr(conn.remote())), base::log::kv("path_id", id),
                     base::log::kv("path_remote", path_remote));
      continue;
    }
    const quorel_proto::ClosePathError err = outcome->error();
    BASE_LOG_TRACE(kLog, "Could not close a retired QUIC path",
                   base::log::kv("stable_id", conn.stable_id()),
                   base::log::kv("remote_pk", conn.remote_pk()),
                   base::log::kv("local_ip", opt_ip(conn.local_ip())),
                   base::log::kv("remote", opt_addr(conn.remote())), base::log::kv("path_id", id),
                   base::log::kv("path_remote", path_remote),
                   base::log::kv("error", std::string_view(quorel_proto::to_string(err))));
    if (by_id) continue;
    if (err == quorel_proto::ClosePathError::ClosedPath && path->tolerate_closed) continue;
    BASE_LOG_TRACE(kLog, "Closing QUIC connection after a retired path could not be closed",
                   base::log::kv("stable_id", conn.stable_id()),
                   base::log::kv("remote_pk", conn.remote_pk()),
                   base::log::kv("local_ip", opt_ip(conn.local_ip())),
                   base::log::kv("remote", opt_addr(conn.remote())), base::log::kv("path_id", id),
                   base::log::kv("connection_retirement", to_string(path->cause)));
    close_with(conn, path->cause);
    return;
  }
}

}  // namespace tavrine_p2p::endpoint::path_retirement
