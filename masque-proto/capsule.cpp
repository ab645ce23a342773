/*
 * Turns capsule bytes into typed records and back. Inbound, read_capsule peels Type and Length off
 * a buffer, splits out the Value and hands it to decode_capsule, which handles the datagram and
 * context capsules and passes other types to decode_cid_capsule. Outbound, the encoders check
 * their fields before touching the output, and write_capsule frames the value;
 * encode_reason_and_cid and encode_cid_pair_and_token return a bare value for the caller to frame.
 * Both directions rest on read_varint and encode_varint. Nothing is remembered between calls, so a
 * reader's progress lives only in how far its buffer was advanced.
 */
#include "masque-proto/capsule.hpp"

#include <algorithm>
#include <cstring>

#include "base/fatal.hpp"

namespace masque_proto {
namespace {

using Kind = CapsuleDecodeError::Kind;

// The error keeps a view of the text, not a copy, so the text must outlive the error. The callers
// here pass string literals.
std::unexpected<CapsuleDecodeError> malformed(std::string_view text) {
  return std::unexpected(CapsuleDecodeError::malformed(text));
}
// The value stays 0 for kinds whose message prints no number.
std::unexpected<CapsuleEncodeError> encode_error(CapsuleEncodeError::Kind kind,
                                                 std::uint64_t value = 0) {
  return std::unexpected(CapsuleEncodeError{kind, value});
}

// A context id alone, then nothing (ACK, CLOSE and ECN CLOSE share this layout).
std::expected<std::uint64_t, CapsuleDecodeError> decode_lone_context_id(
    std::span<const std::uint8_t> in, std::string_view missing, std::string_view trailing) {
  auto id = read_varint(in);
  if (!id) return malformed(missing);
  // read_varint has advanced past the id, so anything left is surplus: 05 decodes to 5, while 05
  // 00 is refused.
  if (!in.empty()) return malformed(trailing);
  return *id;
}

// Layout: Context ID varint, one version byte, then address and port only for versions 4 and 6.
// The span is a by-value cursor that shrinks as fields are taken.
std::expected<CompressionAssignCapsule, CapsuleDecodeError> decode_compression_assign(
    std::span<const std::uint8_t> in) {
  // An empty value gets its own text here; otherwise the failed varint read below would report it
  // as a cut-short Context ID.
  if (in.empty()) {
    return malformed("COMPRESSION_ASSIGN value must contain Context ID (VarInt) and IP version");
  }
  auto id = read_varint(in);
  if (!id) {
    return malformed("COMPRESSION_ASSIGN Context ID (VarInt) is cut short by the end of the value");
  }
  // Guards the in[0] read below, which would be out of range on an empty span.
  if (in.empty()) {
    return malformed("COMPRESSION_ASSIGN value must contain IP version byte after Context ID");
  }
  const std::uint8_t version = in[0];
  in = in.subspan(1);
  // Starts as the version 0 form, without a peer, and leaves that way unless the branch below
  // fills it in.
  CompressionAssignCapsule out{*id, IpVersion::Any, std::nullopt};
  if (version == 4 || version == 6) {
    const std::size_t addr_len = version == 4 ? 4 : 16;
    // Address and port are checked together, 6 bytes for IPv4 and 18 for IPv6, so the copies and
    // the port read below need no further bounds tests.
    if (in.size() < addr_len + 2) {
      return malformed(
          "COMPRESSION_ASSIGN value must contain IP Address and UDP Port for a compressed "
          "context");
    }
    base::SocketAddr peer;
    if (version == 4) {
      base::Ipv4Addr a;
      std::memcpy(a.octets.data(), in.data(), 4);
      peer.ip = a;
      out.ip_version = IpVersion::Ipv4;
    } else {
      base::Ipv6Addr a;
      std::memcpy(a.octets.data(), in.data(), 16);
      peer.ip = a;
      out.ip_version = IpVersion::Ipv6;
    }
    // The port is big-endian: 01 bb gives 0x01bb, which is 443. The bytes widen to int before the
    // shift, so the high byte is not lost.
    peer.port = static_cast<std::uint16_t>(in[addr_len] << 8 | in[addr_len + 1]);
    out.peer = peer;
    in = in.subspan(addr_len + 2);
  } else if (version != 0) {
    // Without a known version the address length is unknown too, so decoding stops here instead of
    // reaching the trailing-bytes test.
    return malformed("invalid COMPRESSION_ASSIGN IP version (allowed: 0, 4, 6)");
  }
  if (!in.empty()) return malformed("COMPRESSION_ASSIGN value has unexpected trailing bytes");
  return out;
}

// The list has no count on the wire, so assignments are read until the bytes run out. An empty
// value yields an empty list, and repeated DSCP values are kept in arrival order.
std::expected<std::vector<EcnDscpContextAssignment>, CapsuleDecodeError> decode_assignments(
    std::span<const std::uint8_t> in, std::string_view cut) {
  std::vector<EcnDscpContextAssignment> out;
  while (!in.empty()) {
    EcnDscpContextAssignment a;
    // The DSCP sits in the upper six bits, so the result cannot exceed 63. The lower two bits are
    // dropped: b8 and bb both give 46.
    a.dscp = static_cast<std::uint8_t>(in[0] >> 2);
    in = in.subspan(1);
    // The pointer order is the wire order and must match the order encode_ecn_dscp_assignments
    // writes in.
    for (std::uint64_t* id :
         {&a.not_ect_context, &a.ect_1_context, &a.ect_0_context, &a.ce_context}) {
      auto v = read_varint(in);
      // One incomplete assignment fails the whole value; those already collected are discarded.
      if (!v) return malformed(cut);
      *id = *v;
    }
    out.push_back(a);
  }
  return out;
}

// Reason varint, then the connection ID to the end of the value (no length, no bound).
template <typename Record>
std::expected<Record, CapsuleDecodeError> decode_reason_and_cid(std::span<const std::uint8_t> in,
                                                                std::string_view missing) {
  auto reason = read_varint(in);
  if (!reason) return malformed(missing);
  // Takes whatever follows the reason, possibly nothing, so an empty connection ID is accepted and
  // there is no trailing-bytes error. Record must be an aggregate whose fields are the reason,
  // then the connection ID.
  return Record{*reason, base::Bytes::copy_from(in)};
}

// A length-prefixed byte string; `cut` when the length is missing or runs past the end. The 255
// test of connection IDs runs after the bytes were taken.
std::expected<base::Bytes, CapsuleDecodeError> take_prefixed(std::span<const std::uint8_t>& in,
                                                             std::string_view cut, bool cid_bound) {
  auto len = read_varint(in);
  // The length is compared at its full 64 bits before it is narrowed to size_t, which keeps first
  // and subspan within the span.
  if (!len || *len > in.size()) return malformed(cut);
  auto bytes = base::Bytes::copy_from(in.first(static_cast<std::size_t>(*len)));
  in = in.subspan(static_cast<std::size_t>(*len));
  // A length of 255 passes and 256 fails; zero passes and yields an empty ID. The caller's cursor
  // has already moved past the bytes when this fails.
  if (cid_bound && bytes.size() > 255) {
    return malformed("Connection ID Length above the 255 QUIC invariants allow");
  }
  return bytes;
}

// Error texts for decode_cid_pair_and_token, in the order its checks run. Callers fill them by
// position, so reordering the fields would silently attach texts to the wrong failures.
struct CidTexts {
  std::string_view cid, vcid, token, trailing;
};

// Record is filled by position as connection ID, virtual connection ID, token. All three have the
// same type, so a record with its fields in another order would still compile and hold swapped
// values.
template <typename Record>
std::expected<Record, CapsuleDecodeError> decode_cid_pair_and_token(
    std::span<const std::uint8_t> in, const CidTexts& t) {
  auto cid = take_prefixed(in, t.cid, true);
  if (!cid) return std::unexpected(cid.error());
  auto vcid = take_prefixed(in, t.vcid, true);
  if (!vcid) return std::unexpected(vcid.error());
  // The token has no bound of its own beyond the end of the value, and may be empty.
  auto token = take_prefixed(in, t.token, false);
  if (!token) return std::unexpected(token.error());
  if (!in.empty()) return malformed(t.trailing);
  return Record{std::move(*cid), std::move(*vcid), std::move(*token)};
}

// Second stage of decode_capsule, for the connection-ID types. Byte strings are copied into the
// records, so results do not depend on the input span.
std::expected<Capsule, CapsuleDecodeError> decode_cid_capsule(std::uint64_t type,
                                                              std::span<const std::uint8_t> in) {
  namespace t = capsule_type;
  switch (type) {
    case t::kRegisterClientCid:
      return decode_reason_and_cid<RegisterClientCidCapsule>(
          in, "REGISTER_CLIENT_CID value must contain the Reason varint");
    case t::kRejectClientCid:
      return decode_reason_and_cid<RejectClientCidCapsule>(
          in, "REJECT_CLIENT_CID value must contain the Reason varint");
    case t::kRejectTargetCid:
      return decode_reason_and_cid<RejectTargetCidCapsule>(
          in, "REJECT_TARGET_CID value must contain the Reason varint");
    case t::kCloseClientCid:
      return decode_reason_and_cid<CloseClientCidCapsule>(
          in, "CLOSE_CLIENT_CID value must contain the Reason varint");
    case t::kCloseTargetCid:
      return decode_reason_and_cid<CloseTargetCidCapsule>(
          in, "CLOSE_TARGET_CID value must contain the Reason varint");
    // The connection ID carries a length here, unlike in the other capsules that start with a
    // reason, because a token follows it and the end of the value cannot mark where it stops.
    case t::kRegisterTargetCid: {
      auto reason = read_varint(in);
      if (!reason) return malformed("REGISTER_TARGET_CID value must contain the Reason varint");
      auto cid = take_prefixed(in, "REGISTER_TARGET_CID value ends inside the Connection ID", true);
      if (!cid) return std::unexpected(cid.error());
      auto token = take_prefixed(
          in, "REGISTER_TARGET_CID value ends inside the Stateless Reset Token", false);
      if (!token) return std::unexpected(token.error());
      if (!in.empty()) return malformed("REGISTER_TARGET_CID value has unexpected trailing bytes");
      return RegisterTargetCidCapsule{*reason, std::move(*cid), std::move(*token)};
    }
    // Carries no token, so it cannot use decode_cid_pair_and_token.
    case t::kAckClientCid: {
      auto cid = take_prefixed(in, "ACK_CLIENT_CID value ends inside the Connection ID", true);
      if (!cid) return std::unexpected(cid.error());
      auto vcid =
          take_prefixed(in, "ACK_CLIENT_CID value ends inside the Virtual Connection ID", true);
      if (!vcid) return std::unexpected(vcid.error());
      if (!in.empty()) return malformed("ACK_CLIENT_CID value has unexpected trailing bytes");
      return AckClientCidCapsule{std::move(*cid), std::move(*vcid)};
    }
    case t::kAckClientVcid:
      return decode_cid_pair_and_token<AckClientVcidCapsule>(
          in, {"ACK_CLIENT_VCID value ends inside the Connection ID",
               "ACK_CLIENT_VCID value ends inside the Virtual Connection ID",
               "ACK_CLIENT_VCID value ends inside the Stateless Reset Token",
               "ACK_CLIENT_VCID value has unexpected trailing bytes"});
    case t::kAckTargetCid:
      return decode_cid_pair_and_token<AckTargetCidCapsule>(
          in, {"ACK_TARGET_CID value ends inside the Connection ID",
               "ACK_TARGET_CID value ends inside the Virtual Connection ID",
               "ACK_TARGET_CID value ends inside the Stateless Reset Token",
               "ACK_TARGET_CID value has unexpected trailing bytes"});
    // Any varint is accepted as the maximum, including 0.
    case t::kMaxConnectionIds: {
      auto max = read_varint(in);
      if (!max) {
        return malformed("MAX_CONNECTION_IDS value must contain the Maximum Connection IDs varint");
      }
      if (!in.empty()) return malformed("MAX_CONNECTION_IDS value has unexpected trailing bytes");
      return MaxConnectionIdsCapsule{*max};
    }
    default:
      // read_capsule recognises this kind and skips the capsule. The type is carried along for the
      // message.
      return std::unexpected(CapsuleDecodeError{Kind::UnsupportedType, type, {}});
  }
}

std::expected<void, CapsuleEncodeError> write_context_capsule(std::uint64_t type,
                                                              std::uint64_t context_id,
                                                              base::BytesMut& out) {
  // Tested here because encode_varint would end in base::fatal on such a value instead of
  // returning an error.
  if (context_id > kMaxVarint) return encode_error(CapsuleEncodeError::Kind::VarIntBoundsExceeded);
  // Eight bytes hold the longest varint.
  std::uint8_t value[8];
  const std::size_t n = encode_varint(value, context_id);
  write_capsule(out, type, std::span<const std::uint8_t>(value, n));
  return {};
}

void put_u8(base::BytesMut& out, std::uint8_t b) {
  put_bytes(out, std::span(&b, 1));
}

}  // namespace

// ---- varints --------------------------------------------------------------------------------

std::size_t varint_size(std::uint64_t v) {
  // Two bits of the first byte encode the size, which leaves 6, 14, 30 or 62 bits for the value.
  // So 63 takes one byte, 64 takes two and 16384 takes four.
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  base::fatal("value too large for varint encoding");
}

std::size_t encode_varint(std::uint8_t* out, std::uint64_t v) {
  const std::size_t n = varint_size(v);
  // The prefix is the base-2 logarithm of the size, which read_varint reverses with a shift.
  const std::uint64_t prefix = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  // Writes the most significant byte first. For 300 the size is 2, the bytes are 01 2c, and the
  // prefix 1 then turns the first into 41.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  out[0] = static_cast<std::uint8_t>((out[0] & 0x3f) | (prefix << 6));
  return n;
}

void write_varint(base::BytesMut& out, std::uint64_t v) {
  std::uint8_t b[8];
  const std::size_t n = encode_varint(b, v);
  put_bytes(out, std::span<const std::uint8_t>(b, n));
}

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t>& in) {
  if (in.empty()) return std::nullopt;
  // The top two bits give the size as a power of two: 41 has 01 there, so the varint is 2 bytes
  // long.
  const std::size_t n = std::size_t{1} << (in[0] >> 6);
  // Tested before anything is consumed, so a caller can retry from the same position once more
  // bytes have arrived.
  if (in.size() < n) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  // Continuing with 41 2c: the first byte contributes 1, and (1 << 8) | 0x2c is 300. Longer forms
  // than needed are accepted, so 40 05 reads as 5.
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  in = in.subspan(n);
  return v;
}

