#include "tavrine-agent/cli/commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tavrine_agent::cli {
namespace {

std::vector<std::string> words(std::initializer_list<const char*> w) {
  return std::vector<std::string>(w.begin(), w.end());
}

Cli defaults(Commands c) {
  return Cli{std::nullopt, std::string(kDefaultLogFilter), std::string(kDefaultDaemonUrl),
             std::move(c)};
}

namespace nc = network_commands;
namespace sc = service_command;
namespace bc = bundle_commands;

TEST(ParseCli, ExtractsTheRecordOfEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    Cli want;
  };
  Cli with_globals = defaults(commands::Status{"auth.token", false, false});
  with_globals.log_file = Path("x.log");
  with_globals.log_level = "debug";
  with_globals.daemon_url = "http://h:1/";
  Cli deepest_wins = defaults(commands::Network{"b", nc::Add{"u"}});
  deepest_wins.daemon_url = "http://after/";
  deepest_wins.log_level = "info";
  Cli service_globals = defaults(commands::Service{sc::Run{"config.toml", "auth.token", {}}});
  service_globals.log_level = "trace";
  service_globals.log_file = Path("svc.log");

  const Case cases[] = {
      {words({"status"}), defaults(commands::Status{"auth.token", false, false})},
      {words({"status", "-v", "--include-secrets", "--token", "t"}),
       defaults(commands::Status{"t", true, true})},
      {words({"status", "--token=t"}), defaults(commands::Status{"t", false, false})},
      {words({"--log-file", "x.log", "status", "--log-level", "debug", "--daemon-base-url",
              "http://h:1/"}),
       with_globals},
      {words({"--log-level", "info", "--daemon-base-url", "http://before/", "network", "--token",
              "a", "add", "u", "--token", "b", "--daemon-base-url", "http://after/"}),
       deepest_wins},
      {words({"version"}), defaults(commands::Version{})},
      {words({"update"}), defaults(commands::Update{"auth.token", false, std::nullopt, false})},
      {words({"update", "--check", "--reinstall", "--version", "1.2.3"}),
       defaults(commands::Update{"auth.token", true, "1.2.3", true})},
      {words({"network", "add", "not a url"}),
       defaults(commands::Network{"auth.token", nc::Add{"not a url"}})},
      {words({"network", "remove", "u"}),
       defaults(commands::Network{"auth.token", nc::Remove{"u"}})},
      {words({"network", "disable", "u"}),
       defaults(commands::Network{"auth.token", nc::Disable{"u"}})},
      {words({"network", "enable", "u"}),
       defaults(commands::Network{"auth.token", nc::Enable{"u"}})},
      {words({"network", "join", "k1", "k2", "k1"}),
       defaults(commands::Network{"auth.token", nc::Join{{"k1", "k2", "k1"}}})},
      {words({"network", "leave", "https://x"}),
       defaults(commands::Network{"auth.token", nc::Leave{"https://x"}})},
      {words({"network", "add", "u", "--token", "t"}),
       defaults(commands::Network{"t", nc::Add{"u"}})},
      {words({"login"}), defaults(commands::Login{"auth.token", {}})},
      {words({"login", "--controller", "not-a-url"}),
       defaults(commands::Login{"auth.token", {"not-a-url", std::nullopt, std::nullopt}})},
      {words({"login", "--auth-url", "https://i", "--auth-client-id", "c"}),
       defaults(commands::Login{"auth.token", {std::nullopt, "https://i", "c"}})},
      {words({"logout", "-y", "--force"}), defaults(commands::Logout{"auth.token", true, true})},
      {words({"logout"}), defaults(commands::Logout{"auth.token", false, false})},
      {words({"connect"}), defaults(commands::Connect{"auth.token"})},
      {words({"disconnect", "--token", "d"}), defaults(commands::Disconnect{"d"})},
      {words({"bundle", "create"}),
       defaults(commands::Bundle{"auth.token", bc::Create{{"1m", false, std::nullopt, "all",
                                                           std::nullopt, std::nullopt, false}}})},
      {words({"bundle", "create", "--duration", "10m", "--rolling", "--comment", "c", "--include",
              "config, logs", "--bundle-log-level", "trace", "--output", "out", "--upload"}),
       defaults(commands::Bundle{"auth.token", bc::Create{{"10m", true, "c", "config, logs",
                                                           "trace", Path("out"), true}}})},
      {words({"bundle", "upload"}), defaults(commands::Bundle{"auth.token", bc::Upload{}})},
      {words({"bundle", "upload", "b.zip", "--comment", "x", "--token", "t"}),
       defaults(commands::Bundle{"t", bc::Upload{{Path("b.zip"), "x"}}})},
      {words({"service", "run"}),
       defaults(commands::Service{sc::Run{"config.toml", "auth.token", {}}})},
      {words({"service", "run", "--join-key", "A", "--join-key", "B", "--join-key", "A,B"}),
       defaults(commands::Service{sc::Run{"config.toml", "auth.token", {"A", "B", "A,B"}}})},
      {words({"service", "run", "--log-level", "trace", "--log-file", "svc.log"}), service_globals},
      {words({"service", "install"}),
       defaults(commands::Service{sc::Install{Path("%ProgramData%\\Tavrine\\config.toml"),
                                              Path("%ProgramData%\\Tavrine\\auth.token"),
                                              Path("%ProgramData%\\Tavrine\\tavrine.log"),
                                              "info",
                                              {},
                                              std::nullopt,
                                              std::nullopt}})},
      {words({"service", "install", "--env", "FOO", "--env", "A=B=C", "--user", "u",
              "--working-directory", "/w", "--service-log-level", "debug"}),
       defaults(commands::Service{sc::Install{Path("%ProgramData%\\Tavrine\\config.toml"),
                                              Path("%ProgramData%\\Tavrine\\auth.token"),
                                              Path("%ProgramData%\\Tavrine\\tavrine.log"),
                                              "debug",
                                              {"FOO", "A=B=C"},
                                              Path("/w"),
                                              "u"}})},
      {words({"service", "uninstall"}), defaults(commands::Service{sc::Uninstall{}})},
      {words({"service", "start"}), defaults(commands::Service{sc::Start{}})},
      {words({"service", "stop"}), defaults(commands::Service{sc::Stop{}})},
      {words({"service", "restart"}), defaults(commands::Service{sc::Restart{}})},
      {words({"service", "status"}), defaults(commands::Service{sc::Status{}})},
      {words({"service", "log-level", "tavrine_agent=trace,p2p=debug"}),
       defaults(commands::Service{sc::LogLevel{Path("%ProgramData%\\Tavrine\\auth.token"),
                                               "tavrine_agent=trace,p2p=debug"}})},
      {words({"service", "log-level", "--service-token", "t", "debug"}),
       defaults(commands::Service{sc::LogLevel{"t", "debug"}})},
      {words({"completion", "bash"}), defaults(commands::Completion{CompletionShell::Bash})},
      {words({"completion", "elvish"}), defaults(commands::Completion{CompletionShell::Elvish})},
      {words({"completion", "fish"}), defaults(commands::Completion{CompletionShell::Fish})},
      {words({"completion", "power-shell"}),
       defaults(commands::Completion{CompletionShell::PowerShell})},
      {words({"completion", "zsh"}), defaults(commands::Completion{CompletionShell::Zsh})},
  };
  for (const auto& c : cases) {
    auto got = parse_cli_args(c.args);
    std::string line;
    for (const auto& w : c.args) line += w + " ";
    ASSERT_TRUE(got.has_value()) << line << "\n" << got.error().text;
    EXPECT_TRUE(*got == c.want) << line;
  }
}

