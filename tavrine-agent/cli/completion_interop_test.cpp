// Loads the generated completion scripts into real shells and completes `tavrine network `.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tavrine-agent/cli/test_process.hpp"

namespace tavrine_agent::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_process;

const std::set<std::string> kNetworkCommands = {"add",  "remove", "disable", "enable",
                                                "join", "leave",  "help"};

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrine_completion_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path script(const std::string& shell) {
    auto r = run_process({testing::tavrine_binary(), "completion", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    auto path = dir_ / ("tavrine." + shell);
    std::ofstream(path) << r.out;
    return path;
  }

  static std::set<std::string> first_words(const std::string& out) {
    std::set<std::string> words;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto end = line.find_first_of("\t ");
      if (!line.empty()) words.insert(line.substr(0, end));
    }
    return words;
  }

  fs::path dir_;
};

TEST_F(Scripts, BashCompletesNetworkSubcommandsAndOptions) {
  auto path = script("bash");
  auto complete = [&](const std::string& words, int cword) {
    auto r = run_process({"/usr/bin/bash", "--norc", "--noprofile", "-c",
                          "source '" + path.string() + "' || exit 3; COMP_WORDS=(" + words +
                              "); COMP_CWORD=" + std::to_string(cword) +
                              "; _tavrine; printf '%s\\n' \"${COMPREPLY[@]}\""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return first_words(r.out);
  };
  EXPECT_EQ(complete("tavrine network ''", 2), kNetworkCommands);
  // Global options and the value of --token are skipped on the way to the nested command.
  EXPECT_EQ(complete("tavrine --log-level debug network --token t ''", 6), kNetworkCommands);
  auto opts = complete("tavrine network add --", 3);
  EXPECT_TRUE(opts.count("--token") && opts.count("--log-file") && opts.count("--help"));
  EXPECT_EQ(complete("tavrine completion p", 2), std::set<std::string>{"power-shell"});
}

TEST_F(Scripts, ZshLoadsUnderCompinitAndCompletesNetworkSubcommands) {
  auto path = script("zsh");
  // compadd is stood in by a function that prints the words it is given; the script itself
  // runs as zsh's completion system would call it.
  std::string program =
      "autoload -U compinit && compinit -u -d '" + (dir_ / "zcompdump").string() + "' && source '" +
      path.string() +
      "' || exit 3; "
      "compadd() { local seen=0; for a in \"$@\"; do "
      "if (( seen )); then print -r -- \"$a\"; elif [[ $a == -- ]]; then seen=1; fi; "
      "done }; "
      "words=(tavrine --daemon-base-url http://x/ network ''); CURRENT=5; _tavrine";
  auto r = run_process({"/usr/bin/zsh", "-f", "-c", program});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(first_words(r.out), kNetworkCommands) << r.out;
}

TEST_F(Scripts, FishCompletesNetworkSubcommands) {
  auto path = script("fish");
  auto r =
      run_process({"/usr/bin/fish", "--no-config", "-c",
                   "source '" + path.string() + "'; or exit 3; complete -C'tavrine network '"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(first_words(r.out), kNetworkCommands) << r.out;

  auto opts =
      run_process({"/usr/bin/fish", "--no-config", "-c",
                   "source '" + path.string() + "'; complete -C'tavrine bundle create --'"});
  auto words = first_words(opts.out);
  EXPECT_TRUE(words.count("--bundle-log-level") && words.count("--token") &&
              words.count("--log-file"))
      << opts.out;
}

TEST_F(Scripts, ElvishCompleterCompletesNetworkSubcommands) {
  auto path = script("elvish");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The editor's completer table exists only in an interactive shell: stand a map in for it.
  const std::string table = "edit:completion:arg-completer";
  for (auto at = text.find(table); at != std::string::npos; at = text.find(table, at)) {
    text.replace(at, table.size(), "completers");
  }
  auto program = dir_ / "drive.elv";
  std::ofstream(program) << "var completers = [&]\n"
                         << text << "$completers[tavrine] tavrine --log-level debug network ''\n";
  auto r = run_process({"/usr/bin/elvish", "-norc", program.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> words;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("\u25b6 ")) line = line.substr(4);
    words.insert(line);
  }
  EXPECT_EQ(words, kNetworkCommands) << r.out;
}

}  // namespace
}  // namespace tavrine_agent::cli