void put_bytes(base::BytesMut& out, std::span<const std::uint8_t> bytes) {
  // A refused append ends in base::fatal, which is why the writers built on this have no result to
  // check.
  if (!out.put(bytes)) base::fatal("capsule buffers carry no write limit");
}

// ---- errors ---------------------------------------------------------------------------------

std::string CapsuleDecodeError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "unexpected end of buffer";
    case Kind::UnsupportedType:
      return fmt::format("unsupported capsule type: {}", value);
    case Kind::Malformed:
      return std::string(text);
    case Kind::ValueTooLarge:
      return fmt::format("capsule value length {} exceeds maximum {}", value,
                         MAX_CAPSULE_VALUE_LEN);
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

std::string CapsuleEncodeError::message() const {
  switch (kind) {
    case Kind::VarIntBoundsExceeded:
      return "value too large for varint encoding";
    case Kind::IpVersionMismatch:
      return "COMPRESSION_ASSIGN IP version does not match the assigned peer address";
    case Kind::InvalidDscp:
      return fmt::format("ECN/DSCP context assignment carries a DSCP value above 63 ({})", value);
    case Kind::ConnectionIdTooLong:
      return fmt::format("Connection ID of {} bytes exceeds the 255 the wire format allows", value);
  }
  return {};
}

