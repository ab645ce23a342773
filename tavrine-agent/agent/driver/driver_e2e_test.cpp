// The driver against real time and a real HTTP server: an idle agent keeps its fetch cycle for
// a minute, and an http:// network served from a network namespace of the test's own keeps its
// applied state when the server goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/config_fetch.hpp"
#include "tavrine-agent/agent/driver/seams.hpp"
#include "tavrine-agent/agent/driver/testing.hpp"

extern char** environ;

namespace tavrine_agent::agent::driver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AgentDriverRealClock, IdleAgentKeepsItsCycleForAMinute) {
  auto rt = runtime::Runtime::current_thread();
  runtime::CancellationToken token;
  auto agent = AgentHandle::create(
      config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()), token);
  auto api = agent.clone();
  auto shared = agent.shared_ptr();
  auto start = rt.handle().now();
  {
    auto g = lock_state(*shared, "test");
    g->fetch_cycle_at = start;
  }
  auto next_cycle = [&] { return lock_state(*shared, "test")->fetch_cycle_at; };
  auto driver = rt.spawn(run_driver_task(AgentDriver(std::move(agent), nullptr)));
  // Sample between cycles: each cycle re-arms 10 s after it ran, so the next one is due
  // after the sample instant and within 10 s of it.
  for (auto at : {15s, 35s, 61s}) {
    rt.block_on(runtime::Sleep(rt.handle(), start + at));
    auto next = next_cycle();
    ASSERT_TRUE(next);
    EXPECT_GT(*next, start + at) << "the fetch cycle stalled";
    EXPECT_LE(*next, start + at + 10s);
  }
  token.cancel();
  rt.block_on(std::move(driver));
}

class HttpNetworkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "tvdrv" + std::to_string(::getpid());
    dir_ = fs::temp_directory_path() / ("tvdrv-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
    run_command("ip netns add " + ns_);
    run_command("ip -n " + ns_ + " link set lo up");
  }
  void TearDown() override {
    stop_server();
    run_command("ip netns delete " + ns_);
    fs::remove_all(dir_);
  }

  void start_server() {
    std::vector<std::string> args = {
        "/usr/sbin/ip",  "netns",     "exec",        ns_,
        TAVRINE_PYTHON3, "-m",        "http.server", std::to_string(kPort),
        "--bind",        "127.0.0.1", "--directory", (dir_ / "www").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&server_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  void stop_server() {
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
  }

  static constexpr int kPort = 18473;
  std::string ns_;
  fs::path dir_;
  pid_t server_ = -1;
};

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

TEST_F(HttpNetworkNetns, ServerGoneKeepsTheAppliedStateAndTheKnownNetworksFile) {
  inside_netns(ns_, [&] {
    CapturedLog lines;

    Rig rig;
    auto config_path = dir_ / "config.toml";
    auto known_path = dir_ / "known-networks.toml";
    rig.with([&](AgentInner& s) {
      s.config_store = std::make_shared<FileConfigStore>(config_path);
      s.last_known_store = std::make_shared<known_networks::FileKnownNetworksStore>(known_path);
      s.config_fetcher =
          std::make_shared<config_fetch::NetworkConfigFetcher>(*http_client::build_http_client(
              5s, http_client::build_tls_client_config(false), false, std::nullopt));
    });
    {
      std::ofstream out(dir_ / "www" / "n.toml");
      out << fmt::format(
          "network = \"10.7.0.0/24\"\nname = \"lab\"\nnode = [\n"
          "  {{ pk = \"{}\", ip = \"10.7.0.1\", hostname = \"me\" }},\n"
          "  {{ pk = \"{}\", ip = \"10.7.0.9\", hostname = \"gw\" }},\n]\n",
          rig.me.to_string(), std::string(64, 'f'));
    }
    start_server();
    auto probe = *http_client::build_http_client(1s, http_client::build_tls_client_config(false),
                                                 false, std::nullopt);
    auto target = url(fmt::format("http://127.0.0.1:{}/n.toml", kPort));
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up =
          config_fetch::fetch_network_config_data(*probe, target, std::nullopt, rig.me).has_value();
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "the HTTP server did not come up";

    auto driver = rig.start();
    rig.rt.run_until_stalled();
    std::string with_credentials =
        fmt::format("http://tavuser:s3cr3tpw@127.0.0.1:{}/n.toml", kPort);
    auto rx = rig.send<command::AddNetwork>(
        target, std::optional<config::SecretString>(
                    config::SecretString(std::string_view(with_credentials))));
    ASSERT_TRUE(rx);
    auto reply = rig.rt.run_until(std::move(*rx));
    ASSERT_TRUE(reply && *reply);
    rig.rt.run_until_stalled();

    rig.with([&](AgentInner& s) {
      auto& st = s.networks[target];
      EXPECT_EQ(st.status.kind, NetworkStatus::Kind::Ok) << st.status.text;
      ASSERT_TRUE(st.applied_state.address.value);
      EXPECT_EQ(st.applied_state.address.value->ip, network::Ipv4Addr::from_u32(0x0a070001));
    });
    // config.toml lists the network, as an independent reader sees it.
    auto listed = run_command(std::string(TAVRINE_PYTHON3) +
                              " -c \"import sys,tomllib; d=tomllib.load(open(sys.argv[1],'rb')); "
                              "print([n['config_url'].split('@')[-1] for n in d['network']])\" " +
                              config_path.string());
    EXPECT_EQ(listed, fmt::format("['127.0.0.1:{}/n.toml']\n", kPort));
    ino_t known = inode_of(known_path);
    ASSERT_NE(known, 0u);

    // The next cycle fetches the same definition: the file is not rewritten.
    rig.rt.advance(10s);
    EXPECT_EQ(inode_of(known_path), known);

    // The server goes: the retrieval fails, the applied state stays.
    stop_server();
    rig.rt.advance(10s);
    rig.with([&](AgentInner& s) {
      auto& st = s.networks[target];
      EXPECT_EQ(st.status.kind, NetworkStatus::Kind::RetrieveConfigError);
      EXPECT_NE(st.status.text.find(fmt::format("failed to send config request to "
                                                "http://127.0.0.1:{}/n.toml",
                                                kPort)),
                std::string::npos)
          << st.status.text;
      EXPECT_EQ(st.status.text.find("s3cr3tpw"), std::string::npos);
      ASSERT_TRUE(st.applied_state.address.value);
      ASSERT_TRUE(st.desired_state.address.value);
    });
    EXPECT_EQ(inode_of(known_path), known);
    rig.token.cancel();
    rig.rt.run_until(std::move(driver));

    lines.stop();
    EXPECT_NE(lines.text().find("Retrieving network config from: "), std::string::npos);
    EXPECT_EQ(lines.text().find("s3cr3tpw"), std::string::npos);
  });
}

}  // namespace
}  // namespace tavrine_agent::agent::driver
