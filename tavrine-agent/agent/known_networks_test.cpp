#include "tavrine-agent/agent/known_networks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/testing_script.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p-proto/toml_reader.hpp"

namespace tavrine_agent::agent::known_networks {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() /
           ("tvknown-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

LastKnownRecord record(std::string_view text) {
  auto r = record_from_toml(text);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : LastKnownRecord{};
}

base::Url url(std::string_view text) {
  auto u = base::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

constexpr std::string_view kPk = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

std::string definition(std::string_view id = {}, std::string_view name = "lab") {
  std::string out = fmt::format("network = \"10.7.0.0/24\"\nname = \"{}\"\n", name);
  if (!id.empty()) out += fmt::format("id = \"{}\"\n", id);
  out += fmt::format("[[node]]\npk = \"{}\"\nip = \"10.7.0.1\"\nhostname = \"me\"\n", kPk);
  return out;
}

// The file as an independent reader sees it: the header, one [[network]] per entry in URL order,
// `config_url` with the entry's own URL once, every other key as stored.
TEST(KnownNetworksFile, WritesThePartsLayoutAndReadsItBack) {
  TempDir dir;
  FileKnownNetworksStore store(dir.path / "known-networks.toml");
  LastKnownConfigs configs = {
      {"https://z.example/n.toml", record(definition())},
      {"controller://3f9a1c2e-0000-4000-8000-000000000001",
       record(definition("3f9a1c2e-0000-4000-8000-000000000001") +
              "config_url = \"file:///elsewhere\"\n")},
  };
  ASSERT_TRUE(store.write_known_networks(configs));
  std::string text = read(store.path());
  EXPECT_EQ(text.rfind(kFileHeader, 0), 0u) << text;
  auto listed = testing::run_command(
      std::string(TAVRINE_PYTHON3) +
      " -c \"import sys,tomllib; d=tomllib.load(open(sys.argv[1],'rb')); "
      "print([(n['config_url'], n['name'], len(n['node'])) for n in d['network']])\" " +
      store.path().string());
  EXPECT_EQ(listed,
            "[('controller://3f9a1c2e-0000-4000-8000-000000000001', 'lab', 1), "
            "('https://z.example/n.toml', 'lab', 1)]\n");
  EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store.read_known_networks(), configs);

  ASSERT_TRUE(store.write_known_networks({}));
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_TRUE(store.write_known_networks({}));
}

// Every problem of the file leaves the entry or the whole map out, with its message; nothing
// fails.
TEST(KnownNetworksFile, ReadingSkipsWhatItCannotUse) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file; "/": a folder in its place
    std::size_t entries;
    std::string message;  // logged, or empty
  };
  const std::string header(kFileHeader);
  const Case cases[] = {
      {"missing", std::nullopt, 0, "No last-known network configs at"},
      {"folder", "/", 0, "Ignoring the last-known network configs at"},
      {"not utf-8", header + "x = \"\xff\"\n", 0, "Ignoring the last-known network configs at"},
      {"not toml", "[[network]\n", 0, "Ignoring unreadable last-known network configs"},
      {"header only", header, 0, ""},
      {"table not array", "[network]\nconfig_url = \"file:///a\"\n", 0, ""},
      {"no config_url", "[[network]]\nname = \"x\"\n[[network]]\nconfig_url = \"file:///a\"\n", 1,
       "Ignoring a last-known network config that names no network"},
      {"number url", "[[network]]\nconfig_url = 7\n", 0,
       "Ignoring a last-known network config with an unusable config_url"},
      {"bad url", "[[network]]\nconfig_url = \"not a url\"\n", 0,
       "Ignoring a last-known network config with an unusable config_url"},
      {"later wins",
       "[[network]]\nconfig_url = \"file:///a\"\nname = \"1\"\n"
       "[[network]]\nconfig_url = \"file:///a\"\nname = \"2\"\n",
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path / "known-networks.toml";
    if (c.text && *c.text == "/") {
      fs::create_directories(path);
    } else if (c.text) {
      std::ofstream(path, std::ios::binary) << *c.text;
    }
    tavrine_p2p_proto::testing::LogCapture log;
    FileKnownNetworksStore store(path);
    auto got = store.read_known_networks();
    EXPECT_EQ(got.size(), c.entries);
    if (!c.message.empty()) {
      EXPECT_EQ(log.matching(c.message).size(), 1u) << c.message;
    }
    if (c.name == "later wins") {
      EXPECT_EQ(got.begin()->second, record("name = \"2\"\n"));
    }
  }
}

// A file of the layout earlier agents wrote (`url`, the definition as `config` text) is read
// once and rewritten in the current layout; no entry is lost.
TEST(KnownNetworksFile, AFileInTheOldLayoutIsRewritten) {
  TempDir dir;
  auto path = dir.path / "known-networks.toml";
  std::ofstream(path) << "[[network]]\nurl = \"file:///n.toml\"\nname = \"lab\"\nconfig = "
                      << tavrine_p2p_proto::toml_reader::quote(definition()) << "\n";
  FileKnownNetworksStore store(path);
  auto got = store.read_known_networks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("file:///n.toml"), record(definition()));
  std::string text = read(path);
  EXPECT_EQ(text.rfind(kFileHeader, 0), 0u) << text;
  EXPECT_NE(text.find("config_url = 'file:///n.toml'"), std::string::npos) << text;
  EXPECT_EQ(FileKnownNetworksStore(path).read_known_networks(), got);
}

