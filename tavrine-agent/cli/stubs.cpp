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

}  // namespace tavrine_agent::cli
