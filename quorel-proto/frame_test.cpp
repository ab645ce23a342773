/*
 * Tests the frame codec and the texts of frames and errors against literal bytes and strings. Most
 * decoding cases turn hex into bytes and run the iterator to its end, collecting frames and errors
 * alike, while the encoding cases write into a growing buffer and compare hex or decode the result
 * again. One test feeds a sample of every frame kind through both directions and fails if a kind
 * has no sample. Another counts heap allocations, so the order of its steps matters.
 */
#include "quorel-proto/frame.hpp"

#include <gtest/gtest.h>

#include "base/testing/alloc_count.hpp"
#include "quorel-proto/frame_test_util.hpp"
#include "quorel-proto/test_util.hpp"

namespace quorel_proto {
namespace {

using testing::from_hex;
using testing::to_hex;

// A decoding error is an element of the result like a frame is; the loop ends only when next()
// returns nothing. An error therefore shows up as the last element, after the frames that decoded
// before it.
std::vector<std::expected<Frame, InvalidFrame>> decode_all(const std::vector<std::uint8_t>& bytes) {
  frame::Iter it{Bytes(bytes)};
  std::vector<std::expected<Frame, InvalidFrame>> out;
  while (auto f = it.next()) out.push_back(std::move(*f));
  return out;
}

// Returns the first frame only and ignores the ones after it. With no frame at all it records a
// test failure and returns an error, so that a caller's ASSERT_TRUE stops the test instead of
// front() being called on an empty vector.
std::expected<Frame, InvalidFrame> decode_one(const char* hex) {
  auto all = decode_all(from_hex(hex));
  EXPECT_FALSE(all.empty()) << hex;
  return all.empty() ? std::unexpected(InvalidFrame{}) : all.front();
}

ResetToken token(std::uint8_t fill) {
  std::array<std::uint8_t, 16> t;
  t.fill(fill);
  return ResetToken(t);
}

TEST(FrameCodec, DecodesPaddingRunsAndExtensionFrames) {
  // Each padding byte gives its own frame; a run is not merged into one.
  auto f = decode_all(from_hex("000001"));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<frame::Padding>(*f[0]));
  EXPECT_TRUE(std::holds_alternative<frame::Padding>(*f[1]));
  EXPECT_TRUE(std::holds_alternative<frame::Ping>(*f[2]));

