// Runs the real `tavrine` program over its grammar: exit status, stream and extracted record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tavrine-agent/cli/test_process.hpp"

namespace tavrine_agent::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::tavrine_binary;

// Puts the path of the program in front of the arguments, so a test lists just what a user would
// type. `args` is taken by value, so the insertion does not shift the indices of a vector the
// caller still uses.
testing::ProcessResult tavrine(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), tavrine_binary());
  return run_process(args, env);
}

// Copies the bytes through stream-buffer iterators, which keep blanks and newlines. A file that
// cannot be opened yields an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A directory of its own for one test, deleted with all its contents at the end of the scope. The
// process id separates test processes that run at the same time and the counter separates
// directories within one process: process 4711 gets tavrine_program_4711_0, then
// tavrine_program_4711_1.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() /
           ("tavrine_program_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // A process that had the same id and died before its destructors ran may have left this
    // directory behind, so it is cleared before it is created.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
  fs::path path;
};

constexpr std::string_view kUrl = "daemon_url: \"http://127.0.0.1:22527/\"";

// Each row is one command line. The rows with status 2 are refused by the grammar, those with
// status 1 pass it and fail later, and those with status 0 print help or a completion script.
// Failures belong on standard error and requested text on standard output.
TEST(Program, GrammarCasesEndWithTheirStatusStreamAndRecord) {
  enum Stream { Out, Err };
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream stream;
    std::string text;  // must appear in that stream; the other stays empty
  };
  const std::string url(kUrl);
  const Case cases[] = {
      {{}, 2, Err, "Usage: tavrine [OPTIONS] <COMMAND>"},
      {{"--version"}, 2, Err, "error: unexpected argument '--version' found"},
      {{"--help"}, 0, Out, "Commands:\n  status      Show the status of the running agent service"},
      {{"status", "--help"}, 0, Out, "--daemon-base-url <URL>"},
      {{"help", "service", "log-level"},
       0,
       Out,
       "Usage: tavrine service log-level [OPTIONS] <LEVEL>"},
      // A command whose body is not built refuses without echoing its arguments.
      {{"--log-level", "debug", "--log-level", "info", "status"},
       2,
       Err,
       "cannot be used multiple times"},
      {{"status", "--token", "a", "--token", "b"}, 2, Err, "cannot be used multiple times"},
      {{"network"}, 2, Err, "Usage: tavrine network [OPTIONS] <COMMAND>"},
      {{"network", "--token", "t"}, 2, Err, "requires a subcommand"},
      // Keys and URLs are checked before any token is read or agent called.
      {{"network", "--token", "/nonexistent/t", "join", "tavrine_jk_AAAA", "tavrine_jk_AA=="},
       1,
       Err,
       "Invalid join key: Join key suffix must be valid URL-safe base64 (no padding): Invalid "
       "padding\nJoin keys must start with 'tavrine_jk_' followed by URL-safe base64 "
       "(no padding).\n"},
      {{"network", "leave", "https://x", "--token", "/nonexistent/t"},
       1,
       Err,
       "Invalid network URL: Network URL must use scheme 'controller'. Expected format: "
       "controller://{uuid}\nExpected format: controller://{uuid}\n"},
      {{"network", "add"}, 2, Err, "<URL>"},
      {{"login", "--auth-url", "https://i"}, 2, Err, "--auth-client-id <ID>"},
      {{"login", "--auth-client-id", "c"}, 2, Err, "--auth-url <URL>"},
      {{"login", "--auth-url", "https://i", "--auth-client-id", "c", "--controller", "ftp://x"},
       1,
       Err,
       "Error: invalid login target: controller must use http or https\n"},
      // The bundle commands check their arguments before they contact the agent.
      {{"bundle", "create", "--duration", "0s"},
       1,
       Err,
       "Error: --duration must be greater than zero\n"},
      {{"bundle", "create", "--duration", "10"},
       1,
       Err,
       "Error: invalid --duration '10': time unit needed, for example 10sec or 10ms\n"},
      {{"bundle", "create", "--include", "logs,disk"},
       1,
       Err,
       "Error: invalid --include: unknown bundle component 'disk', expected one of: all, "
       "status, config, logs, network, system\n"},
      {{"bundle", "create", "--bundle-log-level", "x=loud"},
       1,
       Err,
       "Error: invalid --bundle-log-level: invalid log filter: invalid filter directive "
       "'x=loud'"},
      // An --output that cannot take the bundle is refused before a capture that may run long.
      {{"bundle", "create", "--output", "/nonexistent/out"},
       1,
       Err,
       "Error: cannot use '/nonexistent/out' as --output: No such file or directory\n"},
      {{"bundle", "create", "--output", "/etc/hostname"},
       1,
       Err,
       "Error: --output must be a directory, but '/etc/hostname' is a file\n"},
      {{"bundle", "upload", "/nonexistent/b.zip"},
       1,
       Err,
       "Error: no support bundle at '/nonexistent/b.zip'\n"},
      {{"bundle", "upload", "/etc/hostname"},
       1,
       Err,
       "Error: '/etc/hostname' is not a support bundle: not a zip archive (Not a zip archive)\n"},
      {{"bundle"}, 2, Err, "Record diagnostics into a support bundle"},
      {{"service", "run", "--join-key", "A"},
       1,
       Err,
       "Join keys must start with 'tavrine_jk_' followed by URL-safe base64 (no padding)."},
      {{"service", "log-level"}, 2, Err, "<LEVEL>"},
      {{"service", "log-level", "debug", "--token", "t"}, 2, Err, "unexpected argument '--token'"},
      {{"service"}, 2, Err, "Manage the Tavrine system service"},
      {{"completion"}, 2, Err, "Generate shell completion scripts"},
      {{"completion", "powershell"}, 2, Err, "unrecognized subcommand 'powershell'"},
      {{"completion", "power-shell"},
       0,
       Out,
       "Register-ArgumentCompleter -Native -CommandName 'tavrine'"},
      {{"--log-level", "x=loud", "status"},
       1,
       Err,
       "Error: failed to initialize logging\n\nCaused by:\n"
       "    0: invalid log filter x=loud\n"
       "    1: invalid filter directive 'x=loud'\n"
       "    2: 'loud' is not a level; expected off, error, warn, info, debug or trace\n"},
  };
  for (const auto& c : cases) {
    auto r = tavrine(c.args);
    // The joined command line serves only to identify the row when an expectation fails.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
    // The expected text may be any part of its stream, but the other stream must be entirely
    // empty, so an error that also leaks onto standard output fails the row.
    const std::string& want = c.stream == Out ? r.out : r.err;
    const std::string& other = c.stream == Out ? r.err : r.out;
    EXPECT_NE(want.find(c.text), std::string::npos) << line << "\n[" << want << "]";
    EXPECT_EQ(other, "") << line;
  }
}

