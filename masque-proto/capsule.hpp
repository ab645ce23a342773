// Capsule framing (Type, Length, Value) for every capsule stream of the system, the typed value
// decoder, and the encoders of the context and connection-ID capsules the client sends.
//
// Integers are QUIC varints: writers emit the shortest form, readers take any form. Decoders never
// abort on outside input: they return a `CapsuleDecodeError` carrying one fixed text. Encoders
// return a `CapsuleEncodeError` and append nothing when they fail. Everything here is pure and
// callable from any thread on distinct buffers.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "masque-proto/recv_buffer.hpp"

namespace masque_proto {

// ---- varints --------------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Encoded size of `v` (1, 2, 4 or 8). Precondition: v <= kMaxVarint.
std::size_t varint_size(std::uint64_t v);
// Appends the shortest encoding of `v`. A value above kMaxVarint is a broken invariant.
void write_varint(base::BytesMut& out, std::uint64_t v);
// Writes the shortest encoding of `v` to `out` (room for 8 bytes) and returns its size.
std::size_t encode_varint(std::uint8_t* out, std::uint64_t v);
// Reads one varint from the front of `in` and advances it; nothing when the bytes end first
// (then `in` is left unchanged).
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t>& in);

// ---- capsule types and records --------------------------------------------------------------

inline constexpr std::size_t MAX_CAPSULE_VALUE_LEN = 65536;

namespace capsule_type {
inline constexpr std::uint64_t kDatagram = 0x00;
inline constexpr std::uint64_t kCompressionAssign = 0x11;
inline constexpr std::uint64_t kCompressionAck = 0x12;
inline constexpr std::uint64_t kCompressionClose = 0x13;
inline constexpr std::uint64_t kEcnDscpContextAssign = 0x14;
inline constexpr std::uint64_t kEcnDscpContextAck = 0x15;
inline constexpr std::uint64_t kEcnDscpContextClose = 0x16;
inline constexpr std::uint64_t kRegisterClientCid = 0xffe800;
inline constexpr std::uint64_t kRegisterTargetCid = 0xffe801;
inline constexpr std::uint64_t kAckClientCid = 0xffe802;
inline constexpr std::uint64_t kAckClientVcid = 0xffe803;
inline constexpr std::uint64_t kAckTargetCid = 0xffe804;
inline constexpr std::uint64_t kRejectClientCid = 0xffe805;
inline constexpr std::uint64_t kRejectTargetCid = 0xffe806;
inline constexpr std::uint64_t kCloseClientCid = 0xffe807;
inline constexpr std::uint64_t kCloseTargetCid = 0xffe808;
inline constexpr std::uint64_t kMaxConnectionIds = 0xffe809;
}  // namespace capsule_type

// The wire byte of a COMPRESSION_ASSIGN's IP Version.
enum class IpVersion : std::uint8_t { Any = 0, Ipv4 = 4, Ipv6 = 6 };

struct DatagramCapsule {
  base::Bytes payload;
  friend bool operator==(const DatagramCapsule&, const DatagramCapsule&) = default;
};
struct CompressionAssignCapsule {
  std::uint64_t context_id = 0;
  IpVersion ip_version = IpVersion::Any;
  std::optional<base::SocketAddr> peer;  // absent exactly for IpVersion::Any
  friend bool operator==(const CompressionAssignCapsule&,
                         const CompressionAssignCapsule&) = default;
};
struct CompressionAckCapsule {
  std::uint64_t context_id = 0;
  friend bool operator==(const CompressionAckCapsule&, const CompressionAckCapsule&) = default;
};
struct CompressionCloseCapsule {
  std::uint64_t context_id = 0;
  friend bool operator==(const CompressionCloseCapsule&, const CompressionCloseCapsule&) = default;
};
// One DSCP value with the context ids of the four ECN codepoints, in codepoint order.
struct EcnDscpContextAssignment {
  std::uint8_t dscp = 0;  // 0..=63
  std::uint64_t not_ect_context = 0;
  std::uint64_t ect_1_context = 0;
  std::uint64_t ect_0_context = 0;
  std::uint64_t ce_context = 0;
  friend bool operator==(const EcnDscpContextAssignment&,
                         const EcnDscpContextAssignment&) = default;
};
struct EcnDscpContextAssignCapsule {
  std::vector<EcnDscpContextAssignment> assignments;
  friend bool operator==(const EcnDscpContextAssignCapsule&,
                         const EcnDscpContextAssignCapsule&) = default;
};
struct EcnDscpContextAckCapsule {
  std::vector<EcnDscpContextAssignment> assignments;
  friend bool operator==(const EcnDscpContextAckCapsule&,
                         const EcnDscpContextAckCapsule&) = default;
};
struct EcnDscpContextCloseCapsule {
  std::uint64_t context_id = 0;
  friend bool operator==(const EcnDscpContextCloseCapsule&,
                         const EcnDscpContextCloseCapsule&) = default;
};