  // The top two bits of a varint's first byte give its length, so 40af is the two-byte form of
  // 0xaf and 4064 is 100.
  auto af = decode_one("40af 01 02 4064 03");
  ASSERT_TRUE(af);
  EXPECT_EQ(std::get<frame::AckFrequency>(*af), (frame::AckFrequency{1, 2, 100, 3}));
  EXPECT_TRUE(std::holds_alternative<frame::ImmediateAck>(*decode_one("1f")));
  // 7e75 is the two-byte varint for 0x3e75; path 5 and error code 0xa follow in one byte each.
  auto pa = decode_one("7e75 05 0a");
  ASSERT_TRUE(pa);
  EXPECT_EQ(std::get<frame::PathAbandon>(*pa),
            (frame::PathAbandon{PathId{5}, TransportErrorCode(0xa)}));
}

// The type names the frame being read. In "01 40" the PING is complete and the next type is cut
// short, so the error carries PING, the last type known. A path id of 2^32 counts as "unexpected
// end" even though all its bytes are present.
TEST(FrameCodec, DecodingErrorsCarryTypeAndReason) {
  // The malformed ACKs run below packet number 0. In the first, the largest is 5 but the first
  // range reaches 6 further down. In the second, 10 with a first range of 2 covers 8 to 10, a gap
  // of 5 puts the next range's top at 8 - 5 - 2 = 1, and a length of 2 goes past zero. The
  // malformed NEW_CONNECTION_ID rows have a retire-prior-to of 3 above sequence 2, an id of length
  // 0 and an id of 21 bytes.
  struct Case {
    const char* hex;
    std::string ty;
    std::string reason;
  } cases[] = {
      {"21 0102", "UNKNOWN(21)", "invalid frame ID"},
      {"01 40", "PING", "unexpected end"},
      {"02 05 00 00 06", "ACK", "malformed"},
      {"02 0a 00 01 02 05 02", "ACK", "malformed"},
      {"18 02 03 08 0102030405060708 "
       "00112233445566778899aabbccddeeff",
       "NEW_CONNECTION_ID", "malformed"},
      {"18 02 00 00 00112233445566778899aabbccddeeff", "NEW_CONNECTION_ID", "malformed"},
      {"18 02 00 15 000102030405060708090a0b0c0d0e0f1011121314 00112233445566778899aabbccddeeff",
       "NEW_CONNECTION_ID", "malformed"},
      {"18 02 00 04 01020304 00112233445566778899aabbccddee", "NEW_CONNECTION_ID",
       "unexpected end"},
      {"7e75 c000000100000000 00", "PATH_ABANDON", "unexpected end"},
      {"1a 01020304050607", "PATH_CHALLENGE", "unexpected end"},
      {"06 00 05 0102", "CRYPTO", "unexpected end"},
      {"31 05 0102", "DATAGRAM", "unexpected end"},
      {"31 40", "DATAGRAM", "unexpected end"},
      {"08", "STREAM", "unexpected end"},
      {"0c 04 80", "STREAM", "unexpected end"},
      {"0a 04 05 0102", "STREAM", "unexpected end"},
      {"0f 04 4001 c0", "STREAM", "unexpected end"},
  };
  for (const auto& c : cases) {
    auto all = decode_all(from_hex(c.hex));
    ASSERT_FALSE(all.empty()) << c.hex;
    // The last element is checked because "01 40" yields a good PING before its error.
    const auto& last = all.back();
    ASSERT_FALSE(last) << c.hex;
    EXPECT_EQ(last.error().ty.to_string(), c.ty) << c.hex;
    EXPECT_EQ(last.error().reason, c.reason) << c.hex;
  }
}

TEST(FrameCodec, StopsAfterTheFirstError) {
  // The three bytes after the unknown type would each read as a PING, but once a type is unknown
  // there is no telling where its frame ends, so one element is all that may come out.
  auto all = decode_all(from_hex("21 01 01 01"));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0]);
}

TEST(FrameCodec, AckRangesEncodeHighestFirst) {
  ArrayRangeSet set;
  set.insert(0, 1);
  set.insert(3, 6);
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  encode(EncodableFrame(frame::AckOut{&set, 7, std::nullopt}), w);
  // Read as type 02, largest 5, delay 7, one further range, first range 2 (packets 5 down to 3),
  // gap 1 and length 0 (packet 0). The gap is stored one less than the count of missing packets,
  // which here are 1 and 2.
  EXPECT_EQ(to_hex(out), "02050701020100");

  auto f = decode_all(out);
  ASSERT_EQ(f.size(), 1u);
  const auto& ack = std::get<frame::Ack>(*f[0]);
  EXPECT_EQ(ack.largest, 5u);
  // Compares the ranges walked from the wire with the set that was encoded, so order and bounds
  // must both survive.
  EXPECT_EQ(ack.ranges, set);
}

