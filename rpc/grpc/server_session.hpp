// The server side of gRPC over one HTTP/2 connection, without I/O: bytes in, bytes out.
//
// The driver (a connection task, or a test) feeds what it reads with receive(), calls poll()
// whenever it was woken or time passed, writes output() to the peer and erases what it wrote.
// poll() runs the calls: request framing and decoding, the service's operations, reply streams
// (pulled only when HTTP/2 flow control lets data out, so a slow reader slows the producer), and
// grpc-timeout deadlines. A call whose stream the client resets is dropped at once, with its
// operation and streams.
//
// One task drives a session; it is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rpc/grpc/service.hpp"
#include "runtime/poll.hpp"

namespace rpc::grpc {

struct ServerOptions {
  std::size_t max_receive = 4194304;
  std::optional<std::size_t> max_send;  // unset: bounded only by the frame's 4-byte length
  // A connection that has sent nothing this long after it was accepted is closed.
  std::chrono::milliseconds preface_timeout = std::chrono::seconds(10);
  // A connection without a call in flight that has sent nothing this long is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Connections served at once (0: no bound). A connection accepted past it takes the place of
  // the one that has been quiet longest, preferring one without a call in flight.
  std::size_t max_connections = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

class ServerSession {
 public:
  // Fails only when nghttp2 cannot allocate its session.
  static std::expected<std::unique_ptr<ServerSession>, std::string> create(
      std::shared_ptr<Service> service, ServerOptions options = {});
  ~ServerSession();

  // Bytes from the peer. An error means the connection is broken and should be closed (after
  // writing what output() still holds, such as a GOAWAY).
  std::expected<void, std::string> receive(std::span<const std::uint8_t> bytes, SteadyTime now);

  // Runs the calls and fills output().
  void poll(runtime::Context& cx, SteadyTime now);

  std::vector<std::uint8_t>& output();

  // The earliest grpc-timeout deadline of a call that has not answered yet.
  std::optional<SteadyTime> next_deadline() const;

  // Neither side wants anything more from the connection.
  bool finished() const;

  // Number of calls in flight (for tests and shutdown).
  std::size_t active_calls() const;

  // Sends GOAWAY; calls in flight finish.
  void shutdown();

  struct Impl;

 private:
  explicit ServerSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses a "grpc-timeout" value (1 to 8 digits and a unit of H, M, S, m, u or n).
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

}  // namespace rpc::grpc
