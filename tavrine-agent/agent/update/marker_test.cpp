/*
 * Runs the marker functions on real files in a temporary directory per case and compares the
 * captured log lines and the file's presence with what is expected. The table drives the start-up
 * check through its verdicts; the other tests cover the silent cases, a configuration path without
 * a directory, and the write and remove pair.
 */
#include "tavrine-agent/agent/update/marker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::update {
namespace {

namespace fs = std::filesystem;

// Owns one unique directory and deletes it with its content at the end of the scope. mkdtemp fills
// in the X characters in place, hence the mutable string.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavrine-marker-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the tested function opens it.
  void write(std::string_view text) const {
    std::ofstream(path / kMarkerName, std::ios::binary) << text;
  }
  bool marker() const { return fs::exists(path / kMarkerName); }
};

TEST(PendingUpdateMarker, StartUpCheckTable) {
  struct Case {
    std::string text;
    std::string running;
    std::string line;  // the one line logged
    bool removed;
  };
  // The literal with the bad bytes is split because a hex escape takes in every hex digit that
  // follows: \xfe and the 1 would be read as one number.
  const Case cases[] = {
      {"1.0.0-rc.6\n", "1.0.0-rc.6", "INFO.*Update completed: now running Tavrine 1.0.0-rc.6",
       true},
      {"1.0.0-rc.6\r\n", "1.0.0-rc.6", "Update completed: now running Tavrine 1.0.0-rc.6", true},
      {"1.0.0-rc.6", "1.0.0-rc.5",
       "WARN.*Update to Tavrine 1.0.0-rc.6 did not happen: still running 1.0.0-rc.5", true},
      {"1.0.0-RC.6\n", "1.0.0-rc.6", "Update to Tavrine 1.0.0-RC.6 did not happen", true},
      {"  \n\n ", "1.0.0", "WARN.*was empty; ignoring it", true},
      {"\xff\xfe"
       "1.0\n",
       "1.0", "WARN.*Could not read the pending-update marker", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(c.text);
    tavrine_p2p_proto::testing::LogCapture log;
    check_pending_update_marker(dir.path / "config.toml", c.running);
    auto lines = log.matching("pending-update");
    auto all = log.lines();
    // One line per check: a read failure must not be followed by a verdict as well.
    ASSERT_EQ(all.size(), 1u) << c.text;
    EXPECT_TRUE(std::regex_search(all[0], std::regex(c.line))) << all[0];
    EXPECT_EQ(dir.marker(), !c.removed) << c.text;
    if (!c.removed) {
      // Reported again at every later start, until someone removes it.
      tavrine_p2p_proto::testing::LogCapture again;
      check_pending_update_marker(dir.path / "config.toml", c.running);
      EXPECT_EQ(again.matching("Could not read the pending-update marker").size(), 1u);
      EXPECT_TRUE(dir.marker());
    }
  }
}

TEST(PendingUpdateMarker, NothingToDoIsSilent) {
  TempDir dir;
  tavrine_p2p_proto::testing::LogCapture log;
  check_pending_update_marker(dir.path / "config.toml", "1.0.0");
  remove_pending_update_marker(dir.path);
  EXPECT_TRUE(log.lines().empty());
}

TEST(PendingUpdateMarker, ABareConfigFileNameIsNotCheckedAgainstTheWorkingDirectory) {
  TempDir dir;
  dir.write("9.9.9\n");
  auto before = fs::current_path();
  // The marker now lies in the working directory, so a check that resolved the bare name there
  // would find 9.9.9, log it and delete the file.
  fs::current_path(dir.path);
  tavrine_p2p_proto::testing::LogCapture log;
  check_pending_update_marker("config.toml", "1.0.0");
  // Restored before TempDir deletes the directory, so that later tests do not run in a directory
  // that is gone.
  fs::current_path(before);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(dir.marker());
}

TEST(PendingUpdateMarker, WriteReplacesAndRemoveDeletes) {
  TempDir dir;
  // Longer than the new content, so a write without truncation would leave a tail and fail the
  // comparison.
  dir.write("old text that is longer\n");
  ASSERT_TRUE(write_pending_update_marker(dir.path, "2.0.0"));
  std::ifstream in(dir.path / kMarkerName, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "2.0.0\n");
  remove_pending_update_marker(dir.path);
  EXPECT_FALSE(dir.marker());
  // The write creates no directories, so opening the file fails with the system's own error.
  auto missing = write_pending_update_marker(dir.path / "gone", "2.0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tavrine_agent::agent::update