TEST(Program, RefusalsNeverShowSecretsOfTheirArguments) {
  // Both commands get through the grammar and are refused for the value they carry. The second one
  // also turns on trace logging, so the search below covers log lines as well as the error
  // message.
  for (auto args : {std::vector<std::string>{"network", "join", "tavrine_jk_s3cret"},
                    std::vector<std::string>{"--log-level", "trace", "network", "leave",
                                             "https://u:s3cret@h/"}}) {
    auto r = tavrine(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed structure leaves the port at 0, which asks the kernel to choose a free one when the
  // socket is bound.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Goes in as the size of the buffer and comes back as the size of the address. getsockname
  // overwrites `a`, which is how the chosen port becomes known.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order. Without the conversion, port 8080 (0x1f90) would
  // read as 36895 (0x901f) on a little-endian host.
  return ntohs(a.sin_port);
}

// Covers two failures that look alike to a user: first a readable token with no agent listening,
// then a token file that does not exist. Both end with status 1 and with advice on how to get the
// service going.
TEST(Program, AgentCommandsReportAMissingAgentOrTokenAndExitOne) {
  TempDir dir;
  auto token = dir.path / "auth.token";
  { std::ofstream(token) << "0123456789abcdef"; }
  // Nothing listens on this port, so the commands cannot reach an agent that happens to run on the
  // test host.
  const std::string base = "http://127.0.0.1:" + std::to_string(unused_port()) + "/";
  const std::string not_running =
      "Error: The Tavrine agent service is not running.\nStart it with: tavrine service start\n";
  const std::vector<std::string> env = {"PROGRAMDATA=" + dir.path.string()};
  for (auto args : {std::vector<std::string>{"status", "--token", token.string()},
                    std::vector<std::string>{"status", "--verbose", "--token", token.string()},
                    std::vector<std::string>{"connect", "--token", token.string()},
                    std::vector<std::string>{"disconnect", "--token", token.string()},
                    std::vector<std::string>{"network", "--token", token.string(), "add",
                                             "https://u:s3cret@h/net.toml"},
                    std::vector<std::string>{"network", "--token", token.string(), "disable",
                                             "https://h/net.toml"},
                    std::vector<std::string>{"service", "log-level", "--service-token",
                                             token.string(), "debug"}}) {
    // After this insertion args[0] is the option, args[1] the address and args[2] the command
    // name, which is why the messages below print args[2].
    args.insert(args.begin(), {"--daemon-base-url", base});
    auto r = tavrine(args, env);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so this also proves that the password in the
    // `network add` URL is not echoed.
    EXPECT_EQ(r.err, not_running) << args[2];
  }

  // This file is never created. No agent listens here either, so the expected token message shows
  // that the token is read before the connection is tried.
  const std::string missing = (dir.path / "missing.token").string();
  struct MissingToken {
    std::vector<std::string> args;
    std::string first_line_start;
  };
  const MissingToken missing_token[] = {
      {{"network", "--token", missing, "remove", "https://u:s3cret@h/"},
       "Failed to remove network: Failed to read token file: "},
      {{"status", "--token", missing}, "Failed to retrieve status: Failed to read token file: "},
  };
  for (const auto& c : missing_token) {
    auto args = c.args;
    args.insert(args.begin(), {"--daemon-base-url", base});
    auto r = tavrine(args, env);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(r.out, "");
    // Just the start and the end of the message are fixed here; the part between them, after
    // "Failed to read token file: ", is left open.
    EXPECT_TRUE(r.err.starts_with(c.first_line_start)) << r.err;
    EXPECT_TRUE(
        r.err.ends_with("\n\nPlease make sure the Tavrine service has been installed and "
                        "started:\n  tavrine service install\n  tavrine service start\n\n\n"))
        << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  }

  // The token file is readable in this run, so the malformed address is the one thing left to
  // fail. It must be reported as an invalid URL and not as a service that is not running.
  auto r = tavrine({"--daemon-base-url", "not a url", "connect", "--token", token.string()}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: gRPC request failed: invalid request URL: ")) << r.err;
}

TEST(Program, VersionPrintsFourLines) {
  auto r = tavrine({"version"});
  EXPECT_EQ(r.status, 0);
  // regex_match has to cover the entire output, so an additional line or a missing final newline
  // fails. The build text must not be empty, while the feature list may be: "Features : " followed
  // by a newline matches.
  std::regex shape(
      "Version  : \\d+\\.\\d+\\.\\d+ \\([^)]+\\)\nBuilt    : [^\n]+\nProfile  : "
      "(debug|release)\nFeatures : [^\n]*\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
}

// Output that cannot be written is a failure, not a silent success.
TEST(Program, OutputToAFullDiskEndsWithAnError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version"},
                                        {"--help"},
                                        {"completion", "bash"},
                                        {"network", "--help"}}) {
    // Calls run_process directly because the `tavrine` helper has no parameter for redirecting
    // standard output. The program path is therefore args[0] and the command args[1].
    args.insert(args.begin(), tavrine_binary());
    // Opening /dev/full succeeds but every write to it fails with ENOSPC. The commands themselves
    // succeed, so the status 1 comes from the check of the output at the end of the program.
    auto r = run_process(args, {}, {}, "/dev/full");
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.err,
              "Error: failed to write to standard output\n\nCaused by:\n    No space left on "
              "device\n")
        << args[1];
  }
}

// Runs the same command twice on one log file. The second run must add its lines after those of
// the first and leave them intact.
TEST(Program, LogFileRunsAppendWellFormedLines) {
  TempDir dir;
  auto log = dir.path / "tavrine.log";
  // Each line has to match from its first character to its last, so colour codes or a second event
  // on the same line would fail. The time has six fractional digits and ends in Z.
  std::regex line_shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG tavrine_agent: running command command="version" version="[^"]+")");
  std::size_t lines_after_first = 0;
  for (int run = 0; run < 2; ++run) {
    auto r = tavrine({"--log-file", log.string(), "--log-level", "debug", "version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Version  : "));  // the version goes to stdout, not the log
    EXPECT_EQ(r.err, "");
    auto text = read_all(log);
    std::istringstream in(text);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
      ++n;
    }
    // getline returns a last line with or without its newline, so the loop above cannot notice a
    // missing one. Without it the next run would continue on the same line.
    EXPECT_TRUE(text.ends_with("\n"));
    if (run == 0) lines_after_first = n;
    if (run == 1) {
      // Compares with the first run instead of a fixed number. If the first run writes one line,
      // the file must hold two now; a file truncated on opening would hold one again.
      EXPECT_EQ(n, lines_after_first * 2);
    }
  }
  // An empty log would satisfy the doubling check, since 0 equals 0 * 2, so at least one line is
  // required.
  EXPECT_GT(lines_after_first, 0u);
}

