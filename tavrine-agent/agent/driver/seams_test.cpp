#include "tavrine-agent/agent/driver/seams.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tavrine-agent/agent/config_testing.hpp"
#include "tavrine-agent/agent/driver/testing.hpp"

namespace tavrine_agent::agent::driver {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() /
           ("tvdrv-unit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

void write(const fs::path& p, std::string_view text) {
  std::ofstream(p) << text;
}

std::string definition_text(const network::PubKey& me) {
  return fmt::format(
      "network = \"10.7.0.0/24\"\nname = \"lab\"\nnode = [\n"
      "  {{ pk = \"{}\", ip = \"10.7.0.1\", hostname = \"me\" }},\n]\n",
      me.to_string());
}

TEST(CurlDefinitionFetcher, ErrorsNameTheUrlWithoutCredentials) {
  TempDir dir;
  write(dir.path / "bad.toml", "network = \n");
  CurlDefinitionFetcher fetcher(std::chrono::seconds(2));
  struct Case {
    std::string url;
    std::optional<std::string> with_credentials;
    std::string error_start;
  };
  const Case cases[] = {
      {"file://" + (dir.path / "missing.toml").string(), std::nullopt,
       "failed to read network config file '" + (dir.path / "missing.toml").string() + "'"},
      {"file://" + (dir.path / "bad.toml").string(), std::nullopt,
       "failed to parse network config from file://" + (dir.path / "bad.toml").string() + ": "},
      // Port 1 on loopback: refused at once.
      {"http://127.0.0.1:1/n.toml", "http://tavuser:s3cr3tpw@127.0.0.1:1/n.toml",
       "failed to send config request to http://127.0.0.1:1/n.toml: "},
      {"ftp://127.0.0.1/n.toml", std::nullopt,
       "failed to send config request to ftp://127.0.0.1/n.toml: unsupported scheme ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<config::SecretString> creds;
    if (c.with_credentials) creds = config::SecretString(std::string_view(*c.with_credentials));
    auto r = fetcher.fetch_blocking(url(c.url), creds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind(c.error_start, 0), 0u) << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("s3cr3tpw"), std::string::npos);
  }
}

TEST(FileLastKnownStore, RoundTripsThroughTheFile) {
  TempDir dir;
  FileLastKnownStore store(dir.path / "known-networks.toml");
  std::map<std::string, LastKnownRecord> records = {
      {"controller://a", {"network = \"10.0.0.0/24\"\n", "A \"quoted\""}},
      {"file:///n.toml", {"x = '''\n'''\n", std::nullopt}},
  };
  ASSERT_TRUE(store.save(records));
  auto back = FileLastKnownStore::load(dir.path / "known-networks.toml");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, records);
  EXPECT_EQ(fs::status(dir.path / "known-networks.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AddNetworkEndToEnd, FileNetworkIsSavedFetchedAndKeepsItsPasswordOutOfLogs) {
  CapturedLog log;

  TempDir dir;
  Rig rig;
  auto config_path = dir.path / "config.toml";
  rig.with([&](AgentInner& s) {
    s.config_store = std::make_shared<FileConfigStore>(config_path);
    s.config_fetcher = std::make_shared<CurlDefinitionFetcher>(std::chrono::seconds(2));
  });
  write(dir.path / "n.toml", definition_text(rig.me));
  auto driver = rig.start();
  rig.rt.run_until_stalled();

  auto file_url = url("file://" + (dir.path / "n.toml").string());
  auto rx = rig.send<command::AddNetwork>(file_url, std::nullopt);
  ASSERT_TRUE(rx);
  rig.rt.run_until_stalled();
  auto reply = rx->try_recv();
  ASSERT_TRUE(reply && *reply);
  rig.with([&](AgentInner& s) {
    // Fetched and applied in the passes that followed the command's; named by its definition,
    // and the name is saved with the network.
    auto& st = s.networks[file_url];
    EXPECT_EQ(st.status.kind, NetworkStatus::Kind::Ok) << st.status.text;
    EXPECT_EQ(s.config.network.at(file_url).name, "lab");
    EXPECT_TRUE(st.applied_state.address.value);
  });
  auto saved = config::testing::read_file(config_path);
  EXPECT_NE(saved.find("name = \"lab\""), std::string::npos) << saved;

  // A network added with a user name and password: accepted; the password stays out of the
  // reply and out of every log line, also when its fetch fails.
  auto secret_url = url("http://127.0.0.1:1/private.toml");
  auto rx2 = rig.send<command::AddNetwork>(
      secret_url, std::optional<config::SecretString>(config::SecretString(
                      std::string_view("http://tavuser:s3cr3tpw@127.0.0.1:1/private.toml"))));
  ASSERT_TRUE(rx2);
  rig.rt.run_until_stalled();
  auto reply2 = rx2->try_recv();
  ASSERT_TRUE(reply2 && *reply2);
  rig.with([&](AgentInner& s) {
    EXPECT_EQ(s.networks[secret_url].status.kind, NetworkStatus::Kind::RetrieveConfigError);
    EXPECT_EQ(s.networks[secret_url].status.text.find("s3cr3tpw"), std::string::npos);
  });

  // config.toml lists both, as an independent reader sees the file.
  auto listed = run_command(std::string(TAVRINE_PYTHON3) +
                    " -c \"import sys,tomllib; d=tomllib.load(open(sys.argv[1],'rb')); "
                    "print(sorted(n['config_url'] for n in d['network']))\" " +
                    config_path.string());
  EXPECT_EQ(listed,
            fmt::format("['file://{}', 'http://tavuser:s3cr3tpw@127.0.0.1:1/private.toml']\n",
                        (dir.path / "n.toml").string()));

  rig.token.cancel();
  rig.rt.run_until(std::move(driver));
  log.stop();
  EXPECT_NE(log.text().find("127.0.0.1:1/private.toml"), std::string::npos);
  EXPECT_EQ(log.text().find("s3cr3tpw"), std::string::npos);
}

}  // namespace
}  // namespace tavrine_agent::agent::driver
