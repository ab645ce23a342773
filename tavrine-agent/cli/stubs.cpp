// The command bodies that are not built yet. Each refuses with one line naming only the command:
// its arguments may hold secrets (a password in a network URL, a join key) and are never shown.
// See bodies.hpp for replacing one.
#include <fmt/format.h>

#include "tavrine-agent/cli/bodies.hpp"

namespace tavrine_agent::cli {
namespace {

CommandResult not_available(std::string_view command) {
  return std::unexpected(
      ErrorReport{fmt::format("`tavrine {}` is not available in this build", command), {}});
}

}  // namespace

CommandResult run_update_command(Path, bool, std::optional<std::string>, bool, DaemonUrl) {
  return not_available("update");
}

CommandResult run_network_command(Path, DaemonUrl, NetworkCommands command) {
  std::string_view name = std::visit(
      [](const auto& c) -> std::string_view {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, network_commands::Add>) return "network add";
        if constexpr (std::is_same_v<T, network_commands::Remove>) return "network remove";
        if constexpr (std::is_same_v<T, network_commands::Disable>) return "network disable";
        if constexpr (std::is_same_v<T, network_commands::Enable>) return "network enable";
        if constexpr (std::is_same_v<T, network_commands::Join>) return "network join";
        return "network leave";
      },
      command);
  return not_available(name);
}

CommandResult run_login_command(Path, DaemonUrl, LoginTargetArgs) {
  return not_available("login");
}

CommandResult run_logout_command(Path, DaemonUrl, bool, bool) {
  return not_available("logout");
}

CommandResult run_connect_command(Path, DaemonUrl) {
  return not_available("connect");
}

CommandResult run_disconnect_command(Path, DaemonUrl) {
  return not_available("disconnect");
}

CommandResult run_bundle_command(Path, DaemonUrl, BundleCommands) {
  return not_available("bundle");
}

CommandResult run_service_command(ServiceCommand, DaemonUrl) {
  return not_available("service");
}

}  // namespace tavrine_agent::cli