// A decoded ACK reads its ranges from the frame's bytes: however many there are, decoding and
// walking them allocates nothing, and they come back as they were sent.
TEST(FrameCodec, AckOfManyRangesDecodesWithoutAllocating) {
  ArrayRangeSet set;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < 100; ++i) {
    // Gaps of one to three numbers and ranges of one to seven, some lengths two-byte varints.
    const std::uint64_t lo = 1000 * i + i % 3, hi = lo + 1 + (i % 7) + (i % 5 == 0 ? 100 : 0);
    // No two ranges touch, since each starts close to its own multiple of 1000 and spans at most
    // 107 numbers. The set thus keeps 100 separate ranges, and total is the exact count of numbers
    // in them.
    set.insert(lo, hi);
    total += hi - lo;
  }
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  encode(EncodableFrame(frame::PathAckOut{PathId{2}, &set, 3, EcnCounts{1, 2, 3}}), w);
  // Built before the counter is first read, so that what the buffer and the iterator allocate is
  // not charged to decoding.
  frame::Iter it{Bytes(std::move(out))};

  const std::uint64_t before = base::testing::thread_allocations();
  auto f = it.next();
  std::uint64_t acked = 0;
  // Plain ifs stand in for assertions here, because test macros could allocate inside the measured
  // stretch. A failed decode leaves acked at 0 and is reported by the ASSERT_TRUE below.
  if (f && *f) {
    if (const auto* a = std::get_if<frame::PathAck>(&**f))
      for (auto r : a->ranges) acked += r.end - r.start;
  }
  // Taken before the first assertion for the same reason.
  const std::uint64_t allocated = base::testing::thread_allocations() - before;

  ASSERT_TRUE(f && *f);
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(acked, total);
  const auto& ack = std::get<frame::PathAck>(**f);
  EXPECT_EQ(ack.largest, set.max() - 1);
  EXPECT_EQ(ack.ranges.size(), set.size());
  EXPECT_EQ(testing::range_set_of(ack.ranges), set);
  EXPECT_EQ(ack.ecn, (EcnCounts{1, 2, 3}));
  EXPECT_FALSE(it.next());
}

TEST(FrameCodec, StreamAndDatagramWithoutLengthTakeTheRest) {
  // Type 08 has none of the offset, length and fin bits set: the offset is 0 and the data is
  // whatever follows stream id 4.
  auto s = decode_one("08 04 616263");
  ASSERT_TRUE(s);
  const auto& st = std::get<frame::Stream>(*s);
  EXPECT_EQ(st.id.value, 4u);
  EXPECT_EQ(st.offset, 0u);
  EXPECT_FALSE(st.fin);
  EXPECT_EQ(to_hex({st.data.span().begin(), st.data.span().end()}), "616263");

  auto d = decode_one("30 0102");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<frame::Datagram>(*d).data.size(), 2u);

  // The frame whose data ends the payload takes the payload over; the data of the frames before
  // it, and the frames after a length-prefixed one that does not end it, still read right.
  auto hex = [](const Bytes& b) { return to_hex({b.span().begin(), b.span().end()}); };
  // The length prefixes must place each boundary exactly: a datagram, a stream, a datagram and two
  // padding frames make five.
  auto several = decode_all(from_hex("31 02 0102  0a 04 03 616263  31 01 07  00 00"));
  ASSERT_EQ(several.size(), 5u);
  EXPECT_EQ(hex(std::get<frame::Datagram>(*several[0]).data), "0102");
  EXPECT_EQ(hex(std::get<frame::Stream>(*several[1]).data), "616263");
  EXPECT_EQ(hex(std::get<frame::Datagram>(*several[2]).data), "07");
  // Here the stream's length ends exactly at the end of the payload, and the datagram before it
  // must still read its own bytes.
  auto last = decode_all(from_hex("31 02 0102  0a 04 03 616263"));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(hex(std::get<frame::Datagram>(*last[0]).data), "0102");
  EXPECT_EQ(hex(std::get<frame::Stream>(*last[1]).data), "616263");
}

TEST(FrameCodec, CloseReasonIsCutToMaxLen) {
  std::string reason(100, 'x');
  frame::Close c{frame::ConnectionClose{TransportErrorCode::PROTOCOL_VIOLATION, MaybeFrame(),
                                        Bytes::copy_from(reason)}};
  std::vector<std::uint8_t> out;
  GrowWriter w(out);
  // The limit of 50 covers the whole frame, not just the reason. The 100-byte reason is cut to 44,
  // which leaves 6 bytes for the fields in front of it.
  c.encode(w, 50);
  auto f = decode_all(out);
  ASSERT_EQ(f.size(), 1u);
  const auto& cc = std::get<frame::ConnectionClose>(std::get<frame::Close>(*f[0]).v);
  EXPECT_EQ(cc.reason.size(), 44u);
  EXPECT_LE(out.size(), 50u);
}

