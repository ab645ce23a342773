/*
 * Runs loading, generating and saving of the agent config on real files in temporary folders and
 * compares exact bytes, permission bits and error texts. One fixed identity text is both input and
 * expected output, which works because the writer reproduces it byte for byte. The load tests take
 * missing, damaged and legacy files; the save tests take file modes, failures, bare file names and
 * a process killed in the middle of saving. Two tests change process-wide state, the umask and the
 * working folder, so no other test may run beside them in the same process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/config_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::config {
namespace config_file_test {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixed key of 128 hex digits, two literals of 64 joined by the compiler, so that expected file
// contents can be written down exactly.
const std::string kSk =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Already in the writer's own layout; extra blanks or another quoting here would break the byte
// comparisons after a save.
const std::string kIdentity = "[identity]\nsk = \"" + kSk + "\"\n";

// Drops the file type bits and keeps permissions, set-id and sticky bits. If stat fails, the test
// is marked failed and the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator gives no fixed order. Dot files are listed too, so a leftover
// ".config.toml.tmp-..." would show up in the comparison.
std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigLoad, MissingFileGeneratesAnIdentityOnce) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  // Has to exist before the call, or the line about the new file would be missed.
  tavrine_p2p_proto::testing::LogCapture logs;
  auto first = AgentConfig::load_or_generate(path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(logs.matching("INFO tavrine_agent::agent::config: Config file '" + path.string() +
                          "' does not exist, generating new one")
                .size(),
            1u);
  EXPECT_EQ(read_file(path), "[identity]\nsk = \"" + first->identity.sk.to_hex() + "\"\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_THAT(folder_entries(dir.path()), ::testing::ElementsAre("config.toml"));

  // The file exists now, so this call takes the load path. An equal identity shows that the first
  // one was stored and not merely returned.
  auto second = AgentConfig::load_or_generate(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->identity, first->identity);
  EXPECT_TRUE(second->network.empty());
}

TEST(ConfigLoad, RefusesBadFilesAndLeavesThemAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  write_file(dir.path() / "not-a-folder", "x");
  // Only empty.toml is stopped by the size check, hence its different prefix. The four bytes of
  // blanks.toml reach the parser. In truncated.toml the second line has 14 characters, so the end
  // of the file is at column 15. The lone byte e9 in latin1.toml opens a longer UTF-8 sequence
  // that the newline breaks off.
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // with "{}" for the path
  } cases[] = {
      {"empty.toml", "",
       "Configuration parse error: config file '{}' exists but is empty; refusing to regenerate "
       "node "
       "identity"},
      {"blanks.toml", "  \n\n",
       "failed to parse config file '{}': missing field `identity` at line 1, column 1"},
      {"truncated.toml", "[identity]\nsk = \"9d61b19d",
       "failed to parse config file '{}': Error while parsing string: encountered end-of-file at "
       "line 2, column 15"},
      {"latin1.toml", kIdentity + "\n[ui]\n# caf\xe9\n",
       "failed to read config file '{}': stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / c.name;
    write_file(path, c.content);
    auto loaded = AgentConfig::load_or_generate(path);
    ASSERT_FALSE(loaded);
    std::string want = c.error;
    want.replace(want.find("{}"), 2, path.string());
    EXPECT_EQ(loaded.error().to_string(), want);
    // A refused file must stay byte for byte as it was, so that its owner can still repair it.
    EXPECT_EQ(read_file(path), c.content);
  }

  // A regular file stands where a folder is needed, so stat reports ENOTDIR, not ENOENT, and no
  // identity may be generated.
  auto inside_file = dir.path() / "not-a-folder" / "config.toml";
  auto loaded = AgentConfig::load_or_generate(inside_file);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "failed to read metadata of config file '" +
                                            inside_file.string() +
                                            "': Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir.path() / "not-a-folder"), "x");
}

TEST(ConfigLoad, LegacyKeysAreWarnedAboutAndDroppedAtTheNextSave) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  write_file(
      path,
      "super_peers = [\"https://sp.example.com\"]\nignored_physical_routes = [\"10.0.0.0/8\"]\n" +
          kIdentity);
  tavrine_p2p_proto::testing::LogCapture logs;
  auto config = AgentConfig::load(path);
  ASSERT_TRUE(config);
  EXPECT_EQ(
      logs.matching(
              "WARN tavrine_agent::agent::config: The agent-level `super_peers` setting in '" +
              path.string() + "' is ignored")
          .size(),
      1u);
  EXPECT_EQ(
      logs.matching("The agent-level `ignored_physical_routes` setting in '" + path.string() +
                    "' is ignored: underlay exclusions are part of the network configuration now")
          .size(),
      1u);
  ASSERT_TRUE(config->save(path));
  // Equality with the bare identity text shows that both old keys are gone and that the save added
  // nothing else.
  EXPECT_EQ(read_file(path), kIdentity);
}

TEST(ConfigSave, KeepsAStricterModeAndTightensALooserOne) {
  TempDir dir;
  auto config = AgentConfig::deserialize(kIdentity);
  ASSERT_TRUE(config);
  // With an empty umask the bits found later are those the save asked for; a strict result cannot
  // come from the environment.
  mode_t old_umask = ::umask(0);
  // nullopt means that no file exists before the save. 0640 has the bit 0040 outside 0600 and is
  // tightened, while 0400 lies within 0600 and is kept.
  struct Case {
    std::optional<unsigned> existing;
    unsigned after;
  } cases[] = {{std::nullopt, 0600}, {0644, 0600}, {0666, 0600},
               {0400, 0400},         {0600, 0600}, {0640, 0600}};
  for (const auto& c : cases) {
    auto path = dir.path() / "config.toml";
    // Without this, an ordinary user could not open the 0400 file of an earlier case for writing
    // in the next one.
    std::filesystem::remove(path);
    if (c.existing) {
      write_file(path, "old");
      ::chmod(path.c_str(), *c.existing);
    }
    // Works over a 0400 file as well, because a rename needs write permission on the folder, not
    // on the file it replaces.
    ASSERT_TRUE(config->save(path));
    EXPECT_EQ(mode_of(path), c.after) << (c.existing ? *c.existing : 0);
    EXPECT_EQ(read_file(path), kIdentity);
  }
  ::umask(old_umask);
  EXPECT_THAT(folder_entries(dir.path()), ::testing::ElementsAre("config.toml"));
}

TEST(ConfigSave, FailuresLeaveTheOldFileAndNoTempFile) {
  TempDir dir;
  auto config = AgentConfig::deserialize(kIdentity);
  ASSERT_TRUE(config);

  // save creates no folders, so opening the temp file is the first step to fail. Its random suffix
  // is why just the start and the system's message are compared.
  auto missing_folder = dir.path() / "missing" / "config.toml";
  auto saved = config->save(missing_folder);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().to_string(),
              StartsWith("failed to save config file '" + missing_folder.string() +
                         "': failed to create temp file '" + (dir.path() / "missing").string() +
                         "/.config.toml.tmp-"));
  EXPECT_THAT(saved.error().to_string(), HasSubstr("No such file or directory (os error 2)"));

  // A folder in the way of the rename: the replacement fails, the temp file goes.
  auto blocked = dir.path() / "blocked";
  // A file cannot be renamed onto a folder, so every step before the rename succeeds and the
  // clean-up after it is what gets tested. The temp file would lie beside "blocked", which is why
  // the outer folder is listed.
  std::filesystem::create_directory(blocked);
  write_file(blocked / "keep", "old");
  saved = config->save(blocked);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().to_string(),
              HasSubstr("failed to save config file '" + blocked.string() +
                        "': failed to atomically replace file '" + blocked.string() + "': "));
  EXPECT_EQ(read_file(blocked / "keep"), "old");
  EXPECT_THAT(folder_entries(dir.path()), ::testing::ElementsAre("blocked"));
}

TEST(ConfigSave, PathWithoutFolderUsesTheWorkingFolder) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto config = AgentConfig::deserialize(kIdentity);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->save("config.toml"));
  // The leading "./" comes from the "." used for an empty parent.
  EXPECT_EQ(known_networks_path("config.toml"), std::filesystem::path("./known-networks.toml"));
  EXPECT_EQ(known_networks_path("/etc/t/config.toml"),
            std::filesystem::path("/etc/t/known-networks.toml"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(read_file(dir.path() / "config.toml"), kIdentity);
}

// A process killed at any moment of a save never leaves a file that fails to load: it is the old
// text or the new one.
TEST(ConfigSave, SigkillDuringSavesAlwaysLeavesALoadableFile) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  auto small = AgentConfig::deserialize(kIdentity);
  ASSERT_TRUE(small);
  // 300 networks make the second text far longer than the first, so a kill has more chance to land
  // within a write, and the two texts cannot be mistaken for each other.
  std::string big_text = kIdentity;
  for (int i = 0; i < 300; ++i) {
    big_text += "\n[[network]]\nconfig_url = \"https://u:p@defs" + std::to_string(i) +
                ".example.com/n.toml\"\nname = \"network " + std::to_string(i) + "\"\n";
  }
  auto big = AgentConfig::deserialize(big_text);
  ASSERT_TRUE(big);
  // The expected texts come from the serializer, since the written form of the big record may
  // differ from the text it was read from.
  std::string small_written = *small->serialize(), big_written = *big->serialize();
  // The first child may be killed before it finishes a save, and the load after that round still
  // needs a file.
  ASSERT_TRUE(small->save(path));

  // A fixed seed repeats the same delays of 0 to 4000 microseconds on a given library; where in a
  // save the kill lands still varies with scheduling.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 200; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Saves the big record on even turns and the small one on odd turns until killed. _exit
      // skips the test framework's exit handlers, which belong to the parent; status 3 then fails
      // the WIFSIGNALED check.
      for (int i = 0;; ++i) {
        if (!(i % 2 ? small : big)->save(path)) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped on its own in round " << round;
    // load, not load_or_generate: a missing file has to fail here instead of being covered up by a
    // new identity.
    auto loaded = AgentConfig::load(path);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().to_string();
    std::string text = read_file(path);
    // Loading alone is not enough, because a text cut off between two network tables would still
    // parse. The plain comparison also keeps a failure from printing both long texts.
    ASSERT_TRUE(text == small_written || text == big_written) << "round " << round;
  }
}

}  // namespace config_file_test
}  // namespace tavrine_agent::agent::config
