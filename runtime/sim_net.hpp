// An in-memory datagram network for tests: UDP-like sockets bound to (ip, port) endpoints, with
// per-direction loss, delay, jitter (which reorders), duplication and MTU. All randomness comes
// from one seeded generator, so a run under `ManualRuntime` is exactly repeatable.
//
// Delivery times are read from the runtime's clock (virtual under `ManualRuntime`), so delays
// cost no real time there. A socket is used like the real UDP socket: `poll_recv` fills the
// caller's buffer and reports the source and destination, `poll_send` takes a destination. Sends
// never block. Datagrams to an endpoint nobody has bound are dropped, as UDP would.
//
// Thread-safe: sockets may be polled from any runtime thread; each socket's receive side is
// polled by one task at a time.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include "runtime/core.hpp"
#include "runtime/poll.hpp"
#include "runtime/time.hpp"

namespace runtime {

using SimEndpoint = asio::ip::udp::endpoint;

struct LinkConditions {
  double loss = 0.0;       // probability that a datagram is dropped
  double duplicate = 0.0;  // probability that a datagram arrives twice
  Duration delay{};        // one-way delay
  Duration jitter{};       // extra delay, uniform in [0, jitter], drawn per copy
  // Largest IP packet: a datagram whose payload plus IP and UDP headers (28 bytes for IPv4, 48 for
  // IPv6) exceeds it is dropped.
  std::size_t mtu = 1500;
};

struct SimNetStats {
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  std::uint64_t lost = 0;
  std::uint64_t too_big = 0;
  std::uint64_t unbound = 0;
  std::uint64_t duplicated = 0;
};

// What one received datagram came with.
struct SimRecvMeta {
  std::size_t len = 0;     // bytes written into the buffer
  bool truncated = false;  // the datagram was longer than the buffer; the rest is gone
  SimEndpoint source;
  SimEndpoint destination;
};

namespace detail {
struct SimNetState;
struct SimSocketState;
}  // namespace detail

class SimUdpSocket;

class SimNetwork {
 public:
  SimNetwork(const Handle& handle, std::uint64_t seed, LinkConditions defaults = {});

  // Conditions for every pair of addresses without their own.
  void set_default_conditions(const LinkConditions& conditions);
  // Conditions for datagrams from `from` to `to` (one direction).
  void set_link_conditions(const asio::ip::address& from, const asio::ip::address& to,
                           const LinkConditions& conditions);

  // Binds a socket. Port 0 picks a free port from 49152 up. Errors: `address_in_use`, and
  // `address_not_available` for an unspecified address (a simulated socket needs a source).
  std::expected<SimUdpSocket, std::error_code> bind(const SimEndpoint& local);

  SimNetStats stats() const;

 private:
  std::shared_ptr<detail::SimNetState> state_;
};

class SimUdpSocket {
 public:
  SimUdpSocket(SimUdpSocket&&) noexcept;
  SimUdpSocket& operator=(SimUdpSocket&&) noexcept;
  // Unbinds; datagrams still in flight to it are dropped.
  ~SimUdpSocket();

  SimEndpoint local_addr() const noexcept;

  // Ready with the next datagram due by now, copied into `buf`; pending (woken on arrival)
  // otherwise.
  Poll<std::expected<SimRecvMeta, std::error_code>> poll_recv(Context& cx,
                                                              std::span<std::byte> buf);
  // Always ready: the datagram is in flight, dropped by the link's conditions, or dropped for want
  // of a receiver.
  Poll<std::expected<void, std::error_code>> poll_send(Context& cx, std::span<const std::byte> data,
                                                       const SimEndpoint& destination);

  // Futures over the two calls; they borrow the socket and the buffer.
  auto recv(std::span<std::byte> buf) noexcept {
    struct Recv {
      SimUdpSocket* self;
      std::span<std::byte> buf;
      auto poll(Context& cx) { return self->poll_recv(cx, buf); }
    };
    return Recv{this, buf};
  }
  auto send_to(std::span<const std::byte> data, const SimEndpoint& destination) noexcept {
    struct Send {
      SimUdpSocket* self;
      std::span<const std::byte> data;
      SimEndpoint destination;
      auto poll(Context& cx) { return self->poll_send(cx, data, destination); }
    };
    return Send{this, data, destination};
  }

 private:
  friend class SimNetwork;
  SimUdpSocket(std::shared_ptr<detail::SimNetState> net,
               std::shared_ptr<detail::SimSocketState> socket, Sleep timer) noexcept;
  void close() noexcept;

  std::shared_ptr<detail::SimNetState> net_;
  std::shared_ptr<detail::SimSocketState> socket_;
  Sleep timer_;  // armed for the earliest datagram still in flight to this socket
};

}  // namespace runtime