TEST(FrameCodec, CloseKeepsUnknownFrameType) {
  // Error code 0xa, frame type 0x21 and an empty reason. An unassigned type in this field must not
  // fail the decode, since it only reports which frame the peer objected to.
  auto f = decode_one("1c 0a 21 00");
  ASSERT_TRUE(f);
  const auto& cc = std::get<frame::ConnectionClose>(std::get<frame::Close>(*f).v);
  EXPECT_EQ(cc.frame_type, MaybeFrame::unknown(0x21));
  EXPECT_EQ(cc.frame_type.debug(), "Unknown(21)");
}

// Each kind's code reads back as that kind, the one-byte codes by their own table; codes no
// kind claims stay unknown on either side of it.
TEST(FrameCodec, FrameTypeFromCodeFindsEveryKind) {
  // Casting the index to a kind relies on the enumerators running from 0 to kFrameKindCount - 1
  // without gaps.
  for (std::size_t k = 0; k < kFrameKindCount; ++k) {
    const FrameType t(static_cast<FrameKind>(k));
    auto back = FrameType::try_from(t.to_varint());
    ASSERT_TRUE(back) << t.name();
    EXPECT_EQ(back->kind(), t.kind()) << t.name();
  }
  // Several of these sit right beside assigned codes, such as 0x32 after 0x31, 0xb0 after 0xaf and
  // 0x3e74 before 0x3e75, where a lookup off by one would show.
  for (std::uint64_t code : {0x21ull, 0x2full, 0x32ull, 0x3dull, 0x40ull, 0xb0ull, 0x3e74ull}) {
    auto t = FrameType::try_from(code);
    ASSERT_FALSE(t) << code;
    EXPECT_EQ(t.error().code, code);
  }
}

// When a frame kind is added, add a sample here too. Kinds that differ by address family, ECN
// counts or an optional path id need one sample for each form, as each form has its own type code.
TEST(FrameCodec, EveryKindRoundTrips) {
  ArrayRangeSet ranges;
  ranges.insert(1, 4);
  ranges.insert(10, 11);
  // Range ends are exclusive, so the largest packet number is 29. The ACK samples must give that
  // same number, because the ranges on the wire are counted down from it.
  ranges.insert(20, 30);
  const Bytes data = Bytes::copy_from(std::string_view("hello"));
  const IpAddr v4 = Ipv4Addr{{192, 0, 2, 7}};
  const IpAddr v6 = Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const std::uint8_t cid_bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const ConnectionId cid(cid_bytes);
  std::vector<Frame> frames = {
      frame::Padding{},
      frame::Ping{},
      frame::Ack{29, 7, ranges, std::nullopt},
      frame::Ack{29, 7, ranges, EcnCounts{1, 2, 3}},
      frame::PathAck{PathId{3}, 29, 7, ranges, std::nullopt},
      frame::PathAck{PathId{3}, 29, 7, ranges, EcnCounts{4, 5, 6}},
      frame::ResetStream{StreamId{4}, 9, 1000},
      frame::StopSending{StreamId{4}, 9},
      frame::Crypto{77, data},
      frame::NewToken{data},
      frame::Stream{StreamId{8}, 0, false, data},
      frame::Stream{StreamId{8}, 300, true, data},
      frame::MaxData{1 << 20},
      frame::MaxStreamData{StreamId{2}, 5000},
      frame::MaxStreams{Dir::Bi, 100},
      frame::MaxStreams{Dir::Uni, 3},
      frame::DataBlocked{12},
      frame::StreamDataBlocked{StreamId{1}, 99},
      frame::StreamsBlocked{Dir::Bi, 10},
      frame::StreamsBlocked{Dir::Uni, 11},
      frame::NewConnectionId{std::nullopt, 5, 2, cid, token(0xab)},
      frame::NewConnectionId{PathId{2}, 5, 2, cid, token(0xcd)},
      frame::RetireConnectionId{std::nullopt, 3},
      frame::RetireConnectionId{PathId{7}, 3},
      frame::PathChallenge{0x0102030405060708},
      frame::PathResponse{0x0102030405060708},
      frame::Close{frame::ConnectionClose{TransportErrorCode::PROTOCOL_VIOLATION,
                                          MaybeFrame(FrameType(FrameKind::Ack)), data}},
      frame::Close{frame::ApplicationClose{42, data}},
      frame::HandshakeDone{},
      frame::AckFrequency{1, 2, 25000, 3},
      frame::ImmediateAck{},
      frame::Datagram{data},
      frame::ObservedAddr{1, v4, 443},
      frame::ObservedAddr{2, v6, 4433},
      frame::PathAbandon{PathId{9}, TransportErrorCode::NO_CID_AVAILABLE_FOR_PATH},
      frame::PathStatusAvailable{PathId{1}, 4},
      frame::PathStatusBackup{PathId{1}, 5},
      frame::MaxPathId{PathId{16}},
      frame::PathsBlocked{PathId{16}},
      frame::PathCidsBlocked{PathId{2}, 8},
      frame::AddAddress{1, v4, 1000},
      frame::AddAddress{2, v6, 1001},
      frame::ReachOut{3, v4, 2000},
      frame::ReachOut{4, v6, 2001},
      frame::RemoveAddress{5},
  };
  std::set<std::string> kinds;
  for (const auto& f : frames) {
    std::vector<std::uint8_t> bytes;
    testing::reencode(f, bytes);
    auto back = decode_all(bytes);
    // Exactly one frame must come back: leftover bytes would show up as further frames or an
    // error.
    ASSERT_EQ(back.size(), 1u) << to_string(f);
    ASSERT_TRUE(back[0]) << to_string(f) << ": " << back[0].error().reason;
    EXPECT_EQ(*back[0], f) << to_string(f);
    // Compares the type as well, so that a frame cannot pass with the right fields under another
    // code.
    EXPECT_EQ(frame_ty(*back[0]), frame_ty(f));
    kinds.insert(std::string(frame_ty(f).name()));
  }
  // Kinds are gathered by name, so two samples of one kind count once. The totals agree only if
  // every kind has a sample and a name of its own.
  EXPECT_EQ(kinds.size(), kFrameKindCount);
}

