// The known networks store: the last network definition the agent received for each of its
// networks, kept in memory as a map from network URL to the definition's TOML table and on disk
// in `known-networks.toml` beside `config.toml`, so that a network can start from it when the
// controller or the definition's URL cannot be reached.
//
// Flow: no lock of its own. Everything runs synchronously, once on the agent's start path and
// then only on the driver's task (under the agent state lock), one call at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "tavrine-agent/agent/agent_error.hpp"
#include "tavrine-agent/agent/events.hpp"
#include "tavrine-agent/network/network.hpp"

namespace tavrine_agent::agent {
struct AgentInner;
}

namespace tavrine_agent::agent::known_networks {

// The file's first lines, then an empty line, before the TOML document.
inline constexpr std::string_view kFileHeader =
    "# Written by the Tavrine agent. Do not edit.\n"
    "# Last-known network configs, used when the controller or config URL\n"
    "# is unreachable at start. Overwritten whenever a newer config arrives.\n"
    "\n";

// The last-known definitions by network URL text (ascending byte order).
using LastKnownConfigs = std::map<std::string, LastKnownRecord>;

// The record of a TOML text that parses as a table, without its `config_url` key; the TOML
// reader's error text otherwise.
std::expected<LastKnownRecord, std::string> record_from_toml(std::string_view text);

// The file's whole text for a non-empty map: the header, then one `[[network]]` table per entry
// in URL order, each `config_url` followed by the stored keys in ascending order.
std::expected<std::string, std::string> known_networks_text(const LastKnownConfigs& configs);

class KnownNetworksStore {
 public:
  virtual ~KnownNetworksStore() = default;
  // Never fails: problems are logged and give an empty map or a skipped entry.
  virtual LastKnownConfigs read_known_networks() = 0;
  // Writes the whole map, or removes the file when the map is empty.
  virtual CommandResult write_known_networks(const LastKnownConfigs& configs) = 0;
};

// The store over one file. A file still in the layout of earlier agents (`url`, `config` text,
// `name`) is read once and rewritten in this layout, keeping every entry it held.
class FileKnownNetworksStore final : public KnownNetworksStore {
 public:
  explicit FileKnownNetworksStore(std::filesystem::path path) : path_(std::move(path)) {}
  LastKnownConfigs read_known_networks() override;
  CommandResult write_known_networks(const LastKnownConfigs& configs) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records a fetched definition; false when an equal table is already kept under the URL.
bool keep_fetched_config(LastKnownConfigs& configs, const base::Url& url, LastKnownRecord record);

// Removes the entries whose URL is not one of `networks`; true when any went.
bool drop_last_known_config(LastKnownConfigs& configs,
                            const std::map<base::Url, network::Network>& networks);

// Merges a push: the pushed tables, plus every kept entry whose scheme is not "controller" (so
// manually managed networks keep theirs and controller-managed ones the push omits go). True
// when the map changed.
bool replace_pushed_configs(LastKnownConfigs& configs, LastKnownConfigs pushed);

struct PushedConfigs {
  // "controller://{id}" to the network's definition.
  std::map<std::string, std::shared_ptr<const network::NetworkConfig>> networks;
  LastKnownConfigs tables;
};

// Reads a pushed document (an array `network` of definitions). Errors are configuration parse
// errors: "failed to parse pushed config: {}", "Network config missing id", "Failed to parse
// network URL: {}". A document whose tables cannot be kept still yields its networks.
std::expected<PushedConfigs, AgentError> keep_pushed_configs(std::string_view text);

// The start-up step, before the driver runs: reads the store, drops (and rewrites) the entries of
// networks the node no longer has, and seeds each remaining network with its last-known
// definition, marking it as such. An entry that no longer converts is reported and kept, on disk
// and in the returned map, so that no user's definition is lost to a reader that changed.
LastKnownConfigs apply_last_known_configs(KnownNetworksStore& store, AgentInner& inner);

}  // namespace tavrine_agent::agent::known_networks
