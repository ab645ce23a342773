// The production backings of the driver's seams: the configuration file, the known-networks
// file and the definition fetcher (file://, http://, https://).
//
// Flow: the stores are called on the driver task under the agent state lock (synchronous file
// writes); the fetcher's blocking work runs on the runtime's blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "tavrine-agent/agent/driver/driver.hpp"

namespace tavrine_agent::agent::driver {

class FileConfigStore : public ConfigStore {
 public:
  explicit FileConfigStore(std::filesystem::path path) : path_(std::move(path)) {}
  CommandResult save(const config::AgentConfig& config) override;

 private:
  std::filesystem::path path_;
};

// `known-networks.toml`: one `[[network]]` table per definition with its `url`, `config` text
// and optional `name`, in URL order. Written atomically (mode 0600).
class FileLastKnownStore : public LastKnownStore {
 public:
  explicit FileLastKnownStore(std::filesystem::path path) : path_(std::move(path)) {}
  CommandResult save(const std::map<std::string, LastKnownRecord>& records) override;
  static std::expected<std::map<std::string, LastKnownRecord>, std::string> load(
      const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

// Reads file:// definitions from disk and fetches http:// and https:// ones (no proxy, no
// redirects, bounded by `timeout`). The credential text is used for the request only; errors
// and logs name the URL without it. Errors: "failed to read network config file '{}'", "failed to
// send config request to {}" (with the transfer error or "HTTP status {}"), "failed to parse
// network config from {}" (with the reader's error), each with its cause after ": ".
class CurlDefinitionFetcher : public RecordFetcher {
 public:
  explicit CurlDefinitionFetcher(std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : timeout_(timeout) {}
  runtime::Task<NetworkFetchOutcome> fetch_record(
      base::Url url, std::optional<config::SecretString> with_credentials,
      network::PubKey node) override;
  // The blocking body, for callers on a blocking thread.
  NetworkFetchOutcome fetch_blocking(
      const base::Url& url, const std::optional<config::SecretString>& with_credentials) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tavrine_agent::agent::driver