// Only the leading bytes are compared, because the fields after them are not the point. Codes
// above 63 need two bytes and codes above 16383 need four, which is why the last two extension
// codes start with 80. The datagram row shows that the encoder picks the form with a length, 31,
// followed by length 0.
TEST(FrameCodec, WireCodesOfExtensionFramesAreMultiByteVarints) {
  struct Case {
    EncodableFrame f;
    const char* prefix;
  } cases[] = {
      {frame::AckFrequency{0, 0, 0, 0}, "40af"},
      {frame::PathAbandon{PathId{0}, TransportErrorCode(0)}, "7e75"},
      {frame::PathCidsBlocked{PathId{0}, 0}, "7e7c"},
      {frame::ObservedAddr{0, Ipv4Addr{}, 0}, "809f81a6"},
      {frame::RemoveAddress{0}, "803d7f94"},
      {frame::Datagram{Bytes()}, "3100"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    GrowWriter w(out);
    encode(c.f, w);
    EXPECT_EQ(to_hex(out).substr(0, std::string(c.prefix).size()), c.prefix);
  }
}

// The texts are matched to the character, including the two spaces in RETIRE_CONNECTION_ID where
// no path id is given. An ACK whose ECN counts are all zero still gets the _ECN name, because the
// presence of the counts decides it. An application close prints as CONNECTION_CLOSE, and an IPv6
// address is put in brackets before its port.
TEST(FrameText, LogTextsOfFrames) {
  ArrayRangeSet r;
  r.insert(0, 3);
  const IpAddr v6 = Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const std::uint8_t cid_bytes[] = {0xab, 0x01};
  struct Case {
    Frame f;
    const char* text;
  } cases[] = {
      {frame::Ack{2, 5, r, std::nullopt}, "ACK ranges: [0..3] delay: 5µs largest: 2"},
      {frame::PathAck{PathId{1}, 2, 5, r, EcnCounts{}},
       "PATH_ACK_ECN path_id: 1 ranges: [0..3] delay: 5µs"},
      {frame::Crypto{3, Bytes::copy_from(std::string_view("ab"))}, "CRYPTO off: 3 len = 2"},
      {frame::StreamsBlocked{Dir::Uni, 4}, "STREAMS_BLOCKED dir: Uni limit: 4"},
      {frame::NewConnectionId{PathId{2}, 1, 0, ConnectionId(cid_bytes), {}},
       "PATH_NEW_CONNECTION_ID path_id: 2 seq: 1 id: ab01"},
      {frame::RetireConnectionId{std::nullopt, 1}, "RETIRE_CONNECTION_ID  seq: 1"},
      {frame::PathChallenge{0xab}, "PATH_CHALLENGE(000000ab)"},
      {frame::Close{frame::ApplicationClose{7, Bytes::copy_from(std::string_view("bye"))}},
       "CONNECTION_CLOSE error_code=7 reason='bye'"},
      {frame::ObservedAddr{1, v6, 443}, "OBSERVED_IPV_6_ADDR seq_no: 1 addr: [2001:db8::1]:443"},
      {frame::ReachOut{2, Ipv4Addr{{10, 0, 0, 1}}, 9}, "REACH_OUT round: 2 local_addr: 10.0.0.1:9"},
      {frame::PathAbandon{PathId{3}, TransportErrorCode::NO_VIABLE_PATH},
       "PATH_ABANDON path_id: 3, error: no viable network path exists"},
      {frame::PathsBlocked{PathId{4}}, "PATHS_BLOCKED remote_max_path_id: 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.f), c.text);
}

// The frame and the reason are optional parts of the text: without a frame the "in ACK" goes, and
// with an empty reason the colon goes too.
TEST(TransportError, TextForms) {
  TransportError e(TransportErrorCode::FRAME_ENCODING_ERROR, "malformed",
                   MaybeFrame(FrameType(FrameKind::Ack)));
  EXPECT_EQ(e.to_string(), "received a frame that was badly formatted in ACK: malformed");
  EXPECT_EQ(TransportError(TransportErrorCode::FRAME_ENCODING_ERROR, "").to_string(),
            "received a frame that was badly formatted");
  EXPECT_EQ(TransportErrorCode(0x178).description(),
            "the cryptographic handshake failed: error 120");
  EXPECT_EQ(TransportErrorCode(0x178).debug(), "Code::crypto(78)");
  EXPECT_EQ(TransportErrorCode(0x3f).debug(), "Code(3f)");
  EXPECT_EQ(TransportErrorCode(0x3f).description(), "unknown error");
  EXPECT_EQ(TransportErrorCode::crypto(120), TransportErrorCode(0x178));
  // The conversion must give the frame encoding code and keep both frame and reason, so its text
  // equals that of the error built by hand above.
  auto invalid =
      InvalidFrame{MaybeFrame(FrameType(FrameKind::Ack)), "malformed"}.to_transport_error();
  EXPECT_EQ(invalid.code, TransportErrorCode::FRAME_ENCODING_ERROR);
  EXPECT_EQ(invalid.to_string(), e.to_string());
}

// The reason is raw bytes from the peer and need not be valid UTF-8. The lone 0xff comes out as
// the replacement character U+FFFD, whose bytes are EF BF BD.
TEST(TransportError, CloseRecordTexts) {
  frame::ConnectionClose cc{TransportErrorCode::NO_ERROR, MaybeFrame(),
                            Bytes::copy_from(std::string_view("done\xff"))};
  EXPECT_EQ(
      cc.to_string(),
      "the connection is being closed abruptly in the absence of any error: done\xEF\xBF\xBD");
  // With no reason the text is the bare code; otherwise the reason comes first and the code
  // follows in brackets.
  EXPECT_EQ((frame::ApplicationClose{3, Bytes()}).to_string(), "3");
  EXPECT_EQ((frame::ApplicationClose{3, Bytes::copy_from(std::string_view("x"))}).to_string(),
            "x (code 3)");
}

}  // namespace
}  // namespace quorel_proto
