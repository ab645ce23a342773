// The `tavrine` command line: the parsed records, the grammar that yields them, and the
// operations that build the grammar and read a parse result back into the records.
//
// The parser tests no value of its own: URLs, join keys, durations, include lists, KEY=VALUE
// pairs and log filters reach the command bodies as typed. Paths are operating-system paths.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrine-agent/cli/parser.hpp"

namespace tavrine_agent::cli {

using Path = std::filesystem::path;

// The default main log filter: info, with the DNS stack's server, protocol and resolver at warn.
inline constexpr std::string_view kDefaultLogFilter =
    "info,dns::server=warn,dns::proto=warn,dns::resolver=warn";
// Read only when logging is set up without a filter text.
inline constexpr std::string_view kLogFilterEnvVar = "TAVRINE_LOG";
inline constexpr std::string_view kDefaultDaemonUrl = "http://127.0.0.1:22527/";

// ---- login target options ----

struct LoginTargetArgs {
  std::optional<std::string> controller;
  std::optional<std::string> auth_url;
  std::optional<std::string> auth_client_id;
  bool operator==(const LoginTargetArgs&) const = default;
};

// ---- network ----

namespace network_commands {
struct Add {
  std::string url;
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string url;
  bool operator==(const Remove&) const = default;
};
struct Disable {
  std::string url;
  bool operator==(const Disable&) const = default;
};
struct Enable {
  std::string url;
  bool operator==(const Enable&) const = default;
};
struct Join {
  std::vector<std::string> join_keys;
  bool operator==(const Join&) const = default;
};
struct Leave {
  std::string url;
  bool operator==(const Leave&) const = default;
};
}  // namespace network_commands

using NetworkCommands =
    std::variant<network_commands::Add, network_commands::Remove, network_commands::Disable,
                 network_commands::Enable, network_commands::Join, network_commands::Leave>;

// ---- bundle ----

struct CreateArgs {
  std::string duration;
  bool rolling = false;
  std::optional<std::string> comment;
  std::string include;
  std::optional<std::string> bundle_log_level;
  std::optional<Path> output;
  bool upload = false;
  bool operator==(const CreateArgs&) const = default;
};

struct UploadArgs {
  std::optional<Path> path;
  std::optional<std::string> comment;
  bool operator==(const UploadArgs&) const = default;
};

namespace bundle_commands {
struct Create {
  CreateArgs args;
  bool operator==(const Create&) const = default;
};
struct Upload {
  UploadArgs args;
  bool operator==(const Upload&) const = default;
};
}  // namespace bundle_commands

using BundleCommands = std::variant<bundle_commands::Create, bundle_commands::Upload>;

// ---- service ----

namespace service_command {
struct Run {
  Path config;
  Path token;
  std::vector<std::string> join_keys;
  bool operator==(const Run&) const = default;
};
struct Install {
  std::optional<Path> service_config;
  std::optional<Path> service_token;
  std::optional<Path> service_log_file;
  std::optional<std::string> service_log_level;
  std::vector<std::string> env;
  std::optional<Path> working_directory;
  std::optional<std::string> user;
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Restart {
  bool operator==(const Restart&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct LogLevel {
  Path token;
  std::string level;
  bool operator==(const LogLevel&) const = default;
};
}  // namespace service_command

using ServiceCommand =
    std::variant<service_command::Run, service_command::Install, service_command::Uninstall,
                 service_command::Start, service_command::Stop, service_command::Restart,
                 service_command::Status, service_command::LogLevel>;

// ---- top level ----

enum class CompletionShell { Bash, Elvish, Fish, PowerShell, Zsh };

namespace commands {
struct Status {
  Path token;
  bool verbose = false;
  bool include_secrets = false;
  bool operator==(const Status&) const = default;
};
struct Version {
  bool operator==(const Version&) const = default;
};
struct Update {
  Path token;
  bool check = false;
  std::optional<std::string> version;
  bool reinstall = false;
  bool operator==(const Update&) const = default;
};
struct Network {
  Path token;
  NetworkCommands command;
  bool operator==(const Network&) const = default;
};
struct Login {
  Path token;
  LoginTargetArgs target;
  bool operator==(const Login&) const = default;
};
struct Logout {
  Path token;
  bool yes = false;
  bool force = false;
  bool operator==(const Logout&) const = default;
};
struct Connect {
  Path token;
  bool operator==(const Connect&) const = default;
};
struct Disconnect {
  Path token;
  bool operator==(const Disconnect&) const = default;
};
struct Bundle {
  Path token;
  BundleCommands command;
  bool operator==(const Bundle&) const = default;
};
struct Service {
  ServiceCommand command;
  bool operator==(const Service&) const = default;
};
struct Completion {
  CompletionShell shell;
  bool operator==(const Completion&) const = default;
};
}  // namespace commands

using Commands =
    std::variant<commands::Status, commands::Version, commands::Update, commands::Network,
                 commands::Login, commands::Logout, commands::Connect, commands::Disconnect,
                 commands::Bundle, commands::Service, commands::Completion>;

// The parsed command line.
struct Cli {
  std::optional<Path> log_file;
  std::optional<std::string> log_level;
  std::optional<std::string> daemon_url;
  Commands command;
  bool operator==(const Cli&) const = default;
};

// A parse result that does not fit the records: only a grammar/extraction mismatch causes it.
struct ExtractError {
  enum class Kind { MissingSubcommand, InvalidSubcommand, MissingArgument };
  Kind kind;
  std::string text;  // "a subcommand is required but one was not provided", ...
};

template <class T>
using Extracted = std::expected<T, ExtractError>;

// ---- grammar ----

CommandDef build_root_command();  // finalized: ready for parsing and completion
void register_commands(CommandDef& root);
void register_completion_shells(CommandDef& completion);
void register_network_commands(CommandDef& network);
void register_bundle_commands(CommandDef& bundle);
void register_create_args(CommandDef& create);
void register_upload_args(CommandDef& upload);
void register_service_commands(CommandDef& service);
void register_login_target_args(CommandDef& login);

Extracted<Commands> commands_from_matches(const Matches& root);
Extracted<CompletionShell> completion_shell_from_matches(const Matches& completion);
Extracted<NetworkCommands> network_commands_from_matches(const Matches& network);
Extracted<BundleCommands> bundle_commands_from_matches(const Matches& bundle);
Extracted<CreateArgs> create_args_from_matches(const Matches& create);
Extracted<ServiceCommand> service_command_from_matches(const Matches& service);
LoginTargetArgs login_target_args_from_matches(const Matches& login);

// Parses `args` (the words after the program name). Help requests and usage errors come back
// as the text to print, its stream and the exit status.
std::expected<Cli, ParseExit> parse_cli_args(std::span<const std::string> args);

// Parses the process's arguments; prints and exits on help requests and usage errors. The join
// keys it returns are overwritten in `argv` (hide_join_keys).
Cli parse_cli(int argc, char** argv);

// Overwrites with 'x', where they stand in `argv`, the join keys that `cli` holds: a process's
// arguments stay readable to every local user for as long as it runs, and a service runs long.
void hide_join_keys(int argc, char** argv, const Cli& cli);

// Shared extraction errors.
ExtractError missing_subcommand();
ExtractError invalid_subcommand(std::string_view name);
ExtractError missing_argument(std::string_view id);

}  // namespace tavrine_agent::cli
