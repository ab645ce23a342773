// python3-grpcio against the running local API server: authorization and the status stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "runtime/runtime.hpp"
#include "tavrine-agent/grpc/server.hpp"

namespace tavrine_agent::grpc {
namespace server_interop_test {

// Runs the command through the shell and returns what it wrote to standard output. A failed popen
// yields an empty string and a nonzero status is appended as text, so comparing the whole result
// catches both.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, not the bare exit code: on Linux a client exiting with 1 shows
  // up here as 256.
  if (int rc = ::pclose(p); rc != 0) out += "(exit status " + std::to_string(rc) + ")";
  return out;
}

// Bounded wait for a file the client writes.
bool wait_for(const std::filesystem::path& p) {
  // 6000 rounds of 10 ms allow about a minute before the caller gets false.
  for (int i = 0; i < 6000; ++i) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LocalApiInterop, GrpcioAuthorizationAndStatusStream) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tavrine-api-interop-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "markers");
  ::setenv("TAVRINE_API_LISTEN", "127.0.0.1:0", 1);
  ServerContext context;
  context.work_dir = dir;
  context.state = std::make_shared<SharedApiServerState>(
      ApiServerState{agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()),
                     dir / "config.toml", dir / "auth.token", std::nullopt});
  // Atomic because the server runs on the runtime's threads while this thread polls; 0 stands for
  // not yet listening.
  std::atomic<int> port{0};
  ServeOptions options;
  options.on_listening = [&](std::uint16_t p) { port = p; };

  auto rt = runtime::Runtime::multi_thread(2);
  auto served = rt.spawn(run_api_server(context, options));
  for (int i = 0; i < 3000 && port == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(port, 0);

  std::string out;
  std::thread client([&] {
    out = run(std::string(TAVRINE_PYTHON3) + " " + TAVRINE_SOURCE_DIR +
              "/tavrine-agent/grpc/server_interop_client.py " + TAVRINE_BINARY_DIR + "/proto/py " +
              std::to_string(port) + " " + (dir / "auth.token").string() + " " +
              (dir / "markers").string() + " 2>&1");
  });
  bool first = wait_for(dir / "markers" / "first");
  if (first) {
    // The guard dies with this block, so the state is unlocked again before the wait for the
    // second marker.
    auto guard = rt.block_on(context.state->lock());
    guard->config.dns.emplace().disabled = true;
  }
  bool second = first && wait_for(dir / "markers" / "second");
  // Stopping ends the open stream normally; the server is then done at once.
  context.stop.cancel();
  auto r = rt.block_on(std::move(served));
  // Joining comes before out is read and before an ASSERT can return: destroying a joinable
  // std::thread would terminate the process.
  client.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(out, "ok\n");
  ::unsetenv("TAVRINE_API_LISTEN");
  std::filesystem::remove_all(dir);
}

}  // namespace server_interop_test
}  // namespace tavrine_agent::grpc