std::uint64_t capsule_type_of(const Capsule& capsule) {
  // Indexed by the variant's alternative number, so the order must mirror the Capsule alternatives
  // exactly: index 0 is DATAGRAM and index 16 is MAX_CONNECTION_IDS. An alternative added in the
  // middle of one list but not the other would shift the type of those after it.
  static constexpr std::uint64_t kTypes[] = {capsule_type::kDatagram,
                                             capsule_type::kCompressionAssign,
                                             capsule_type::kCompressionAck,
                                             capsule_type::kCompressionClose,
                                             capsule_type::kEcnDscpContextAssign,
                                             capsule_type::kEcnDscpContextAck,
                                             capsule_type::kEcnDscpContextClose,
                                             capsule_type::kRegisterClientCid,
                                             capsule_type::kRegisterTargetCid,
                                             capsule_type::kAckClientCid,
                                             capsule_type::kAckClientVcid,
                                             capsule_type::kAckTargetCid,
                                             capsule_type::kRejectClientCid,
                                             capsule_type::kRejectTargetCid,
                                             capsule_type::kCloseClientCid,
                                             capsule_type::kCloseTargetCid,
                                             capsule_type::kMaxConnectionIds};
  return kTypes[capsule.index()];
}

// ---- framing --------------------------------------------------------------------------------

