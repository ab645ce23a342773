/*
 * Tests the start-up clean-up first against a scripted fake and then against a file-backed
 * platform that starts real processes. The fake's table compares the error text, the number of
 * calls to each later step and the trace lines written. The second test checks that the rule file
 * is gone even when the flush fails, and that a repeated clean-up succeeds.
 */
#include "tavrine-agent/agent/dns_startup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/manual.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent {
namespace {

using components::ProcessOutput;

// Each platform call returns a copy of the matching field, and the defaults describe a run in
// which everything succeeds. A case therefore sets just the result it wants to change.
struct FakeDns : components::DnsPlatform {
  std::expected<bool, std::string> removed = true;
  std::expected<void, std::string> refresh;
  std::expected<ProcessOutput, std::string> flush = ProcessOutput{0, "Flushed.\n", ""};
  int refreshes = 0, flushes = 0;
  int* destroyed = nullptr;  // outside the fake, so that it can be read after a destruction
  // Counts destructions through a pointer to the test's own variable, so the count can be read
  // even if the fake has gone too early.
  ~FakeDns() override {
    if (destroyed) ++*destroyed;
  }
  std::expected<bool, std::string> remove_nrpt_rule() override { return removed; }
  std::expected<void, std::string> refresh_group_policy() override {
    ++refreshes;
    return refresh;
  }
  std::expected<ProcessOutput, std::string> run_flush_program() override {
    ++flushes;
    return flush;
  }
};

// Listed in the order the clean-up logs them, because the cases describe the expected trace as a
// prefix of this list.
const std::vector<std::string> kSteps = {
    "Refreshing DNS policies", "Flushing DNS caches on Windows",
    "ipconfig /flushdns completed successfully", "DNS cache flush successful"};

// Collects the known steps in the order of the log lines, so a step that is repeated or out of
// place shows up in the comparison.
std::vector<std::string> steps_logged(const tavrine_p2p_proto::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    for (const auto& s : kSteps)
      if (line.find(s) != std::string::npos) out.push_back(s);
  return out;
}

TEST(DnsStartupCleanup, ActsOnlyOnALeftOverRuleAndReportsEachFailure) {
  struct Case {
    const char* name;
    std::function<void(FakeDns&)> setup;
    std::optional<std::string> error;
    int refreshes, flushes;
    std::size_t steps;
  };
  // The last number of each case counts the logged steps. A start line is written before its job
  // runs, so a failed refresh leaves one line and a failed flush two, and a full success adds both
  // closing lines.
  const std::vector<Case> cases = {
      {"no rule", [](FakeDns& f) { f.removed = false; }, std::nullopt, 0, 0, 0},
      {"rule removed, all well", [](FakeDns&) {}, std::nullopt, 1, 1, 4},
      {"removal fails",
       [](FakeDns& f) { f.removed = std::unexpected(std::string("access denied")); },
       "access denied", 0, 0, 0},
      {"refresh fails",
       [](FakeDns& f) { f.refresh = std::unexpected(std::string("DNS policy refresh failed: x")); },
       "DNS policy refresh failed: x", 1, 0, 1},
      {"flush cannot start",
       [](FakeDns& f) { f.flush = std::unexpected(std::string("No such file or directory")); },
       "Failed to spawn ipconfig: No such file or directory", 1, 1, 2},
      {"flush exits 1",
       [](FakeDns& f) {
         f.flush = ProcessOutput{1, "", "The service is not running."};
       },
       "ipconfig /flushdns failed with status exit code: 1: The service is not running.", 1, 1, 2},
      {"negative status in hex, bad UTF-8 replaced",
       [](FakeDns& f) {
         // The code is negative and so appears as its 32-bit pattern in hexadecimal. The byte FF
         // cannot begin a UTF-8 sequence and becomes one replacement character.
         f.flush = ProcessOutput{-1073741510, "", "bad\xff"};
       },
       "ipconfig /flushdns failed with status exit code: 0xc000013a: bad\xEF\xBF\xBD", 1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrine_p2p_proto::testing::LogCapture log;
    runtime::ManualRuntime rt;
    // Declared before the fake, so that it still exists when the fake's destructor writes to it at
    // the end of the round.
    int destroyed = 0;
    auto fake = std::make_shared<FakeDns>();
    fake->destroyed = &destroyed;
    c.setup(*fake);
    auto result = rt.block_on(clean_unclean_dns_startup_state(fake));
    // The clean-up's jobs share the platform; releasing a share twice would end it under us.
    ASSERT_EQ(destroyed, 0) << "the platform was destroyed while the caller still holds it";
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    EXPECT_EQ(fake->refreshes, c.refreshes);
    EXPECT_EQ(fake->flushes, c.flushes);
    auto steps = steps_logged(log);
    EXPECT_EQ(steps, std::vector<std::string>(kSteps.begin(), kSteps.begin() + c.steps));
  }
}

TEST(DnsStartupCleanup, FileBackedRuleAndRealFlushProgram) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir =
      std::filesystem::temp_directory_path() / fmt::format("tavrine-dns-startup-{}", ::getpid());
  std::filesystem::create_directories(dir);
  runtime::ManualRuntime rt;
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> error;
  };
  // The second case expects a newline at the end of its error, since the program's error output is
  // passed on untrimmed.
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "echo flushed"}, std::nullopt},
      {{"/bin/sh", "-c", "echo 'no resolver' >&2; exit 1"},
       "ipconfig /flushdns failed with status exit code: 1: no resolver\n"},
      {{"/nonexistent/flush"}, "Failed to spawn ipconfig: No such file or directory"},
  };
  for (const auto& c : cases) {
    // The previous round removed the rule, so each round writes it anew. The temporary stream
    // closes at the end of the statement, which puts the file in place before the clean-up looks
    // for it.
    std::ofstream(dir / "Tavrine-Rule-0") << "rule";
    auto platform = components::make_file_dns_platform(dir, c.argv);
    auto result = rt.block_on(clean_unclean_dns_startup_state(platform));
    if (c.error) {
      ASSERT_FALSE(result) << c.argv.back();
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    // Checked for the failing programs too: removal comes before the flush, and a flush that fails
    // does not bring the rule back.
    EXPECT_FALSE(std::filesystem::exists(dir / "Tavrine-Rule-0"));
    // Nothing left: the next start does nothing, whatever the program would do.
    EXPECT_TRUE(rt.block_on(clean_unclean_dns_startup_state(platform)));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrine_agent::agent
