#include "tavrine-agent/agent/agent_error.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace tavrine_agent::agent {

std::string AgentError::to_string() const {
  switch (kind) {
    case Kind::ConfigParseError:
      return fmt::format("Configuration parse error: {}", text);
    case Kind::NetworkAlreadyExists:
      return fmt::format("Network already exists: {}", text);
    case Kind::NetworkNotFound:
      return fmt::format("Network not found: {}", text);
    case Kind::ControllerManagedNetworkNotAllowed:
      return fmt::format("Controller-managed networks cannot be added or removed manually: {}",
                         text);
    case Kind::UnsupportedTunCreationPlatform:
      return "Unsupported TUN creation platform";
    case Kind::ControllerDeleteFailed:
      return text;
    case Kind::ControllerLoginTargetChanged:
      return "Controller login target changed before credentials were saved";
    case Kind::ExitNodeUnderlayNotPinned:
      return "the underlay pin to the physical network interface is not in effect; routing all "
             "traffic through an exit node would loop Tavrine's own traffic back into the tunnel";
    case Kind::Wrapped:
      return text;
  }
  return text;
}

std::string AgentError::debug() const {
  switch (kind) {
    case Kind::ConfigParseError:
      return fmt::format("ConfigParseError {{ reason: {} }}", base::debug_quoted(text));
    case Kind::NetworkAlreadyExists:
      return fmt::format("NetworkAlreadyExists {{ config_url: {} }}", text);
    case Kind::NetworkNotFound:
      return fmt::format("NetworkNotFound {{ config_url: {} }}", text);
    case Kind::ControllerManagedNetworkNotAllowed:
      return fmt::format("ControllerManagedNetworkNotAllowed {{ config_url: {} }}", text);
    case Kind::UnsupportedTunCreationPlatform:
      return "UnsupportedTunCreationPlatform";
    case Kind::ControllerDeleteFailed:
      return fmt::format("ControllerDeleteFailed {{ reason: {} }}", base::debug_quoted(text));
    case Kind::ControllerLoginTargetChanged:
      return "ControllerLoginTargetChanged";
    case Kind::ExitNodeUnderlayNotPinned:
      return "ExitNodeUnderlayNotPinned";
    case Kind::Wrapped:
      return fmt::format("Other({})", base::debug_quoted(text));
  }
  return text;
}

}  // namespace tavrine_agent::agent
