// HTTP datagrams (RFC 9297) over QUIC datagrams: each carries the quarter stream id of the
// request stream it belongs to, then the payload.
//
// The codec is sans-I/O. `DatagramSender` and `DatagramReader` are a connection's datagram
// handles: the sender copies each payload once, behind its quarter stream id, into a buffer from
// its own pool, so sending allocates nothing once the pool has warmed up; the reader hands out
// payloads as slices of the received datagram, without copying. Each handle is used by one task
// at a time; a connection may have several.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "h3/connection.hpp"
#include "h3/error.hpp"
#include "h3/frame.hpp"
#include "h3/transport.hpp"
#include "runtime/poll.hpp"

namespace h3 {

struct Datagram {
  std::uint64_t stream_id = 0;
  Bytes payload;
};

// Splits a received HTTP datagram. A quarter stream id that does not decode, or names a stream
// id above 2^62 - 1, is the connection error H3_DATAGRAM_ERROR "invalid stream id".
std::expected<Datagram, Violation> decode_datagram(const Bytes& datagram);
// Writes the quarter stream id of request stream `stream_id` at `out` (room for 8 bytes) and
// returns its length. `stream_id` must be a client-initiated bidirectional stream's (fatal).
std::size_t put_quarter_stream_id(std::uint8_t* out, std::uint64_t stream_id);

// Buffers for outgoing HTTP datagrams, each reused once the QUIC layer let go of it. The ring
// holds as many as were in flight at once (up to a bound), so a busy tunnel allocates nothing
// once warm. One that has sent with few in flight for a second gives back what a burst grew it
// to, and one that has had none in flight at each send for a second keeps a single buffer: an
// idle tunnel's keep-alives need no more.
class DatagramPool {
 public:
  // `head` and `payload` one after the other, in a buffer that no one else holds. `clock` is
  // read only while the ring holds more than what is in flight needs.
  Bytes filled(std::span<const std::uint8_t> head, std::span<const std::uint8_t> payload,
               const base::Clock& clock);
  std::size_t slots() const { return ring_.size(); }

  // Fewer than this many in flight at every send is a tunnel all but idle; it keeps this many.
  static constexpr std::size_t kQuietSlots = 4;
  // How long a tunnel stays that quiet before it gives buffers back.
  static constexpr base::Duration kQuietBeforeShrink = std::chrono::seconds(1);

 private:
  void shrink_when_quiet(const base::Clock& clock);

  std::vector<quorel_proto::StoreRef> ring_;
  std::size_t next_ = 0;
  // Since when every send has found fewer than kQuietSlots in flight, and the slots the ring
  // keeps once that has lasted: one while every send found none in flight, kQuietSlots if not.
  std::optional<base::Instant> quiet_since_;
  std::size_t quiet_keep_ = 0;
};

class DatagramSender {
 public:
  DatagramSender(std::shared_ptr<ConnectionState> state,
                 std::unique_ptr<transport::DatagramSender> sender);
  DatagramSender(DatagramSender&&) noexcept = default;
  DatagramSender& operator=(DatagramSender&&) noexcept = default;

  // Sends `payload` as an HTTP datagram of request stream `stream_id`, at once. Fails with
  // NotAvailable when we or the peer (by its SETTINGS, or while they have not arrived) take no
  // HTTP datagrams, or the QUIC peer takes no datagrams; TooLarge when it does not fit the
  // connection now (nothing is sent); the connection's error once it ended.
  std::expected<void, DatagramSendError> send(std::uint64_t stream_id,
                                              std::span<const std::uint8_t> payload);
  // The largest payload of `stream_id` that fits a datagram now, none when none goes.
  std::optional<std::uint64_t> max_payload_size(std::uint64_t stream_id) const;

 private:
  std::shared_ptr<ConnectionState> state_;
  std::unique_ptr<transport::DatagramSender> sender_;
  DatagramPool pool_;
};

class DatagramReader {
 public:
  DatagramReader(std::shared_ptr<ConnectionState> state,
                 std::unique_ptr<transport::DatagramReceiver> receiver);
  DatagramReader(DatagramReader&&) noexcept = default;
  DatagramReader& operator=(DatagramReader&&) noexcept = default;

  // The next HTTP datagram of the connection, whichever stream it belongs to; or how the
  // connection ended (the first error recorded, which a malformed datagram itself records).
  runtime::Poll<std::expected<Datagram, ConnectionError>> poll_read(runtime::Context& cx);
  auto read() {
    return runtime::poll_fn([this](runtime::Context& cx) { return poll_read(cx); });
  }

 private:
  std::shared_ptr<ConnectionState> state_;
  std::unique_ptr<transport::DatagramReceiver> receiver_;
};

}  // namespace h3
