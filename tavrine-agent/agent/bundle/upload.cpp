#include "tavrine-agent/agent/bundle/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/url.hpp"
#include "tavrine-agent/http_client.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::agent::bundle {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::bundle::upload";
constexpr std::size_t kPiece = 65'536;

BundleUploadError failure(BundleUploadError::Kind kind, std::string detail) {
  return BundleUploadError{kind, {}, std::move(detail), {}, {}};
}

std::string trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<BundleUploadError> rejected(const http_client::HttpResponse& r) {
  if (r.status >= 200 && r.status <= 299) return std::nullopt;
  std::string body = trim(r.body);
  return BundleUploadError{BundleUploadError::Kind::Rejected,
                           {},
                           {},
                           http_client::status_text(r.status),
                           body.empty() ? std::string() : " (" + body + ")"};
}

// {"id": "...", "url": "..."}: both strings, neither twice; other members are ignored.
std::expected<std::pair<std::string, std::string>, std::string> parse_upload_url(
    const std::string& body) {
  std::optional<std::string> id, url;
  std::string duplicate;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(
        body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
          if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            auto key = value.get<std::string>();
            if ((key == "id" && id) || (key == "url" && url)) duplicate = key;
            if (key == "id") id.emplace();
            if (key == "url") url.emplace();
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
  if (!doc.is_object()) return std::unexpected(std::string("expected an object"));
  for (const char* key : {"id", "url"}) {
    if (!doc.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!doc[key].is_string())
      return std::unexpected(fmt::format("field `{}` is not a string", key));
  }
  return std::pair{doc["id"].get<std::string>(), doc["url"].get<std::string>()};
}

}  // namespace

std::string BundleUploadError::display() const {
  switch (kind) {
    case Kind::NoBundle:
      return "no support bundle to upload";
    case Kind::Io:
      return fmt::format("{}: {}", context, detail);
    case Kind::Unreachable:
      return "failed to reach the support bundle service: " + detail;
    case Kind::Rejected:
      return fmt::format("the support bundle service rejected the request: {}{}", status, body);
    case Kind::UnexpectedAnswer:
      return "the support bundle service returned an unexpected answer: " + detail;
  }
  return {};
}

BundleUploadTarget bundle_upload_target(const std::optional<config::BundleConfig>& section) {
  BundleUploadTarget t;
  const char* over = std::getenv("TAVRINE_SUPPORT_BUNDLE_URL");
  t.service_url = over && *over ? std::string(over) : std::string(kSupportBundleServiceUrl);
  if (section && section->token) t.token = std::string(section->token->expose());
  return t;
}

std::string masked_url(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return std::string(text);
  return network::credentials::mask_url_credentials(*url);
}

std::expected<std::string, BundleUploadError> upload_support_bundle(
    const BundleUploadTarget& target, const std::filesystem::path& path,
    std::atomic<std::uint64_t>& sent, const UploadOptions& options) {
  using K = BundleUploadError::Kind;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(BundleUploadError{K::Io,
                                             fmt::format("failed to read '{}'", path.string()),
                                             std::generic_category().message(errno),
                                             {},
                                             {}});
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto client = http_client::build_http_client(
      options.client_timeout, http_client::build_tls_client_config(false), true, std::nullopt);
  if (!client) return std::unexpected(failure(K::Unreachable, client.error()));

  std::string base = target.service_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http_client::HttpRequest get;
  get.url = base + "/v1/upload-url";
  get.timeout = options.url_timeout;
  if (target.token) get.headers.emplace_back("Authorization", "Bearer " + *target.token);
  BASE_LOG_TRACE(kLog, "Requesting a support bundle upload URL from {}", masked_url(get.url));
  auto answer = (*client)->send_blocking(get);
  if (!answer) return std::unexpected(failure(K::Unreachable, answer.error().text));
  if (auto r = rejected(*answer)) return std::unexpected(*r);
  auto assigned = parse_upload_url(answer->body);
  if (!assigned) return std::unexpected(failure(K::UnexpectedAnswer, assigned.error()));
  auto [id, url] = std::move(*assigned);
  BASE_LOG_DEBUG(kLog, "Support bundle service assigned {} to {}", id, path.string());

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(BundleUploadError{K::Io,
                                             fmt::format("failed to open '{}'", path.string()),
                                             std::generic_category().message(errno),
                                             {},
                                             {}});
  }
  Fd file(fd);
  http_client::HttpRequest put;
  put.method = "PUT";
  put.url = url;
  put.headers.emplace_back("Content-Type", "application/zip");
  // Read in pieces of at most 64 KiB, each counted as it is handed to the transfer.
  std::vector<char> piece(kPiece);
  std::size_t have = 0, at = 0;
  put.body_source = http_client::HttpRequest::BodySource{
      [&](char* out, std::size_t room) -> std::expected<std::size_t, std::string> {
        if (at == have) {
          ssize_t n;
          do n = options.read(file.get(), piece.data(), piece.size());
          while (n < 0 && errno == EINTR);
          if (n < 0)
            return std::unexpected(fmt::format("failed to read '{}': {}", path.string(),
                                               std::generic_category().message(errno)));
          have = static_cast<std::size_t>(n);
          at = 0;
          if (have == 0) return 0;
          sent.fetch_add(have);
        }
        std::size_t n = std::min(room, have - at);
        std::memcpy(out, piece.data() + at, n);
        at += n;
        return n;
      },
      size};
  auto stored = (*client)->send_blocking(put);
  if (!stored) return std::unexpected(failure(K::Unreachable, stored.error().text));
  if (auto r = rejected(*stored)) return std::unexpected(*r);
  return id;
}

}  // namespace tavrine_agent::agent::bundle
