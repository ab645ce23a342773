// The one-value summary of the last status read: it picks the menu's status line and the tray
// icon's image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavrine-ui/events.hpp"

namespace tavrine_ui {

struct TrayState {
  enum class Kind : std::uint8_t {
    Initializing,
    Ready,
    AgentNotRunning,
    ServiceUnreachable,
    UpdateAvailable,
    AuthorizationPending,
    LoginFailure,  // text: the login failure message
    Error,         // text: the error
  };
  Kind kind = Kind::Initializing;
  std::string text;
  friend bool operator==(const TrayState&, const TrayState&) = default;
};

TrayState tray_state(const std::optional<StatusUpdate>& last_status);

// The status line's text ("Initializing…", "Agent is not running", ...); nothing for Ready.
std::optional<std::string> status_line_text(const TrayState& state);

// The three tray images.
enum class TrayImage : std::uint8_t { Normal, Attention, Update };
TrayImage tray_image(TrayState::Kind kind);

}  // namespace tavrine_ui
