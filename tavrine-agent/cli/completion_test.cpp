#include "tavrine-agent/cli/completion.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/cli/bodies.hpp"

namespace tavrine_agent::cli {
namespace {

TEST(Completion, EveryScriptCoversTheWholeGrammar) {
  auto root = build_root_command();
  const CompletionShell shells[] = {CompletionShell::Bash, CompletionShell::Elvish,
                                    CompletionShell::Fish, CompletionShell::PowerShell,
                                    CompletionShell::Zsh};
  // Deep commands, their own options, and globals that reach them.
  const std::string_view words[] = {
      "tavrine service log-level", "--service-token", "tavrine bundle create", "--bundle-log-level",
      "tavrine network join",      "power-shell",     "--auth-client-id"};
  for (auto shell : shells) {
    auto script = generate_completion(shell, root, "tavrine");
    for (auto w : words) {
      EXPECT_NE(script.find(w), std::string::npos) << static_cast<int>(shell) << " " << w;
    }
  }
}

TEST(Completion, ScriptNamesTheProgramTavrine) {
  auto root = build_root_command();
  auto ps = generate_completion(CompletionShell::PowerShell, root, "tavrine");
  EXPECT_NE(ps.find("-CommandName 'tavrine'"), std::string::npos);
  // A quote inside an about text is doubled in PowerShell's single-quoted strings.
  EXPECT_NE(ps.find("controller''s update catalog"), std::string::npos);
}

TEST(Version, FormatsTheFourLines) {
  BuildInfo info{"1.2.3", "abc", "true", "2026-03-02T09:05:03Z", "false", ""};
  EXPECT_EQ(format_version(info),
            "Version  : 1.2.3 (abc-dirty)\nBuilt    : 2026-03-02T09:05:03Z\nProfile  : "
            "release\nFeatures : \n");
  info.dirty = "false";
  info.debug = "true";
  info.features = "x";
  EXPECT_EQ(
      format_version(info),
      "Version  : 1.2.3 (abc)\nBuilt    : 2026-03-02T09:05:03Z\nProfile  : debug\nFeatures : x\n");
}

}  // namespace
}  // namespace tavrine_agent::cli
