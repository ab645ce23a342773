#include "tavrine-agent/agent/config_fetch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "tavrine-agent/agent/bundle/names.hpp"
#include "tavrine-agent/agent/error.hpp"
#include "tavrine-agent/agent/known_networks.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace tavrine_agent::agent::config_fetch {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::config_fetch";

AgentError with_context(std::string_view context_text, std::string_view value,
                        std::string_view cause) {
  return AgentError::wrapped(
      fmt::format("{}: {}", error::fill_context(context_text, value), cause));
}

std::expected<std::string, std::string> read_file_text(const std::string& path) {
  // A relative path would be read against whatever folder the agent happens to run in.
  if (path.empty() || path.front() != '/') return std::unexpected("the path is not absolute");
  // Opened without waiting: a FIFO would hold the open, and a read from it or from a terminal
  // would hold a thread of the agent's until some writer came, at every fetch cycle.
  bundle::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  // Read no further than the bound: a large file must not be held whole, again at every fetch
  // cycle.
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxDefinitionBytes)
      return std::unexpected(fmt::format("the file is larger than {} bytes", kMaxDefinitionBytes));
  }
  if (!base::is_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

ConfigUrlScheme config_url_scheme(const base::Url& url) {
  if (url.scheme() == "http" || url.scheme() == "https") return {ConfigUrlScheme::Kind::Http, {}};
  std::string_view text = url.href();
  if (text.size() >= 7 && text.substr(0, 7) == "file://") {
    // What follows "file://" is this machine's path as the URL writes it (a host part gives a
    // relative path, which the read refuses).
    return {ConfigUrlScheme::Kind::File, base::percent_decode(text.substr(7))};
  }
  return {ConfigUrlScheme::Kind::Unsupported, {}};
}

std::optional<NetworkFetchSuccess> FetchedDocuments::find(const std::string& source,
                                                          const std::string& text) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(source);
  if (it == entries_.end() || it->second.text != text) return std::nullopt;
  return it->second.result;
}

void FetchedDocuments::keep(const std::string& source, std::string text,
                            const NetworkFetchSuccess& result) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxSources && !entries_.contains(source)) entries_.clear();
  entries_.insert_or_assign(source, Entry{std::move(text), result});
}

void FetchedDocuments::forget(const std::string& source) {
  std::lock_guard lock(mu_);
  entries_.erase(source);
}

NetworkFetchOutcome fetch_network_config_data(
    const http_client::HttpClient& client, const base::Url& url,
    const std::optional<config::SecretString>& with_credentials, const network::PubKey& node,
    FetchedDocuments* seen) {
  std::string shown(url.href());
  BASE_LOG_TRACE(kLog, "Retrieving network config from: {}", shown);
  auto scheme = config_url_scheme(url);
  std::string text;
  bool web = false;
  switch (scheme.kind) {
    case ConfigUrlScheme::Kind::Unsupported:
      return std::unexpected(
          AgentError::config_parse(fmt::format("Unsupported URL scheme: {}", shown)));
    case ConfigUrlScheme::Kind::Http: {
      web = true;
      http_client::HttpRequest req;
      req.url = with_credentials ? std::string(with_credentials->expose()) : shown;
      req.headers.emplace_back("tavrine-pk", node.to_string());
      req.max_body = kMaxDefinitionBytes;
      BASE_LOG_TRACE(kLog, "Sending request");
      auto response = client.send_blocking(req);
      OPENSSL_cleanse(req.url.data(), req.url.size());
      if (!response) {
        const auto& e = response.error();
        return std::unexpected(with_context(e.kind == http_client::HttpError::Kind::ReadBody
                                                ? error::context::kReadConfigResponse
                                                : error::context::kSendConfigRequest,
                                            shown, e.text));
      }
      BASE_LOG_TRACE(kLog, "Received response");
      if (response->status < 200 || response->status > 299) {
        return std::unexpected(AgentError::config_parse(fmt::format(
            "HTTP request failed with status '{}'", http_client::status_text(response->status))));
      }
      BASE_LOG_TRACE(kLog, "Received body");
      text = std::move(response->body);
      break;
    }
    case ConfigUrlScheme::Kind::File: {
      BASE_LOG_TRACE(kLog, "Reading file: {}", scheme.path);
      auto read = read_file_text(scheme.path);
      if (!read)
        return std::unexpected(
            with_context(error::context::kReadNetworkConfigFile, scheme.path, read.error()));
      text = std::move(*read);
      break;
    }
  }
  if (seen) {
    if (auto same = seen->find(shown, text)) {
      BASE_LOG_TRACE(kLog, "Network config unchanged since the last fetch: {}", shown);
      return std::move(*same);
    }
  }
  auto cfg = network::network_config_from_fetched_toml(text);
  if (!cfg) {
    if (seen) seen->forget(shown);
    // The agent reads a file with its own rights for whoever may call its API, and the error
    // goes into every status and log: it names the place in the file, never a line of it, which
    // that caller may have no right to read (the first line of /etc/shadow).
    if (!web) cfg.error().toml.text.reset();
    return std::unexpected(
        with_context(error::context::kParseNetworkConfig, shown, cfg.error().to_string()));
  }
  NetworkFetchSuccess out{std::make_shared<const network::NetworkConfig>(std::move(*cfg)),
                          std::nullopt};
  if (web) {
    auto record = known_networks::record_from_toml(text);
    if (record) {
      out.last_known = std::move(*record);
    } else {
      BASE_LOG_WARN(kLog, "Cannot keep the fetched config of {}: {}", shown, record.error());
    }
  }
  // A document whose table could not be kept is read afresh, so that its warning stays.
  if (seen) {
    if (!web || out.last_known) {
      seen->keep(shown, std::move(text), out);
    } else {
      seen->forget(shown);
    }
  }
  return out;
}

runtime::Task<NetworkFetchOutcome> NetworkConfigFetcher::fetch_record(
    base::Url url, std::optional<config::SecretString> with_credentials, network::PubKey node) {
  // The job holds its own client reference: it may outlive this fetcher when its task goes.
  auto job = runtime::spawn_blocking(
      [client = client_, seen = seen_, url = std::move(url), creds = std::move(with_credentials),
       node] { return fetch_network_config_data(*client, url, creds, node, seen.get()); });
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(AgentError::wrapped("the fetch ended before it finished"));
  co_return std::move(*r);
}

}  // namespace tavrine_agent::agent::config_fetch
