// Stand-ins for the command bodies that are not built yet. Each prints the record it received
// and the daemon base URL on standard output, and succeeds. See bodies.hpp for replacing one.
#include <fmt/format.h>

#include <cstdio>

#include "tavrine-agent/cli/bodies.hpp"

namespace tavrine_agent::cli {
namespace {

CommandResult stub(Commands command, DaemonUrl daemon_url) {
  auto line = fmt::format("stub: {} daemon_url: {}\n", describe(command),
                          daemon_url ? fmt::format("\"{}\"", *daemon_url) : std::string("None"));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

CommandResult run_update_command(Path token, bool check, std::optional<std::string> version,
                                 bool reinstall, DaemonUrl daemon_url) {
  return stub(commands::Update{std::move(token), check, std::move(version), reinstall}, daemon_url);
}

CommandResult run_network_command(Path token, DaemonUrl daemon_url, NetworkCommands command) {
  return stub(commands::Network{std::move(token), std::move(command)}, daemon_url);
}

CommandResult run_login_command(Path token, DaemonUrl daemon_url, LoginTargetArgs target) {
  return stub(commands::Login{std::move(token), std::move(target)}, daemon_url);
}

CommandResult run_logout_command(Path token, DaemonUrl daemon_url, bool yes, bool force) {
  return stub(commands::Logout{std::move(token), yes, force}, daemon_url);
}

CommandResult run_connect_command(Path token, DaemonUrl daemon_url) {
  return stub(commands::Connect{std::move(token)}, daemon_url);
}

CommandResult run_disconnect_command(Path token, DaemonUrl daemon_url) {
  return stub(commands::Disconnect{std::move(token)}, daemon_url);
}

CommandResult run_bundle_command(Path token, DaemonUrl daemon_url, BundleCommands command) {
  return stub(commands::Bundle{std::move(token), std::move(command)}, daemon_url);
}

CommandResult run_service_command(ServiceCommand command, DaemonUrl daemon_url) {
  return stub(commands::Service{std::move(command)}, daemon_url);
}

}  // namespace tavrine_agent::cli
