// What the tunnel code needs of the stream a MASQUE tunnel lives on, and the errors it reports.
//
// An HTTP/3 tunnel uses its CONNECT-UDP request stream (capsules both ways) and the HTTP
// datagrams bound to that stream; an HTTP/2 tunnel uses the request's send and receive streams
// with their flow-control windows. Each is one small interface, implemented over the HTTP/3 layer
// and over the HTTP/2 client, and by in-memory pairs in tests. All operations are polled by the
// tunnel owner's task; none is shared between tasks.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "masque-proto/capsule.hpp"
#include "runtime/poll.hpp"

namespace masque {

// An I/O failure of the tunnel's stream. Library failures of HTTP/2 and HTTP/3 are Other with
// the library's text.
struct IoError {
  enum class Kind : std::uint8_t { Other, UnexpectedEof, BrokenPipe };
  Kind kind = Kind::Other;
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// A tunnel's terminal failure. Display texts: Capsule the capsule error's; Stream "the tunnel's
// stream failed: " and the I/O error's; Io the I/O error's alone; Ended "the MASQUE tunnel
// ended: " and the reason the client gave.
struct TunnelStreamError {
  enum class Kind { Capsule, Stream, Io, Ended };
  Kind kind = Kind::Io;
  masque_proto::CapsuleDecodeError capsule;  // Capsule
  IoError io;                                // Stream, Io
  std::string reason;                        // Ended
  static TunnelStreamError stream(IoError e) { return {Kind::Stream, {}, std::move(e), {}}; }
  static TunnelStreamError plain(IoError e) { return {Kind::Io, {}, std::move(e), {}}; }
  std::string message() const;
};

// ---- HTTP/3 ---------------------------------------------------------------------------------

class H3TunnelIo {
 public:
  virtual ~H3TunnelIo() = default;
  // The CONNECT-UDP request stream's id.
  virtual std::uint64_t stream_id() const = 0;
  // Writes `bytes` as one DATA frame and flushes it. Pending: offer the same bytes again (an
  // operation in flight keeps its own copy); while a write is in flight `poll_recv` is pending.
  virtual runtime::Poll<IoResult<void>> poll_send(runtime::Context& cx,
                                                  const base::Bytes& bytes) = 0;
  // The next DATA payload of the request stream; nothing at the end of the stream.
  virtual runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_recv(runtime::Context& cx) = 0;
  // The next HTTP datagram bound to this tunnel's stream (others are dropped on the way).
  virtual runtime::Poll<IoResult<base::Bytes>> poll_datagram(runtime::Context& cx) = 0;
  // Sends one HTTP datagram at once; one too large for the connection is dropped as sent.
  virtual IoResult<void> send_relayed_datagram(std::span<const std::uint8_t> payload) = 0;
};

// ---- HTTP/2 ---------------------------------------------------------------------------------

class H2SendStream {
 public:
  virtual ~H2SendStream() = default;
  // Bytes the stream may send now within both flow-control windows.
  virtual std::size_t capacity() const = 0;
  // Asks for `n` bytes of capacity in total.
  virtual void reserve_capacity(std::size_t n) = 0;
  // Ready with the new capacity once more was granted; nothing when the stream closed.
  virtual runtime::Poll<IoResult<std::optional<std::size_t>>> poll_capacity(
      runtime::Context& cx) = 0;
  // Queues one DATA frame's worth of bytes, at most `capacity()`, without ending the stream.
  virtual IoResult<void> send_data(base::Bytes bytes) = 0;
};

class H2RecvStream {
 public:
  virtual ~H2RecvStream() = default;
  // The next DATA frame's bytes; nothing at the end of the stream.
  virtual runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_data(runtime::Context& cx) = 0;
  // Returns `n` bytes of receive window to the peer.
  virtual IoResult<void> release_capacity(std::size_t n) = 0;
};

}  // namespace masque

template <>
struct fmt::formatter<masque::TunnelStreamError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const masque::TunnelStreamError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
