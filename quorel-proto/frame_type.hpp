// Frame kinds, their wire codes and names, and the frame type as read from the wire.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorel_proto {

enum class FrameKind : std::uint8_t {
  Padding,
  Ping,
  Ack,
  AckEcn,
  ResetStream,
  StopSending,
  Crypto,
  NewToken,
  Stream,
  MaxData,
  MaxStreamData,
  MaxStreamsBidi,
  MaxStreamsUni,
  DataBlocked,
  StreamDataBlocked,
  StreamsBlockedBidi,
  StreamsBlockedUni,
  NewConnectionId,
  RetireConnectionId,
  PathChallenge,
  PathResponse,
  ConnectionClose,
  ApplicationClose,
  HandshakeDone,
  AckFrequency,
  ImmediateAck,
  Datagram,
  ObservedIpv4Addr,
  ObservedIpv6Addr,
  PathAck,
  PathAckEcn,
  PathAbandon,
  PathStatusBackup,
  PathStatusAvailable,
  PathNewConnectionId,
  PathRetireConnectionId,
  MaxPathId,
  PathsBlocked,
  PathCidsBlocked,
  AddIpv4Address,
  AddIpv6Address,
  ReachOutAtIpv4,
  ReachOutAtIpv6,
  RemoveAddress,
};
inline constexpr std::size_t kFrameKindCount = 44;

struct UnknownFrameType {
  std::uint64_t code;
};

// A frame kind; STREAM and DATAGRAM keep their wire code (the FIN/LEN/OFF and LEN bits).
class FrameType {
 public:
  static constexpr std::uint8_t kStreamFin = 0x01, kStreamLen = 0x02, kStreamOff = 0x04;
  static constexpr std::uint8_t kDatagramLen = 0x01;

  constexpr FrameType() = default;
  constexpr FrameType(FrameKind k) : kind_(k), code_(default_code(k)) {}
  static constexpr FrameType stream(std::uint8_t bits) {
    return FrameType(FrameKind::Stream, 0x08 | (bits & 7));
  }
  static constexpr FrameType datagram(bool len) {
    return FrameType(FrameKind::Datagram, len ? 0x31 : 0x30);
  }

  static std::expected<FrameType, UnknownFrameType> try_from(std::uint64_t code);

  constexpr FrameKind kind() const { return kind_; }
  constexpr std::uint64_t to_varint() const { return code_; }
  std::string_view name() const;

  friend constexpr bool operator==(FrameType a, FrameType b) { return a.code_ == b.code_; }
  friend constexpr bool operator==(FrameType a, FrameKind k) { return a.kind_ == k; }

 private:
  constexpr FrameType(FrameKind k, std::uint64_t code) : kind_(k), code_(code) {}
  static constexpr std::uint64_t default_code(FrameKind k) {
    constexpr std::uint64_t codes[kFrameKindCount] = {
        0x00,     0x01,     0x02,   0x03,     0x04,     0x05,     0x06,     0x07,    0x08,
        0x10,     0x11,     0x12,   0x13,     0x14,     0x15,     0x16,     0x17,    0x18,
        0x19,     0x1a,     0x1b,   0x1c,     0x1d,     0x1e,     0xaf,     0x1f,    0x30,
        0x9f81a6, 0x9f81a7, 0x3e,   0x3f,     0x3e75,   0x3e76,   0x3e77,   0x3e78,  0x3e79,
        0x3e7a,   0x3e7b,   0x3e7c, 0x3d7f90, 0x3d7f91, 0x3d7f92, 0x3d7f93, 0x3d7f94};
    return codes[static_cast<std::size_t>(k)];
  }
  FrameKind kind_ = FrameKind::Padding;
  std::uint64_t code_ = 0;
};

// The frame type as read from the wire: none (code 0, or no frame type in a close), an unknown
// code, or a known kind.
class MaybeFrame {
 public:
  enum class State : std::uint8_t { None, Unknown, Known };
  constexpr MaybeFrame() = default;
  constexpr MaybeFrame(FrameType t) : state_(State::Known), type_(t) {}
  static constexpr MaybeFrame unknown(std::uint64_t code) {
    MaybeFrame m;
    m.state_ = State::Unknown;
    m.code_ = code;
    return m;
  }
  // 0 is none; other codes known or unknown.
  static MaybeFrame from_code(std::uint64_t code);

  constexpr State state() const { return state_; }
  constexpr bool is_none() const { return state_ == State::None; }
  constexpr FrameType type() const { return type_; }
  // The code written in a CONNECTION_CLOSE: 0 for none.
  constexpr std::uint64_t code() const {
    return state_ == State::None ? 0 : state_ == State::Unknown ? code_ : type_.to_varint();
  }

  // "None", "UNKNOWN(21)" or the frame name.
  std::string to_string() const;
  // "None", "Unknown(21)" or "Known(NAME)".
  std::string debug() const;

  friend constexpr bool operator==(const MaybeFrame& a, const MaybeFrame& b) {
    return a.state_ == b.state_ && a.code() == b.code();
  }

 private:
  State state_ = State::None;
  FrameType type_{};
  std::uint64_t code_ = 0;
};

}  // namespace quorel_proto
