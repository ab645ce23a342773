// The error of the agent's network operations: what the driver's commands, the add-network and
// logout requests and the configuration store report. A closed set of variants with the texts
// users read; a wrapped failure keeps its own text. Pure; any thread.
#pragma once

#include <string>
#include <variant>

#include "base/url.hpp"

namespace tavrine_agent::agent {

struct AgentError {
  enum class Kind {
    ConfigParseError,                    // "Configuration parse error: {reason}"
    NetworkAlreadyExists,                // "Network already exists: {url}"
    NetworkNotFound,                     // "Network not found: {url}"
    ControllerManagedNetworkNotAllowed,  // "Controller-managed networks cannot be added ..."
    UnsupportedTunCreationPlatform,      // "Unsupported TUN creation platform"
    ControllerDeleteFailed,              // the reason alone
    ControllerLoginTargetChanged,        // "Controller login target changed before ..."
    ExitNodeUnderlayNotPinned,           // the exit-node loop warning
    Wrapped,                             // the wrapped error's own text
  };
  Kind kind = Kind::ConfigParseError;
  // The reason, the URL text (without credentials) or the wrapped error's text.
  std::string text;

  static AgentError config_parse(std::string reason) { return {Kind::ConfigParseError, reason}; }
  static AgentError with_url(Kind kind, const base::Url& url) {
    return {kind, std::string(url.href())};
  }
  static AgentError controller_delete_failed(std::string reason) {
    return {Kind::ControllerDeleteFailed, std::move(reason)};
  }
  static AgentError wrapped(std::string text) { return {Kind::Wrapped, std::move(text)}; }

  std::string to_string() const;
  // Variant name and payload.
  std::string debug() const;
  friend bool operator==(const AgentError&, const AgentError&) = default;
};

inline constexpr std::string_view kDriverNotRunning = "Agent driver is not running";
inline constexpr std::string_view kDriverReplyChannelClosed = "Agent driver reply channel closed";

// "Configuration parse error: Agent driver is not running".
inline AgentError driver_not_running_error() {
  return AgentError::config_parse(std::string(kDriverNotRunning));
}
// The driver dropped a command's reply channel without answering.
inline AgentError driver_reply_channel_closed_error() {
  return AgentError::config_parse(std::string(kDriverReplyChannelClosed));
}

}  // namespace tavrine_agent::agent
