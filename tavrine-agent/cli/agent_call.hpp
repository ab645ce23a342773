// The frame of a command that makes one call of the running agent's local API: the client from
// the token path and base URL, the call, and the failure report that ends the process.
//
// Runs on the calling thread; the client's calls block until the reply arrives.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "rpc/protobuf/codec.hpp"
#include "tavrine-agent/cli/bodies.hpp"
#include "tavrine-agent/cli/service.hpp"
#include "tavrine-agent/grpc/client.hpp"

namespace tavrine_agent::cli {

// Writes "{}\n" to standard error and ends the process with status 1.
[[noreturn]] void fail_with_line(std::string_view line);

// The failure report of a call: the two "not running" lines for an agent that cannot be reached,
// otherwise `failure_template` ("Failed to ...: {}\n") with the error's text, followed by the
// service hint for a token that cannot be read. Ends the process with status 1.
[[noreturn]] void report_call_failure(const grpc::GrpcClientError& error,
                                      std::string_view failure_template);

// Every text of an agent's reply escaped for the terminal: names and messages come from network
// definitions and other nodes, and must not move the cursor or rewrite what is on screen.
template <class M>
void make_terminal_safe(M& message) {
  ::rpc::protobuf::for_each_string(message, [](std::string& s) { s = service::terminal_safe(s); });
}

// One unary call on `method` ("StartAgent", ...). A base URL that does not parse is returned as
// the error for the program entry to print; every other failure is reported and ends the process.
// The reply's texts come back escaped (make_terminal_safe).
template <class Resp, class Req>
std::expected<Resp, ErrorReport> call_agent(Path token, DaemonUrl daemon_url,
                                            std::string_view method, const Req& request,
                                            std::string_view failure_template) {
  auto client = grpc::GrpcClient::create(std::move(token), std::nullopt, daemon_url);
  if (!client) return std::unexpected(ErrorReport{client.error().to_string(), {}});
  auto reply = client->call<Resp>(
      std::string("/tavrine.agent.v1.AgentService/") + std::string(method), request);
  if (!reply) report_call_failure(reply.error(), failure_template);
  make_terminal_safe(*reply);
  return std::move(*reply);
}

}  // namespace tavrine_agent::cli
