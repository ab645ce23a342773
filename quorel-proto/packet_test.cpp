/*
 * Checks the wire format of packet headers in both directions. Hex strings go through
 * PartialDecode, which reads the unprotected fields and splits coalesced datagrams, while the
 * encoders are compared with exact bytes. The round trips follow the sending order: encode the
 * header, append the plaintext and 16 bytes for the tag, then call finish to seal and mask. The
 * receiver reverses it with the other side's remote keys: header protection first, then the
 * payload. Packet numbers are tested apart, for the length chosen and for expansion to the full
 * value.
 */
#include "quorel-proto/packet.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/frame.hpp"
#include "quorel-proto/test_util.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {
namespace {

using testing::from_hex;
using testing::to_hex;

constexpr std::uint32_t kVersions[] = {1, 0xff00001d};

// Works on its own copy of the bytes. The CID length matters only for short headers, which do not
// carry it on the wire.
std::expected<PartialDecode::Result, PacketDecodeError> decode(const char* hex,
                                                               std::size_t cid_len = 8,
                                                               bool grease = false) {
  return PartialDecode::create(from_hex(hex), cid_len, kVersions, grease);
}

TEST(PartialDecode, HeaderErrors) {
  // Each input stops or goes wrong at a later field. A CID length of 0x15 is 21, one above the
  // limit of 20. Token length 4 with three bytes left is out of bounds, whereas length 3 fits and
  // the missing length field is reported instead. In the last case the length says 4 and three
  // bytes follow.
  struct Case {
    const char* hex;
    std::size_t cid_len;
    const char* text;
  } cases[] = {
      {"", 0, "unexpected end of packet"},
      {"40", 8, "packet too small"},
      {"c0000000", 0, "unexpected end of packet"},
      {"c000000001", 0, "malformed cid"},
      {"c00000000115"
       "000102030405060708090a0b0c0d0e0f1011121314"
       "00",
       0, "malformed cid"},
      {"80000000010000", 0, "fixed bit unset"},
      {"80000000000000", 0, "fixed bit unset"},
      {"c000000001000003aabbcc", 0, "unexpected end of packet"},
      {"c000000001000004aabbcc", 0, "token out of bounds"},
      {"c00000000100000004010203", 0, "packet too short to contain payload length"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.hex, c.cid_len);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_TRUE(r.error().is_invalid(c.text)) << c.hex << ": " << r.error().to_string();
  }
}

TEST(PartialDecode, ShortHeaderTakesLocalCidLength) {
  auto r = decode("40", 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first.dst_cid().empty());
  EXPECT_EQ(r->first.space(), SpaceId::Data);
  // The first byte is 0x00, so without grease this would fail with the unset fixed bit; the second
  // byte is the one-byte CID.
  auto g = decode("0000", 1, true);  // grease: fixed bit may be clear
  ASSERT_TRUE(g);
}

TEST(PartialDecode, VersionNegotiationAndUnsupportedVersions) {
  auto vn = decode("c5 00000000 00 00 00000001 ff00001d", 0);
  ASSERT_TRUE(vn);
  auto& p = std::get<PartialDecode::Plain::VersionNegotiate>(vn->first.plain().v);
  // The seven bits below the header form bit are kept: 0xc5 & 0x7f = 0x45.
  EXPECT_EQ(p.random, 0x45);
  EXPECT_FALSE(vn->second);
  // Version negotiation has no length field, so it takes the whole datagram: 1 + 4 + 1 + 1 bytes
  // and two 4-byte versions make 15, with nothing left over.
  EXPECT_EQ(vn->first.len(), 15u);

  auto retry = decode("f0 ff000020 01aa 01bb 0102", 0);
  ASSERT_FALSE(retry);
  auto* u = std::get_if<PacketDecodeError::UnsupportedVersion>(&retry.error().v);
  ASSERT_TRUE(u);
  // The CIDs are still parsed for an unknown version, since their layout does not depend on it,
  // and a version negotiation reply needs them.
  EXPECT_EQ(u->version, 0xff000020u);
  EXPECT_EQ(u->dst_cid.to_string(), "aa");
  EXPECT_EQ(u->src_cid.to_string(), "bb");
  PacketDecodeError e{
      PacketDecodeError::UnsupportedVersion{ConnectionId(), ConnectionId(), 0xff00001d}};
  EXPECT_EQ(e.to_string(), "unsupported version ff00001d");
}

TEST(PartialDecode, CoalescedDatagramSplitsAtLength) {
  // Initial with a 2-byte body, then a Handshake packet.
  auto r = decode("c0 00000001 00 00 00 02 aabb  e0 00000001 00 00 01 cc", 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first.is_initial());
  // One first byte, four of version, three zero lengths (both CIDs and the token), one length byte
  // and two of body make 11. The Handshake packet starts right after them.
  EXPECT_EQ(r->first.len(), 11u);
  ASSERT_TRUE(r->second);
  auto next = PartialDecode::create(*r->second, 0, kVersions, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first.space(), SpaceId::Handshake);
  EXPECT_FALSE(next->second);
}

TEST(PacketNumber, LengthFromDistanceToLargestAcked) {
  // The length must cover twice the distance to the largest acknowledged number, so that the
  // receiver can tell which side of its window is meant. Distance 100 needs 200 values and fits
  // one byte; distance 200 needs 400 and takes two.
  EXPECT_EQ(PacketNumber::create(300, 200).len(), 1u);
  EXPECT_EQ(PacketNumber::create(400, 200).len(), 2u);
  EXPECT_EQ(PacketNumber::create(0, 0).len(), 1u);
  EXPECT_EQ(PacketNumber::create(0xac5c02, 0xabe8b3).len(), 2u);  // RFC 9000 A.2
  // The distance is 0x1004b, already more than 16 bits can hold, so three bytes are needed.
  EXPECT_EQ(PacketNumber::create(0xace8fe, 0xabe8b3).len(), 3u);
}

TEST(PacketNumber, ExpandsAroundExpected) {
  EXPECT_EQ(PacketNumber::from_wire(2, 0x9b32).expand(0xa82f30eb), 0xa82f9b32u);  // RFC 9000 A.3
  EXPECT_EQ(PacketNumber::from_wire(1, 0).expand(0), 0u);
  // The candidate sharing the high bits of 0x100 is 0x1ff, 255 above the expected number. That is
  // more than half the 256-wide window, so the result drops by one window to 0xff.
  EXPECT_EQ(PacketNumber::from_wire(1, 0xff).expand(0x100), 0xffu);
  // The opposite case: 0x101 lies 254 below 0x1ff, so one window is added, giving 0x201.
  EXPECT_EQ(PacketNumber::from_wire(1, 0x01).expand(0x1ff), 0x201u);
  // Round trip over a range of distances.
  for (std::uint64_t largest : {0ull, 1000ull, 0xfffffffull}) {
    // Distances run from 1 to 295 and so cross from one-byte to two-byte encodings. Starting from
    // 0xfffffff also makes the sum carry into a higher byte.
    for (std::uint64_t n = largest + 1; n < largest + 300; n += 7) {
      auto pn = PacketNumber::create(n, largest);
      EXPECT_EQ(pn.expand(largest + 1), n);
    }
  }
}

TEST(Header, ShortHeaderBytesForEveryPacketNumberAndCidLength) {
  // Appended after what the buffer already holds; the packet number in its own length, high
  // bytes first, right after the CID.
  struct Case {
    const char* cid;
    std::size_t pn_len;
    std::uint32_t pn;
    bool spin, key_phase;
    const char* want;
  };
  // The first byte is 0x40 plus 0x20 for spin, 0x04 for key phase and the packet number length
  // minus one. The last case has them all: 0x40 + 0x20 + 0x04 + 3 = 0x67.
  const Case cases[] = {
      {"", 1, 0x2a, false, false, "402a"},
      {"0102030405060708", 2, 0x1234, true, false, "6101020304050607081234"},
      {"aabbccdd", 3, 0x0a0b0c, false, true, "46aabbccdd0a0b0c"},
      {"000102030405060708090a0b0c0d0e0f10111213", 4, 0xdeadbeef, true, true,
       "67000102030405060708090a0b0c0d0e0f10111213deadbeef"},
  };
  for (const Case& c : cases) {
    // The byte already in the buffer shows that start is an offset into the whole buffer, while
    // header_len counts from start.
    std::vector<std::uint8_t> out = {0xee};
    const auto pe = encode_short_header(c.spin, c.key_phase, ConnectionId(from_hex(c.cid)),
                                        PacketNumber::from_wire(c.pn_len, c.pn), out);
    EXPECT_EQ(pe.start, 1u);
    EXPECT_EQ(pe.header_len, out.size() - 1);
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>(out.begin() + 1, out.end())), c.want) << c.cid;
  }
}

