/*
 * Exercises section list parsing, command capture, the system lines, the manifest and the README
 * through their public functions. The capture test starts real programs, mostly /bin/sh, and
 * compares whole blocks, so the exact newlines and wording of the output are part of what it
 * fixes. The document tests mix exact prefixes with substring checks.
 */
#include "tavrine-agent/agent/bundle/collect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "tavrine-agent/agent/config_testing.hpp"

namespace tavrine_agent::agent::bundle {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The table fixes how names are read: spaces around a name and its case don't matter, duplicates
// collapse, and a list without names means every section. Reading goes from left to right, so
// "all,bogus" succeeds because "all" settles it, while "bogus,all" fails on its first name.
TEST(BundleInclude, ParsesSectionLists) {
  using S = BundleSection;
  struct Case {
    std::string_view text;
    std::expected<SectionSet, std::string> want;
  } cases[] = {
      {" Logs , STATUS", SectionSet{S::Status, S::Logs}},
      {"all,bogus", SectionSet(std::begin(kAllSections), std::end(kAllSections))},
      {"", SectionSet(std::begin(kAllSections), std::end(kAllSections))},
      {",", SectionSet(std::begin(kAllSections), std::end(kAllSections))},
      {"logs,system,logs", SectionSet{S::Logs, S::System}},
      {"bogus,all", std::unexpected("bogus")},
      {"disk", std::unexpected("disk")},
  };
  for (const auto& c : cases) {
    auto got = parse_bundle_include(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().name, c.want.error());
    }
  }
  EXPECT_EQ(parse_bundle_include("disk").error().display(),
            "unknown bundle component 'disk', expected one of: all, status, config, logs, "
            "network, system");
  // The sections come out in their fixed order, not in the order they were given.
  EXPECT_EQ(format_bundle_sections({S::Logs, S::Status}), "status, logs");
}

// Matches against full command lines with pgrep -f. It prints a pid for each match, so output of
// any kind means a process was found.
bool process_alive(const std::string& marker) {
  std::string out;
  // "[t]..." keeps the pattern from matching the shell that runs pgrep.
  if (FILE* p = ::popen(
          ("pgrep -f '[" + marker.substr(0, 1) + "]" + marker.substr(1) + "'").c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return !out.empty();
}

TEST(HostCommands, RendersEachOutcomeIntoItsEntry) {
  std::string marker = "tvbundle" + std::to_string(::getpid());
  // Each item leads to a different result: output on both streams, a non-zero exit, a missing
  // program, a timeout, no output at all and death by signal.
  std::vector<CaptureItem> items = {
      {"a.txt", "/bin/sh", {"-c", "printf 'out'; printf 'oops  \\n' >&2"}},
      {"a.txt", "/bin/sh", {"-c", "echo second; exit 1"}},
      {"b.txt", "/nonexistent/tool", {"x"}},
      // The shell leaves a child in the background: it must go with the group at the deadline.
      {"c.txt", "/bin/sh", {"-c", "sleep 30 " + marker + " & exec sleep 31"}},
      {"d.txt", "/bin/true", {}},
      {"e.txt", "/bin/sh", {"-c", "kill -9 $$"}},
  };
  // The sleep of 31 seconds outlasts the deadline, so this call takes at least one second.
  auto sections = run_capture_commands({{"first.txt", "ready\n"}}, items, 1000ms);
  // One section is passed in and the six items name five different entries, since a.txt occurs
  // twice: 1 + 5 = 6.
  ASSERT_EQ(sections.size(), 6u);
  EXPECT_EQ(sections[0].name, "first.txt");
  EXPECT_EQ(sections[1].name, "a.txt");
  // The spaces after "oops" are trimmed from the error text, and an empty line parts the two
  // blocks. The header shows the arguments unquoted, joined by single spaces.
  EXPECT_EQ(sections[1].content,
            "$ /bin/sh -c printf 'out'; printf 'oops  \\n' >&2\noutoops\n\n"
            "$ /bin/sh -c echo second; exit 1\nsecond\n<exited with exit code: 1>\n");
  EXPECT_EQ(sections[2].content,
            "$ /nonexistent/tool x\n<not available: No such file or directory>\n");
  EXPECT_THAT(sections[3].content, HasSubstr("\n<timed out after 1s>\n"));
  // Without output or an error, only the header and an empty line remain.
  EXPECT_EQ(sections[4].content, "$ /bin/true\n\n");
  // The shell kills itself, which has to be reported as a signal and not as an exit code.
  EXPECT_EQ(sections[5].content, "$ /bin/sh -c kill -9 $$\n<exited with signal: 9>\n");
  EXPECT_FALSE(process_alive(marker));
}

TEST(HostCommands, SystemInfoHasItsSevenLines) {
  std::string info = write_system_info();
  std::istringstream in(info);
  std::vector<std::string> lines;
  // getline yields no extra line after the final newline, so the count is that of the lines
  // written.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], StartsWith("Agent version: "));
  EXPECT_THAT(lines[3], StartsWith("OS: Linux "));
  EXPECT_THAT(lines[6], StartsWith("CPUs: "));
}

TEST(BundleDocuments, ManifestAndReadmeFollowTheSections) {
  BundleManifest m;
  // These seconds since the epoch are 14:05:09 UTC on 1 March 2025, the created_at expected below.
  m.created_at = SystemTime(std::chrono::seconds(1740837909));
  m.mode = CaptureMode::Rolling;
  m.duration_seconds = 60;
  m.elapsed_seconds = 75;
  m.log_filter = "trace";
  // Given in reverse on purpose: the manifest has to list logs before network.
  m.components = {BundleSection::Network, BundleSection::Logs};
  std::string json = write_manifest_json(m);
  // Checking the start of the text also fixes the order of the keys and the indent of two spaces.
  EXPECT_THAT(json, StartsWith("{\n  \"schema_version\": 1,\n  \"created_at\": "
                               "\"2025-03-01T14:05:09Z\",\n  \"capture\": {\n    \"mode\": "
                               "\"rolling\""));
  EXPECT_THAT(json, HasSubstr("\"components\": [\n    \"logs\",\n    \"network\"\n  ]"));
  // Without a comment the key must be missing altogether, not null.
  EXPECT_EQ(json.find("comment"), std::string::npos);
  m.comment = "it broke";
  // The closing brace in the pattern shows that the comment is the last key.
  EXPECT_THAT(write_manifest_json(m), HasSubstr("\"comment\": \"it broke\"\n}"));
  std::string readme = write_bundle_readme({BundleSection::Logs});
  EXPECT_THAT(readme, HasSubstr("- `logs/capture.log`"));
  // A section that wasn't chosen leaves no trace in the list, while the part on credentials
  // appears regardless.
  EXPECT_EQ(readme.find("config/config.json"), std::string::npos);
  EXPECT_THAT(readme, HasSubstr("No credentials:"));
}

}  // namespace
}  // namespace tavrine_agent::agent::bundle
