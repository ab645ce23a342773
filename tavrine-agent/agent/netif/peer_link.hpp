// What the datapath needs of the peer endpoint: each peer's current connection, the datagram
// operations on it, and the activity holds that tell the endpoint a peer is in use.
//
// The datapath's tasks call these from their own threads; implementations guard themselves.
// Sends never wait; receives follow the poll contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorel-proto/bytes.hpp"
#include "runtime/poll.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"

namespace tavrine_agent::agent::netif {

using Bytes = quorel_proto::Bytes;

// Why a datagram send failed.
enum class DatagramFailure : std::uint8_t {
  TooLarge = 0,        // larger than the connection accepts
  ConnectionLost = 1,  // every connection error and a closed connection
  Unsupported = 2,     // datagrams unsupported by the peer or disabled
};
std::string_view to_string(DatagramFailure f);

// One connection of a peer as the datapath last found it.
class DatapathConnection {
 public:
  virtual ~DatapathConnection() = default;
  virtual std::uint64_t stable_id() const = 0;
  // Still the peer's current connection.
  virtual bool is_current() const = 0;
  // The largest datagram the connection carries now; none when it carries none.
  virtual std::optional<std::size_t> max_datagram_size() const = 0;
  virtual std::expected<void, DatagramFailure> send_datagram(const Bytes& packet) = 0;
  // Queues the whole batch (the oldest queued datagrams make room); the count queued.
  virtual std::expected<std::size_t, DatagramFailure> send_datagram_batch(
      std::span<const Bytes> packets) = 0;
  // Whether the outgoing datagram queue has `bytes` free; when not, the task's waker is stored
  // to be woken once it has (or the connection ends). Lets the TUN device driver stop reading
  // while a connection cannot keep up, so that the queue does not drop what it holds.
  virtual bool poll_send_space(runtime::Context& cx, std::size_t bytes) {
    (void)cx;
    (void)bytes;
    return true;
  }
  struct Received {
    bool ready = false;
    std::size_t taken = 0;  // ready with 0: the connection has ended
  };
  // Appends up to `max` datagrams already received; pending (waker stored) when none is there.
  virtual Received recv_datagram_batch(runtime::Context& cx, std::vector<Bytes>& out,
                                       std::size_t max) = 0;
};
using SharedConnection = std::shared_ptr<DatapathConnection>;

// An activity hold on a peer: while any is held the endpoint keeps the peer's connections.
using ActivityHold = std::shared_ptr<void>;

class DatapathEndpoint {
 public:
  virtual ~DatapathEndpoint() = default;
  // The peer's current connection, or none after storing the task's waker to be woken when one
  // is recorded for the peer (none without a waker while one is being set up).
  virtual SharedConnection lookup_connection(const components::PeerHandle& peer,
                                             runtime::Context& cx) = 0;
  // The current connection without storing a waker.
  virtual SharedConnection current_connection(const components::PeerHandle& peer) = 0;
  virtual ActivityHold hold_outgoing(const std::shared_ptr<components::PeerHandle>& peer) = 0;
  virtual ActivityHold hold_incoming(const std::shared_ptr<components::PeerHandle>& peer) = 0;
};

}  // namespace tavrine_agent::agent::netif
