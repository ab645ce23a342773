/*
 * Checks the capsule wire format byte by byte, from the integers that make up a frame to whole
 * records. The varint tests come first, because types, lengths and most fields are varints. The
 * framing tests drive read_capsule over a RecvBuffer and watch how much of it each outcome
 * consumes, while the value tests call decode_capsule with no frame around the bytes. The encoding
 * tests compare output with literal hex and require a refused encode to leave its output buffer
 * empty. Fixtures are hex strings, so a failure prints bytes that can be set against the expected
 * ones.
 */
#include "masque-proto/capsule.hpp"

#include <gtest/gtest.h>

#include "masque-proto/test_util.hpp"

namespace masque_proto {
namespace {

using testing::hex;
using testing::hex_bytes;
using testing::to_hex;

std::string varint_hex(std::uint64_t v) {
  base::BytesMut out;
  write_varint(out, v);
  return to_hex(out.span());
}

TEST(Varint, WritesTheShortestFormAtEachBoundary) {
  // The rows sit on both sides of each size change. The top two bits of the first byte give the
  // length (00, 01, 10, 11 for 1, 2, 4, 8 bytes), so 64 no longer fits six bits and becomes 0x4000
  // | 0x40 = 4040, and 16384 becomes 0x80000000 | 0x4000 = 80004000.
  struct Case {
    std::uint64_t v;
    const char* hex;
  } cases[] = {{0, "00"},
               {63, "3f"},
               {64, "4040"},
               {16383, "7fff"},
               {16384, "80004000"},
               {(1u << 30) - 1, "bfffffff"},
               {1u << 30, "c000000040000000"},
               {kMaxVarint, "ffffffffffffffff"}};
  for (const auto& c : cases) {
    EXPECT_EQ(varint_hex(c.v), c.hex) << c.v;
    // Two hex digits stand for one byte, so this holds varint_size to the length write_varint
    // really produced.
    EXPECT_EQ(varint_size(c.v) * 2, std::string(c.hex).size()) << c.v;
  }
}

TEST(Varint, ReadsTheRfc9000SampleEncodingsAndNonShortestForms) {
  // A value may arrive in a longer form than it needs: 25 and 4025 both read as 37, since 0x4025
  // without its two length bits is 0x25. A reader that insisted on the shortest form would fail
  // the last rows.
  struct Case {
    const char* hex;
    std::uint64_t v;
  } cases[] = {{"c2197c5eff14e88c", 151288809941952652ull},
               {"9d7f3e7d", 494878333},
               {"7bbd", 15293},
               {"25", 37},
               {"4025", 37},
               {"4002", 2},
               {"80000002", 2},
               {"c000000000000002", 2}};
  for (const auto& c : cases) {
    // The span below only views these bytes, so they need a named local that outlives the read.
    auto bytes = hex(c.hex);
    std::span<const std::uint8_t> in(bytes);
    EXPECT_EQ(read_varint(in), c.v) << c.hex;
    // read_varint takes the span by reference and moves its start past what it read; an empty span
    // shows that the whole encoding was used.
    EXPECT_TRUE(in.empty());
  }
  // Besides the empty input, each prefix promises more than it holds: 40 announces two bytes and
  // has one, 9d announces four and has three, c2 announces eight and has seven.
  for (const char* cut : {"", "40", "9d7f3e", "c2197c5eff14e8"}) {
    auto bytes = hex(cut);
    std::span<const std::uint8_t> in(bytes);
    EXPECT_EQ(read_varint(in), std::nullopt) << cut;
    EXPECT_EQ(in.size(), bytes.size()) << "a failed read consumes nothing";
  }
}

// ---- framing --------------------------------------------------------------------------------

TEST(ReadCapsule, AcceptsTheLargestValueAndRefusesOneMoreWithoutLosingTheFrame) {
  base::BytesMut wire;
  std::vector<std::uint8_t> big(MAX_CAPSULE_VALUE_LEN, 0xab);
  write_capsule(wire, capsule_type::kDatagram, big);
  // The type takes one byte (00). The length 65536 is 0x10000, which is past the two-byte limit of
  // 16383, so it takes the four-byte form 80010000 and the header is five bytes.
  EXPECT_EQ(to_hex(wire.span().first(5)), "0080010000");
  RecvBuffer buf(wire.freeze());
  auto c = read_capsule(buf);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(std::get<DatagramCapsule>(*c).payload.size(), MAX_CAPSULE_VALUE_LEN);
  EXPECT_TRUE(buf.empty());

  base::BytesMut too_big;
  // write_capsule does not apply the reader's limit, which is what lets the test build a frame one
  // byte too long.
  std::vector<std::uint8_t> over(MAX_CAPSULE_VALUE_LEN + 1, 0);
  write_capsule(too_big, capsule_type::kDatagram, over);
  RecvBuffer buf2(too_big.freeze());
  const std::size_t before = buf2.size();
  for (int i = 0; i < 2; ++i) {
    auto e = read_capsule(buf2);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, CapsuleDecodeError::Kind::ValueTooLarge);
    EXPECT_EQ(e.error().message(), "capsule value length 65537 exceeds maximum 65536");
    // The value is never read as capsules of its own: the same error comes back every time.
    EXPECT_EQ(buf2.size(), before);
  }
}

TEST(ReadCapsule, SkipsTypesWithoutDecoderAndReturnsTheNextCapsule) {
  // Type 29 has no decoder, so its length 03 is all the reader needs to step over aabbcc. The ACK
  // behind it (12 01 05) must come back from the same call, with no error reported for the skipped
  // one.
  RecvBuffer buf(hex_bytes("29 03 aabbcc 12 01 05"));
  auto c = read_capsule(buf);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<CompressionAckCapsule>(*c).context_id, 5u);
  EXPECT_TRUE(buf.empty());
}

