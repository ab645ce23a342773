#include "tavrine-agent/grpc/status_redaction.hpp"

namespace tavrine_agent::grpc {

std::string redact_url_password(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kSecretPlaceholder;
  out += url.substr(start + at);
  return out;
}

void redact_status(::proto::agent::v1::GetStatusResponse& status) {
  namespace av1 = ::proto::agent::v1;
  if (status.opts && status.opts->id) status.opts->id->secret_key.clear();
  if (status.controller && status.controller->shared_secret) {
    status.controller->shared_secret = std::string(kSecretPlaceholder);
  }
  if (status.login_status) {
    if (auto* ok = std::get_if<av1::LoginStatus::kSucceeded>(&status.login_status->state)) {
      ok->access_token.clear();
    }
  }
  for (auto& net : status.networks) {
    if (net.status && net.status->config_url_with_credentials) {
      *net.status->config_url_with_credentials =
          redact_url_password(*net.status->config_url_with_credentials);
    }
  }
}

}  // namespace tavrine_agent::grpc
