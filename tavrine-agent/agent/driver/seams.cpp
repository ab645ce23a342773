#include "tavrine-agent/agent/driver/seams.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/error.hpp"
#include "tavrine-p2p-proto/toml_reader.hpp"

namespace tavrine_agent::agent::driver {
namespace {

namespace toml_reader = tavrine_p2p_proto::toml_reader;

constexpr std::string_view kLog = "tavrine_agent::agent::driver";
constexpr std::size_t kMaxDefinitionBytes = 8 * 1024 * 1024;

AgentError with_context(std::string_view context_text, std::string_view value,
                        std::string_view cause) {
  return AgentError::wrapped(
      fmt::format("{}: {}", error::fill_context(context_text, value), cause));
}

// The URL as it may be shown: user name and password dropped.
std::string shown(const base::Url& url) {
  if (!url.has_credentials()) return std::string(url.href());
  std::string out(url.scheme());
  out += "://";
  out += url.host();
  out += url.pathname();
  out += url.search();
  out += url.hash();
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t len = size * n;
  if (body->size() + len > kMaxDefinitionBytes) return 0;  // aborts the transfer
  body->append(data, len);
  return len;
}

}  // namespace

CommandResult FileConfigStore::save(const config::AgentConfig& config) {
  auto r = config.save(path_);
  if (!r) return std::unexpected(AgentError::wrapped(r.error().to_string()));
  return {};
}

CommandResult FileLastKnownStore::save(const std::map<std::string, LastKnownRecord>& records) {
  // Written by hand in basic strings: every text is escaped the same way, whatever quotes or
  // line breaks a definition holds.
  std::string out;
  for (const auto& [url, record] : records) {
    out += "[[network]]\n";
    out += "url = " + toml_reader::quote(url) + "\n";
    if (record.name) out += "name = " + toml_reader::quote(*record.name) + "\n";
    out += "config = " + toml_reader::quote(record.toml) + "\n\n";
  }
  auto r = config::atomic_replace_file(path_, out, 0600);
  if (!r) return std::unexpected(AgentError::wrapped(r.error().to_string()));
  return {};
}

std::expected<std::map<std::string, LastKnownRecord>, std::string> FileLastKnownStore::load(
    const std::filesystem::path& path) {
  toml::table parsed;
  try {
    parsed = toml::parse_file(path.string());
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
  std::map<std::string, LastKnownRecord> out;
  if (auto* arr = parsed["network"].as_array()) {
    for (auto& node : *arr) {
      auto* t = node.as_table();
      if (!t) continue;
      auto url = (*t)["url"].value<std::string>();
      auto text = (*t)["config"].value<std::string>();
      if (url && text) out.emplace(*url, LastKnownRecord{*text, (*t)["name"].value<std::string>()});
    }
  }
  return out;
}

NetworkFetchOutcome CurlDefinitionFetcher::fetch_blocking(
    const base::Url& url, const std::optional<config::SecretString>& with_credentials) const {
  std::string show = shown(url);
  std::string body;
  if (url.scheme() == "file") {
    std::string path = percent_decode(url.pathname());
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return std::unexpected(
          with_context(error::context::kReadNetworkConfigFile, path, "No such file or unreadable"));
    std::ostringstream ss;
    ss << in.rdbuf();
    body = ss.str();
  } else if (url.scheme() == "http" || url.scheme() == "https") {
    curl_init_once();
    CURL* h = curl_easy_init();
    if (!h)
      return std::unexpected(with_context(error::context::kSendConfigRequest, show,
                                          "the HTTP client could not be created"));
    std::string target =
        with_credentials ? std::string(with_credentials->expose()) : std::string(url.href());
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    // The target text held the credentials: wipe it before it goes.
    if (with_credentials) OPENSSL_cleanse(target.data(), target.size());
    if (rc != CURLE_OK) {
      // curl's message may quote the URL it was given; name the transfer error only.
      return std::unexpected(
          with_context(error::context::kSendConfigRequest, show, curl_easy_strerror(rc)));
    }
    if (status < 200 || status > 299)
      return std::unexpected(with_context(error::context::kSendConfigRequest, show,
                                          fmt::format("HTTP status {}", status)));
  } else {
    return std::unexpected(with_context(error::context::kSendConfigRequest, show,
                                        fmt::format("unsupported scheme {}", url.scheme())));
  }
  auto cfg = network::network_config_from_fetched_toml(body);
  if (!cfg)
    return std::unexpected(
        with_context(error::context::kParseNetworkConfig, show, cfg.error().to_string()));
  auto name = cfg->name;
  return NetworkFetchSuccess{std::make_shared<const network::NetworkConfig>(std::move(*cfg)),
                             LastKnownRecord{std::move(body), std::move(name)}};
}

runtime::Task<NetworkFetchOutcome> CurlDefinitionFetcher::fetch_record(
    base::Url url, std::optional<config::SecretString> with_credentials, network::PubKey) {
  BASE_LOG_TRACE(kLog, "Fetching network configuration from {}", shown(url));
  // The job holds its own copy: it may outlive this fetcher when its task is dropped.
  auto job = runtime::spawn_blocking(
      [fetcher = CurlDefinitionFetcher(timeout_), url, creds = std::move(with_credentials)] {
        return fetcher.fetch_blocking(url, creds);
      });
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(AgentError::wrapped("the fetch ended before it finished"));
  co_return std::move(*r);
}

}  // namespace tavrine_agent::agent::driver
