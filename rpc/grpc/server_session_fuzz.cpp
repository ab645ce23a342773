// Feeds arbitrary bytes to a server session (after the client preface) with one echo method.
#include <cstdint>
#include <cstring>

#include "proto/agent.hpp"
#include "rpc/grpc/server_session.hpp"

namespace {

using namespace rpc::grpc;

class Echo final : public Service {
  class Call final : public MethodCall {
   public:
    CallKind kind() const override { return CallKind::Unary; }
    const rpc::protobuf::MessageTable& request_table() const override {
      return proto::agent::v1::AddNetworkRequest::kTable;
    }
    std::unique_ptr<Operation> start(CallRequest) override {
      Response r;
      r.message = AnyMessage::from(proto::agent::v1::AddNetworkResponse{true, "ok"});
      return std::make_unique<ReadyOperation>(std::move(r));
    }
  };

 public:
  std::unique_ptr<MethodCall> dispatch(std::string_view path) override {
    return path == "/a/b" ? std::make_unique<Call>() : nullptr;
  }
};

// Sits on the fuzz function's stack, so destroy() must not free it; it is declared before the
// waker and therefore outlives it.
struct Quiet final : runtime::WakeTarget {
  void wake() noexcept override {}
  void destroy() noexcept override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The array is 25 bytes with its terminating NUL; only the 24 bytes of the HTTP/2 client preface
  // are passed to receive().
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  auto session = ServerSession::create(std::make_shared<Echo>());
  if (!session) return 0;
  // Time stands still at the clock's epoch for the whole input, and the session is new each time,
  // so a result depends on the input bytes alone.
  SteadyTime now{};
  Quiet quiet;
  runtime::Waker waker = runtime::Waker::retain(&quiet);
  runtime::Context cx(waker);
  (void)(*session)->receive({reinterpret_cast<const std::uint8_t*>(kPreface), 24}, now);
  // Calls run only if receive() accepted the bytes; after an error the connection counts as
  // broken.
  if ((*session)->receive({data, size}, now)) (*session)->poll(cx, now);
  return 0;
}