void write_capsule(base::BytesMut& out, std::uint64_t type, std::span<const std::uint8_t> value) {
  if (type > kMaxVarint) base::fatal("capsule type ids fit in a varint");
  if (value.size() > kMaxVarint) base::fatal("capsule values are bounded by MAX_CAPSULE_VALUE_LEN");
  // Asks for the whole capsule's room at once. Type 0x11 with a 7-byte value needs 1 + 1 + 7 = 9
  // bytes; the 0xffe8xx types take 4 bytes for the type alone.
  out.reserve(varint_size(type) + varint_size(value.size()) + value.size());
  write_varint(out, type);
  write_varint(out, value.size());
  put_bytes(out, value);
}

std::expected<Capsule, CapsuleDecodeError> read_capsule(base::Bytes& buffer) {
  // Repeats only to step over unsupported capsules. Each round consumes at least a header, so the
  // loop ends. Capsules skipped earlier in a call stay consumed even if that call then returns
  // UnexpectedEnd.
  for (;;) {
    // Parsing moves this span, not the buffer, so the early returns below leave the current
    // capsule in place.
    std::span<const std::uint8_t> in = buffer.span();
    auto type = read_varint(in);
    // A default-constructed error has kind UnexpectedEnd.
    if (!type) return std::unexpected(CapsuleDecodeError{});
    auto len = read_varint(in);
    if (!len) return std::unexpected(CapsuleDecodeError{});
    // Must come before the completeness test, or an oversized capsule would look merely unfinished
    // and the caller would keep waiting for its bytes. A length of exactly 65536 is allowed.
    if (*len > MAX_CAPSULE_VALUE_LEN) {
      return std::unexpected(CapsuleDecodeError{Kind::ValueTooLarge, *len, {}});
    }
    if (in.size() < *len) return std::unexpected(CapsuleDecodeError{});
    // The bytes the two varints took, whatever their form. For 11 02 02 00 the buffer has 4 bytes
    // and the span 2, so the header is 2 and the value is 02 00.
    const std::size_t header = buffer.size() - in.size();
    buffer.advance(header);
    base::Bytes value = buffer.split_to(static_cast<std::size_t>(*len));
    auto decoded = decode_capsule(*type, std::move(value));
    // A malformed capsule is returned, not skipped; its bytes are already gone, so the next call
    // starts at the following capsule.
    if (!decoded && decoded.error().kind == Kind::UnsupportedType) continue;
    return decoded;
  }
}

