/*
 * Pins the wire format, error texts and buffer handling of the super-peer signal stream, first for
 * single capsules and then for streams of them. Small builders make capsule bytes with the write
 * functions that are themselves under test, so one Offer is also spelled out byte by byte to tie
 * both directions to fixed bytes. The capsule tests decode from a span that moves forward, the
 * stream tests from an owned buffer that keeps only a partial capsule. A randomized test then
 * checks that chunk boundaries do not change the items, and the last test covers the client's
 * error messages.
 */
#include "tavrine-p2p-proto/super_peer/client/client.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_p2p_proto::super_peer::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A key of 32 equal bytes, so the source and destination keys of a payload are easy to tell apart
// in the encoded value.
PubKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return PubKey(k);
}

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return {quorel_proto::IpAddr(quorel_proto::Ipv4Addr{{a, b, c, d}}), port};
}

// The form ::ffff:a.b.c.d, in which an IPv4 candidate comes back from decoding. The wire holds 16
// address bytes and no family mark, so expected values for decoded candidates are built with this
// and not with v4.
SocketAddr mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                  std::uint16_t port) {
  quorel_proto::Ipv6Addr ip{};
  ip.octets[10] = ip.octets[11] = 0xff;
  ip.octets[12] = a, ip.octets[13] = b, ip.octets[14] = c, ip.octets[15] = d;
  return {quorel_proto::IpAddr(ip), port};
}

// write_capsule treats a value longer than kMaxCapsuleValueLen as a broken invariant, so the tests
// spell out their over-long length headers by hand instead of calling this.
Bytes capsule(std::uint64_t type, const Bytes& value) {
  Bytes out;
  write_capsule(out, type, value);
  return out;
}

// The candidates differ only in the last address byte, which wraps after 256 of them. With one
// candidate the capsule takes 4 + 2 + 91 = 97 bytes.
Bytes offer_capsule(std::uint64_t session, std::size_t n_candidates) {
  SignalingCapsulePayload p{session, key_of(0x11), key_of(0x22), {}};
  for (std::size_t i = 0; i < n_candidates; ++i) {
    p.candidates.push_back({v4(10, 0, 0, static_cast<std::uint8_t>(i), 1000)});
  }
  Bytes out;
  EXPECT_TRUE(write_offer_capsule(p, out, kOfferCapsuleType));
  return out;
}

Bytes observed_capsule(std::uint16_t port) {
  // Sixteen address bytes and a big-endian port. With only byte 15 set the address is ::1; port
  // 443 = 0x01bb is stored as 0x01, 0xbb.
  Bytes v(18, 0);
  v[15] = 1;
  v[16] = static_cast<std::uint8_t>(port >> 8);
  v[17] = static_cast<std::uint8_t>(port);
  return capsule(kObservedAddressCapsuleType, v);
}

void append(Bytes& to, const Bytes& from) {
  to.insert(to.end(), from.begin(), from.end());
}

constexpr SuperPeerStreamId kStream{4};

TEST(OfferCapsule, KnownVectorDecodesAndReencodesExactly) {
  // The top two bits of a varint's first byte give its size. 0x80 starts four bytes, so 80 02 25
  // 27 is type 0x22527; 0x40 starts two, so 40 5b is length 91 = 8 + 32 + 32 + 1 + 18.
  Bytes wire = {0x80, 0x02, 0x25, 0x27, 0x40, 0x5b, 1, 2, 3, 4, 5, 6, 7, 8};
  wire.insert(wire.end(), 32, 0x11);
  wire.insert(wire.end(), 32, 0x22);
  wire.push_back(0x01);
  for (int b : {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xc0, 0x00, 0x02, 0x01, 0x58, 0x00}) {
    wire.push_back(static_cast<std::uint8_t>(b));
  }
  ASSERT_EQ(wire.size(), 97u);

  SignalingCapsulePayload p{
      0x0102030405060708, key_of(0x11), key_of(0x22), {{v4(192, 0, 2, 1, 22528)}}};
  Bytes encoded;
  ASSERT_TRUE(write_offer_capsule(p, encoded, kOfferCapsuleType));
  EXPECT_EQ(encoded, wire);

  std::span<const std::uint8_t> in(wire);
  auto c = decode_signal_capsule(in);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(in.empty());
  const auto& got = std::get<OfferCapsule>(c->v).payload;
  EXPECT_EQ(got.session_id, 0x0102030405060708u);
  EXPECT_EQ(got.src_pk, key_of(0x11));
  EXPECT_EQ(got.dst_pk, key_of(0x22));
  ASSERT_EQ(got.candidates.size(), 1u);
  EXPECT_EQ(got.candidates[0].socket_addr, mapped(192, 0, 2, 1, 22528));

  // The decoded (mapped) form encodes to the same bytes again.
  Bytes again;
  ASSERT_TRUE(write_offer_capsule(got, again, kOfferCapsuleType));
  EXPECT_EQ(again, wire);
}

