// The command-line engine: a declared grammar of commands and arguments, the parse of an
// argument vector against it, help pages and usage errors.
//
// A grammar is a tree of `CommandDef`. `finalize` prepares it once, before parsing or before
// generating completions: it copies global arguments into every command below the one that
// declares them, and adds the help option to every command and the `help` command to every
// command with nested commands.
//
// Parsing follows these rules:
// - An argument may be given at most once per command level (appending ones excepted). A global
//   argument may be given once at each level; the value given deepest wins.
// - Options take their value as "--name value" or "--name=value"; a following word that starts
//   with "-" is not taken as a value.
// - A word that does not start with "-" is a nested command's name where the command has nested
//   commands, and a positional value otherwise.
// - Help requests print to standard output and end with status 0; usage errors print the error,
//   the usage line and a hint to standard error and end with status 2. A command that shows its
//   help when given no argument prints that help to standard error, with status 2.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrine_agent::cli {

enum class ValueKind { Text, Path };
enum class ArgAction { Set, Append, SetTrue };

struct ArgDef {
  std::string id;
  std::string long_name;  // without "--"; empty for a positional
  char short_name = 0;
  std::string value_name;  // shown as <value_name>
  ValueKind kind = ValueKind::Text;
  ArgAction action = ArgAction::Set;
  std::optional<std::string> default_value;
  std::string help;
  bool required = false;
  bool global = false;
  std::vector<std::string> requires_ids;  // ids that must be present whenever this one is
  bool propagated = false;                // set by finalize on copies of an ancestor's global

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return action != ArgAction::SetTrue; }
};

struct GroupDef {
  std::string id;
  std::vector<std::string> members;
  bool multiple = true;
  bool required = false;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::vector<ArgDef> args;
  std::vector<GroupDef> groups;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool arg_required_else_help = false;
  bool is_help_command = false;  // the generated `help` command

  CommandDef& arg(ArgDef a) {
    args.push_back(std::move(a));
    return *this;
  }
  CommandDef& group(GroupDef g) {
    groups.push_back(std::move(g));
    return *this;
  }
  CommandDef& subcommand(CommandDef c) {
    subcommands.push_back(std::move(c));
    return *this;
  }
  const CommandDef* find_subcommand(std::string_view n) const;
  const ArgDef* find_arg(std::string_view id) const;
};

// Builds the flag for an option: `option("token", "token", "file", "Path to ...")`.
ArgDef option(std::string id, std::string long_name, std::string value_name, std::string help);
ArgDef flag(std::string id, std::string long_name, std::string help, char short_name = 0);
ArgDef positional(std::string id, std::string value_name, std::string help);

// Prepares the tree for parsing and completion (see the header comment). Idempotent.
void finalize(CommandDef& root);

// The values of one command level after a successful parse.
class Matches {
 public:
  struct Value {
    std::vector<std::string> values;
    bool from_default = false;
    int occurrences = 0;  // at this level
  };

  // The one value of `id` (given or defaulted), or none.
  std::optional<std::string> get_one(std::string_view id) const;
  std::vector<std::string> get_many(std::string_view id) const;
  bool get_flag(std::string_view id) const;
  bool contains(std::string_view id) const;
  // Given on the command line at this level or any level below (for globals).
  bool given(std::string_view id) const;

  // The chosen nested command: its name and its matches.
  std::optional<std::pair<std::string, const Matches*>> subcommand() const;

 private:
  friend struct ParseRun;
  std::map<std::string, Value, std::less<>> args_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<Matches> sub_;
};

// Why parsing ended without matches: what to print, where, and the exit status.
struct ParseExit {
  int status = 0;  // 0 for help, 2 for usage errors
  bool to_stderr = false;
  std::string text;
};

// `args` are the words after the program name. `root` must be finalized.
std::expected<Matches, ParseExit> parse(const CommandDef& root, std::span<const std::string> args);

// Help page of the command at `path` (names from the root's first nested command on).
std::string render_help(const CommandDef& root, std::span<const std::string> path);

}  // namespace tavrine_agent::cli
