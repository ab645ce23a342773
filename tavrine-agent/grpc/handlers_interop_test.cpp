// python3-grpcio against the local API server with the real handlers over a stand-in agent
// start: each command's call and its answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/runtime.hpp"
#include "tavrine-agent/grpc/server_frame.hpp"

namespace tavrine_agent::grpc {
namespace handlers_interop_test {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (int rc = ::pclose(p); rc != 0) out += "(exit status " + std::to_string(rc) + ")";
  return out;
}

TEST(LocalApiHandlersInterop, GrpcioGetsTheCommandLinesAnswers) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tavrine-handlers-interop-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("TAVRINE_API_LISTEN", "127.0.0.1:0", 1);
  ServerContext context;
  context.work_dir = dir;
  context.state = std::make_shared<SharedApiServerState>(
      ApiServerState{agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()),
                     dir / "config.toml", dir / "auth.token", std::nullopt});
  std::atomic<int> port{0};
  std::atomic<int> stops{0};
  ServeOptions options;
  options.on_listening = [&](std::uint16_t p) { port = p; };
  options.handlers = api_handlers(
      [](agent::config::AgentConfig config, std::filesystem::path)
          -> runtime::Task<std::expected<agent::start::RunningAgent, agent::AgentError>> {
        co_return agent::start::RunningAgent{std::make_shared<agent::stop::StopTarget>(), 0,
                                             agent::AgentHandle::create(std::move(config), {})};
      },
      [&](std::shared_ptr<agent::stop::StopTarget>) -> runtime::Task<void> {
        ++stops;
        co_return;
      });

  auto rt = runtime::Runtime::multi_thread(2);
  auto served = rt.spawn(run_api_server(context, options));
  for (int i = 0; i < 3000 && port == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(port, 0);
  auto out =
      run(std::string(TAVRINE_PYTHON3) + " " + TAVRINE_SOURCE_DIR +
          "/tavrine-agent/grpc/handlers_interop_client.py " + TAVRINE_BINARY_DIR + "/proto/py " +
          std::to_string(port) + " " + (dir / "auth.token").string() + " 2>&1");
  context.stop.cancel();
  auto r = rt.block_on(std::move(served));
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(stops, 1);
  std::ifstream in(dir / "config.toml");
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_NE(saved.str().find("[ui]\nnotifications_enabled = false\n"), std::string::npos);
  ASSERT_TRUE(r);
  ::unsetenv("TAVRINE_API_LISTEN");
  std::filesystem::remove_all(dir);
}

}  // namespace handlers_interop_test
}  // namespace tavrine_agent::grpc
