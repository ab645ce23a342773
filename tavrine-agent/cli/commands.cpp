/*
 * Builds the whole `tavrine` grammar, runs the parser over the argument words and converts the
 * matches into one Cli value. Mistakes of the user leave as a ParseExit with text and status,
 * while a parse that the records cannot hold ends the program. Grammar and extraction agree only
 * through literal names and ids, so each registered command needs its branch in
 * commands_from_matches. After a successful parse in parse_cli, the join keys are blanked in the
 * process's own arguments before the result is handed out.
 */
#include "tavrine-agent/cli/commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/fatal.hpp"
#include "tavrine-agent/cli/report.hpp"

namespace tavrine_agent::cli {
namespace {

ArgDef path_option(std::string id, std::string long_name, std::string value_name,
                   std::string help) {
  ArgDef a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
  a.kind = ValueKind::Path;
  return a;
}

// `global` is true for `network` and `bundle`, which have subcommands of their own, and false for
// the commands that end the line themselves. The default is a relative path.
ArgDef token_option(bool global) {
  ArgDef a = path_option("token", "token", "file", "Path to authentication token file");
  a.default_value = "auth.token";
  a.global = global;
  return a;
}

CommandDef command(std::string name, std::string about) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

// Used for commands that mean nothing alone: a subcommand is demanded, and a bare call asks for
// the help instead.
void require_nested(CommandDef& c) {
  c.subcommand_required = true;
  c.arg_required_else_help = true;
}

// Dereferences the lookup unchecked, so the caller must first know that the id has a value; the
// `token` lambda in commands_from_matches tests `contains` for that reason.
Path path_of(const Matches& m, std::string_view id) {
  return Path(*m.get_one(id));
}

std::optional<Path> optional_path(const Matches& m, std::string_view id) {
  if (auto v = m.get_one(id)) return Path(*v);
  return std::nullopt;
}

}  // namespace

ExtractError missing_subcommand() {
  return {ExtractError::Kind::MissingSubcommand,
          "a subcommand is required but one was not provided"};
}

ExtractError invalid_subcommand(std::string_view name) {
  return {ExtractError::Kind::InvalidSubcommand,
          fmt::format("the subcommand '{}' wasn't recognized", name)};
}

ExtractError missing_argument(std::string_view id) {
  return {ExtractError::Kind::MissingArgument,
          fmt::format("the following required argument was not provided: {}", id)};
}

// These five names are matched literally in completion_shell_from_matches, including the hyphen in
// `power-shell`.
void register_completion_shells(CommandDef& completion) {
  completion.subcommand(command("bash", "Bourne Again `SHell` (bash)"))
      .subcommand(command("elvish", "Elvish shell"))
      .subcommand(command("fish", "Friendly Interactive `SHell` (fish)"))
      .subcommand(command("power-shell", "`PowerShell`"))
      .subcommand(command("zsh", "Z `SHell` (zsh)"));
}

// Each block fills a local definition completely and then moves it into the root, so nothing may
// be added to it afterwards. A new command also needs a branch in commands_from_matches, and an
// entry in its kWithToken list if it takes a token; otherwise parse_cli_args ends the program when
// the command is used.
void register_commands(CommandDef& root) {
  {
    auto c = command("status", "Show the status of the running agent service");
    c.group({"Status", {"token", "verbose", "include_secrets"}});
    c.arg(token_option(false))
        .arg(flag("verbose", "verbose", "Show the verbose technical status output", 'v'))
        .arg(flag("include_secrets", "include-secrets",
                  "Include secrets in the output [default: secrets are masked]"));
    root.subcommand(std::move(c));
  }
  root.subcommand(command("version", "Show the version"));
  {
    auto c = command("update", "Updates Tavrine to the version offered to this node");
    c.group({"Update", {"token", "check", "version", "reinstall"}});
    c.arg(token_option(false))
        .arg(flag("check", "check",
                  "Show what an update would do, without downloading or installing"))
        .arg(option("version", "version", "version",
                    "Install this exact version (must be in the controller's update catalog) "
                    "instead of the offered one"))
        .arg(flag("reinstall", "reinstall",
                  "Install the selected version even if it is already running"));
    root.subcommand(std::move(c));
  }
  {
    auto c = command("network", "Manage manually managed Tavrine networks");
    c.group({"Network", {"token"}});
    c.arg(token_option(true));
    register_network_commands(c);
    require_nested(c);
    root.subcommand(std::move(c));
  }
  {
    auto c = command("login", "Log in to join your controller-managed Tavrine networks");
    c.group({"Login", {}});
    c.arg(token_option(false));
    register_login_target_args(c);
    root.subcommand(std::move(c));
  }
  {
    auto c =
        command("logout", "Log out and remove this device from all its networks on the controller");
    c.group({"Logout", {"token", "yes", "force"}});
    c.arg(token_option(false))
        .arg(flag("yes", "yes", "Log out without asking for confirmation", 'y'))
        .arg(flag("force", "force",
                  "Log out on this device even if the controller cannot remove it; the device "
                  "then stays in its networks on the controller until a later `tavrine logout`"));
    root.subcommand(std::move(c));
  }
  {
    auto c = command("connect", "Connect to all Tavrine networks");
    c.group({"Connect", {"token"}});
    c.arg(token_option(false));
    root.subcommand(std::move(c));
  }
  {
    auto c = command("disconnect", "Disconnect from all Tavrine networks");
    c.group({"Disconnect", {"token"}});
    c.arg(token_option(false));
    root.subcommand(std::move(c));
  }
  {
    auto c = command("bundle", "Record diagnostics into a support bundle");
    c.group({"Bundle", {"token"}});
    c.arg(token_option(true));
    register_bundle_commands(c);
    require_nested(c);
    root.subcommand(std::move(c));
  }
  {
    // No token is registered at this level: the service records that need one, Run and LogLevel,
    // carry their own, and commands_from_matches handles `service` before it looks for a token.
    auto c = command("service", "Manage the Tavrine system service");
    c.group({"Service", {}});
    register_service_commands(c);
    require_nested(c);
    root.subcommand(std::move(c));
  }
  {
    auto c = command("completion", "Generate shell completion scripts");
    c.group({"Completion", {}});
    register_completion_shells(c);
    require_nested(c);
    root.subcommand(std::move(c));
  }
}

CommandDef build_root_command() {
  CommandDef root = command("tavrine", "");
  root.group({"Cli", {"log_file", "log_level", "daemon_url"}});
  // Output without --log-file goes to standard error; the help names that stream.
  ArgDef log_file =
      path_option("log_file", "log-file", "file", "Path to a log file [defaults to stderr]");
  log_file.global = true;
  ArgDef log_level =
      option("log_level", "log-level", "level",
             fmt::format("Log filter in the syntax of the {0} environment variable, e.g. `info` or "
                         "`tavrine=warn,tavrine_agent=trace`; when set it overrides {0} and the "
                         "default filter, which quietens the DNS stack",
                         kLogFilterEnvVar));
  log_level.default_value = std::string(kDefaultLogFilter);
  log_level.global = true;
  ArgDef daemon_url = option("daemon_url", "daemon-base-url", "URL",
                             "Base URL of the Tavrine agent daemon gRPC endpoint");
  daemon_url.default_value = std::string(kDefaultDaemonUrl);
  daemon_url.global = true;
  root.arg(std::move(log_file)).arg(std::move(log_level)).arg(std::move(daemon_url));
  register_commands(root);
  require_nested(root);
  root.about = "Tavrine provides centrally managed, identity-aware Zero Trust Network Access";
  // Comes last because the tree has to be complete, with global options and nested commands in
  // place, before it is finalized for parsing and completion.
  finalize(root);
  return root;
}

Extracted<CompletionShell> completion_shell_from_matches(const Matches& completion) {
  auto sub = completion.subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  const auto& name = sub->first;
  if (name == "bash") return CompletionShell::Bash;
  if (name == "elvish") return CompletionShell::Elvish;
  if (name == "fish") return CompletionShell::Fish;
  if (name == "power-shell") return CompletionShell::PowerShell;
  if (name == "zsh") return CompletionShell::Zsh;
  return std::unexpected(invalid_subcommand(name));
}

// Works in a fixed order: commands without a token of their own first, then a check that the name
// is known, then the token, then the commands that carry it.
Extracted<Commands> commands_from_matches(const Matches& root) {
  auto sub = root.subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  const std::string& name = sub->first;
  const Matches& m = *sub->second;
  // A lambda, so the lookup happens only when called; `version`, `completion` and `service` would
  // otherwise fail here for lacking a token.
  auto token = [&]() -> Extracted<Path> {
    if (!m.contains("token")) return std::unexpected(missing_argument("token"));
    return path_of(m, "token");
  };
  if (name == "version") return commands::Version{};
  if (name == "completion") {
    auto shell = completion_shell_from_matches(m);
    if (!shell) return std::unexpected(shell.error());
    return commands::Completion{*shell};
  }
  if (name == "service") {
    auto c = service_command_from_matches(m);
    if (!c) return std::unexpected(c.error());
    return commands::Service{std::move(*c)};
  }
  // Checked before the token is read, so an unknown name is reported as an invalid subcommand and
  // not as a missing argument.
  static constexpr std::string_view kWithToken[] = {"status", "update",  "network",    "login",
                                                    "logout", "connect", "disconnect", "bundle"};
  if (std::find(std::begin(kWithToken), std::end(kWithToken), name) == std::end(kWithToken)) {
    return std::unexpected(invalid_subcommand(name));
  }
  auto t = token();
  if (!t) return std::unexpected(t.error());
  if (name == "status") {
    // Filled by position in the order of the struct's fields. The two flags are both bool, so
    // swapping them would still compile; the same holds for `yes` and `force` of Logout.
    return commands::Status{*t, m.get_flag("verbose"), m.get_flag("include_secrets")};
  }
  if (name == "update") {
    return commands::Update{*t, m.get_flag("check"), m.get_one("version"), m.get_flag("reinstall")};
  }
  if (name == "network") {
    auto c = network_commands_from_matches(m);
    if (!c) return std::unexpected(c.error());
    return commands::Network{*t, std::move(*c)};
  }
  if (name == "login") return commands::Login{*t, login_target_args_from_matches(m)};
  if (name == "logout") return commands::Logout{*t, m.get_flag("yes"), m.get_flag("force")};
  if (name == "connect") return commands::Connect{*t};
  if (name == "disconnect") return commands::Disconnect{*t};
  // Only `bundle` is left here, because kWithToken let no other name through. A name added to that
  // list without its own branch above would be read as a bundle.
  auto c = bundle_commands_from_matches(m);
  if (!c) return std::unexpected(c.error());
  return commands::Bundle{*t, std::move(*c)};
}

std::expected<Cli, ParseExit> parse_cli_args(std::span<const std::string> args) {
  // Built on the first call and reused by later ones, which matters to callers that parse many
  // times in one process, such as the fuzzer.
  static const CommandDef root = build_root_command();
  auto m = parse(root, args);
  if (!m) return std::unexpected(std::move(m.error()));
  auto command = commands_from_matches(*m);
  // The parser has already accepted the words, so a failure here means that grammar and extraction
  // disagree; no different input from the user is asked for, and no ParseExit is returned.
  if (!command) base::fatal("command line does not match its grammar: {}", command.error().text);
  Cli cli{optional_path(*m, "log_file"), m->get_one("log_level"), m->get_one("daemon_url"),
          std::move(*command)};
  return cli;
}

namespace {

// The span points into `cli`, which must outlive it and stay unchanged meanwhile. Every command
// other than `service` Run and `network` Join yields an empty span, so a new record that holds
// join keys must be added here or its keys stay readable in `argv`.
std::span<const std::string> join_keys_of(const Cli& cli) {
  if (const auto* service = std::get_if<commands::Service>(&cli.command)) {
    if (const auto* run = std::get_if<service_command::Run>(&service->command))
      return run->join_keys;
  } else if (const auto* network = std::get_if<commands::Network>(&cli.command)) {
    if (const auto* join = std::get_if<network_commands::Join>(&network->command))
      return join->join_keys;
  }
  return {};
}

}  // namespace

void hide_join_keys(int argc, char** argv, const Cli& cli) {
  std::span<const std::string> keys = join_keys_of(cli);
  if (keys.empty()) return;
  // Words are matched by their text and not by their position, so any argument equal to a key is
  // overwritten. Index 0, the program name, is left alone.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    for (std::string_view key : keys) {
      // An empty key has nothing to hide, yet it would match any word ending in '=' and leave the
      // loop before the remaining keys were tried.
      if (key.empty()) continue;
      // The key alone, or the value of `--join-key=KEY`.
      std::size_t at = arg == key ? 0 : std::string_view::npos;
      // For the key `abc` and the word `--join-key=abc`, 14 characters long, the character at 10
      // is '=' and `at` becomes 11, giving `--join-key=xxx`. The size test comes first because the
      // index would wrap around for a word no longer than the key.
      if (at != 0 && arg.size() > key.size() && arg.ends_with(key) &&
          arg[arg.size() - key.size() - 1] == '=') {
        at = arg.size() - key.size();
      }
      if (at == std::string_view::npos) continue;
      // Overwrites in place up to the end of the word, so its length and terminator stay as they
      // were.
      std::fill(argv[i] + at, argv[i] + arg.size(), 'x');
      break;
    }
  }
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto cli = parse_cli_args(args);
  if (!cli) {
    const auto& exit = cli.error();
    write_text(exit.to_stderr ? stderr : stdout, exit.text);
    // _Exit runs no static destructors or atexit handlers; finish_output is evaluated before it
    // and decides the status actually returned.
    std::_Exit(finish_output(exit.status));
  }
  // Has to follow the parse, which supplies the keys to look for. Cli owns its strings, so
  // blanking `argv` leaves the returned keys intact.
  hide_join_keys(argc, argv, *cli);
  return std::move(*cli);
}

}  // namespace tavrine_agent::cli