TEST(Header, EncodesLengthFieldAndProtects) {
  auto keys = crypto::initial_keys(
      crypto::KeySchedule::V1, ConnectionId(from_hex("0102030405060708")), crypto::Side::Client);
  Header h = header::Long{LongType::Handshake, ConnectionId(from_hex("0102030405060708")),
                          ConnectionId(), PacketNumber::from_wire(2, 7), 1};
  std::vector<std::uint8_t> out;
  auto pe = h.encode(out);
  EXPECT_EQ(pe.header_len, out.size());
  // 0xC0 for a long header with the fixed bit, 0x20 for Handshake, and 1 for a two-byte packet
  // number.
  EXPECT_EQ(out[0], 0xE1);
  out.resize(out.size() + 1198 - 16, 0x01);
  out.resize(out.size() + 16, 0);
  auto plain = out;
  pe.finish(out, *keys.header.local, std::pair{std::uint64_t{7}, keys.packet.local.get()}, 0);
  // Length 1200 = 2 (packet number) + 1198, as a 2-byte varint: 44 B0.
  EXPECT_EQ(out[pe.header_len - 4], 0x44);
  // The two length bytes sit just before the two-byte packet number. Header protection masks only
  // the packet number and the low bits of the first byte, so the length is readable after finish.
  EXPECT_EQ(out[pe.header_len - 3], 0xB0);
}

