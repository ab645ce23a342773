// python3-grpcio calls every AgentService method on the stub server over loopback TCP.
#include <gtest/gtest.h>

#include <cstdio>

#include "rpc/grpc/tcp_server.hpp"
#include "runtime/runtime.hpp"
#include "tavrine-agent/grpc/agent_service.hpp"
#include "tavrine-agent/grpc/header_check.hpp"
#include "tavrine-agent/grpc/stub_service.hpp"

namespace tavrine_agent::grpc {
namespace {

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

TEST(AgentServiceInterop, GrpcioCallsAllMethodsOnTheStubServer) {
  auto rt = runtime::Runtime::multi_thread(2);
  auto server = std::make_shared<AgentServiceServer>(
      std::make_shared<StubAgentService>(),
      [](const Metadata& md) { return check_bearer_token(md, "tok"); });
  auto listener = ::rpc::grpc::TcpListener::bind(rt.handle(), "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::uint16_t port = listener->port();
  runtime::AbortOnDrop<std::error_code> task(
      rt.spawn(::rpc::grpc::ServeFuture(rt.handle(), std::move(*listener), server)));
  std::string out = run(std::string(TAVRINE_PYTHON3) + " " + TAVRINE_SOURCE_DIR +
                        "/tavrine-agent/grpc/agent_interop_client.py " + TAVRINE_BINARY_DIR +
                        "/proto/py" + " " + std::to_string(port) + " 2>&1");
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace tavrine_agent::grpc
