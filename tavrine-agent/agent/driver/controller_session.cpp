#include "tavrine-agent/agent/driver/controller_session.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::driver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::driver";

}  // namespace

std::expected<std::string, std::string> controller_grpc_url(
    std::string_view api_url, const std::optional<std::string>& override) {
  if (override && base::is_utf8(*override)) {
    auto trimmed = tavrine_controller_api::ip::trim(*override);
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
  ControllerSessionHandle session;
  if (hooks.spawn_controller_session && inner.event_tx) {
    std::optional<std::string> context;
    if (inner.session_context) context = inner.session_context->text;
    std::weak_ptr<components::PeerEndpoint> node = inner.node;
    session = hooks.spawn_controller_session(ControllerSessionStart{
        *endpoint, secret, inner.public_key, inner.controller_generation, *inner.event_tx,
        std::move(context), [node] { return endpoint_primary_interface(node.lock()); }});
  }
  // The new session starts before the old record goes, which ends the old session.
  ControllerSession record{std::move(secret), std::nullopt, std::move(session.task),
                           std::move(session.reports)};
  auto previous = std::exchange(inner.controller_session, std::move(record));
  previous.reset();
}

}  // namespace tavrine_agent::agent::driver
