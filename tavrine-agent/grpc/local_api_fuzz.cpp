// Local API calls from any local process: a gRPC client sends a call the input picks (any of the
// service's methods or an unknown path, a right, wrong or missing bearer token, a timeout or
// none, and the input's bytes as one or more request messages) to the agent's service routing
// over the sans-I/O server session. Nothing may crash; a unary call always ends; a call to a
// method whose token the check refuses ends Unauthenticated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rpc/grpc/client_session.hpp"
#include "rpc/grpc/server_session.hpp"
#include "tavrine-agent/grpc/agent_service.hpp"
#include "tavrine-agent/grpc/header_check.hpp"
#include "tavrine-agent/grpc/stub_service.hpp"

namespace {

using namespace tavrine_agent::grpc;
using rpc::grpc::ClientEvent;
using rpc::grpc::Code;

struct Quiet final : runtime::WakeTarget {
  void wake() noexcept override {}
  void destroy() noexcept override {}
};

constexpr std::string_view kToken = "tok";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& methods = agent_service_methods();
  const std::size_t pick = data[0] % (methods.size() + 1);
  const std::uint8_t flags = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  Metadata md;
  if (flags & 1) {
    md.emplace_back("authorization", "bearer " + std::string(kToken));
  } else if (flags & 2) {
    // A header value of the input's own up to its first NUL, kept to what HTTP/2 lets through.
    const std::size_t end = std::min(rest.find('\0'), std::min<std::size_t>(rest.size(), 48));
    std::string value;
    for (char ch : rest.substr(0, end)) {
      if (ch >= 0x20 && ch < 0x7f) value += ch;
    }
    while (!value.empty() && value.back() == ' ') value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    md.emplace_back("authorization", value);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const bool refused = check_bearer_token(md, kToken).has_value();

  auto server = rpc::grpc::ServerSession::create(std::make_shared<AgentServiceServer>(
      std::make_shared<StubAgentService>(),
      [](const Metadata& headers) { return check_bearer_token(headers, kToken); }));
  auto client = rpc::grpc::ClientSession::create();
  if (!server || !client) return 0;

  const std::string path = pick < methods.size() ? std::string(methods[pick].path)
                                                 : std::string("/tavrine.agent.v1.AgentService/X");
  std::optional<std::chrono::milliseconds> timeout;
  if (flags & 4) timeout = std::chrono::milliseconds(1 + (flags >> 4));
  const std::int32_t call = (*client)->start_call(path, md, timeout);
  if (call < 0) return 0;
  // Up to four messages: the rest of the input cut into equal parts.
  const std::size_t parts = 1 + ((flags >> 3) & 3);
  const std::size_t part = rest.size() / parts;
  for (std::size_t i = 0; i < parts; ++i) {
    const auto piece = i + 1 == parts ? rest.substr(i * part) : rest.substr(i * part, part);
    (*client)->send_encoded(call, {reinterpret_cast<const std::uint8_t*>(piece.data()),
                                   piece.size()});
  }
  (*client)->close_send(call);

  Quiet quiet;
  runtime::Waker waker = runtime::Waker::retain(&quiet);
  runtime::Context cx(waker);
  rpc::grpc::SteadyTime now{};
  std::optional<rpc::grpc::Status> status;
  for (int round = 0; round < 16 && !status; ++round) {
    (*client)->flush();
    auto& to_server = (*client)->output();
    if (!(*server)->receive(to_server, now)) return 0;
    to_server.clear();
    (*server)->poll(cx, now);
    auto& to_client = (*server)->output();
    if (!(*client)->receive(to_client)) return 0;
    to_client.clear();
    while (auto ev = (*client)->next_event(call)) {
      if (ev->kind == ClientEvent::Kind::Finished) status = ev->status;
    }
    now += std::chrono::milliseconds(10);
  }
  const bool routed = pick < methods.size();
  if (routed && refused && status && status->code != Code::Unauthenticated) std::abort();
  const bool unary = routed && methods[pick].kind == CallKind::Unary;
  if (unary && !status) std::abort();
  return 0;
}