TEST(ReadCapsule, IncompleteCapsulesConsumeNothing) {
  // The cuts move through the frame: nothing at all, inside the type, before the length, inside
  // the length, and one byte short of the value. The last row shows that a type without a decoder
  // must also be complete before it is skipped; otherwise its remaining bytes would later be read
  // as a new capsule.
  for (const char* partial : {"", "40", "12", "12 41", "12 02 05", "29 03 aabb"}) {
    RecvBuffer buf(hex_bytes(partial));
    auto e = read_capsule(buf);
    ASSERT_FALSE(e) << partial;
    EXPECT_EQ(e.error().kind, CapsuleDecodeError::Kind::UnexpectedEnd) << partial;
    EXPECT_EQ(e.error().message(), "unexpected end of buffer");
    EXPECT_EQ(to_hex(buf.view()), to_hex(hex(partial)));
  }
}

TEST(ReadCapsule, MalformedCapsuleIsConsumedWhole) {
  // The first frame declares two value bytes, but the context id 05 uses one and leaves 00 over.
  // The declared length still marks where the frame ends, so the reader drops all four bytes and
  // the CLOSE for context 7 starts at the right place.
  RecvBuffer buf(hex_bytes("12 02 05 00 13 01 07"));
  auto e = read_capsule(buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "COMPRESSION_ACK value has unexpected trailing bytes");
  auto next = read_capsule(buf);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<CompressionCloseCapsule>(*next).context_id, 7u);
}

TEST(ReadCapsule, DatagramPayloadSharesTheReceiveBuffer) {
  // Keeping a handle to the input allows the storage comparison below: the payload has to be a
  // slice of this buffer, not a copy. The trailing 00 00 is a datagram of length zero, which is
  // valid and must not be taken for missing data.
  base::Bytes wire = hex_bytes("00 03 aabbcc 00 00");
  RecvBuffer buf(wire);
  auto c = read_capsule(buf);
  ASSERT_TRUE(c);
  const auto& payload = std::get<DatagramCapsule>(*c).payload;
  EXPECT_EQ(to_hex(payload), "aabbcc");
  EXPECT_TRUE(payload.shares_storage_with(wire));
  auto empty = read_capsule(buf);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<DatagramCapsule>(*empty).payload.empty());
}

