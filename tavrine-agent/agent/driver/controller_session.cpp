#include "tavrine-agent/agent/driver/controller_session.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "tavrine-agent/agent/env.hpp"

namespace tavrine_agent::agent::driver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::driver";

// Unicode white space, as the trimming rule counts it.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at `i` (the text is known to be valid UTF-8).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = start, last_keep = start;
  while (end < s.size()) {
    std::size_t len = 0;
    bool space = is_unicode_space(decode_at(s, end, len));
    end += len;
    if (!space) last_keep = end;
  }
  return s.substr(start, last_keep - start);
}

}  // namespace

std::expected<std::string, std::string> controller_grpc_url(
    std::string_view api_url, const std::optional<std::string>& override) {
  if (override && base::is_utf8(*override)) {
    auto trimmed = trim_unicode(*override);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto url = base::Url::parse(api_url);
  if (!url) {
    return std::unexpected(
        fmt::format("controller API URL is not a valid URL: {}", base::to_string(url.error())));
  }
  if (!url->has_host() || url->hostname().empty()) {
    return std::unexpected(std::string("controller API URL has no host"));
  }
  if (auto port = url->port())
    return fmt::format("{}://{}:{}", url->scheme(), url->hostname(), *port);
  return fmt::format("{}://{}", url->scheme(), url->hostname());
}

void ensure_controller_session(AgentInner& inner, DriverHooks& hooks) {
  const auto& section = inner.config.controller;
  if (!section || !section->shared_secret) {
    inner.controller_session.reset();
    return;
  }
  config::SecretString secret = *section->shared_secret;
  std::string api_url = inner.config.controller_url();
  if (inner.controller_session && inner.controller_session->shared_secret == secret) return;

  auto override = hooks.controller_grpc_override ? hooks.controller_grpc_override()
                                                 : env::env_controller_grpc_url();
  auto endpoint = controller_grpc_url(api_url, override);
  if (!endpoint) {
    BASE_LOG_WARN(kLog, "Controller session not started: {}", endpoint.error());
    // A session still running on other credentials must not outlive them.
    inner.controller_session.reset();
    inner.config.set_connection_status(
        {config::ControllerConnectionStatus::Kind::Error, endpoint.error()});
    return;
  }
  ++inner.controller_generation;
  std::shared_ptr<void> session;
  if (hooks.spawn_controller_session && inner.event_tx) {
    std::optional<std::string> context;
    if (inner.session_context) context = inner.session_context->text;
    session = hooks.spawn_controller_session(
        ControllerSessionStart{*endpoint, secret, inner.public_key, inner.controller_generation,
                               *inner.event_tx, std::move(context)});
  }
  // The new session starts before the old record goes, which ends the old session.
  ControllerSession record{std::move(secret), std::nullopt, std::move(session)};
  auto previous = std::exchange(inner.controller_session, std::move(record));
  previous.reset();
}

}  // namespace tavrine_agent::agent::driver
