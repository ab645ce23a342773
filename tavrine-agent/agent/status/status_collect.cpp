#include "tavrine-agent/agent/status/status_collect.hpp"

#include <set>

#include "tavrine-agent/agent/status/snapshot.hpp"
#include "tavrine-agent/agent/status/status_errors.hpp"
#include "tavrine-controller-api/session.hpp"

namespace tavrine_agent::agent::status {
namespace {

ApplyErrorTexts apply_error_texts_of(const NetworkSettings& s) {
  return {s.address.error,     s.access_rules.error, s.routes.error,
          s.forwardings.error, s.hostnames.error,    s.ipv6_blackhole.error};
}

std::vector<StatusErrorEntry> live_error_entries(const AgentInner& inner) {
  std::vector<NetworkErrorSource> sources;
  for (const auto& [url, persisted] : inner.config.network) {
    NetworkErrorSource src{url, persisted.name, {}, {}, persisted.disabled, std::nullopt};
    if (auto it = inner.networks.find(url); it != inner.networks.end()) {
      const agent::NetworkState& rt = it->second;
      src.status = {static_cast<status::NetworkState::Kind>(rt.status.kind), rt.status.text};
      src.current_errors = apply_error_texts_of(rt.applied_state);
      if (const auto& a = rt.desired_state.address.value)
        src.desired_range = Ipv4Net{a->ip, a->prefix_len};
    }
    sources.push_back(std::move(src));
  }
  std::vector<StatusErrorEntry> entries = network_error_entries(sources);
  if (const auto* endpoint = dynamic_cast<const EndpointStatusSource*>(inner.node.get())) {
    for (const auto& [url, info] : endpoint->super_peer_snapshot()) {
      if (auto e = super_peer_error(url, info)) entries.push_back(std::move(*e));
    }
  }
  return entries;
}

}  // namespace

std::vector<StatusError> tracked_errors(FirstSeenMap& seen, std::vector<StatusErrorEntry> entries,
                                        runtime::Instant now) {
  std::set<std::string> met;
  std::vector<StatusError> out;
  for (auto& e : entries) {
    if (!met.insert(e.key).second) continue;
    StatusError error{std::move(e.arguments), std::move(e.details), e.kind};
    auto [it, fresh] = seen.try_emplace(e.key, FirstSeenRecord{error, now, false});
    FirstSeenRecord& record = it->second;
    if (!fresh) record.error = std::move(error);
    if (now - record.first_seen >= kErrorReportDelay) record.shown = true;
    if (record.shown) out.push_back(record.error);
  }
  std::erase_if(seen, [&](const auto& kv) { return !met.contains(kv.first); });

  if (out.size() > kMaxReportedErrors) out.resize(kMaxReportedErrors);
  std::size_t budget = kMaxErrorDetailsTotal;
  for (auto& error : out) {
    for (auto& detail : error.details) {
      auto kept = tavrine_controller_api::session::utf8_prefix(
          detail, std::min(kMaxErrorDetailBytes, budget));
      budget -= kept.size();
      detail.resize(kept.size());
    }
  }
  return out;
}

std::map<firewall::NetworkId, NetworkReportEntry> network_reports(const AgentInner& inner) {
  std::map<firewall::NetworkId, NetworkReportEntry> out;
  for (const auto& [url, persisted] : inner.config.network) {
    auto id = firewall::network_id_of(url);
    if (!id) continue;
    auto rt = inner.networks.find(url);
    if (rt == inner.networks.end() ||
        !std::holds_alternative<std::shared_ptr<const network::NetworkConfig>>(
            rt->second.retrieval_result)) {
      continue;
    }
    NetworkReportEntry entry;
    entry.enabled = !persisted.disabled;
    // Looked up only: a record is made by the datapath side when it first counts for the id.
    if (auto c = inner.network_traffic.find(*id); c != inner.network_traffic.end() && c->second) {
      entry.rx_bytes = c->second->rx_bytes.load(std::memory_order_relaxed);
      entry.tx_bytes = c->second->tx_bytes.load(std::memory_order_relaxed);
    }
    out.insert_or_assign(*id, entry);
  }
  return out;
}

std::optional<StatusParts> collect_status_errors(AgentInner& inner, runtime::Instant now) {
  // Only the presence of the secret matters here; its bytes are never copied.
  if (!inner.config.controller || !inner.config.controller->shared_secret) return std::nullopt;
  StatusParts parts;
  parts.errors = tracked_errors(inner.status_first_seen, live_error_entries(inner), now);
  parts.ui_version = inner.ui_version;
  parts.networks = network_reports(inner);
  return parts;
}

}  // namespace tavrine_agent::agent::status