std::expected<Capsule, CapsuleDecodeError> read_capsule(RecvBuffer& buffer) {
  return read_capsule(buffer.bytes());
}

std::expected<Capsule, CapsuleDecodeError> decode_capsule(std::uint64_t type, base::Bytes value) {
  namespace t = capsule_type;
  // The span views the storage of value, which this function holds until it returns. The decoders
  // copy what they keep.
  std::span<const std::uint8_t> in = value.span();
  switch (type) {
    case t::kDatagram:
      // The value itself becomes the payload, with no parsing, so an empty datagram is valid.
      return DatagramCapsule{std::move(value)};
    case t::kCompressionAssign:
      return decode_compression_assign(in);
    case t::kCompressionAck: {
      auto id = decode_lone_context_id(in, "COMPRESSION_ACK value must contain Context ID (VarInt)",
                                       "COMPRESSION_ACK value has unexpected trailing bytes");
      if (!id) return std::unexpected(id.error());
      return CompressionAckCapsule{*id};
    }
    case t::kCompressionClose: {
      auto id =
          decode_lone_context_id(in, "COMPRESSION_CLOSE value must contain Context ID (VarInt)",
                                 "COMPRESSION_CLOSE value has unexpected trailing bytes");
      if (!id) return std::unexpected(id.error());
      return CompressionCloseCapsule{*id};
    }
    case t::kEcnDscpContextAssign: {
      auto a = decode_assignments(
          in, "ECN_DSCP_CONTEXT_ASSIGN value ends in the middle of an assignment");
      if (!a) return std::unexpected(a.error());
      return EcnDscpContextAssignCapsule{std::move(*a)};
    }
    case t::kEcnDscpContextAck: {
      auto a =
          decode_assignments(in, "ECN_DSCP_CONTEXT_ACK value ends in the middle of an assignment");
      if (!a) return std::unexpected(a.error());
      return EcnDscpContextAckCapsule{std::move(*a)};
    }
    case t::kEcnDscpContextClose: {
      auto id = decode_lone_context_id(
          in, "ECN_DSCP_CONTEXT_CLOSE value must contain Context ID (VarInt)",
          "ECN_DSCP_CONTEXT_CLOSE value has unexpected trailing bytes");
      if (!id) return std::unexpected(id.error());
      return EcnDscpContextCloseCapsule{*id};
    }
    default:
      // Types not listed above end up here, including ones that are unknown altogether.
      return decode_cid_capsule(type, in);
  }
}

