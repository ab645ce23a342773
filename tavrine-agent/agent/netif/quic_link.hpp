// A peer connection of the datapath over one QUIC connection: datagram sends map onto the
// connection's datagram queue and receives take what it already holds, in batches.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "quorel/connection.hpp"
#include "tavrine-agent/agent/netif/peer_link.hpp"

namespace tavrine_agent::agent::netif {

DatagramFailure datagram_failure(const quorel::SendDatagramError& e);

class QuicDatapathConnection : public DatapathConnection {
 public:
  // `current` is cleared by the owner when the peer's selection moves on (null: always current).
  QuicDatapathConnection(quorel::Connection connection, std::uint64_t stable_id,
                         std::shared_ptr<const std::atomic<bool>> current = nullptr);

  std::uint64_t stable_id() const override { return stable_id_; }
  bool is_current() const override;
  std::optional<std::size_t> max_datagram_size() const override;
  std::expected<void, DatagramFailure> send_datagram(const Bytes& packet) override;
  std::expected<std::size_t, DatagramFailure> send_datagram_batch(
      std::span<const Bytes> packets) override;
  Received recv_datagram_batch(runtime::Context& cx, std::vector<Bytes>& out,
                               std::size_t max) override;
  bool poll_send_space(runtime::Context& cx, std::size_t bytes) override;
  const quorel::Connection& connection() const { return connection_; }

 private:
  using SpaceFuture = decltype(std::declval<const quorel::Connection&>().datagram_send_space(0));
  std::optional<SpaceFuture> space_;
  using ReadFuture = decltype(std::declval<const quorel::Connection&>().read_datagrams(
      std::declval<std::span<Bytes>>()));
  quorel::Connection connection_;
  std::uint64_t stable_id_;
  std::shared_ptr<const std::atomic<bool>> current_;
  std::vector<Bytes> slots_;
  std::optional<ReadFuture> read_;
};

}  // namespace tavrine_agent::agent::netif