TEST(OfferCapsule, CandidateCountBounds) {
  SignalingCapsulePayload empty{1, key_of(1), key_of(2), {}};
  Bytes v;
  ASSERT_TRUE(empty.encode(v));
  // Session id and two keys make 8 + 32 + 32 = 72 bytes, followed by a one-byte count of zero. An
  // Offer without candidates is valid in both directions.
  EXPECT_EQ(v.size(), 73u);
  EXPECT_EQ(v.back(), 0x00);
  auto d = decode_offer_payload(v);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->candidates.empty());

  SignalingCapsulePayload full{1, key_of(1), key_of(2), {}};
  full.candidates.assign(kMaxOfferCandidates, {v4(1, 2, 3, 4, 5)});
  v.clear();
  ASSERT_TRUE(full.encode(v));
  // A count above 63 needs a two-byte varint, so the value takes 72 + 2 + 3636 * 18 = 65522 bytes.
  // One more candidate would make it 65540, past the limit of 65536.
  EXPECT_EQ(v.size(), 65522u);
  Bytes wire;
  ASSERT_TRUE(write_offer_capsule(full, wire, kOfferCapsuleType));
  std::span<const std::uint8_t> in(wire);
  ASSERT_TRUE(decode_signal_capsule(in));

  full.candidates.push_back({v4(1, 2, 3, 4, 5)});
  // The byte already present shows that a refused payload leaves neither a capsule header nor part
  // of a value behind in the send buffer.
  Bytes untouched = {9};
  auto r = write_offer_capsule(full, untouched, kOfferCapsuleType);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many peer endpoint candidates for signalling capsule");
  EXPECT_EQ(untouched, Bytes{9});
}