TEST(ParseCli, UsageErrorsAndHelpEndTheRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string_view text_part;
  };
  const Case cases[] = {
      {{}, 2, true, "Usage: tavrine [OPTIONS] <COMMAND>"},
      {words({"--version"}), 2, true, "unexpected argument '--version' found"},
      {words({"--help"}), 0, false, "Tavrine provides centrally managed"},
      {words({"-h"}), 0, false, "Commands:\n  status "},
      {words({"help"}), 0, false, "Commands:"},
      {words({"help", "network", "add"}), 0, false, "Usage: tavrine network add [OPTIONS] <URL>"},
      {words({"network", "help", "join"}), 0, false, "<KEY>..."},
      {words({"help", "nope"}), 2, true, "unrecognized subcommand 'nope'"},
      {words({"status", "--help"}), 0, false, "--daemon-base-url <URL>"},
      {words({"nope"}), 2, true, "unrecognized subcommand 'nope'"},
      {words({"--log-file"}), 2, true, "a value is required for '--log-file <file>'"},
      {words({"--log-file", "", "status"}), 2, true, "invalid value '' for '--log-file <file>'"},
      {words({"--log-level", "debug", "--log-level", "info", "status"}), 2, true,
       "'--log-level <level>' cannot be used multiple times"},
      {words({"--log-level", "debug"}), 2, true, "'tavrine' requires a subcommand"},
      {words({"--token", "t", "status"}), 2, true, "unexpected argument '--token' found"},
      {words({"status", "-i"}), 2, true, "unexpected argument '-i' found"},
      {words({"status", "--token", "a", "--token", "b"}), 2, true, "cannot be used multiple times"},
      {words({"status", "--token", ""}), 2, true, "invalid value '' for '--token <file>'"},
      {words({"status", "-v", "-v"}), 2, true, "'--verbose' cannot be used multiple times"},
      {words({"update", "--version"}), 2, true, "a value is required for '--version <version>'"},
      {words({"version", "--token", "x"}), 2, true, "unexpected argument '--token' found"},
      {words({"service", "--token", "x"}), 2, true, "unexpected argument '--token' found"},
      {words({"network"}), 2, true, "Manage manually managed Tavrine networks\n\nUsage:"},
      {words({"network", "--token", "t"}), 2, true,
       "'tavrine network' requires a subcommand but one was not provided"},
      {words({"network", "add"}), 2, true, "required arguments were not provided:\n  <URL>"},
      {words({"network", "add", "u", "v"}), 2, true, "unexpected argument 'v' found"},
      {words({"network", "add", "-u"}), 2, true, "unexpected argument '-u' found"},
      {words({"network", "join"}), 2, true, "<KEY>"},
      {words({"bundle"}), 2, true, "Usage: tavrine bundle [OPTIONS] <COMMAND>"},
      {words({"bundle", "create", "--rolling", "--rolling"}), 2, true, "multiple times"},
      {words({"bundle", "create", "--bundle-log-level"}), 2, true, "a value is required"},
      {words({"bundle", "upload", "a", "b"}), 2, true, "unexpected argument 'b' found"},
      {words({"service"}), 2, true, "Manage the Tavrine system service"},
      {words({"service", "run", "--config", "a", "--config", "b"}), 2, true, "multiple times"},
      {words({"service", "log-level"}), 2, true, "<LEVEL>"},
      {words({"service", "log-level", "debug", "--token", "t"}), 2, true,
       "unexpected argument '--token' found"},
      {words({"completion"}), 2, true, "Generate shell completion scripts"},
      {words({"completion", "powershell"}), 2, true, "unrecognized subcommand 'powershell'"},
      {words({"login", "--auth-url", "u"}), 2, true, "--auth-client-id <ID>"},
      {words({"login", "--auth-client-id", "c"}), 2, true, "--auth-url <URL>"},
      {words({"login", "--controller", "a", "--controller", "b"}), 2, true, "multiple times"},
      {words({"logout", "--controller", "a"}), 2, true, "unexpected argument '--controller'"},
      {words({"status", "--auth-url", "a"}), 2, true, "unexpected argument '--auth-url'"},
      {words({"service", "run", "--controller", "a"}), 2, true, "unexpected argument"},
      {{"status", "--daemon-base-url", "\xff"}, 2, true, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = parse_cli_args(c.args);
    std::string line;
    for (const auto& w : c.args) line += w + " ";
    ASSERT_FALSE(got.has_value()) << line;
    EXPECT_EQ(got.error().status, c.status) << line;
    EXPECT_EQ(got.error().to_stderr, c.to_stderr) << line;
    EXPECT_NE(got.error().text.find(c.text_part), std::string::npos) << line << "\n"
                                                                     << got.error().text;
  }
}

