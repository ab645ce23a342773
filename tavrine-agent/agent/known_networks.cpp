#include "tavrine-agent/agent/known_networks.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-controller-api/network_toml.hpp"

namespace tavrine_agent::agent::known_networks {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::known_networks";
constexpr std::string_view kConfigUrl = "config_url";
using base::log::kv;

// Tables written inline and as sections are the same tables: one form for all, so that equal
// tables have equal texts.
void drop_inline_forms(toml::node& node, bool inline_form = false) {
  if (auto* t = node.as_table()) {
    t->is_inline(inline_form);
    for (auto&& [k, v] : *t) drop_inline_forms(v, inline_form);
  } else if (auto* a = node.as_array()) {
    // An array of tables only is written as sections; tables among other values stay inline.
    bool tables_only = a->is_array_of_tables();
    for (auto& v : *a) drop_inline_forms(v, inline_form || !tables_only);
  }
}

std::string format_table(toml::table table) {
  drop_inline_forms(table);
  std::ostringstream out;
  out << toml::toml_formatter(table);
  return out.str();
}

std::expected<toml::table, std::string> parse_table(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
}

AgentError context_error(std::string context, std::string_view cause) {
  return AgentError::wrapped(fmt::format("{}: {}", context, cause));
}

// A table of the layout earlier agents wrote: `url`, the definition as `config` text, `name`.
bool is_old_layout(const toml::table& t) {
  return !t.contains(kConfigUrl) && t["url"].is_string() && t["config"].is_string();
}

}  // namespace

std::expected<LastKnownRecord, std::string> record_from_toml(std::string_view text) {
  auto table = parse_table(text);
  if (!table) return std::unexpected(std::move(table.error()));
  table->erase(kConfigUrl);
  return LastKnownRecord{format_table(*table)};
}

std::expected<std::string, std::string> known_networks_text(const LastKnownConfigs& configs) {
  toml::array entries;
  for (const auto& [url, record] : configs) {
    auto table = parse_table(record.toml);
    if (!table) return std::unexpected(std::move(table.error()));
    // A stored table never carries its own `config_url`; the store's URL is the one written.
    table->erase(kConfigUrl);
    table->insert(kConfigUrl, url);
    entries.push_back(std::move(*table));
  }
  toml::table doc;
  doc.insert("network", std::move(entries));
  return std::string(kFileHeader) + format_table(std::move(doc)) + "\n";
}

