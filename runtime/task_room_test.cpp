/*
 * Checks the cgroup arithmetic against a fake directory tree rather than the machine's real
 * limits. Each table case supplies a cgroup list and the files to create; `room` writes them out
 * and calls the function with the temporary directory as both roots.
 */
#include "runtime/task_room.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace runtime::detail {
namespace {

namespace fs = std::filesystem;

class CgroupTaskRoom : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }
  // FILES: path under the fake /sys/fs/cgroup → contents.
  std::optional<std::size_t> room(std::string_view list,
                                  const std::map<std::string, std::string>& files) {
    // Starts from an empty tree, so a limit written by the previous case cannot affect this one.
    fs::remove_all(root_);
    for (const auto& [path, text] : files) {
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path) << text << "\n";
    }
    // With one directory serving as both roots, files of the separate pids hierarchy go under
    // `pids/`, and unified ones directly below the root.
    return cgroup_task_room(list, root_, root_);
  }
  // The process id keeps test processes running at the same time out of each other's tree.
  fs::path root_ = fs::temp_directory_path() / ("tv-cgroup-" + std::to_string(::getpid()));
};

TEST_F(CgroupTaskRoom, TheTightestLevelCounts) {
  struct Case {
    const char* what;
    std::string list;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> room;
  };
  // For the tighter parent, the service has 40 - 12 = 28 left but its parent only 20 - 15 = 5, so
  // 5 is expected. In the pids hierarchy case the limit of 1 under `cpu,cpuacct` must be ignored,
  // leaving 16 - 2 = 14.
  const Case cases[] = {
      {"no level limits",
       "0::/system.slice/a.service",
       {{"system.slice/a.service/pids.max", "max"}, {"system.slice/a.service/pids.current", "5"}},
       std::nullopt},
      {"the service's own",
       "0::/system.slice/a.service",
       {{"system.slice/a.service/pids.max", "40"}, {"system.slice/a.service/pids.current", "12"}},
       28},
      {"a parent's, tighter",
       "0::/system.slice/a.service",
       {{"system.slice/a.service/pids.max", "40"},
        {"system.slice/a.service/pids.current", "12"},
        {"system.slice/pids.max", "20"},
        {"system.slice/pids.current", "15"}},
       5},
      {"over its limit", "0::/c", {{"c/pids.max", "10"}, {"c/pids.current", "14"}}, 0},
      {"a container's root", "0::/", {{"pids.max", "64"}, {"pids.current", "3"}}, 61},
      {"the pids hierarchy of its own",
       "12:pids:/docker/x\n3:cpu,cpuacct:/docker/x\n0::/",
       {{"pids/docker/x/pids.max", "16"},
        {"pids/docker/x/pids.current", "2"},
        {"cpu,cpuacct/docker/x/pids.max", "1"}},
       14},
      {"no files", "12:pids:/a\n0::/a", {}, std::nullopt},
      {"unreadable lines", "garbage\n\n0:", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(room(c.list, c.files), c.room) << c.what;
}

}  // namespace
}  // namespace runtime::detail
