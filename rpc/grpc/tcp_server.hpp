// The gRPC server over cleartext TCP on the runtime: a listener whose accept loop spawns one
// connection task per accepted socket; each task drives a ServerSession over the socket.
//
// Flow: the accept loop and every connection task run on the runtime's workers. A connection
// task is woken by socket readiness, by the operations and streams of its calls, and by the
// timer of the earliest grpc-timeout deadline. Dropping (or aborting) the serve future aborts
// every connection task it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "rpc/grpc/server_session.hpp"
#include "runtime/async_fd.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/time.hpp"

namespace rpc::grpc {

class TcpListener {
 public:
  // Binds and listens on ip:port (IPv4 or IPv6 text; port 0 picks a free one) on the runtime of
  // `handle`. Errors are the socket calls' own.
  static std::expected<TcpListener, std::error_code> bind(const runtime::Handle& handle,
                                                          const std::string& ip,
                                                          std::uint16_t port);
  std::uint16_t port() const { return port_; }

 private:
  friend class ServeFuture;
  TcpListener(runtime::AsyncFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  runtime::AsyncFd fd_;
  std::uint16_t port_;
};

// What a connection task tells the accept loop about itself.
struct ConnectionActivity {
  std::atomic<bool> busy{false};               // a call is in flight
  std::atomic<std::int64_t> last_heard_ns{0};  // steady clock, when the peer last sent bytes
};

// Runs the accept loop until dropped; ready with an error when accepting fails for good.
//
// With a graceful token: once it is cancelled the listener is closed, every connection sends
// GOAWAY and finishes the calls it has, and the future is ready with no error when the last
// connection has ended. Dropping the future still aborts whatever is left.
//
// When the process is out of descriptors, accepting pauses (50 ms doubling to 1 s) instead of
// spinning on the pending connection; the first such pause is logged. Connections that stay
// silent past the options' preface or idle time-out are closed, and past max_connections a new
// connection displaces the quietest one, so that idle sockets cannot take every descriptor.
class ServeFuture {
 public:
  ServeFuture(runtime::Handle handle, TcpListener listener, std::shared_ptr<Service> service,
              ServerOptions options = {},
              std::optional<runtime::CancellationToken> graceful = std::nullopt);
  runtime::Poll<std::error_code> poll(runtime::Context& cx);

  std::size_t open_connections() const;

 private:
  runtime::Handle handle_;
  std::optional<TcpListener> listener_;
  std::shared_ptr<Service> service_;
  ServerOptions options_;
  std::optional<runtime::CancellationToken> graceful_;
  std::optional<runtime::WaitForCancellation> graceful_wait_;
  std::unique_ptr<runtime::Sleep> backoff_;
  runtime::Duration backoff_step_{};
  bool backoff_logged_ = false;
  bool displaced_logged_ = false;
  struct Served {
    runtime::AbortOnDrop<void> task;
    std::shared_ptr<ConnectionActivity> activity;
  };
  std::vector<Served> connections_;
  // Makes room for one more connection; false when none can be displaced.
  bool make_room();
};

// Drives one accepted connection to its end.
class ConnectionFuture {
 public:
  ConnectionFuture(runtime::AsyncFd fd, std::unique_ptr<ServerSession> session,
                   std::optional<runtime::CancellationToken> graceful = std::nullopt,
                   ServerOptions options = {},
                   std::shared_ptr<ConnectionActivity> activity = nullptr);
  runtime::Poll<void> poll(runtime::Context& cx);

 private:
  // The instant at which silence ends the connection.
  SteadyTime quiet_deadline() const;

  ServerOptions options_;
  std::shared_ptr<ConnectionActivity> activity_;
  SteadyTime last_heard_{};
  bool heard_ = false;
  std::unique_ptr<runtime::Sleep> quiet_sleep_;
  std::optional<runtime::WaitForCancellation> graceful_;
  runtime::AsyncFd fd_;
  std::unique_ptr<ServerSession> session_;
  std::unique_ptr<runtime::Sleep> sleep_;
  SteadyTime sleep_deadline_{};
  bool read_closed_ = false;
  bool broken_ = false;
  std::size_t out_off_ = 0;
};

}  // namespace rpc::grpc
