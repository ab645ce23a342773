// Shell completion scripts generated from the command grammar.
#pragma once

#include <string>

#include "tavrine-agent/cli/commands.hpp"
#include "tavrine-agent/cli/parser.hpp"

namespace tavrine_agent::cli {

// The completion script of `shell` for the program `bin_name`, covering every command, option
// and value kind of `root` (which must be finalized). Sourcing the script registers it.
std::string generate_completion(CompletionShell shell, const CommandDef& root,
                                std::string_view bin_name);

}  // namespace tavrine_agent::cli
