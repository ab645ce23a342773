#include "tavrine-agent/agent/driver/seams.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tavrine-agent/agent/config_fetch.hpp"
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

TEST(AddNetworkEndToEnd, FileNetworkIsSavedFetchedAndKeepsItsPasswordOutOfLogs) {
  CapturedLog log;

  TempDir dir;
  Rig rig;
  auto config_path = dir.path / "config.toml";
  rig.with([&](AgentInner& s) {
    s.config_store = std::make_shared<FileConfigStore>(config_path);
    s.config_fetcher =
        std::make_shared<config_fetch::NetworkConfigFetcher>(*http_client::build_http_client(
            std::chrono::seconds(2), http_client::build_tls_client_config(false), false,
            std::nullopt));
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