// One bad directive rejects the whole filter, although `info` before it is valid. The absent file
// shows that the filter is checked before the log file is opened.
TEST(Program, BadFilterCreatesNoLogFile) {
  TempDir dir;
  auto log = dir.path / "tavrine.log";
  auto r = tavrine({"--log-file", log.string(), "--log-level", "info,x=loud", "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Error: failed to initialize logging\n\nCaused by:\n    0: invalid log filter info,x=loud\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(log));
}

TEST(Program, UnopenableLogFileFallsBackToStandardErrorWithOneWarning) {
  TempDir dir;
  // The directory `missing` is never created, so opening the file fails.
  auto log = dir.path / "missing" / "tavrine.log";
  auto r = tavrine({"--log-file", log.string(), "--log-level", "debug", "version"});
  // A log that cannot be opened does not stop the command: it still succeeds and prints its
  // version.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Version  : "));
  std::istringstream in(r.err);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_NE(
      first.find(" WARN tavrine_agent::logging: failed to open log file '" + log.string() + "'"),
      std::string::npos)
      << r.err;
  // The event that was meant for the file follows directly after the warning, which shows both
  // that events are not lost and that the warning comes once.
  EXPECT_NE(second.find("DEBUG tavrine_agent: running command"), std::string::npos) << r.err;
}

TEST(Program, EventsGoToStandardErrorWithoutALogFile) {
  // NO_COLOR asks for plain text; the search for the escape byte below checks that it is honoured.
  auto r = tavrine({"--log-level", "debug", "version"}, {"NO_COLOR=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("DEBUG tavrine_agent: running command command=\"version\""),
            std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  // Standard output carries the result of the command, so a script that reads it must not find log
  // lines there.
  EXPECT_EQ(r.out.find("running command"), std::string::npos);
}

// The same command with `--log-level debug` writes an event to standard error. Here the level is
// given only in the environment, and the empty standard error shows that it has no effect.
TEST(Program, EnvironmentFilterDoesNotOverrideTheCommandLineDefault) {
  auto r = tavrine({"version"}, {"TAVRINE_LOG=debug"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Version  : "));
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavrine_agent::cli