// ---- encoders -------------------------------------------------------------------------------

std::expected<void, CapsuleEncodeError> encode_compression_assign(
    const CompressionAssignCapsule& record, base::BytesMut& out) {
  // The version is derived from the peer and compared with the record's own, so a record marked
  // Ipv4 without a peer, or Any with one, is refused.
  const IpVersion implied = !record.peer              ? IpVersion::Any
                            : record.peer->ip.is_v4() ? IpVersion::Ipv4
                                                      : IpVersion::Ipv6;
  if (record.ip_version != implied)
    return encode_error(CapsuleEncodeError::Kind::IpVersionMismatch);
  if (record.context_id > kMaxVarint) {
    return encode_error(CapsuleEncodeError::Kind::VarIntBoundsExceeded);
  }
  // Room for the largest form, 27 bytes: longest varint, version byte, IPv6 address and port.
  std::uint8_t value[8 + 1 + 16 + 2];
  std::size_t n = encode_varint(value, record.context_id);
  // The enumerators have the wire values 0, 4 and 6, so the cast is the whole encoding.
  value[n++] = static_cast<std::uint8_t>(record.ip_version);
  if (record.peer) {
    if (record.peer->ip.is_v4()) {
      std::memcpy(value + n, record.peer->ip.v4().octets.data(), 4);
      n += 4;
    } else {
      std::memcpy(value + n, record.peer->ip.v6().octets.data(), 16);
      n += 16;
    }
    // High byte first, as decode_compression_assign expects.
    value[n++] = static_cast<std::uint8_t>(record.peer->port >> 8);
    value[n++] = static_cast<std::uint8_t>(record.peer->port);
  }
  write_capsule(out, capsule_type::kCompressionAssign, std::span<const std::uint8_t>(value, n));
  return {};
}

base::Bytes encode_uncompressed_context_assign() {
  // Type 0x11, length 2, context id 2, version 0: the same bytes encode_compression_assign
  // produces for that record. A change to that layout must be repeated here.
  static constexpr std::uint8_t kBytes[] = {0x11, 0x02, 0x02, 0x00};
  return base::Bytes::copy_from(kBytes);
}

std::expected<void, CapsuleEncodeError> encode_compression_ack(std::uint64_t context_id,
                                                               base::BytesMut& out) {
  return write_context_capsule(capsule_type::kCompressionAck, context_id, out);
}

std::expected<void, CapsuleEncodeError> encode_compression_close(std::uint64_t context_id,
                                                                 base::BytesMut& out) {
  return write_context_capsule(capsule_type::kCompressionClose, context_id, out);
}

std::expected<void, CapsuleEncodeError> encode_ecn_dscp_context_close(std::uint64_t context_id,
                                                                      base::BytesMut& out) {
  return write_context_capsule(capsule_type::kEcnDscpContextClose, context_id, out);
}

