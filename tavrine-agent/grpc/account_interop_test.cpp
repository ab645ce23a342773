// The join procedure without a running agent against tools/test-controller: device
// authentication, the secret stored in the configuration copy and its file, and the join.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/testing_script.hpp"
#include "tavrine-agent/grpc/account.hpp"
#include "tavrine-agent/http_client.hpp"

namespace tavrine_agent::grpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(JoinWithoutAgent, StoresTheNewSecretWithoutLosingAChangeMadeMeanwhile) {
  auto dir = fs::temp_directory_path() / fmt::format("tvjoin-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  agent::testing::ScriptProcess controller(
      {std::string(TAVRINE_BINARY_DIR) + "/tools/test-controller/test-controller", "--port", "0",
       "--state", (dir / "controller").string()});
  std::istringstream line(controller.read_line());
  std::string listening, on, base;
  line >> listening >> on >> base;
  ASSERT_FALSE(base.empty());
  auto http = *http_client::build_http_client(10s, http_client::build_tls_client_config(false),
                                              true, std::nullopt);
  // Every controller reply waits a second: the change below lands while the join runs.
  ASSERT_TRUE(http->send_blocking({"POST",
                                   base + "/test/faults",
                                   {{"Content-Type", "application/json"}},
                                   "{\"rest_delay\": 1}",
                                   {}}));

  agent::config::AgentConfig config(tavrine_p2p_proto::identity::Identity::generate());
  config.controller.emplace();
  config.controller->url = base;
  auto state = std::make_shared<SharedApiServerState>(
      ApiServerState{config, dir / "config.toml", dir / "auth.token", std::nullopt});

  auto rt = runtime::Runtime::multi_thread(2);
  auto join = rt.spawn(join_networks_with_keys(
      state, {agent::config::SecretString(std::string_view("tavrine_jk_AAAA"))}, {"host.example"}));
  std::this_thread::sleep_for(300ms);
  rt.block_on([](std::shared_ptr<SharedApiServerState> s) -> runtime::Task<void> {
    auto guard = co_await s->lock();
    guard->config.ui.emplace().notifications_enabled = false;
  }(state));
  auto ended = rt.block_on(std::move(join));
  ASSERT_TRUE(ended);
  auto& joined = *ended;
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(joined->empty());

  auto copy = rt.block_on(
      [](std::shared_ptr<SharedApiServerState> s) -> runtime::Task<agent::config::AgentConfig> {
        auto guard = co_await s->lock();
        co_return guard->config;
      }(state));
  ASSERT_TRUE(copy.controller && copy.controller->shared_secret);
  ASSERT_TRUE(copy.ui && copy.ui->notifications_enabled == false);
  auto saved = agent::config::AgentConfig::load(dir / "config.toml");
  ASSERT_TRUE(saved) << saved.error().to_string();
  ASSERT_TRUE(saved->controller && saved->controller->shared_secret);
  EXPECT_EQ(saved->controller->shared_secret->expose(), copy.controller->shared_secret->expose());
  EXPECT_EQ(saved->controller->url, base);
  ASSERT_TRUE(saved->ui);
  EXPECT_EQ(saved->ui->notifications_enabled, false);

  // The stored secret authenticates the next join, which skips the device authentication.
  auto again = rt.block_on(join_networks_with_keys(
      state, {agent::config::SecretString(std::string_view("tavrine_jk_AAAA"))}));
  ASSERT_TRUE(again) << again.error().message;
  controller.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrine_agent::grpc
