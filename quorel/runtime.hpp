// How the async QUIC layer reaches the runtime and a UDP socket: four small operation tables.
//
// `Runtime` gives the clock, timers, detached tasks and the wrapping of a bound UDP socket;
// `RuntimeTimer` is one re-armable deadline; `RuntimeUdpSocket` is the receive side of a socket
// and makes `RuntimeUdpSender`s, its send sides. The endpoint and the connection drivers use
// nothing else, so the same code runs over the real runtime and real sockets (`DefaultRuntime`)
// and over `ManualRuntime` with its in-memory network (`wrap_sim_socket`, `quorel/sim_socket.hpp`).
//
// Threads: a `Runtime` is shared by every task. A socket's receive side is polled by one task at
// a time; each sender by one task at a time, while several senders of one socket may run on
// different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "base/clock.hpp"
#include "quorel-udp/udp.hpp"
#include "runtime/core.hpp"
#include "runtime/poll.hpp"
#include "runtime/task.hpp"

namespace quorel {

using base::Duration;
using base::Instant;
using quorel_udp::EcnCodepoint;
using quorel_udp::ReceiveMetadata;
using quorel_udp::Transmit;

// Result of one socket operation that may have to wait.
template <typename T>
using IoPoll = runtime::Poll<std::expected<T, std::error_code>>;

class RuntimeTimer {
 public:
  virtual ~RuntimeTimer() = default;
  virtual std::string debug() const = 0;
  // Re-arms for `deadline`, also after the timer fired and also into the past.
  virtual void reset(Instant deadline) = 0;
  // Ready once the deadline has passed; pending with the task's waker registered otherwise.
  virtual runtime::Poll<void> poll(runtime::Context& cx) = 0;
};

class RuntimeUdpSender {
 public:
  virtual ~RuntimeUdpSender() = default;
  virtual std::string debug() const = 0;
  // Sends one transmit: ready with success, ready with an error, or pending with the waker
  // registered; after pending the caller offers the same transmit again.
  virtual IoPoll<void> poll_send(const Transmit& transmit, runtime::Context& cx) = 0;
  // Largest number of segments one transmit may carry; at least 1.
  virtual std::size_t max_transmit_segments() const = 0;
  // True for an IPv6 remote that this sender carries although its socket is IPv4 only (it has a
  // road of its own for some IPv6 addresses). Such a remote is used as it is.
  virtual bool carries_ipv6_remote(const quorel_udp::SocketAddr& remote) const {
    (void)remote;
    return false;
  }
};

class RuntimeUdpSocket {
 public:
  virtual ~RuntimeUdpSocket() = default;
  virtual std::string debug() const = 0;
  // A new send side of this socket.
  virtual std::unique_ptr<RuntimeUdpSender> create_sender() = 0;
  // Receives into the caller's buffers, one metadata slot per message: ready with the number of
  // slots filled, ready with an error, or pending with the waker registered.
  virtual IoPoll<std::size_t> poll_recv(runtime::Context& cx,
                                        std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<ReceiveMetadata> meta) = 0;
  virtual std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const = 0;
  // How many datagrams one receive may return; sizes the endpoint's receive buffer.
  virtual std::size_t max_receive_segments() const = 0;
  // True when the IP layer may fragment datagrams sent here (then MTU discovery stays off).
  virtual bool may_fragment() const = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual std::string debug() const = 0;
  virtual std::unique_ptr<RuntimeTimer> new_timer(Instant deadline) = 0;
  // Runs `task` detached; nobody joins it.
  virtual void spawn(runtime::Task<void> task) = 0;
  // Takes ownership of the bound UDP socket `fd`, configures it for QUIC and registers it with
  // the reactor. On failure the socket is closed and the error returned.
  virtual std::expected<std::unique_ptr<RuntimeUdpSocket>, std::error_code> wrap_udp_socket(
      int fd) = 0;
  virtual Instant now() const = 0;
};

// The runtime binding over our own runtime: its clock, its timers, its scheduler and its reactor
// through `runtime::AsyncFd`. Works with `ManualRuntime` too, except that it has no reactor, so
// `wrap_udp_socket` fails there with `operation_not_supported`.
class DefaultRuntime final : public Runtime {
 public:
  explicit DefaultRuntime(runtime::Handle handle) noexcept : handle_(std::move(handle)) {}

  std::string debug() const override { return "DefaultRuntime"; }
  std::unique_ptr<RuntimeTimer> new_timer(Instant deadline) override;
  void spawn(runtime::Task<void> task) override;
  std::expected<std::unique_ptr<RuntimeUdpSocket>, std::error_code> wrap_udp_socket(
      int fd) override;
  Instant now() const override { return handle_.now(); }

  const runtime::Handle& handle() const noexcept { return handle_; }

 private:
  runtime::Handle handle_;
};

// How many datagrams one receive of the real socket may return.
inline constexpr std::size_t kSocketMaxReceiveSegments = 64;

}  // namespace quorel
