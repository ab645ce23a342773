// Unreliable application datagrams (DATAGRAM frames) of one protocol connection: the incoming
// and outgoing queues, their byte budgets, the size limit and the drop rules.
//
// Payloads are shared, immutable buffers: queueing, batching and taking them never copies bytes.
// Byte counts are kept incrementally so every check is constant time. Single-threaded: the
// owning connection's lock covers every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quorel-proto/bytes.hpp"
#include "quorel-proto/coding.hpp"
#include "quorel-proto/ring.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

struct SendDatagramError {
  enum class Kind : std::uint8_t { Disabled, UnsupportedByPeer, TooLarge, Blocked };
  Kind kind;
  Bytes payload;  // Blocked (single send): handed back to the caller

  // "datagrams disabled", "datagrams not supported by peer", "datagram too large", "datagram
  // send buffer full"... the display texts of the kinds.
  const char* to_string() const;
};

// What the limits depend on, read from the connection when a send is checked.
struct DatagramLimits {
  // The local datagram_receive_buffer_size; absent: datagrams are disabled.
  std::optional<std::uint64_t> receive_buffer_size;
  std::uint64_t send_buffer_size = 1048576;
  // The peer's max_datagram_frame_size; absent: the peer takes none.
  std::optional<std::uint64_t> peer_max_frame_size;
  // The connection's current MTU and worst-case 1-RTT packet overhead.
  std::uint16_t current_mtu = 1200;
  std::size_t overhead = 0;
};

class Datagrams {
 public:
  // One type byte and the longest length field.
  static constexpr std::uint64_t kFrameOverhead = 9;

  // The largest payload that can be sent now; absent when the peer takes no datagrams.
  static std::optional<std::uint64_t> max_size(const DatagramLimits& l);

  // Queues one payload. With `drop` the oldest queued payloads make room; without it a full
  // queue refuses with Blocked, handing the payload back.
  std::expected<void, SendDatagramError> send(const DatagramLimits& l, Bytes payload, bool drop);
  // Queues several payloads; any one above the limit refuses the whole batch with TooLarge.
  // Without `drop` it stops at the first that does not fit and returns how many were queued.
  std::expected<std::size_t, SendDatagramError> send_batch(const DatagramLimits& l, std::span<const Bytes> payloads,
                                                          bool drop);
  // Drops the oldest outgoing payloads until `len` more bytes fit into the send buffer.
  void make_room(std::uint64_t len, std::uint64_t send_buffer_size);
  // Drops every outgoing payload longer than `limit` (after an MTU reduction); true when any was
  // dropped. Clears the blocked flag then; the caller raises DatagramsUnblocked when
  // `take_unblocked` says so.
  bool drop_oversized(std::uint64_t limit);

  // A received DATAGRAM frame, against the local receive window. True when the incoming queue
  // was empty before (the application should be told). A full queue drops its oldest payloads.
  std::expected<bool, TransportError> received(Bytes payload, std::optional<std::uint64_t> window);
  std::optional<Bytes> recv();
  // Fills the first slots with the oldest payloads; returns how many.
  std::size_t recv_batch(std::span<Bytes> out);

  // Writing into a packet: the oldest outgoing payload, put back with `unpop` when it does not
  // fit. A taken payload's bytes leave the outgoing total.
  std::optional<Bytes> pop_outgoing();
  void unpop_outgoing(Bytes payload);
  // Writes as many DATAGRAM frames as fit into `room` bytes (while at least 10 remain). Returns
  // the number written.
  template <typename W>
  std::size_t write_frames(W& w, std::size_t room);

  // True once after a blocked sender got room (frames written, or oversized ones dropped).
  bool take_unblocked();

  std::uint64_t outgoing_total() const { return outgoing_total_; }
  std::uint64_t recv_buffered() const { return recv_buffered_; }
  std::size_t outgoing_len() const { return outgoing_.size(); }
  std::size_t incoming_len() const { return incoming_.size(); }
  bool send_blocked() const { return send_blocked_; }

 private:
  Ring<Bytes> incoming_;
  Ring<Bytes> outgoing_;
  std::uint64_t recv_buffered_ = 0;
  std::uint64_t outgoing_total_ = 0;
  bool send_blocked_ = false;
  bool unblocked_ = false;
};



template <typename W>
std::size_t Datagrams::write_frames(W& w, std::size_t room) {
  std::size_t n = 0;
  while (room >= 10 && !outgoing_.empty()) {
    const Bytes& d = outgoing_.front();
    const std::size_t need = 1 + VarInt::size_of(d.size()) + d.size();
    if (need > room) break;
    write_var(w, 0x31);
    write_var(w, d.size());
    w.put(d.data(), d.size());
    room -= need;
    outgoing_total_ -= d.size();
    outgoing_.pop_front();
    ++n;
  }
  if (n > 0 && send_blocked_) {
    send_blocked_ = false;
    unblocked_ = true;
  }
  return n;
}

}  // namespace quorel_proto