// The connection-ID capsules of QUIC-aware forwarding.
struct RegisterClientCidCapsule {
  std::uint64_t reason = 0;
  base::Bytes connection_id;
  friend bool operator==(const RegisterClientCidCapsule&,
                         const RegisterClientCidCapsule&) = default;
};
struct RegisterTargetCidCapsule {
  std::uint64_t reason = 0;
  base::Bytes connection_id;
  base::Bytes stateless_reset_token;
  friend bool operator==(const RegisterTargetCidCapsule&,
                         const RegisterTargetCidCapsule&) = default;
};
struct AckClientCidCapsule {
  base::Bytes connection_id;
  base::Bytes virtual_connection_id;
  friend bool operator==(const AckClientCidCapsule&, const AckClientCidCapsule&) = default;
};
struct AckClientVcidCapsule {
  base::Bytes connection_id;
  base::Bytes virtual_connection_id;
  base::Bytes stateless_reset_token;
  friend bool operator==(const AckClientVcidCapsule&, const AckClientVcidCapsule&) = default;
};
struct AckTargetCidCapsule {
  base::Bytes connection_id;
  base::Bytes virtual_connection_id;
  base::Bytes stateless_reset_token;
  friend bool operator==(const AckTargetCidCapsule&, const AckTargetCidCapsule&) = default;
};
// REJECT_* and CLOSE_* share the layout Reason, then the connection ID to the end.
struct RejectClientCidCapsule {
  std::uint64_t reason = 0;
  base::Bytes connection_id;
  friend bool operator==(const RejectClientCidCapsule&, const RejectClientCidCapsule&) = default;
};
struct RejectTargetCidCapsule {
  std::uint64_t reason = 0;
  base::Bytes connection_id;
  friend bool operator==(const RejectTargetCidCapsule&, const RejectTargetCidCapsule&) = default;
};
struct CloseClientCidCapsule {
  std::uint64_t reason = 0;
  base::Bytes connection_id;
  friend bool operator==(const CloseClientCidCapsule&, const CloseClientCidCapsule&) = default;
};
struct CloseTargetCidCapsule {
  std::uint64_t reason = 0;
  base::Bytes connection_id;
  friend bool operator==(const CloseTargetCidCapsule&, const CloseTargetCidCapsule&) = default;
};
struct MaxConnectionIdsCapsule {
  std::uint64_t maximum = 0;
  friend bool operator==(const MaxConnectionIdsCapsule&, const MaxConnectionIdsCapsule&) = default;
};

using Capsule =
    std::variant<DatagramCapsule, CompressionAssignCapsule, CompressionAckCapsule,
                 CompressionCloseCapsule, EcnDscpContextAssignCapsule, EcnDscpContextAckCapsule,
                 EcnDscpContextCloseCapsule, RegisterClientCidCapsule, RegisterTargetCidCapsule,
                 AckClientCidCapsule, AckClientVcidCapsule, AckTargetCidCapsule,
                 RejectClientCidCapsule, RejectTargetCidCapsule, CloseClientCidCapsule,
                 CloseTargetCidCapsule, MaxConnectionIdsCapsule>;

// The wire type of a capsule record.
std::uint64_t capsule_type_of(const Capsule& capsule);

// ---- errors ---------------------------------------------------------------------------------

// Display texts:
//   UnexpectedEnd   "unexpected end of buffer"
//   UnsupportedType "unsupported capsule type: {type}"
//   Malformed       the fixed text
//   ValueTooLarge   "capsule value length {length} exceeds maximum 65536"
struct CapsuleDecodeError {
  enum class Kind { UnexpectedEnd, UnsupportedType, Malformed, ValueTooLarge };
  Kind kind = Kind::UnexpectedEnd;
  std::uint64_t value = 0;  // the type (UnsupportedType) or the declared length (ValueTooLarge)
  std::string_view text;    // Malformed

  static CapsuleDecodeError malformed(std::string_view text) { return {Kind::Malformed, 0, text}; }
  std::string message() const;
  friend bool operator==(const CapsuleDecodeError&, const CapsuleDecodeError&) = default;
};

