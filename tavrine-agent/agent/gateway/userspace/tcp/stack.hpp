// Our passive-open TCP (RFC 9293 with window scaling, timestamps and SACK, RFC 7323 and 2018,
// NewReno congestion control, RFC 6298 retransmission timing): the user-space stack in which the
// gateway terminates its peers' connections. Every socket listens on one address and port, in the
// name of a target, and serves the one peer whose SYN it takes first.
//
// Sans-I/O: packets are handed in and taken out as whole IPv4 packets, and time is passed in.
// Owned by the TCP flow manager's task alone; no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "tavrine-agent/agent/gateway/userspace/packets.hpp"
#include "tavrine-agent/agent/netif/packet_pool.hpp"

namespace tavrine_agent::agent::gateway::userspace::tcp {

enum class TcpState : std::uint8_t {
  Closed,
  Listen,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
std::string_view to_string(TcpState s);

enum class StackError : std::uint8_t {
  Unaddressable,  // "unaddressable destination" (port 0)
  InvalidState,   // "operation not valid in this socket state"
  Finished,       // "peer finished sending" (receive only)
};
std::string_view to_string(StackError e);

struct SocketOptions {
  std::size_t rx_buffer = 65536;  // peer to target
  std::size_t tx_buffer = 65536;  // target to peer
  bool nagle = false;
  bool delayed_ack = false;
  // RFC 7323 timestamp clock; none: timestamps are not offered back.
  std::function<std::uint32_t()> timestamp;
};

class TcpStack {
 public:
  using SocketId = std::uint32_t;

  // `mtu` bounds every packet the stack emits.
  TcpStack(std::uint16_t mtu, std::uint64_t seed);
  ~TcpStack();
  TcpStack(const TcpStack&) = delete;
  TcpStack& operator=(const TcpStack&) = delete;

  // A socket in Listen on `addr`:`port` (host order) that takes the next SYN to that endpoint.
  std::expected<SocketId, StackError> listen(std::uint32_t addr, std::uint16_t port,
                                             SocketOptions options);
  // Frees the socket and its buffers (it sends nothing).
  void remove(SocketId id);

  // The device: packets from peers wait in the receive queue until the next poll, which handles
  // them all, runs the timers and lets every socket emit into the transmit queue.
  void receive(Bytes packet) { rx_queue_.push_back(std::move(packet)); }
  void poll(base::Instant now);
  std::deque<Bytes>& transmit_queue() { return tx_queue_; }
  // How long until a timer needs a poll; none without a timer.
  std::optional<base::Duration> poll_delay(base::Instant now) const;

  TcpState state(SocketId id) const;
  // Room left in the send buffer; bytes waiting in the receive buffer.
  std::size_t send_free(SocketId id) const;
  std::size_t recv_queued(SocketId id) const;
  // The peer's FIN has arrived (all its data may still be unread).
  bool peer_finished(SocketId id) const;
  // Copies as much of `data` as fits; InvalidState unless Established or CloseWait.
  std::expected<std::size_t, StackError> send_slice(SocketId id,
                                                    std::span<const std::uint8_t> data);
  // Copies out up to `out.size()` bytes; 0 while nothing is buffered; Finished once the peer's
  // FIN came and every byte was read.
  std::expected<std::size_t, StackError> recv_slice(SocketId id, std::span<std::uint8_t> out);
  // Closes the sending direction: a FIN follows the buffered data.
  void close(SocketId id);
  // Goes to Closed at once; a socket past Listen sends the peer one reset.
  void abort(SocketId id);

  struct Socket;

 private:
  Socket* find(SocketId id) const;
  void handle(std::span<const std::uint8_t> packet, base::Instant now);
  void emit(Socket& s, base::Instant now);

  std::uint16_t mtu_;
  std::uint64_t rng_;
  std::uint32_t next_id_ = 1;
  std::unordered_map<SocketId, std::unique_ptr<Socket>> sockets_;
  std::deque<Bytes> rx_queue_;
  std::deque<Bytes> tx_queue_;
  // The packets the stack emits, in recycled stores of one MTU each.
  netif::PacketPool packets_;
};

}  // namespace tavrine_agent::agent::gateway::userspace::tcp