TEST(RecvBuffer, JoinsAStraddlingCapsuleAcrossChunks) {
  RecvBuffer buf;
  // Type and length arrive without the value. The failed read has to leave both bytes in place, or
  // the next chunk would have nothing to join.
  buf.extend(hex_bytes("12 01"));
  EXPECT_FALSE(read_capsule(buf));
  // This chunk completes the ACK with 05 and also brings the first byte of another capsule. That
  // 13 must stay in the buffer after the read.
  buf.extend(hex("05 13"));
  auto c = read_capsule(buf);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<CompressionAckCapsule>(*c).context_id, 5u);
  EXPECT_EQ(to_hex(buf.view()), "13");
}

// ---- value decoding -------------------------------------------------------------------------

struct DecodeCase {
  std::uint64_t type;
  const char* value;
  const char* error;  // nullptr: decodes
};

// The ASSERT inside returns from this helper alone: the remaining rows of the call are skipped,
// but the calling test goes on. It also guards the error() calls after it, which need a result
// that failed.
void expect_decodes(std::initializer_list<DecodeCase> cases) {
  for (const auto& c : cases) {
    auto r = decode_capsule(c.type, hex_bytes(c.value));
    if (c.error) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().kind, CapsuleDecodeError::Kind::Malformed) << c.value;
      EXPECT_EQ(r.error().message(), c.error) << c.value;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on a result that holds a value.
      EXPECT_TRUE(r) << c.value << ": " << r.error().message();
    }
  }
}

TEST(DecodeCapsule, CompressionCapsulesCheckEveryField) {
  namespace t = capsule_type;
  // Rows for a type mostly cut the value one field later each time, then add a byte too many. In
  // 02 04 c0000201 01 the id, version and four address bytes are there but the port has one byte
  // of two. In 2e 00 05 07 49 the last byte opens a two-byte varint that never finishes. An empty
  // assignment list is accepted, unlike an empty value for the single-id capsules.
  expect_decodes({
      {t::kCompressionAssign, "",
       "COMPRESSION_ASSIGN value must contain Context ID (VarInt) and IP version"},
      {t::kCompressionAssign, "40",
       "COMPRESSION_ASSIGN Context ID (VarInt) is cut short by the end of the value"},
      {t::kCompressionAssign, "02",
       "COMPRESSION_ASSIGN value must contain IP version byte after Context ID"},
      {t::kCompressionAssign, "02 05", "invalid COMPRESSION_ASSIGN IP version (allowed: 0, 4, 6)"},
      {t::kCompressionAssign, "02 04 c0000201 01",
       "COMPRESSION_ASSIGN value must contain IP Address and UDP Port for a compressed context"},
      {t::kCompressionAssign, "02 06 20010db8000000000000000000000001 01",
       "COMPRESSION_ASSIGN value must contain IP Address and UDP Port for a compressed context"},
      {t::kCompressionAssign, "02 00 01", "COMPRESSION_ASSIGN value has unexpected trailing bytes"},
      {t::kCompressionAssign, "05 04 c0000201 01bb 00",
       "COMPRESSION_ASSIGN value has unexpected trailing bytes"},
      {t::kCompressionAssign, "02 00", nullptr},
      {t::kCompressionAck, "", "COMPRESSION_ACK value must contain Context ID (VarInt)"},
      {t::kCompressionAck, "80", "COMPRESSION_ACK value must contain Context ID (VarInt)"},
      {t::kCompressionAck, "02 00", "COMPRESSION_ACK value has unexpected trailing bytes"},
      {t::kCompressionClose, "", "COMPRESSION_CLOSE value must contain Context ID (VarInt)"},
      {t::kCompressionClose, "02 00", "COMPRESSION_CLOSE value has unexpected trailing bytes"},
      {t::kEcnDscpContextClose, "",
       "ECN_DSCP_CONTEXT_CLOSE value must contain Context ID (VarInt)"},
      {t::kEcnDscpContextClose, "02 00",
       "ECN_DSCP_CONTEXT_CLOSE value has unexpected trailing bytes"},
      {t::kEcnDscpContextAssign, "2e",
       "ECN_DSCP_CONTEXT_ASSIGN value ends in the middle of an assignment"},
      {t::kEcnDscpContextAssign, "2e 00 05 07 49",
       "ECN_DSCP_CONTEXT_ASSIGN value ends in the middle of an assignment"},
      {t::kEcnDscpContextAck, "00 00 04 06",
       "ECN_DSCP_CONTEXT_ACK value ends in the middle of an assignment"},
      {t::kEcnDscpContextAssign, "", nullptr},
  });
}