// Display texts:
//   VarIntBoundsExceeded  "value too large for varint encoding"
//   IpVersionMismatch     "COMPRESSION_ASSIGN IP version does not match the assigned peer address"
//   InvalidDscp           "ECN/DSCP context assignment carries a DSCP value above 63 ({dscp})"
//   ConnectionIdTooLong   "Connection ID of {len} bytes exceeds the 255 the wire format allows"
struct CapsuleEncodeError {
  enum class Kind { VarIntBoundsExceeded, IpVersionMismatch, InvalidDscp, ConnectionIdTooLong };
  Kind kind = Kind::VarIntBoundsExceeded;
  std::uint64_t value = 0;  // the DSCP or the connection ID length

  std::string message() const;
  friend bool operator==(const CapsuleEncodeError&, const CapsuleEncodeError&) = default;
};

// ---- framing --------------------------------------------------------------------------------

// Appends Type, Length and Value. A type or value length of 2^62 or more is a broken invariant
// (the 65536 bound is the callers', not the writer's).
void write_capsule(base::BytesMut& out, std::uint64_t type, std::span<const std::uint8_t> value);

// Takes the next capsule off the front of `buffer`:
// - `UnexpectedEnd`: the buffer does not hold a whole capsule yet; nothing consumed.
// - `ValueTooLarge`: the declared length exceeds MAX_CAPSULE_VALUE_LEN; nothing consumed, so
//   every later call reports the same and the stream's framing is never lost. The owner fails
//   the stream.
// - `Malformed`: the whole capsule was consumed.
// Capsules of a type with no decoder are consumed and skipped. A DATAGRAM payload shares the
// buffer's storage (no copy).
std::expected<Capsule, CapsuleDecodeError> read_capsule(RecvBuffer& buffer);
std::expected<Capsule, CapsuleDecodeError> read_capsule(base::Bytes& buffer);

// Decodes one capsule value; `UnsupportedType` for a type it does not know, else `Malformed`
// with the fixed text of the first check that fails.
std::expected<Capsule, CapsuleDecodeError> decode_capsule(std::uint64_t type, base::Bytes value);

// ---- encoders -------------------------------------------------------------------------------

// `IpVersionMismatch` when the version is not the one the peer implies (tested first), then
// `VarIntBoundsExceeded` for a context id of 2^62 or more.
std::expected<void, CapsuleEncodeError> encode_compression_assign(
    const CompressionAssignCapsule& record, base::BytesMut& out);
// COMPRESSION_ASSIGN of context 2 with IP version 0: 11 02 02 00.
base::Bytes encode_uncompressed_context_assign();
std::expected<void, CapsuleEncodeError> encode_compression_ack(std::uint64_t context_id,
                                                               base::BytesMut& out);
std::expected<void, CapsuleEncodeError> encode_compression_close(std::uint64_t context_id,
                                                                 base::BytesMut& out);
std::expected<void, CapsuleEncodeError> encode_ecn_dscp_context_close(std::uint64_t context_id,
                                                                      base::BytesMut& out);
// One capsule of `type` (ECN_DSCP_CONTEXT_ASSIGN or _ACK) carrying all assignments in order.
std::expected<void, CapsuleEncodeError> encode_ecn_dscp_assignments(
    std::uint64_t type, std::span<const EcnDscpContextAssignment> assignments, base::BytesMut& out);

// REGISTER_TARGET_CID: reason range, then the CID's 255 bound, then the token length.
std::expected<void, CapsuleEncodeError> encode_register_target_cid(
    const RegisterTargetCidCapsule& record, base::BytesMut& out);
// The value Reason + CID (REGISTER_CLIENT_CID, REJECT_*, CLOSE_*); the CID is not bounded.
std::expected<base::Bytes, CapsuleEncodeError> encode_reason_and_cid(
    std::uint64_t reason, std::span<const std::uint8_t> connection_id);
// The value of ACK_CLIENT_VCID / ACK_TARGET_CID.
std::expected<base::Bytes, CapsuleEncodeError> encode_cid_pair_and_token(
    std::span<const std::uint8_t> connection_id, std::span<const std::uint8_t> virtual_cid,
    std::span<const std::uint8_t> token);

// Appends every byte of `bytes`; the buffers used here carry no write limit.
void put_bytes(base::BytesMut& out, std::span<const std::uint8_t> bytes);

}  // namespace masque_proto

template <>
struct fmt::formatter<masque_proto::CapsuleDecodeError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const masque_proto::CapsuleDecodeError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<masque_proto::CapsuleEncodeError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const masque_proto::CapsuleEncodeError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
