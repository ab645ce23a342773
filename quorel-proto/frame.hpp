// QUIC frames: the decoded form of every kind, the payload iterator, and the encoder of outgoing
// frames. Decoded data (CRYPTO, STREAM, DATAGRAM, NEW_TOKEN, close reasons) share the payload's
// buffer; so do the encoded ranges of an ACK. Nothing here allocates per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quorel-proto/ack_ranges.hpp"
#include "quorel-proto/bytes.hpp"
#include "quorel-proto/coding.hpp"
#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/frame_type.hpp"
#include "quorel-proto/net.hpp"
#include "quorel-proto/range_set.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

// Multipath path identifier; path 0 carries the handshake. A varint on the wire.
struct PathId {
  std::uint32_t value = 0;
  static const PathId ZERO;
  friend constexpr auto operator<=>(PathId, PathId) = default;
};
inline constexpr PathId PathId::ZERO{0};

struct StreamId {
  std::uint64_t value = 0;
  friend constexpr auto operator<=>(StreamId, StreamId) = default;
};

enum class Dir : std::uint8_t { Bi, Uni };

struct EcnCounts {
  std::uint64_t ect0 = 0, ect1 = 0, ce = 0;
  friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};

namespace frame {

struct Padding {
  friend bool operator==(const Padding&, const Padding&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct ImmediateAck {
  friend bool operator==(const ImmediateAck&, const ImmediateAck&) = default;
};
struct HandshakeDone {
  friend bool operator==(const HandshakeDone&, const HandshakeDone&) = default;
};
struct Ack {
  std::uint64_t largest = 0;
  std::uint64_t delay = 0;
  AckRanges ranges;
  std::optional<EcnCounts> ecn;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct PathAck {
  PathId path_id;
  std::uint64_t largest = 0;
  std::uint64_t delay = 0;
  AckRanges ranges;
  std::optional<EcnCounts> ecn;
  friend bool operator==(const PathAck&, const PathAck&) = default;
};
struct ResetStream {
  StreamId id;
  std::uint64_t error_code = 0;
  std::uint64_t final_offset = 0;
  friend bool operator==(const ResetStream&, const ResetStream&) = default;
};
struct StopSending {
  StreamId id;
  std::uint64_t error_code = 0;
  friend bool operator==(const StopSending&, const StopSending&) = default;
};
struct Crypto {
  std::uint64_t offset = 0;
  Bytes data;
  friend bool operator==(const Crypto&, const Crypto&) = default;
};
struct NewToken {
  Bytes token;
  friend bool operator==(const NewToken&, const NewToken&) = default;
};
struct Stream {
  StreamId id;
  std::uint64_t offset = 0;
  bool fin = false;
  Bytes data;
  friend bool operator==(const Stream&, const Stream&) = default;
};
struct MaxData {
  std::uint64_t value = 0;
  friend bool operator==(const MaxData&, const MaxData&) = default;
};
struct MaxStreamData {
  StreamId id;
  std::uint64_t offset = 0;
  friend bool operator==(const MaxStreamData&, const MaxStreamData&) = default;
};
struct MaxStreams {
  Dir dir = Dir::Bi;
  std::uint64_t count = 0;
  friend bool operator==(const MaxStreams&, const MaxStreams&) = default;
};
struct DataBlocked {
  std::uint64_t offset = 0;
  friend bool operator==(const DataBlocked&, const DataBlocked&) = default;
};
struct StreamDataBlocked {
  StreamId id;
  std::uint64_t offset = 0;
  friend bool operator==(const StreamDataBlocked&, const StreamDataBlocked&) = default;
};
struct StreamsBlocked {
  Dir dir = Dir::Bi;
  std::uint64_t limit = 0;
  friend bool operator==(const StreamsBlocked&, const StreamsBlocked&) = default;
};
struct NewConnectionId {
  std::optional<PathId> path_id;
  std::uint64_t sequence = 0;
  std::uint64_t retire_prior_to = 0;
  ConnectionId id;
  ResetToken reset_token;
  friend bool operator==(const NewConnectionId&, const NewConnectionId&) = default;
};
struct RetireConnectionId {
  std::optional<PathId> path_id;
  std::uint64_t sequence = 0;
  friend bool operator==(const RetireConnectionId&, const RetireConnectionId&) = default;
};
struct PathChallenge {
  std::uint64_t token = 0;
  friend bool operator==(const PathChallenge&, const PathChallenge&) = default;
};
struct PathResponse {
  std::uint64_t token = 0;
  friend bool operator==(const PathResponse&, const PathResponse&) = default;
};
struct ConnectionClose {
  TransportErrorCode error_code;
  MaybeFrame frame_type;
  Bytes reason;
  // The code's description, then ": " and the reason when not empty.
  std::string to_string() const;
  friend bool operator==(const ConnectionClose&, const ConnectionClose&) = default;
};
struct ApplicationClose {
  std::uint64_t error_code = 0;
  Bytes reason;
  // The reason and " (code N)", or the bare code when there is no reason.
  std::string to_string() const;
  friend bool operator==(const ApplicationClose&, const ApplicationClose&) = default;
};
struct Close {
  std::variant<ConnectionClose, ApplicationClose> v;
  // Writes CONNECTION_CLOSE or APPLICATION_CLOSE in at most max_len bytes, cutting the reason.
  template <typename W>
  void encode(W& w, std::size_t max_len) const;
  friend bool operator==(const Close&, const Close&) = default;
};
struct Datagram {
  Bytes data;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};
struct AckFrequency {
  std::uint64_t sequence = 0;
  std::uint64_t ack_eliciting_threshold = 0;
  std::uint64_t request_max_ack_delay = 0;  // microseconds
  std::uint64_t reordering_threshold = 0;
  friend bool operator==(const AckFrequency&, const AckFrequency&) = default;
};
struct ObservedAddr {
  std::uint64_t seq_no = 0;
  IpAddr ip;
  std::uint16_t port = 0;
  friend bool operator==(const ObservedAddr&, const ObservedAddr&) = default;
};
struct PathAbandon {
  PathId path_id;
  TransportErrorCode error_code;
  friend bool operator==(const PathAbandon&, const PathAbandon&) = default;
};
struct PathStatusAvailable {
  PathId path_id;
  std::uint64_t status_seq_no = 0;
  friend bool operator==(const PathStatusAvailable&, const PathStatusAvailable&) = default;
};
struct PathStatusBackup {
  PathId path_id;
  std::uint64_t status_seq_no = 0;
  friend bool operator==(const PathStatusBackup&, const PathStatusBackup&) = default;
};
struct MaxPathId {
  PathId path_id;
  friend bool operator==(const MaxPathId&, const MaxPathId&) = default;
};
struct PathsBlocked {
  PathId path_id;
  friend bool operator==(const PathsBlocked&, const PathsBlocked&) = default;
};
struct PathCidsBlocked {
  PathId path_id;
  std::uint64_t next_seq = 0;
  friend bool operator==(const PathCidsBlocked&, const PathCidsBlocked&) = default;
};
struct AddAddress {
  std::uint64_t seq_no = 0;
  IpAddr ip;
  std::uint16_t port = 0;
  friend bool operator==(const AddAddress&, const AddAddress&) = default;
};
struct ReachOut {
  std::uint64_t round = 0;
  IpAddr ip;
  std::uint16_t port = 0;
  friend bool operator==(const ReachOut&, const ReachOut&) = default;
};
struct RemoveAddress {
  std::uint64_t seq_no = 0;
  friend bool operator==(const RemoveAddress&, const RemoveAddress&) = default;
};

// Outgoing-only forms.
struct AckOut {
  const ArrayRangeSet* ranges = nullptr;  // never empty
  std::uint64_t delay = 0;
  std::optional<EcnCounts> ecn;
};
struct PathAckOut {
  PathId path_id;
  const ArrayRangeSet* ranges = nullptr;  // never empty
  std::uint64_t delay = 0;
  std::optional<EcnCounts> ecn;
};
struct CloseOut {
  Close close;
  std::size_t max_len = 0;
};
// Only the header of a STREAM frame; the caller appends the stream's bytes.
struct StreamHeader {
  StreamId id;
  std::uint64_t start = 0, end = 0;
  bool fin = false;
  bool encode_length = false;
};

}  // namespace frame

using Frame =
    std::variant<frame::Padding, frame::Ping, frame::Ack, frame::PathAck, frame::ResetStream,
                 frame::StopSending, frame::Crypto, frame::NewToken, frame::Stream, frame::MaxData,
                 frame::MaxStreamData, frame::MaxStreams, frame::DataBlocked,
                 frame::StreamDataBlocked, frame::StreamsBlocked, frame::NewConnectionId,
                 frame::RetireConnectionId, frame::PathChallenge, frame::PathResponse, frame::Close,
                 frame::HandshakeDone, frame::AckFrequency, frame::ImmediateAck, frame::Datagram,
                 frame::ObservedAddr, frame::PathAbandon, frame::PathStatusAvailable,
                 frame::PathStatusBackup, frame::MaxPathId, frame::PathsBlocked,
                 frame::PathCidsBlocked, frame::AddAddress, frame::ReachOut, frame::RemoveAddress>;

using EncodableFrame = std::variant<
    frame::PathAckOut, frame::AckOut, frame::CloseOut, frame::PathResponse, frame::HandshakeDone,
    frame::ReachOut, frame::ObservedAddr, frame::Ping, frame::ImmediateAck, frame::AckFrequency,
    frame::PathChallenge, frame::Crypto, frame::PathAbandon, frame::PathStatusAvailable,
    frame::PathStatusBackup, frame::MaxPathId, frame::PathsBlocked, frame::PathCidsBlocked,
    frame::ResetStream, frame::StopSending, frame::NewConnectionId, frame::RetireConnectionId,
    frame::Datagram, frame::NewToken, frame::AddAddress, frame::RemoveAddress, frame::StreamHeader,
    frame::MaxData, frame::MaxStreamData, frame::MaxStreams, frame::StreamsBlocked>;

FrameType frame_ty(const Frame& f);
FrameType frame_ty(const EncodableFrame& f);
// The log texts of received and sent frames.
std::string to_string(const Frame& f);
std::string to_string(const EncodableFrame& f);

// Appends the frame; the caller has computed the room.
void encode(const EncodableFrame& f, LimitedWriter& w);
void encode(const EncodableFrame& f, GrowWriter& w);
// A STREAM frame's header on its own: every stream packet writes one, and the frame variant
// costs more to build and take apart than the header does to write.
void encode(const frame::StreamHeader& f, LimitedWriter& w);

// What the decoder reports for a bad frame.
struct InvalidFrame {
  MaybeFrame ty;
  const char* reason = "";  // "unexpected end", "invalid frame ID" or "malformed"
  // FRAME_ENCODING_ERROR with the frame type and the reason.
  TransportError to_transport_error() const;
};

namespace frame {

// Iterates the frames of one decrypted payload. After an error nothing more is decoded.
class Iter {
 public:
  explicit Iter(Bytes payload) : payload_(std::move(payload)), cur_(payload_.span()) {}
  // Nothing when no bytes remain.
  std::optional<std::expected<Frame, InvalidFrame>> next();
  // The type of the last frame read.
  MaybeFrame last_ty() const { return last_; }

 private:
  std::expected<Frame, const char*> read_body(FrameType ty);
  // The frames that carry data, nearly every one received, are read into the result in place.
  template <typename F>
  using ReadInPlace = const char* (Iter::*)(FrameType, F&);
  template <typename F>
  std::optional<std::expected<Frame, InvalidFrame>> next_in_place(FrameType ty,
                                                                  ReadInPlace<F> read);
  // Nothing, or what was wrong.
  const char* read_stream(FrameType ty, Stream& f);
  const char* read_datagram(FrameType ty, Datagram& f);
  // The rest of the payload, or as many bytes as a length before them says.
  const char* read_data(bool with_length, Bytes& out);
  std::expected<Bytes, UnexpectedEnd> take_bytes(std::size_t n);
  Bytes payload_;
  Cursor cur_;
  MaybeFrame last_;
};

template <typename W>
void Close::encode(W& w, std::size_t max_len) const {
  if (auto* app = std::get_if<ApplicationClose>(&v)) {
    write_var(w, 0x1d);
    write_var(w, app->error_code);
    const std::size_t full = app->reason.size();
    const std::size_t fixed = 3 + VarInt::size_of(full);
    const std::size_t n = max_len > fixed ? std::min(max_len - fixed, full) : 0;
    write_var(w, n);
    w.put(app->reason.data(), n);
  } else {
    const auto& c = std::get<ConnectionClose>(v);
    write_var(w, 0x1c);
    write_var(w, c.error_code.value());
    const std::uint64_t ft = c.frame_type.code();
    write_var(w, ft);
    const std::size_t full = c.reason.size();
    const std::size_t fixed = VarInt::size_of(ft) + 3 + VarInt::size_of(full);
    const std::size_t n = max_len > fixed ? std::min(max_len - fixed, full) : 0;
    write_var(w, n);
    w.put(c.reason.data(), n);
  }
}

}  // namespace frame
}  // namespace quorel_proto