TEST(Packet, ProtectedHandshakeRoundTrip) {
  const ConnectionId dcid(from_hex("0102030405060708"));
  auto client = crypto::initial_keys(crypto::KeySchedule::V1, dcid, crypto::Side::Client);
  auto server = crypto::initial_keys(crypto::KeySchedule::V1, dcid, crypto::Side::Server);
  Header h =
      header::Initial{dcid, ConnectionId(from_hex("aa")), Bytes::copy_from(std::string_view("tok")),
                      PacketNumber::create(5, 0), 1};
  std::vector<std::uint8_t> out;
  auto pe = h.encode(out);
  out.resize(out.size() + 40, 0x01);  // PINGs
  out.resize(out.size() + 16);
  pe.finish(out, *client.header.local, std::pair{std::uint64_t{5}, client.packet.local.get()}, 0);

  auto r = PartialDecode::create(out, 8, kVersions, false);
  ASSERT_TRUE(r);
  // The client sealed with its local keys, so the server opens with its remote ones, derived from
  // the same CID.
  auto pkt = std::move(r->first).finish(server.header.remote.get());
  ASSERT_TRUE(pkt);
  const auto& ih = std::get<header::Initial>(pkt->header.get());
  EXPECT_EQ(ih.token, Bytes::copy_from(std::string_view("tok")));
  EXPECT_EQ(ih.number.expand(0), 5u);
  // The header is the authenticated data, so it must be the unprotected form that finish restored.
  // The payload is 40 + 16 bytes, and the returned size leaves out the tag.
  auto n = server.packet.remote->decrypt_in_place(0, 5, pkt->header_data(), pkt->payload());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 40u);
}

TEST(Packet, ShortPacketCannotYieldSample) {
  auto keys = crypto::initial_keys(crypto::KeySchedule::V1, ConnectionId(), crypto::Side::Client);
  // Short header, empty CID: pn offset 1, needs 1 + 4 + 16 = 21 bytes.
  std::vector<std::uint8_t> pkt(20, 0x41);
  auto r = PartialDecode::create(pkt, 0, kVersions, false);
  ASSERT_TRUE(r);
  auto f = std::move(r->first).finish(keys.header.remote.get());
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is_invalid("packet too short to extract header protection sample"));
}

TEST(InitialClose, FitsInOneInitialAndCarriesTheError) {
  const ConnectionId peer(from_hex("0011223344556677"));
  HashedConnectionIdGenerator gen(1);
  auto server = crypto::initial_keys(crypto::KeySchedule::V1, peer, crypto::Side::Server);
  auto client = crypto::initial_keys(crypto::KeySchedule::V1, peer, crypto::Side::Client);
  std::vector<std::uint8_t> out;
  // The reason alone is longer than the 1200-byte limit checked below, so the close fits only if
  // the reason is shortened.
  TransportError err(TransportErrorCode::CONNECTION_REFUSED, std::string(2000, 'r'));
  const std::size_t n = initial_close(1, gen, server, peer, err, out);
  EXPECT_EQ(n, out.size());
  EXPECT_LE(n, 1200u);

  // The CID length of 8 plays no part here, because a long header carries its own lengths.
  auto r = PartialDecode::create(out, 8, kVersions, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.dst_cid(), peer);
  auto pkt = std::move(r->first).finish(client.header.remote.get());
  ASSERT_TRUE(pkt);
  // Opened in an owned vector, which is then handed to the frame reader; the close must be the
  // first frame in it.
  std::vector<std::uint8_t> body(pkt->payload().begin(), pkt->payload().end());
  ASSERT_TRUE(client.packet.remote->decrypt(0, 0, pkt->header_data(), body));
  frame::Iter it{Bytes(body)};
  auto f = it.next();
  ASSERT_TRUE(f && *f);
  const auto& cc = std::get<frame::ConnectionClose>(std::get<frame::Close>(**f).v);
  EXPECT_EQ(cc.error_code, TransportErrorCode::CONNECTION_REFUSED);
}

}  // namespace
}  // namespace quorel_proto