TEST(DecodeCapsule, CompressionAssignForms) {
  // IP version 0 means no address follows, so two bytes are a complete value and peer stays empty.
  auto any = decode_capsule(capsule_type::kCompressionAssign, hex_bytes("02 00"));
  ASSERT_TRUE(any);
  EXPECT_EQ(std::get<CompressionAssignCapsule>(*any),
            (CompressionAssignCapsule{2, IpVersion::Any, std::nullopt}));

  // 4005 is the two-byte form of 5, followed by version 4, four address bytes and the port 01bb,
  // which is 443 in network byte order.
  auto v4 = decode_capsule(capsule_type::kCompressionAssign, hex_bytes("4005 04 c0000201 01bb"));
  ASSERT_TRUE(v4);
  const auto& a4 = std::get<CompressionAssignCapsule>(*v4);
  EXPECT_EQ(a4.context_id, 5u) << "a non-shortest context id reads as its value";
  EXPECT_EQ(a4.ip_version, IpVersion::Ipv4);
  EXPECT_EQ(base::to_string(*a4.peer), "192.0.2.1:443");

  auto v6 = decode_capsule(capsule_type::kCompressionAssign,
                           hex_bytes("07 06 20010db8000000000000000000000001 0035"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(base::to_string(*std::get<CompressionAssignCapsule>(*v6).peer), "[2001:db8::1]:53");
}

TEST(DecodeCapsule, EcnDscpAssignmentsKeepOrderAndIgnoreTheLowBits) {
  // Each assignment is one DSCP byte and four varints. The DSCP sits in the upper six bits: 2e >>
  // 2 is 11, and 03 >> 2 is 0 because its set bits are the two that are ignored.
  auto r = decode_capsule(capsule_type::kEcnDscpContextAssign,
                          hex_bytes("2e 00 05 07 09 03 03 0b 0d 0f"));
  ASSERT_TRUE(r);
  const auto& list = std::get<EcnDscpContextAssignCapsule>(*r).assignments;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (EcnDscpContextAssignment{11, 0, 5, 7, 9}));
  EXPECT_EQ(list[1], (EcnDscpContextAssignment{0, 3, 11, 13, 15}));
}

TEST(DecodeCapsule, UnknownTypeIsUnsupported) {
  // 0x29 is 41 in the message. Called directly, the decoder reports the unknown type; read_capsule
  // skips the same type, so its callers get no such error.
  auto r = decode_capsule(0x29, hex_bytes("00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CapsuleDecodeError::Kind::UnsupportedType);
  EXPECT_EQ(r.error().message(), "unsupported capsule type: 41");
}

TEST(DecodeCapsule, ConnectionIdCapsulesCheckEveryField) {
  namespace t = capsule_type;
  const std::string cid8 = "08 0102030405060708";
  // 4100 is the varint 256, and twenty digits supply only ten bytes. Here the missing bytes are
  // reported, not the excessive length.
  const std::string len256_short = "4100 " + std::string(20, 'a');
  std::string len256_full = "4100 ";
  // Each pass adds one byte, so all 256 announced bytes are present and the 255 limit is the only
  // thing left to object to.
  for (int i = 0; i < 256; ++i) len256_full += "aa";
  // Strings built inside the list live until the end of this full expression, which includes the
  // call. Storing the rows in a variable first would leave their c_str() pointers dangling.
  expect_decodes({
      {t::kRegisterClientCid, "", "REGISTER_CLIENT_CID value must contain the Reason varint"},
      {t::kRegisterClientCid, "00", nullptr},
      {t::kRejectClientCid, "", "REJECT_CLIENT_CID value must contain the Reason varint"},
      {t::kRejectTargetCid, "40", "REJECT_TARGET_CID value must contain the Reason varint"},
      {t::kCloseClientCid, "", "CLOSE_CLIENT_CID value must contain the Reason varint"},
      {t::kCloseTargetCid, "", "CLOSE_TARGET_CID value must contain the Reason varint"},
      {t::kRegisterTargetCid, "", "REGISTER_TARGET_CID value must contain the Reason varint"},
      {t::kRegisterTargetCid, "00", "REGISTER_TARGET_CID value ends inside the Connection ID"},
      {t::kRegisterTargetCid, "00 09 0102030405060708",
       "REGISTER_TARGET_CID value ends inside the Connection ID"},
      {t::kRegisterTargetCid, ("00 " + cid8).c_str(),
       "REGISTER_TARGET_CID value ends inside the Stateless Reset Token"},
      {t::kRegisterTargetCid, ("00 " + cid8 + " 00 ff").c_str(),
       "REGISTER_TARGET_CID value has unexpected trailing bytes"},
      {t::kRegisterTargetCid, ("00 " + cid8 + " 00").c_str(), nullptr},
      {t::kAckClientCid, "", "ACK_CLIENT_CID value ends inside the Connection ID"},
      {t::kAckClientCid, len256_short.c_str(),
       "ACK_CLIENT_CID value ends inside the Connection ID"},
      {t::kAckClientCid, len256_full.c_str(),
       "Connection ID Length above the 255 QUIC invariants allow"},
      {t::kAckClientCid, cid8.c_str(),
       "ACK_CLIENT_CID value ends inside the Virtual Connection ID"},
      {t::kAckClientCid, (cid8 + " " + cid8 + " 00").c_str(),
       "ACK_CLIENT_CID value has unexpected trailing bytes"},
      {t::kAckClientVcid, "", "ACK_CLIENT_VCID value ends inside the Connection ID"},
      {t::kAckClientVcid, cid8.c_str(),
       "ACK_CLIENT_VCID value ends inside the Virtual Connection ID"},
      {t::kAckClientVcid, (cid8 + " " + cid8).c_str(),
       "ACK_CLIENT_VCID value ends inside the Stateless Reset Token"},
      {t::kAckClientVcid, (cid8 + " " + cid8 + " 00 00").c_str(),
       "ACK_CLIENT_VCID value has unexpected trailing bytes"},
      {t::kAckTargetCid, "", "ACK_TARGET_CID value ends inside the Connection ID"},
      {t::kAckTargetCid, cid8.c_str(),
       "ACK_TARGET_CID value ends inside the Virtual Connection ID"},
      {t::kAckTargetCid, (cid8 + " " + cid8 + " 02 aa").c_str(),
       "ACK_TARGET_CID value ends inside the Stateless Reset Token"},
      {t::kAckTargetCid, (cid8 + " " + cid8 + " 00 00").c_str(),
       "ACK_TARGET_CID value has unexpected trailing bytes"},
      {t::kMaxConnectionIds, "",
       "MAX_CONNECTION_IDS value must contain the Maximum Connection IDs varint"},
      {t::kMaxConnectionIds, "03 00", "MAX_CONNECTION_IDS value has unexpected trailing bytes"},
      {t::kMaxConnectionIds, "03", nullptr},
  });
}

TEST(DecodeCapsule, ConnectionIdCapsuleRecords) {
  // The connection id has no length of its own here: it is whatever follows the Reason, so a lone
  // 00 gives reason 0 and an empty id.
  auto reg = decode_capsule(capsule_type::kRegisterClientCid, hex_bytes("00"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(std::get<RegisterClientCidCapsule>(*reg).reason, 0u);
  EXPECT_TRUE(std::get<RegisterClientCidCapsule>(*reg).connection_id.empty());

  auto target =
      decode_capsule(capsule_type::kRegisterTargetCid, hex_bytes("00 08 0102030405060708 00"));
  ASSERT_TRUE(target);
  const auto& t = std::get<RegisterTargetCidCapsule>(*target);
  EXPECT_EQ(to_hex(t.connection_id), "0102030405060708");
  EXPECT_TRUE(t.stateless_reset_token.empty());

  // Three length-prefixed fields follow one another: aabb, ccdd and a four-byte token. The
  // prefixes are what keeps two ids of variable size apart.
  auto ack = decode_capsule(capsule_type::kAckTargetCid, hex_bytes("02 aabb 02 ccdd 04 01020304"));
  ASSERT_TRUE(ack);
  const auto& a = std::get<AckTargetCidCapsule>(*ack);
  EXPECT_EQ(to_hex(a.virtual_connection_id), "ccdd");
  EXPECT_EQ(to_hex(a.stateless_reset_token), "01020304");

  // 4001 is reason 1 in two bytes, and the rest of the value is the connection id without a length
  // byte.
  auto reject = decode_capsule(capsule_type::kRejectTargetCid, hex_bytes("4001 aabbcc"));
  ASSERT_TRUE(reject);
  EXPECT_EQ(std::get<RejectTargetCidCapsule>(*reject).reason, 1u);
  EXPECT_EQ(to_hex(std::get<RejectTargetCidCapsule>(*reject).connection_id), "aabbcc");
}

// ---- encoding -------------------------------------------------------------------------------

TEST(EncodeCapsule, CompressionCapsulesAndTheirRefusals) {
  base::BytesMut out;
  // Type 11, length 2, context id 2, IP version 0: the fixed registration of the uncompressed
  // context.
  EXPECT_EQ(to_hex(encode_uncompressed_context_assign()), "11020200");

  base::SocketAddr v4{base::Ipv4Addr{{192, 0, 2, 1}}, 443};
  // The length 08 counts one byte of context id, one of version, four of address and two of port.
  ASSERT_TRUE(encode_compression_assign({5, IpVersion::Ipv4, v4}, out));
  EXPECT_EQ(to_hex(out.span()),
            "110805"
            "04"
            "c0000201"
            "01bb");
  out.clear();
  // The encoders append, so three capsules pile up in one buffer. 16384 needs a four-byte varint,
  // which is why the CLOSE in the middle has length 04 while its neighbours have 01.
  ASSERT_TRUE(encode_compression_ack(2, out));
  ASSERT_TRUE(encode_compression_close(16384, out));
  ASSERT_TRUE(encode_ecn_dscp_context_close(3, out));
  EXPECT_EQ(to_hex(out.span()),
            "120102"
            "130480004000"
            "160103");

  // Emptied once here and not again, so the check for an empty buffer further down covers every
  // refusal in between.
  out.clear();
  // The first row breaks two rules at once, an id beyond the varint range and an IPv4 peer under
  // version 6, and fixes which is reported: the address check comes before the id is encoded. A
  // missing peer and a peer under Any count as mismatches too.
  struct Refusal {
    CompressionAssignCapsule record;
    CapsuleEncodeError::Kind kind;
  } refusals[] = {
      {{kMaxVarint + 1, IpVersion::Ipv6, v4}, CapsuleEncodeError::Kind::IpVersionMismatch},
      {{2, IpVersion::Ipv4, std::nullopt}, CapsuleEncodeError::Kind::IpVersionMismatch},
      {{2, IpVersion::Any, v4}, CapsuleEncodeError::Kind::IpVersionMismatch},
      {{kMaxVarint + 1, IpVersion::Any, std::nullopt},
       CapsuleEncodeError::Kind::VarIntBoundsExceeded},
  };
  for (const auto& r : refusals) {
    auto e = encode_compression_assign(r.record, out);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, r.kind);
  }
  EXPECT_FALSE(encode_compression_ack(kMaxVarint + 1, out));
  EXPECT_TRUE(out.empty()) << "failed encoders append nothing";
  EXPECT_EQ(CapsuleEncodeError{CapsuleEncodeError::Kind::IpVersionMismatch}.message(),
            "COMPRESSION_ASSIGN IP version does not match the assigned peer address");
  EXPECT_EQ(CapsuleEncodeError{}.message(), "value too large for varint encoding");
}

TEST(EncodeCapsule, EcnDscpAssignmentsRoundTripAndRefuseBadValues) {
  base::BytesMut out;
  // DSCP 46 is written as 46 << 2 = 184, or b8, with the two low bits zero. Each assignment takes
  // five bytes here, so the length is 0a.
  std::vector<EcnDscpContextAssignment> list{{0, 0, 4, 6, 8}, {46, 1, 3, 5, 7}};
  ASSERT_TRUE(encode_ecn_dscp_assignments(capsule_type::kEcnDscpContextAssign, list, out));
  EXPECT_EQ(to_hex(out.span()),
            "140a"
            "0000040608"
            "b801030507");
  RecvBuffer buf(out.freeze());
  auto back = read_capsule(buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<EcnDscpContextAssignCapsule>(*back).assignments, list);

  base::BytesMut empty;
  // An empty list still gives a whole capsule, with type 15 and length 0.
  ASSERT_TRUE(encode_ecn_dscp_assignments(capsule_type::kEcnDscpContextAck, {}, empty));
  EXPECT_EQ(to_hex(empty.span()), "1500");

  base::BytesMut none;
  // The bad entry stands second on purpose: had the encoder written as it checked, the valid first
  // entry would be left in the buffer. DSCP has six bits, so 64 is the first value refused.
  std::vector<EcnDscpContextAssignment> bad_dscp{{0, 0, 4, 6, 8}, {64, 0, 1, 3, 5}};
  auto e = encode_ecn_dscp_assignments(capsule_type::kEcnDscpContextAssign, bad_dscp, none);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, CapsuleEncodeError::Kind::InvalidDscp);
  EXPECT_EQ(e.error().message(), "ECN/DSCP context assignment carries a DSCP value above 63 (64)");
  std::vector<EcnDscpContextAssignment> bad_id{{0, 0, 4, 6, kMaxVarint + 1}};
  e = encode_ecn_dscp_assignments(capsule_type::kEcnDscpContextAssign, bad_id, none);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, CapsuleEncodeError::Kind::VarIntBoundsExceeded);
  EXPECT_TRUE(none.empty());
}

TEST(EncodeCapsule, ConnectionIdValues) {
  base::BytesMut out;
  // The type needs a four-byte varint. The length 0b is 11: one byte of reason, one of id length,
  // eight of id and one for the empty token's length.
  RegisterTargetCidCapsule reg{0, hex_bytes("0102030405060708"), {}};
  ASSERT_TRUE(encode_register_target_cid(reg, out));
  EXPECT_EQ(to_hex(out.span()),
            "80ffe801"
            "0b"
            "00"
            "08"
            "0102030405060708"
            "00");

  // One byte past the limit of 255. The varint length could express 256, so the encoder has to
  // check the limit itself.
  RegisterTargetCidCapsule long_cid{0, base::Bytes::copy_from(std::vector<std::uint8_t>(256)), {}};
  base::BytesMut none;
  auto e = encode_register_target_cid(long_cid, none);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "Connection ID of 256 bytes exceeds the 255 the wire format allows");
  EXPECT_FALSE(encode_register_target_cid({kMaxVarint + 1, {}, {}}, none));
  EXPECT_TRUE(none.empty());

  // Only the value is returned, with no type or length in front; the caller frames it. The id
  // follows the reason without a length.
  auto rc = encode_reason_and_cid(0, hex("aabb"));
  ASSERT_TRUE(rc);
  EXPECT_EQ(to_hex(*rc), "00aabb");
  EXPECT_FALSE(encode_reason_and_cid(kMaxVarint + 1, {}));

  // Both ids carry their lengths here, and an empty token still costs a 00 byte.
  auto pair = encode_cid_pair_and_token(hex("aabb"), hex("ccdd"), {});
  ASSERT_TRUE(pair);
  EXPECT_EQ(to_hex(*pair), "02aabb02ccdd00");
  // The second id is the long one, which shows that the limit is applied to it as well. The
  // error's value carries the offending length.
  std::vector<std::uint8_t> vcid300(300);
  auto too_long = encode_cid_pair_and_token(hex("aabb"), vcid300, {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, CapsuleEncodeError::Kind::ConnectionIdTooLong);
  EXPECT_EQ(too_long.error().value, 300u);
}

}  // namespace
}  // namespace masque_proto
