/*
 * Exercises naming, numbering, directory creation and the path checks on real files in temporary
 * directories. A fixed time makes the expected names exact and forces name collisions, since
 * repeated calls get the same timestamp. The tests of the BundlePaths fixture change owners and
 * therefore need root; they start from one valid bundle in a private directory, spoil one property
 * at a time and compare the message that comes back.
 */
#include "tavrine-agent/agent/bundle/names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tavrine-agent/agent/config_testing.hpp"

namespace tavrine_agent::agent::bundle {
namespace {

namespace fs = std::filesystem;
using config::testing::TempDir;
using config::testing::write_file;

SystemTime at(std::int64_t secs) {
  return SystemTime(std::chrono::seconds(secs));
}
// 2025-03-01 14:05:09 UTC
constexpr std::int64_t kMarch = 1740837909;

TEST(BundleNames, TimestampsAndWorkNames) {
  EXPECT_EQ(format_bundle_timestamp(at(kMarch)), "2025-03-01_14-05-09");
  // The extra 900 ms must vanish: times are cut to whole seconds, not rounded up to 14:05:10.
  EXPECT_EQ(format_rfc3339(at(kMarch) + std::chrono::milliseconds(900)), "2025-03-01T14:05:09Z");
  EXPECT_EQ(support_bundle_work_name(at(kMarch), 1),
            "tavrine-support-bundle-2025-03-01_14-05-09.work");
  EXPECT_EQ(support_bundle_work_name(at(kMarch), 1000),
            "tavrine-support-bundle-2025-03-01_14-05-09-1000.work");
}

TEST(BundleNames, NumberOfAName) {
  // The limits of the number: one '+' is dropped, but "--5" leaves "-5" after the prefix and fails
  // on the '-'. 4294967295 is the largest accepted value, one more gives none. The prefix is
  // case-sensitive, and a ".work" name is no bundle.
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> number;
  } cases[] = {
      {"tavrine-support-bundle-0042_2025-03-01_14-05-09.zip", 42},
      {"tavrine-support-bundle-7.zip", 7},
      {"tavrine-support-bundle-+5_x.zip", 5},
      {"tavrine-support-bundle-4294967295_x.zip", 4294967295u},
      {"tavrine-support-bundle--5_x.zip", std::nullopt},
      {"tavrine-support-bundle-_x.zip", std::nullopt},
      {"tavrine-support-bundle-4294967296_x.zip", std::nullopt},
      {"TAVRINE-SUPPORT-BUNDLE-1_x.zip", std::nullopt},
      {"tavrine-support-bundle-2025-03-01_14-05-09.work", std::nullopt},
      {"tavrine-support-bundle-.zip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(support_bundle_name_number(c.name), c.number) << c.name;
}

TEST(BundleNames, NumberingCountsEveryEntryAndStopsAtTheTop) {
  TempDir dir;
  EXPECT_EQ(next_bundle_number(dir.path() / "missing"), 1u);
  EXPECT_EQ(next_bundle_number(dir.path()), 1u);
  write_file(dir.path() / "tavrine-support-bundle-0041_a.zip", "");
  write_file(dir.path() / "tavrine-support-bundle-0007_b.zip", "");
  // A directory with a bundle name counts as well, because numbering looks at names and not at
  // file types. It holds the highest number here, so the next is 51 and not 42.
  fs::create_directory(dir.path() / "tavrine-support-bundle-0050_c.zip");
  EXPECT_EQ(next_bundle_number(dir.path()), 51u);
  EXPECT_EQ(newest_support_bundle(dir.path()), dir.path() / "tavrine-support-bundle-0050_c.zip");

  auto made = allocate_bundle_file_name(dir.path(), at(kMarch));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->path.filename(), "tavrine-support-bundle-0051_2025-03-01_14-05-09.zip");
  EXPECT_EQ(fs::file_size(made->path), 0u);

  // One below the last usable number: 4294967293 leaves 4294967294 for the first call. The second
  // call would start at 4294967295, which is the exclusive end, so it fails without trying a name.
  TempDir top;
  write_file(top.path() / "tavrine-support-bundle-4294967293_x.zip", "");
  auto one = allocate_bundle_file_name(top.path(), at(kMarch));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->path.filename(), "tavrine-support-bundle-4294967294_2025-03-01_14-05-09.zip");
  auto none = allocate_bundle_file_name(top.path(), at(kMarch));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no free bundle number");
}

TEST(BundleNames, WorkDirectoriesTakeTheNextAttempt) {
  TempDir dir;
  auto first = create_capture_work_dir(dir.path(), at(kMarch));
  // Same directory and same second as the first call, so the plain name is taken and attempt 2
  // adds "-2".
  auto second = create_capture_work_dir(dir.path(), at(kMarch));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->filename(), "tavrine-support-bundle-2025-03-01_14-05-09-2.work");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// TMPDIR as a session leaves it for a service started from it: a folder, or a path to nothing.
TEST(BundleNames, TheDefaultDirectoryIsInTheTemporaryFolderThatExists) {
  TempDir dir;
  const char* saved = std::getenv("TMPDIR");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  const std::string before = saved ? saved : "";
  struct Case {
    fs::path tmpdir;
    fs::path bundles;
  };
  for (const auto& c :
       {Case{dir.path(), dir.path() / "tavrine"}, Case{dir.path() / "gone", "/tmp/tavrine"},
        Case{dir.path() / "file", "/tmp/tavrine"}}) {
    // The third case needs TMPDIR to name an existing regular file; "gone" is left uncreated on
    // purpose. Both must fall back to /tmp.
    if (c.tmpdir.filename() == "file") write_file(c.tmpdir, "x");
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    EXPECT_EQ(default_bundle_directory(), c.bundles) << c.tmpdir;
  }
  if (saved) {
    ::setenv("TMPDIR", before.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// As root in a temporary folder: the bundle directory and the paths named over the local API.
class BundlePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so the bodies can rely on `dir_` and `bundle_`
    // being set up.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (foreign owners)";
    dir_ = tmp_.path() / "tavrine";
    ASSERT_TRUE(bundle_directory(dir_));
    bundle_ = dir_ / "tavrine-support-bundle-0001_2025-03-01_14-05-09.zip";
    // The content is arbitrary, as the path check judges names and file attributes and reads no
    // data.
    write_file(bundle_, "PK");
    ::chmod(bundle_.c_str(), 0600);
  }
  // Folds the result into one string, "ok" or the error text, so that a case table can hold both
  // outcomes.
  std::string check(const fs::path& p) {
    auto r = check_support_bundle_path(dir_, p);
    return r ? "ok" : r.error().message;
  }
  TempDir tmp_;
  fs::path dir_, bundle_;
};

TEST_F(BundlePaths, AcceptsOnlyASingleNamedRegularBundleInThePrivateDirectory) {
  fs::create_symlink(bundle_, dir_ / "tavrine-support-bundle-0002_x.zip");
  // The hard link raises the link count of `bundle_` to 2, so the valid bundle itself is refused
  // in the table below until this second name is removed. Cases with "." get past the text
  // comparison and fail on the link count, while those with ".." already fail as text.
  ASSERT_EQ(::link(bundle_.c_str(), (dir_ / "tavrine-support-bundle-0003_x.zip").c_str()), 0);
  fs::create_directory(dir_ / "tavrine-support-bundle-0004_x.zip");
  struct Case {
    fs::path path;
    std::string expect;
  } cases[] = {
      {bundle_, "'" + bundle_.string() + "' is also known by another name"},
      {dir_ / "." / bundle_.filename(),
       "'" + (dir_ / "." / bundle_.filename()).string() + "' is also known by another name"},
      {dir_ / "tavrine-support-bundle-0002_x.zip",
       "'" + (dir_ / "tavrine-support-bundle-0002_x.zip").string() + "' is not a regular file"},
      {dir_ / "tavrine-support-bundle-0004_x.zip",
       "'" + (dir_ / "tavrine-support-bundle-0004_x.zip").string() + "' is not a regular file"},
      {dir_ / ".." / "tavrine" / bundle_.filename(), "not a support bundle path"},
      {dir_ / "..", "not a support bundle path"},
      {tmp_.path() / bundle_.filename(), "not a support bundle path"},
      {dir_ / "notes.txt", "not a support bundle path"},
      {dir_ / "tavrine-support-bundle-2025-03-01_14-05-09.work", "not a support bundle path"},
      {dir_ / "tavrine-support-bundle-0009_x.zip", "No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.path), c.expect) << c.path;
  // With the link count back at 1 the same path passes, which shows that the extra name was the
  // sole reason for the refusal.
  fs::remove(dir_ / "tavrine-support-bundle-0003_x.zip");
  EXPECT_EQ(check(bundle_), "ok");
  EXPECT_EQ(check(dir_.string() + "//" + bundle_.filename().string()), "ok");
}

TEST_F(BundlePaths, RefusesADirectoryThatIsNotTheAgentsOwn) {
  std::string q = "'" + dir_.string() + "'";
  // Group write alone is enough for a refusal, by the path check and by bundle_directory alike.
  // Mode 0755 below passes, since reading by others is allowed.
  ASSERT_EQ(::chmod(dir_.c_str(), 0770), 0);
  EXPECT_EQ(check(bundle_), q + " grants write access to other users; remove it and the agent "
                                "creates its own");
  EXPECT_FALSE(bundle_directory(dir_));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(check(bundle_), "ok");
  EXPECT_TRUE(bundle_directory(dir_));
  // The tests run as user 0, so 65534 stands for a foreign owner. The mode is still 0755, which
  // leaves ownership as the one thing wrong.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check(bundle_),
            q + " belongs to another user; remove it and the agent creates its own");
  auto r = bundle_directory(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, std::errc::permission_denied);
  // Ownership is restored so that the refusals below come from the link and not from the owner.
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);

  // A link in place of the directory is refused even when it leads to a private one.
  fs::path real = tmp_.path() / "real";
  fs::rename(dir_, real);
  fs::create_directory_symlink(real, dir_);
  // The file is the same, but the parent is compared by its components and not by what it resolves
  // to.
  EXPECT_EQ(check(real / bundle_.filename()), "not a support bundle path");
  EXPECT_EQ(check(bundle_), q + " exists but is not a directory");
  // mkdir reports an existing name for the link, and the check then opens the link itself, which
  // is not a directory.
  auto again = bundle_directory(dir_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, q + " exists but is not a directory");
}

}  // namespace
}  // namespace tavrine_agent::agent::bundle
