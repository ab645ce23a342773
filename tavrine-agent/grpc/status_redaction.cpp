/*
 * Strips secrets from a status reply in place. redact_status walks the nested optional and
 * repeated parts, skipping absent ones, and hands URLs to redact_url_password, which works on text
 * alone and returns a new string. Running it twice gives the same reply.
 */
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
  // A user name alone can be the credential (a token as the user), so the whole user
  // information goes.
  std::string out(url.substr(0, start));
  out += kSecretPlaceholder;
  out += url.substr(start + at);
  return out;
}

void redact_status(::proto::agent::v1::GetStatusResponse& status) {
  namespace av1 = ::proto::agent::v1;
  if (status.opts && status.opts->id) status.opts->id->secret_key.clear();
  // An absent shared secret stays absent; writing the placeholder regardless would make it look
  // present.
  if (status.controller && status.controller->shared_secret) {
    status.controller->shared_secret = std::string(kSecretPlaceholder);
  }
  if (status.login_status) {
    if (auto* ok = std::get_if<av1::LoginStatus::kSucceeded>(&status.login_status->state)) {
      ok->access_token.clear();
    }
  }
  for (auto& peer : status.super_peers) {
    peer.url = redact_url_password(peer.url);
    if (!peer.stats) continue;
    auto paths = [](std::vector<av1::ConnectionPathStats>& list) {
      for (auto& p : list) {
        if (p.masque_proxy) *p.masque_proxy = redact_url_password(*p.masque_proxy);
      }
    };
    if (peer.stats->tunnel_connection) paths(peer.stats->tunnel_connection->paths);
    if (peer.stats->h3 && peer.stats->h3->quic_connection)
      paths(peer.stats->h3->quic_connection->paths);
    for (auto& m : peer.stats->masque_connections) {
      if (m.connection) paths(m.connection->paths);
    }
  }
  for (auto& entry : status.node_peers) {
    if (!entry.status) continue;
    auto conn = [](av1::NodePeerConnectionStatus& c) {
      if (!c.paths) return;
      for (auto& p : c.paths->paths) {
        if (p.masque_proxy) *p.masque_proxy = redact_url_password(*p.masque_proxy);
      }
    };
    // The single connection and the list are separate copies in the reply, so both need the pass.
    if (entry.status->connection) conn(*entry.status->connection);
    for (auto& c : entry.status->connections) conn(c);
  }
  for (auto& net : status.networks) {
    if (net.status && net.status->config_url_with_credentials) {
      *net.status->config_url_with_credentials =
          redact_url_password(*net.status->config_url_with_credentials);
    }
  }
}

}  // namespace tavrine_agent::grpc