TEST(KeepFetchedConfig, RecordsOnlyWhatChanged) {
  LastKnownConfigs configs;
  auto u = url("https://c.example/n.toml");
  EXPECT_TRUE(keep_fetched_config(configs, u, record(definition())));
  // The same table written another way is the same table.
  // The same table written another way (key order, inline tables) is the same table.
  EXPECT_FALSE(keep_fetched_config(
      configs, u,
      record(fmt::format("name = 'lab'\nnetwork = '10.7.0.0/24'\n"
                         "node = [{{ hostname = 'me', ip = '10.7.0.1', pk = '{}' }}]\n",
                         kPk))));
  EXPECT_TRUE(keep_fetched_config(configs, u, record(definition({}, "other"))));
  EXPECT_EQ(configs.size(), 1u);
}

TEST(DropLastKnownConfig, RemovesNetworksTheNodeNoLongerHas) {
  LastKnownConfigs configs = {{"file:///a", record("x = 1\n")}, {"file:///b", record("x = 2\n")}};
  std::map<base::Url, network::Network> networks;
  networks.emplace(url("file:///a"), network::Network(url("file:///a"), std::nullopt));
  EXPECT_TRUE(drop_last_known_config(configs, networks));
  EXPECT_FALSE(drop_last_known_config(configs, networks));
  EXPECT_EQ(configs.size(), 1u);
  EXPECT_TRUE(configs.contains("file:///a"));
}

TEST(PushedConfigs, KeepAndMerge) {
  const std::string id1 = "3f9a1c2e-0000-4000-8000-000000000001";
  const std::string id2 = "3f9a1c2e-0000-4000-8000-000000000002";
  auto doc = [&](std::vector<std::string> defs) {
    std::string out;
    for (auto& d : defs) {
      std::string t = d;
      // Each definition becomes one element of the `network` array of tables.
      std::string prefixed;
      std::istringstream in(t);
      for (std::string line; std::getline(in, line);) {
        if (line == "[[node]]") line = "[[network.node]]";
        prefixed += line + "\n";
      }
      out += "[[network]]\n" + prefixed;
    }
    return out;
  };
  auto pushed = keep_pushed_configs(doc({definition(id1), definition(id2, "two")}));
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  EXPECT_EQ(pushed->networks.size(), 2u);
  ASSERT_TRUE(pushed->tables.contains("controller://" + id1));
  EXPECT_EQ(pushed->networks.at("controller://" + id2)->name, "two");

  // A push keeps the manual entries and drops the controller-managed ones it does not name.
  LastKnownConfigs configs = {
      {"controller://" + id2, record("stale = true\n")},
      {"controller://3f9a1c2e-0000-4000-8000-000000000009", record("gone = true\n")},
      {"file:///manual.toml", record("manual = true\n")}};
  auto again = *pushed;
  EXPECT_TRUE(replace_pushed_configs(configs, std::move(pushed->tables)));
  EXPECT_EQ(configs.size(), 3u);
  EXPECT_TRUE(configs.contains("file:///manual.toml"));
  EXPECT_FALSE(configs.contains("controller://3f9a1c2e-0000-4000-8000-000000000009"));
  EXPECT_FALSE(replace_pushed_configs(configs, std::move(again.tables)));

  struct Bad {
    std::string text;
    std::string error;
  };
  const Bad bad[] = {
      {"[[network]\n", "Configuration parse error: failed to parse pushed config: "},
      {doc({definition()}), "Configuration parse error: Network config missing id"},
  };
  for (const auto& b : bad) {
    auto r = keep_pushed_configs(b.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind(b.error, 0), 0u) << r.error().to_string();
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::known_networks
