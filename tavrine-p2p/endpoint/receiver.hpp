// The datapath's reader of one peer's datagrams: follows the set of connections recorded for the
// peer and hands out one datagram per poll, taking the connections in turn, each connection's
// early datagrams first. Polled by one task (the peer's datapath worker); it registers that task
// with every connection it waits on and as the peer's arrival waker, so a new connection wakes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tavrine-p2p/endpoint/peer.hpp"

namespace tavrine_p2p::endpoint {

class PeerDatagramReceiver {
 public:
  explicit PeerDatagramReceiver(const std::shared_ptr<PeerRecord>& peer) : peer_(peer) {}

  // The next datagram of any of the peer's connections, or pending. Ready with none once the
  // peer's record is gone.
  runtime::Poll<std::optional<quorel::Bytes>> poll_recv(runtime::Context& cx);

  // Up to `out.size()` datagrams; ready with how many (at least 1), or with 0 once the record is
  // gone.
  runtime::Poll<std::size_t> poll_recv_batch(runtime::Context& cx, std::span<quorel::Bytes> out);

 private:
  // A connection is read straight into the caller's slots, so nothing waits here between polls:
  // a batch of room held for every connection was 0.8 KiB for each peer, busy or not.
  struct Slot {
    WatchedConnection connection;
    bool ended = false;
  };
  void reload(PeerRecord& peer);

  std::weak_ptr<PeerRecord> peer_;
  std::optional<std::uint64_t> loaded_generation_;
  std::vector<Slot> slots_;
  std::size_t next_slot_ = 0;
};

}  // namespace tavrine_p2p::endpoint
