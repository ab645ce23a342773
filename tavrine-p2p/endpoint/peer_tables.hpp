// The datapath's view of one wanted peer over the endpoint's per-peer record: the selected
// connection as a `peer_connection::PeerConnection`, the peer's received datagrams through one
// fair receiver shared by every handle of the peer, and the activity holds that keep the peer
// wanted while traffic flows.
//
// Locks: the record's "peer connections" lock, briefly, for each table operation; the shared
// receiver sits behind the "connection inflight" lock of its own. Any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tavrine-p2p/endpoint/peer.hpp"
#include "tavrine-p2p/endpoint/peer_connection.hpp"

namespace tavrine_p2p::endpoint {

class RecordPeerTables final : public peer_connection::PeerTables,
                               public std::enable_shared_from_this<RecordPeerTables> {
 public:
  explicit RecordPeerTables(std::shared_ptr<PeerRecord> record);

  bool poll_inflight(runtime::Context& cx) override;
  std::optional<peer_connection::PeerConnection> peer_connection() override;
  void register_waker(runtime::Context& cx) override;
  bool poll_receive_wait(runtime::Context& cx, std::uint64_t id) override;
  std::unique_ptr<peer_connection::PeerDatagramSource> new_receiver() override;
  std::optional<std::uint64_t> selection_generation() const override;

  const std::shared_ptr<PeerRecord>& record() const { return record_; }

 private:
  std::shared_ptr<PeerRecord> record_;
  // One receiver for the peer: it follows all of the peer's connections, so a handle replaced by
  // the next selection goes on reading where the last one stopped.
  std::shared_ptr<peer_connection::ConnectionInflight> inflight_ =
      std::make_shared<peer_connection::ConnectionInflight>();
};

// Keeps `record` wanted while it lives (the record's hold count); the last hold going wakes the
// endpoint driver so an idle peer is let go.
std::shared_ptr<void> hold_peer_activity(std::shared_ptr<PeerRecord> record);

}  // namespace tavrine_p2p::endpoint
