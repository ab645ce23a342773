#include "tavrine-ui/tray_state.hpp"

#include <fmt/format.h>

#include "tavrine-agent/agent/status/report.hpp"

namespace tavrine_ui {

namespace status = tavrine_agent::agent::status;

TrayState tray_state(const std::optional<StatusUpdate>& last_status) {
  using K = TrayState::Kind;
  if (!last_status) return {K::Initializing, {}};
  if (const auto* error = std::get_if<GrpcClientError>(&*last_status)) {
    if (error->agent_unreachable()) return {K::ServiceUnreachable, {}};
    return {K::Error, error->to_string()};
  }
  const auto& s = std::get<AgentStatus>(*last_status);
  if (s.agent_status != status::ConnectionState::Connected) return {K::AgentNotRunning, {}};
  if (s.login_status) {
    if (s.login_status->kind == status::LoginState::Kind::Pending) {
      return {K::AuthorizationPending, {}};
    }
    if (s.login_status->kind == status::LoginState::Kind::Failed) {
      return {K::LoginFailure, s.login_status->message};
    }
  }
  // The controller's error comes first in the list while the agent is connected.
  auto errors = status::report::report_errors(s);
  if (!errors.empty()) return {K::Error, errors.front()};
  if (s.controller.connection_status.kind ==
      status::ControllerConnectionState::Kind::Initializing) {
    return {K::Initializing, {}};
  }
  return s.update_version ? TrayState{K::UpdateAvailable, {}} : TrayState{K::Ready, {}};
}

std::optional<std::string> status_line_text(const TrayState& state) {
  using K = TrayState::Kind;
  switch (state.kind) {
    case K::Initializing:
      return "Initializing\u2026";
    case K::Ready:
      return std::nullopt;
    case K::AgentNotRunning:
      return "Agent is not running";
    case K::ServiceUnreachable:
      return "Agent service is not reachable";
    case K::UpdateAvailable:
      return "Tavrine update available";
    case K::AuthorizationPending:
      return "Authorization pending\u2026";
    case K::LoginFailure:
      return state.text;
    case K::Error:
      return fmt::format("Error: {}", state.text);
  }
  return std::nullopt;
}

TrayImage tray_image(TrayState::Kind kind) {
  using K = TrayState::Kind;
  switch (kind) {
    case K::Initializing:
    case K::Ready:
    case K::AuthorizationPending:
      return TrayImage::Normal;
    case K::UpdateAvailable:
      return TrayImage::Update;
    case K::AgentNotRunning:
    case K::ServiceUnreachable:
    case K::LoginFailure:
    case K::Error:
      return TrayImage::Attention;
  }
  return TrayImage::Normal;
}

}  // namespace tavrine_ui
