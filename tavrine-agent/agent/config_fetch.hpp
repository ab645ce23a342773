// The network definition fetcher: one definition document from a manually managed network's URL
// (http, https, or a file on this machine), turned into its network configuration; for web
// sources also the document's table, to keep as the network's last-known definition.
//
// Flow: each fetch runs on the driver's fetch task; its transfer or file read runs on the
// runtime's blocking pool. The fetcher never retries; between fetches it keeps only the last
// document of each source and what it gave.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/url.hpp"
#include "tavrine-agent/agent/config_secret.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"
#include "tavrine-agent/http_client.hpp"

namespace tavrine_agent::agent::config_fetch {

struct ConfigUrlScheme {
  enum class Kind { Http, File, Unsupported } kind = Kind::Unsupported;
  std::string path;  // File: the local path, percent-decoded
};

// http and https (any case, as parsing lowers it) fetch over HTTP; a "file://" URL reads the path
// after it.
ConfigUrlScheme config_url_scheme(const base::Url& url);

// The longest definition taken from a web source or a file: a URL that names some large
// download, a large file or a device instead fails at once, where the whole of it would be held
// in memory, read again every cycle.
inline constexpr std::size_t kMaxDefinitionBytes = std::size_t{16} << 20;

// The last document fetched from each source and its result. Every fetch cycle reads each
// source again, and a document that did not change gives the same configuration without being
// parsed again. Any thread.
class FetchedDocuments {
 public:
  std::optional<NetworkFetchSuccess> find(const std::string& source, const std::string& text);
  void keep(const std::string& source, std::string text, const NetworkFetchSuccess& result);
  void forget(const std::string& source);

 private:
  // Sources that are gone leave their entry behind; this many bound it.
  static constexpr std::size_t kMaxSources = 64;
  struct Entry {
    std::string text;
    NetworkFetchSuccess result;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// One fetch. `with_credentials` is the full URL text with user name and password when the
// network was added with them: used for the request alone (Basic authorization), never shown.
// Every request names the node in "tavrine-pk". Errors name the URL without credentials:
//   "Configuration parse error: Unsupported URL scheme: {}"
//   "failed to send config request to {}: {cause}" (also for more than 5 redirects)
//   "Configuration parse error: HTTP request failed with status '{code} {reason}'"
//   "failed to read config response body from {}: {cause}"
//   "failed to read network config file '{}': {cause}" (also for a path that is not absolute)
//   "failed to parse network config from {}: {cause}"
// `seen`, when given, spares the parse of a document that it holds unchanged.
NetworkFetchOutcome fetch_network_config_data(
    const http_client::HttpClient& client, const base::Url& url,
    const std::optional<config::SecretString>& with_credentials, const network::PubKey& node,
    FetchedDocuments* seen = nullptr);

// The agent's fetcher over its HTTP client.
class NetworkConfigFetcher final : public driver::RecordFetcher {
 public:
  explicit NetworkConfigFetcher(std::shared_ptr<const http_client::HttpClient> client)
      : client_(std::move(client)), seen_(std::make_shared<FetchedDocuments>()) {}
  runtime::Task<NetworkFetchOutcome> fetch_record(
      base::Url url, std::optional<config::SecretString> with_credentials,
      network::PubKey node) override;

 private:
  std::shared_ptr<const http_client::HttpClient> client_;
  std::shared_ptr<FetchedDocuments> seen_;
};

}  // namespace tavrine_agent::agent::config_fetch