LastKnownConfigs FileKnownNetworksStore::read_known_networks() {
  LastKnownConfigs out;
  std::error_code ec;
  const std::string shown = path_.string();
  if (!std::filesystem::exists(path_, ec) && !ec) {
    BASE_LOG_TRACE(kLog, "No last-known network configs at '{}' yet", shown);
    return out;
  }
  std::string text;
  {
    std::ifstream in(path_, std::ios::binary);
    if (std::filesystem::is_directory(path_, ec) || !in) {
      BASE_LOG_WARN(
          kLog, "Ignoring the last-known network configs at '{}': {}", shown,
          std::filesystem::is_directory(path_, ec) ? "Is a directory" : std::strerror(errno));
      return out;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  if (!base::is_utf8(text)) {
    BASE_LOG_WARN(kLog, "Ignoring the last-known network configs at '{}': {}", shown,
                  "stream did not contain valid UTF-8");
    return out;
  }
  auto doc = parse_table(text);
  if (!doc) {
    BASE_LOG_WARN(kLog, "Ignoring unreadable last-known network configs: {}", doc.error());
    return out;
  }
  auto* array = (*doc)["network"].as_array();
  if (!array) return out;
  bool old_layout = false;
  for (auto& element : *array) {
    auto* table = element.as_table();
    if (!table) continue;
    if (is_old_layout(*table)) {
      // Read once and rewritten below: the definition text becomes the entry's table.
      std::string url = *(*table)["url"].value<std::string>();
      auto record = record_from_toml(*(*table)["config"].value<std::string>());
      auto parsed = base::Url::parse(url);
      if (!record || !parsed) {
        BASE_LOG_WARN(kLog, "Ignoring a last-known network config with an unusable {}", "config");
        continue;
      }
      old_layout = true;
      out.insert_or_assign(std::string(parsed->href()), std::move(*record));
      continue;
    }
    if (table->empty() || !table->contains(kConfigUrl)) {
      BASE_LOG_WARN(kLog, "Ignoring a last-known network config that names no network");
      continue;
    }
    auto url_text = (*table)[kConfigUrl].value<std::string>();
    table->erase(kConfigUrl);
    std::optional<base::Url> url;
    if (url_text) {
      if (auto u = base::Url::parse(*url_text)) url = std::move(*u);
    }
    if (!url) {
      BASE_LOG_WARN(kLog, "Ignoring a last-known network config with an unusable {}", kConfigUrl);
      continue;
    }
    out.insert_or_assign(std::string(url->href()), LastKnownRecord{format_table(*table)});
  }
  if (old_layout) {
    BASE_LOG_INFO(kLog, "Rewriting the last-known network configs at '{}' in the current layout",
                  shown);
    if (auto r = write_known_networks(out); !r) {
      BASE_LOG_WARN(kLog, "Failed to save last-known network configs: {}", r.error().to_string());
    }
  }
  return out;
}

CommandResult FileKnownNetworksStore::write_known_networks(const LastKnownConfigs& configs) {
  const std::string shown = path_.string();
  if (configs.empty()) {
    std::error_code ec;
    if (std::filesystem::remove(path_, ec)) {
      BASE_LOG_DEBUG(kLog, "Removed '{}': no last-known network config is left", shown);
      return {};
    }
    if (!ec) return {};
    return std::unexpected(
        context_error(fmt::format("failed to remove the last-known network configs at '{}'", shown),
                      ec.message()));
  }
  auto text = known_networks_text(configs);
  if (!text) {
    return std::unexpected(
        context_error("failed to serialize the last-known network configs", text.error()));
  }
  // Definitions can name hosts and keys: readable by the agent alone, as config.toml is.
  auto r = config::atomic_replace_file(path_, *text, 0600);
  if (!r) return std::unexpected(AgentError::wrapped(r.error().to_string()));
  return {};
}

bool keep_fetched_config(LastKnownConfigs& configs, const base::Url& url, LastKnownRecord record) {
  std::string key(url.href());
  auto it = configs.find(key);
  if (it != configs.end() && it->second == record) return false;
  BASE_LOG_DEBUG(kLog, "Keeping the fetched config of this network as its last-known one",
                 kv("config_url", key));
  configs.insert_or_assign(std::move(key), std::move(record));
  return true;
}

bool drop_last_known_config(LastKnownConfigs& configs,
                            const std::map<base::Url, network::Network>& networks) {
  std::size_t before = configs.size();
  for (auto it = configs.begin(); it != configs.end();) {
    auto url = base::Url::parse(it->first);
    if (url && networks.contains(*url)) {
      ++it;
      continue;
    }
    BASE_LOG_DEBUG(kLog, "Dropping the last-known config of a network this node no longer has",
                   kv("url", it->first));
    it = configs.erase(it);
  }
  return configs.size() != before;
}

bool replace_pushed_configs(LastKnownConfigs& configs, LastKnownConfigs pushed) {
  LastKnownConfigs next = std::move(pushed);
  for (const auto& [url, record] : configs) {
    auto parsed = base::Url::parse(url);
    if (parsed && parsed->scheme() == "controller") continue;
    next.insert_or_assign(url, record);
  }
  if (next == configs) return false;
  configs = std::move(next);
  return true;
}

std::expected<PushedConfigs, AgentError> keep_pushed_configs(std::string_view text) {
  auto configs = network::multi_network_config_from_toml(text);
  if (!configs) {
    return std::unexpected(AgentError::config_parse(
        fmt::format("failed to parse pushed config: {}", configs.error().to_string())));
  }
  PushedConfigs out;
  for (auto& cfg : *configs) {
    if (!cfg.id) return std::unexpected(AgentError::config_parse("Network config missing id"));
    std::string url_text = "controller://" + cfg.id->to_string();
    auto url = base::Url::parse(url_text);
    if (!url) {
      return std::unexpected(AgentError::config_parse(
          fmt::format("Failed to parse network URL: {}", base::to_string(url.error()))));
    }
    out.networks.insert_or_assign(std::string(url->href()),
                                  std::make_shared<const network::NetworkConfig>(std::move(cfg)));
  }
  auto doc = parse_table(text);
  if (!doc) {
    BASE_LOG_WARN(kLog, "Cannot keep the pushed network configs: {}", doc.error());
    return out;
  }
  if (auto* array = (*doc)["network"].as_array()) {
    for (auto& element : *array) {
      auto* table = element.as_table();
      if (!table) continue;
      std::optional<base::Url> url;
      if (auto id = (*table)["id"].value<std::string>()) {
        if (auto uuid = tavrine_controller_api::Uuid::parse(*id)) {
          if (auto u = base::Url::parse("controller://" + uuid->to_string())) url = std::move(*u);
        }
      }
      if (!url) {
        BASE_LOG_TRACE(kLog, "Not keeping the config of a pushed network without a usable id");
        continue;
      }
      out.tables.insert_or_assign(std::string(url->href()), LastKnownRecord{format_table(*table)});
    }
  }
  return out;
}

LastKnownConfigs apply_last_known_configs(KnownNetworksStore& store, AgentInner& inner) {
  LastKnownConfigs configs = store.read_known_networks();
  if (drop_last_known_config(configs, inner.config.network)) {
    if (auto r = store.write_known_networks(configs); !r) {
      BASE_LOG_WARN(kLog,
                    "Failed to drop the last-known configs of networks this node no longer has: {}",
                    r.error().to_string());
    }
  }
  for (const auto& [url_text, record] : configs) {
    auto url = base::Url::parse(url_text);
    if (!url) continue;
    auto cfg = network::network_config_from_toml(record.toml);
    if (!cfg) {
      // Kept: a later agent (or a fixed definition) may read it again, and the next fetched
      // definition replaces it.
      BASE_LOG_WARN(kLog, "Ignoring unusable last-known network config: {}",
                    cfg.error().to_string(), kv("url", url_text));
      continue;
    }
    BASE_LOG_DEBUG(kLog, "Starting from the last-known config of this network",
                   kv("url", url_text));
    auto& state = inner.networks[*url];
    state.retrieval_result = std::make_shared<const network::NetworkConfig>(std::move(*cfg));
    state.from_last_known = true;
  }
  return configs;
}

}  // namespace tavrine_agent::agent::known_networks