// The cases cut the value in reading order: the session id ends at byte 8, the source key at 40,
// the destination key at 72, then come count and list. All are Invalid, even where the text is the
// one Incomplete uses: the capsule length has already fixed where the value ends, so later bytes
// cannot complete it, and Incomplete would leave the stream waiting on it.
TEST(OfferCapsule, ValueErrors) {
  Bytes base(72, 0);
  auto with = [&](std::initializer_list<std::uint8_t> tail) {
    Bytes v = base;
    v.insert(v.end(), tail);
    return v;
  };
  Bytes one_candidate = with({1});
  one_candidate.insert(one_candidate.end(), 18, 0);
  Bytes trailing = one_candidate;
  trailing.push_back(0);
  // 80 00 is cut because 0x80 announces a four-byte varint. 4e 35 is the two-byte varint for
  // 0x0e35 = 3637 and is refused for its size, although no candidate bytes follow. A count of 2
  // calls for 36 bytes where only two are present.
  struct Case {
    const char* name;
    Bytes value;
    std::string text;
  } cases[] = {
      {"7 bytes", Bytes(7, 0), "Tavrine signalling capsule: missing session id"},
      {"8 bytes", Bytes(8, 0), "Tavrine signalling capsule: truncated source PubKey"},
      {"39 bytes", Bytes(39, 0), "Tavrine signalling capsule: truncated source PubKey"},
      {"40 bytes", Bytes(40, 0), "Tavrine signalling capsule: truncated destination PubKey"},
      {"71 bytes", Bytes(71, 0), "Tavrine signalling capsule: truncated destination PubKey"},
      {"72 bytes", base, "unexpected end of buffer"},
      {"count cut", with({0x80, 0x00}), "unexpected end of buffer"},
      {"count 3637", with({0x4e, 0x35}), "Tavrine signalling capsule: candidate count too large"},
      {"short list", with({2, 0, 0}), "Tavrine signalling capsule: truncated candidate list"},
      {"trailing", trailing, "Tavrine signalling capsule: trailing bytes after candidates"},
  };
  for (const auto& c : cases) {
    auto r = decode_offer_payload(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, SignalCapsuleError::Kind::Invalid) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  EXPECT_TRUE(decode_offer_payload(one_candidate));
}

TEST(SignalCapsule, FramingErrorsAndPartials) {
  // The type, the length and the value are each cut short once and give Incomplete. The length 80
  // 01 00 01 = 65537 is different: it is refused from the header alone, so a peer's oversized
  // capsule is not buffered while its value arrives.
  struct Case {
    const char* name;
    Bytes wire;
    SignalCapsuleError::Kind kind;
    std::string text;
  } cases[] = {
      {"type only",
       {0x80, 0x02, 0x25, 0x27},
       SignalCapsuleError::Kind::Incomplete,
       "unexpected end of buffer"},
      {"type cut", {0x80, 0x02}, SignalCapsuleError::Kind::Incomplete, "unexpected end of buffer"},
      {"length cut",
       {0x80, 0x02, 0x25, 0x27, 0x40},
       SignalCapsuleError::Kind::Incomplete,
       "unexpected end of buffer"},
      {"value short",
       {0x00, 0x02, 0x01},
       SignalCapsuleError::Kind::Incomplete,
       "unexpected end of buffer"},
      {"length 65537 no value",
       {0x80, 0x02, 0x25, 0x27, 0x80, 0x01, 0x00, 0x01},
       SignalCapsuleError::Kind::Capsule,
       "capsule value length 65537 exceeds maximum 65536"},
      {"observed 17", capsule(kObservedAddressCapsuleType, Bytes(17, 0)),
       SignalCapsuleError::Kind::Invalid,
       "Tavrine observed address capsule: unexpected value length"},
      {"observed 19", capsule(kObservedAddressCapsuleType, Bytes(19, 0)),
       SignalCapsuleError::Kind::Invalid,
       "Tavrine observed address capsule: unexpected value length"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> in(c.wire);
    auto r = decode_signal_capsule(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    EXPECT_EQ(in.size(), c.wire.size()) << c.name << ": an error leaves the buffer";
  }
}

TEST(SignalCapsule, ObservedAddressAndMasqueKinds) {
  Bytes wire = observed_capsule(443);
  std::span<const std::uint8_t> in(wire);
  auto c = decode_signal_capsule(in);
  ASSERT_TRUE(c);
  auto a = std::get<ObservedAddressCapsule>(c->v).observed_addr;
  EXPECT_FALSE(a.ip.is_v4());
  EXPECT_EQ(a.port, 443);
  EXPECT_EQ(quorel_proto::to_string(a), "[::1]:443");

  // The value bytes 1, 2 are arbitrary. They pass for each of these types because the type alone
  // selects a MASQUE capsule here.
  for (std::uint64_t type : {0x00ull, 0x11ull, 0x16ull, 0xffe800ull, 0xffe809ull}) {
    Bytes w = capsule(type, {1, 2});
    std::span<const std::uint8_t> s(w);
    auto m = decode_signal_capsule(s);
    ASSERT_TRUE(m) << type;
    EXPECT_TRUE(std::holds_alternative<MasqueCapsule>(m->v)) << type;
  }
  // These are the ends of the two contiguous ranges: 0x11 to 0x16 covers six kinds and 0xffe800 to
  // 0xffe809 ten, which with DATAGRAM makes up the enum. 0x17 lies just past the first range.
  EXPECT_EQ(masque_capsule_kind(0x11), MasqueCapsuleKind::CompressionAssign);
  EXPECT_EQ(masque_capsule_kind(0x16), MasqueCapsuleKind::EcnDscpContextClose);
  EXPECT_EQ(masque_capsule_kind(0xffe800), MasqueCapsuleKind::RegisterClientCid);
  EXPECT_EQ(masque_capsule_kind(0xffe809), MasqueCapsuleKind::MaxConnectionIds);
  EXPECT_EQ(masque_capsule_kind(0x17), std::nullopt);
}

// The buffer holds a valid Offer, yet it must come back empty. Bytes left in it would stand in
// front of the next read and be decoded with it.
TEST(SignalStream, DropsBytesOfOtherOrNoStream) {
  Bytes buf = offer_capsule(1, 1);
  EXPECT_TRUE(process_signal_stream(std::nullopt, kStream, buf).empty());
  EXPECT_TRUE(buf.empty());
  buf = offer_capsule(1, 1);
  EXPECT_TRUE(process_signal_stream(SuperPeerStreamId{8}, kStream, buf).empty());
  EXPECT_TRUE(buf.empty());
}

TEST(SignalStream, PartialCapsuleCompletesOnNextRead) {
  Bytes first = offer_capsule(1, 2);
  Bytes second = offer_capsule(2, 0);
  Bytes buf = first;
  append(buf, second);
  // The second Offer is 4 + 2 + 73 = 79 bytes long and now lacks its last one, the candidate
  // count. The first is returned at once while 78 bytes stay in the buffer.
  buf.pop_back();
  auto items = process_signal_stream(kStream, kStream, buf);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(buf.size(), second.size() - 1);
  buf.push_back(second.back());
  items = process_signal_stream(kStream, kStream, buf);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<SignalingCapsulePayload>(items[0].v).session_id, 2u);
  EXPECT_TRUE(buf.empty());
}

TEST(SignalStream, DecodeErrorEmptiesBufferButKeepsEarlierItems) {
  Bytes bad_count(72, 0);  // a complete capsule whose value ends at the count
  // Two ways to fail: a complete capsule with a bad value, and a bare header whose length of 65537
  // is too large.
  for (const Bytes& bad : {capsule(kOfferCapsuleType, bad_count),
                           Bytes{0x80, 0x02, 0x25, 0x27, 0x80, 0x01, 0x00, 0x01}}) {
    Bytes buf = observed_capsule(1);
    append(buf, bad);
    // This Offer would decode on its own, so its absence from the items shows that the tail is
    // dropped and the loop does not look for the next capsule.
    append(buf, offer_capsule(3, 1));
    std::optional<SignalCapsuleError> error;
    auto items = process_signal_stream(kStream, kStream, buf, &error);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SignalStreamItem::ObservedAddress>(items[0].v));
    EXPECT_TRUE(buf.empty());
    ASSERT_TRUE(error);
    EXPECT_NE(error->kind, SignalCapsuleError::Kind::Incomplete);
  }
  // A partial capsule is no error.
  Bytes partial = offer_capsule(1, 1);
  partial.pop_back();
  std::optional<SignalCapsuleError> error;
  // The caller ends the stream on a reported error, so a capsule that is merely still arriving
  // must leave `error` unset.
  EXPECT_TRUE(process_signal_stream(kStream, kStream, partial, &error).empty());
  EXPECT_FALSE(error);
}

TEST(SignalStream, UnknownAndMasqueCapsules) {
  // Has to exist before the calls below, since it sees only lines logged during its lifetime.
  testing::LogCapture log;
  Bytes buf = offer_capsule(1, 0);
  append(buf, capsule(0x1234, {1, 2, 3}));
  append(buf, capsule(0x00, {7}));  // DATAGRAM
  append(buf, offer_capsule(2, 0));
  auto items = process_signal_stream(kStream, kStream, buf);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(buf.empty());
  // Two capsules are dropped between the Offers, but this line is expected only once.
  EXPECT_EQ(log.matching("signal stream: unexpected capsule type").size(), 1u);

  // With nothing but unknown types, decoding skips both capsules and then finds no further one,
  // which counts as Incomplete. The logged remaining=0 shows that the skipped bytes were consumed
  // and do not wait in the buffer.
  Bytes only_unknown = capsule(0x1234, {1});
  append(only_unknown, capsule(0x99, {}));
  EXPECT_TRUE(process_signal_stream(kStream, kStream, only_unknown).empty());
  EXPECT_TRUE(only_unknown.empty());
  auto partial = log.matching("signal stream: partial capsule, waiting for more bytes");
  ASSERT_FALSE(partial.empty());
  EXPECT_NE(partial.back().find("remaining=0"), std::string::npos) << partial.back();
}

// Whatever the chunking, feeding a stream piece by piece yields what one-shot decoding yields.
// A stream with a bad capsule only has to agree up to that capsule: one-shot decoding drops the
// whole tail, a chunked reader only what it held and resumes with the next read.
TEST(SignalStream, ChunkedStreamsMatchOneShotDecoding) {
  // The fixed seed makes a build replay the same rounds, so the round number in a failure message
  // is enough to find the stream again.
  std::mt19937_64 rng(20261216);
  auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  int corrupted_rounds = 0;
  for (int round = 0; round < 100000; ++round) {
    Bytes stream;
    bool corrupt = false;
    const std::size_t n = 1 + pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      switch (pick(7)) {
        case 0:
          append(stream, offer_capsule(rng(), pick(4)));
          break;
        case 1:
          append(stream, observed_capsule(static_cast<std::uint16_t>(rng())));
          break;
        case 2:
          // Types 0x40 to 0xa3 are unknown, so these capsules must vanish without an item, as the
          // DATAGRAM ones below do.
          append(stream, capsule(0x40 + pick(100), Bytes(pick(5), 0xab)));
          break;
        case 3:
          append(stream, capsule(0x00, Bytes(pick(5), 1)));
          break;
        case 4:
          append(stream, offer_capsule(rng(), 0));
          break;
        case 5:
          if (pick(4) == 0) {
            // Lengths run from 0 to 79, and 73 zero bytes still form an Offer without candidates.
            // `corrupt` therefore means that the stream may be bad, not that it must be.
            append(stream, capsule(kOfferCapsuleType, Bytes(pick(80), 0)));
            corrupt = true;
            break;
          }
          [[fallthrough]];
        default: {
          append(stream, offer_capsule(rng(), 1));
          if (pick(4) == 0) {
            // XOR with 1 to 255 always changes the byte. The index spans the stream built so far,
            // so an earlier capsule or a header can be hit; a hit in a session id leaves the
            // stream decodable with a different item.
            stream[pick(stream.size())] ^= static_cast<std::uint8_t>(1 + pick(255));
            corrupt = true;
          }
        }
      }
    }
    // process_signal_stream consumes its buffer, so the one-shot run gets a copy and `stream`
    // stays intact for the chunks.
    Bytes whole = stream;
    auto expected = process_signal_stream(kStream, kStream, whole);

    std::vector<SignalStreamItem> got;
    Bytes buf;
    for (std::size_t pos = 0; pos < stream.size();) {
      // Chunks are 1 to 40 bytes long, so an unaltered Offer with one candidate, 97 bytes, needs
      // at least three reads.
      std::size_t len = 1 + pick(std::min<std::size_t>(stream.size() - pos, 40));
      buf.insert(buf.end(), stream.begin() + pos, stream.begin() + pos + len);
      pos += len;
      auto items = process_signal_stream(kStream, kStream, buf);
      got.insert(got.end(), items.begin(), items.end());
    }
    if (!corrupt) {
      ASSERT_EQ(got, expected) << "round " << round;
      ASSERT_EQ(buf, whole) << "round " << round;
    } else {
      ++corrupted_rounds;
      ASSERT_GE(got.size(), expected.size()) << "round " << round;
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << "round " << round;
    }
  }
  // Keeps the weaker comparison above from passing merely because hardly any round reached it.
  EXPECT_GT(corrupted_rounds, 1000);
}

TEST(SuperPeerClientError, Texts) {
  using K = SuperPeerClientError::Kind;
  // The initializers follow the field order kind, cause, status, number: {K::UnknownTunnelStream,
  // {}, 0, 12} sets only the stream id. Status 599 has no standard reason phrase and so exercises
  // the fallback text.
  struct Case {
    SuperPeerClientError e;
    std::string text;
  } cases[] = {
      {{K::QuicConnect, "boom"}, "quic connect failed: boom"},
      {{K::SignalNotAccepted, {}, 403}, "signal not accepted: status 403 Forbidden"},
      {{K::MasqueTunnelRefused, {}, 599},
       "masque tunnel refused: status 599 <unknown status code>"},
      {{K::UnknownTunnelStream, {}, 0, 12}, "unknown tunnel stream id SuperPeerStreamId(12)"},
      {{K::TunnelLimitReached, {}, 0, 16}, "masque tunnel limit reached: 16"},
      {{K::MasqueServiceUnavailable}, "masque service unavailable"},
      {{K::TunnelClosed, "eof"}, "super peer tunnel closed: eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

}  // namespace
}  // namespace tavrine_p2p_proto::super_peer::client
