// The datapath's reader of one peer's datagrams: follows the set of connections recorded for the
// peer and hands out one datagram per poll, taking the connections in turn, each connection's
// early datagrams first. Polled by one task (the peer's datapath worker); it registers that task
// with every connection it waits on and as the peer's arrival waker, so a new connection wakes it.
#pragma once

#include <array>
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
  static constexpr std::size_t kBatch = 32;
  // What one connection read handed over and the caller has not taken yet, [taken, held) of
  // `pending`. It is read into only when empty, so it never needs more room: a queue that grew
  // and shrank would allocate on the datapath as datagrams flowed through it.
  struct Slot {
    WatchedConnection connection;
    std::array<quorel::Bytes, kBatch> pending{};
    std::size_t taken = 0;
    std::size_t held = 0;
    bool ended = false;
    bool has_pending() const { return taken < held; }
  };
  void reload(PeerRecord& peer);

  std::weak_ptr<PeerRecord> peer_;
  std::optional<std::uint64_t> loaded_generation_;
  std::vector<Slot> slots_;
  std::size_t next_slot_ = 0;
};

}  // namespace tavrine_p2p::endpoint