std::expected<void, CapsuleEncodeError> encode_ecn_dscp_assignments(
    std::uint64_t type, std::span<const EcnDscpContextAssignment> assignments,
    base::BytesMut& out) {
  // Collected separately because the length goes before the value, and so that a bad assignment
  // late in the list leaves out untouched. An empty list still writes a capsule, with a
  // zero-length value.
  base::BytesMut value;
  for (const auto& a : assignments) {
    // A larger DSCP would lose its top bits in the shift below: 64 << 2 is 256, which becomes 0 in
    // a byte.
    if (a.dscp > 63) return encode_error(CapsuleEncodeError::Kind::InvalidDscp, a.dscp);
    // All four ids are checked before any is written, since write_varint does not return an error
    // for an oversized one.
    for (std::uint64_t id : {a.not_ect_context, a.ect_1_context, a.ect_0_context, a.ce_context}) {
      if (id > kMaxVarint) return encode_error(CapsuleEncodeError::Kind::VarIntBoundsExceeded);
    }
    // Places the DSCP in the upper six bits and leaves the lower two zero: 46 becomes b8.
    put_u8(value, static_cast<std::uint8_t>(a.dscp << 2));
    for (std::uint64_t id : {a.not_ect_context, a.ect_1_context, a.ect_0_context, a.ce_context}) {
      write_varint(value, id);
    }
  }
  write_capsule(out, type, value.span());
  return {};
}

std::expected<void, CapsuleEncodeError> encode_register_target_cid(
    const RegisterTargetCidCapsule& record, base::BytesMut& out) {
  using K = CapsuleEncodeError::Kind;
  // All three checks precede any writing, so out is unchanged on failure.
  if (record.reason > kMaxVarint) return encode_error(K::VarIntBoundsExceeded);
  if (record.connection_id.size() > 255) {
    return encode_error(K::ConnectionIdTooLong, record.connection_id.size());
  }
  if (record.stateless_reset_token.size() > kMaxVarint)
    return encode_error(K::VarIntBoundsExceeded);
  base::BytesMut value;
  write_varint(value, record.reason);
  // The length lets the decoder find where the connection ID ends and the token's own length
  // begins.
  write_varint(value, record.connection_id.size());
  put_bytes(value, record.connection_id);
  write_varint(value, record.stateless_reset_token.size());
  put_bytes(value, record.stateless_reset_token);
  write_capsule(out, capsule_type::kRegisterTargetCid, value.span());
  return {};
}

std::expected<base::Bytes, CapsuleEncodeError> encode_reason_and_cid(
    std::uint64_t reason, std::span<const std::uint8_t> connection_id) {
  if (reason > kMaxVarint) return encode_error(CapsuleEncodeError::Kind::VarIntBoundsExceeded);
  base::BytesMut value(varint_size(reason) + connection_id.size());
  write_varint(value, reason);
  // No length is written: the decoder takes everything after the reason as the connection ID, so
  // nothing may be appended after it.
  put_bytes(value, connection_id);
  // This is only the value; the caller picks the type and frames it with write_capsule.
  return value.freeze();
}

std::expected<base::Bytes, CapsuleEncodeError> encode_cid_pair_and_token(
    std::span<const std::uint8_t> connection_id, std::span<const std::uint8_t> virtual_cid,
    std::span<const std::uint8_t> token) {
  using K = CapsuleEncodeError::Kind;
  // Both IDs report the same kind, and the value is the size of the first one that is too long.
  if (connection_id.size() > 255) return encode_error(K::ConnectionIdTooLong, connection_id.size());
  if (virtual_cid.size() > 255) return encode_error(K::ConnectionIdTooLong, virtual_cid.size());
  if (token.size() > kMaxVarint) return encode_error(K::VarIntBoundsExceeded);
  base::BytesMut value;
  // The order and length prefixes mirror decode_cid_pair_and_token. Parts of 2, 1 and 0 bytes give
  // 3 + 2 + 1 = 6 bytes, the empty token being a single 00.
  for (auto part : {connection_id, virtual_cid, token}) {
    write_varint(value, part.size());
    put_bytes(value, part);
  }
  return value.freeze();
}

}  // namespace masque_proto
