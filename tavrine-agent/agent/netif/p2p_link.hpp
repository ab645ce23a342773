// The datapath over the peer endpoint: each peer's selected connection, found through the peer's
// tables, with its datagram I/O.
#pragma once

#include <functional>
#include <memory>

#include "quorel/connection.hpp"
#include "tavrine-agent/agent/netif/peer_link.hpp"
#include "tavrine-p2p/endpoint/peer_connection.hpp"

namespace tavrine_agent::agent::netif {

namespace p2p = tavrine_p2p::endpoint::peer_connection;

DatagramFailure datagram_failure(p2p::DatagramSendErrorKind kind);

class P2pDatapathConnection : public DatapathConnection {
 public:
  // `generation` is the tables' selection counter read before the connection was taken.
  P2pDatapathConnection(p2p::PeerConnection connection, std::shared_ptr<p2p::PeerTables> tables,
                        std::optional<std::uint64_t> generation)
      : connection_(std::move(connection)), tables_(std::move(tables)), generation_(generation) {}
  std::uint64_t stable_id() const override { return connection_.stable_id(); }
  // Still the peer's selected connection: a load of the selection counter where the tables keep
  // one, else a look at the table under its lock.
  bool is_current() const override;
  std::optional<std::size_t> max_datagram_size() const override;
  std::expected<void, DatagramFailure> send_datagram(const Bytes& packet) override;
  std::expected<std::size_t, DatagramFailure> send_datagram_batch(
      std::span<const Bytes> packets) override;
  Received recv_datagram_batch(runtime::Context& cx, std::vector<Bytes>& out,
                               std::size_t max) override;
  bool poll_send_space(runtime::Context& cx, std::size_t bytes) override;

 private:
  using SpaceFuture = decltype(std::declval<const quorel::Connection&>().datagram_send_space(0));
  std::optional<SpaceFuture> space_;
  p2p::PeerConnection connection_;
  std::shared_ptr<p2p::PeerTables> tables_;
  std::optional<std::uint64_t> generation_;
};

// `tables_for` names a peer's tables in the endpoint (none for a peer it does not know);
// `hold` takes an activity hold of the given direction (true: outgoing) on a peer.
class P2pDatapathEndpoint : public DatapathEndpoint {
 public:
  using TablesFor = std::function<std::shared_ptr<p2p::PeerTables>(const components::PubKey&)>;
  using Hold =
      std::function<ActivityHold(const std::shared_ptr<components::PeerHandle>&, bool outgoing)>;
  P2pDatapathEndpoint(TablesFor tables_for, Hold hold)
      : tables_for_(std::move(tables_for)), hold_(std::move(hold)) {}

  SharedConnection lookup_connection(const components::PeerHandle& peer,
                                     runtime::Context& cx) override;
  SharedConnection current_connection(const components::PeerHandle& peer) override;
  ActivityHold hold_outgoing(const std::shared_ptr<components::PeerHandle>& peer) override {
    return hold_ ? hold_(peer, true) : nullptr;
  }
  ActivityHold hold_incoming(const std::shared_ptr<components::PeerHandle>& peer) override {
    return hold_ ? hold_(peer, false) : nullptr;
  }

 private:
  TablesFor tables_for_;
  Hold hold_;
};

}  // namespace tavrine_agent::agent::netif