TEST(ParseCli, PathValuesAcceptAnyOperatingSystemString) {
  auto got = parse_cli_args({{"status", "--token", "\xff\xfe"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<commands::Status>(got->command).token, Path("\xff\xfe"));
}

TEST(ParseCli, JoinKeysAreOverwrittenInTheProcessArguments) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> left;  // argv after the parse
  };
  const std::string k1 = "tavrine_jk_AAAA";
  const std::string k2 = "tavrine_jk_BBBBBB";
  const std::string x1(k1.size(), 'x'), x2(k2.size(), 'x');
  const Case cases[] = {
      {{"service", "run", "--join-key", k1, "--join-key", k2},
       {"service", "run", "--join-key", x1, "--join-key", x2}},
      {{"service", "run", "--join-key=" + k1, "--config", "c.toml"},
       {"service", "run", "--join-key=" + x1, "--config", "c.toml"}},
      {{"network", "join", k1, k2}, {"network", "join", x1, x2}},
      // A key given twice is kept once and hidden at both places.
      {{"network", "join", k1, k1}, {"network", "join", x1, x1}},
      // Other commands' words stay as typed, a key-like text among them too.
      {{"network", "add", k1}, {"network", "add", k1}},
      {{"service", "run", "--config", k1}, {"service", "run", "--config", k1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> store{"tavrine"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& w : store) argv.push_back(w.data());
    argv.push_back(nullptr);
    Cli cli = parse_cli(static_cast<int>(store.size()), argv.data());
    std::vector<std::string> left(argv.begin() + 1, argv.end() - 1);
    EXPECT_EQ(left, c.left) << c.args[0] << " " << c.args[1];
    // The parsed record keeps the keys themselves.
    if (c.left != c.args) {
      auto want = parse_cli_args(c.args);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(cli, *want);
    }
  }
}

TEST(Help, RootListsCommandsInOrderThenHelp) {
  auto root = build_root_command();
  auto help = render_help(root, {});
  std::vector<std::string> order = {"status", "version", "update",     "network",
                                    "login",  "logout",  "connect",    "disconnect",
                                    "bundle", "service", "completion", "help"};
  std::size_t at = help.find("Commands:");
  for (const auto& name : order) {
    auto next = help.find("\n  " + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  EXPECT_NE(help.find("--log-file <file>"), std::string::npos);
  EXPECT_NE(help.find("Path to a log file [defaults to stderr]\n"), std::string::npos) << help;
  EXPECT_NE(help.find("[default: http://127.0.0.1:22527/]"), std::string::npos);
  // Long help texts wrap onto lines that start at the help column.
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(line.size(), 100u) << line;
  EXPECT_NE(help.find("\n                               "), std::string::npos) << help;
}

TEST(Help, LoginListsTokenThenTheTargetOptions) {
  auto root = build_root_command();
  std::vector<std::string> path{"login"};
  auto help = render_help(root, path);
  auto token = help.find("--token <file>");
  auto controller = help.find("--controller <URL>");
  auto auth_url = help.find("--auth-url <URL>");
  auto client = help.find("--auth-client-id <ID>");
  ASSERT_NE(token, std::string::npos);
  EXPECT_LT(token, controller);
  EXPECT_LT(controller, auth_url);
  EXPECT_LT(auth_url, client);
  EXPECT_NE(help.find("Path to authentication token file [default: auth.token]"),
            std::string::npos);
}

TEST(Help, BundleCreateShowsItsDefaults) {
  auto root = build_root_command();
  std::vector<std::string> path{"bundle", "create"};
  auto help = render_help(root, path);
  EXPECT_NE(help.find("[default: 1m]\n"), std::string::npos) << help;
  EXPECT_NE(help.find("[default: all]\n"), std::string::npos);
  EXPECT_NE(help.find("--bundle-log-level <level>"), std::string::npos);
}

}  // namespace
}  // namespace tavrine_agent::cli
