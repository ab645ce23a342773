#include "tavrine-agent/agent/driver/last_known.hpp"

#include "base/log/log.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace tavrine_agent::agent::driver {
namespace {
constexpr std::string_view kLog = "tavrine_agent::agent::config_fetch";
using base::log::kv;
}  // namespace

void apply_last_known_configs(AgentInner& inner, std::map<std::string, LastKnownRecord> records) {
  bool dropped = false;
  for (auto it = records.begin(); it != records.end();) {
    auto url = base::Url::parse(it->first);
    if (!url || !inner.config.network.contains(*url)) {
      BASE_LOG_INFO(kLog,
                    "Last-known network config names a network this node no longer has; "
                    "ignoring it",
                    kv("url", it->first));
      it = records.erase(it);
      dropped = true;
      continue;
    }
    auto cfg = network::network_config_from_fetched_toml(it->second.toml);
    if (!cfg) {
      BASE_LOG_WARN(kLog, "Ignoring an unreadable last-known network config", kv("url", it->first),
                    kv("error", cfg.error().to_string()));
      it = records.erase(it);
      dropped = true;
      continue;
    }
    BASE_LOG_INFO(kLog, "Starting from the last-known config of this network",
                  kv("url", it->first));
    auto& state = inner.networks[*url];
    state.retrieval_result = std::make_shared<const network::NetworkConfig>(std::move(*cfg));
    state.from_last_known = true;
    ++it;
  }
  inner.last_known_networks = std::move(records);
  if (dropped && inner.last_known_store)
    (void)inner.last_known_store->save(inner.last_known_networks);
  refresh_desired_states(inner);
}

}  // namespace tavrine_agent::agent::driver
