/*
 * Hand-built TCP and UDP packets are run through the checksum, the header codec, the splitter and
 * the coalescer, and the results are checked against a separate, slower checksum written here.
 * Splitting goes from `tcp_packet` through `tso_frame` to `split`, whose segments are compared
 * with the packet they came from. Coalescing goes from `stream` through `write_all` into a
 * `Recorder`, which splits its writes again so that they can be compared with the input. The
 * coalescing tests therefore rely on the splitter that the split tests check on its own. Packet
 * helpers use fixed offsets that assume a 20-byte IPv4 header.
 */
#include "platform/tun_offload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::tun_offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kEce = 0x40, kCwr = 0x80;

// RFC 1071 the slow way: big-endian words, carries folded at the end.
std::uint16_t reference_sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  // The carries can wait in 32 bits: the longest input, 65535 bytes, gives 32768 words of at most
  // 0xFFFF, which stays below 2^32. Testing `i + 1 < n` rather than `i < n - 1` keeps a length of
  // 0 from wrapping.
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += std::uint32_t{p[i]} << 8 | p[i + 1];
  // An odd last byte counts as the high half of a zero-padded word, so a final 0xAB adds 0xAB00.
  if (n % 2) acc += std::uint32_t{p[n - 1]} << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}
// The stored checksum is the complement of the rest, so a sum that includes it folds to 0xFFFF
// when the header is intact. The length comes from the low nibble: 0x45 gives 5 words, 20 bytes.
bool ip_checksum_ok(const Bytes& p) {
  return reference_sum(p.data(), std::size_t{p[0] & 0xFu} * 4) == 0xFFFF;
}
// Left unfolded, to be passed to `reference_sum` as its starting value. The protocol is the low
// byte of a word whose high byte is zero, so it is added as a plain number.
std::uint32_t pseudo(const Bytes& p, std::uint8_t proto, std::size_t len) {
  std::uint32_t acc = reference_sum(p.data() + 12, 8);
  return acc + proto + static_cast<std::uint32_t>(len);
}
// The transport length is taken from the size of the vector, not from the IP total length, so `p`
// must hold exactly one packet with nothing behind it.
bool l4_checksum_ok(const Bytes& p, std::uint8_t proto) {
  const std::size_t ihl = std::size_t{p[0] & 0xFu} * 4;
  return reference_sum(p.data() + ihl, p.size() - ihl, pseudo(p, proto, p.size() - ihl)) == 0xFFFF;
}
std::uint16_t be16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
std::uint32_t be32(const Bytes& p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
         std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}
void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The tests set fields with designated initializers, which must follow the declaration order;
// moving a field breaks them.
struct Tcp {
  std::uint16_t id = 0x1234;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = kAck;
  std::uint8_t ttl = 64;
  std::uint16_t sport = 40000, dport = 5201;
  std::uint32_t src = 0x64400001, dst = 0x64400002;
  bool timestamps = true;
  std::size_t payload = 100;
  std::uint8_t fill = 0;  // payload byte i is fill + i
};

// A TCP/IPv4 packet with valid checksums.
Bytes tcp_packet(const Tcp& t) {
  // The timestamp option with its padding takes 12 bytes on top of the 20-byte header.
  const std::size_t tcp_len = t.timestamps ? 32 : 20;
  Bytes p(20 + tcp_len + t.payload, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  put16(p, 4, t.id);
  p[6] = 0x40;  // DF
  p[8] = t.ttl;
  p[9] = 6;
  put32(p, 12, t.src);
  put32(p, 16, t.dst);
  // Summed only once every other IPv4 field is set, while the checksum field itself is still zero
  // from the initialization.
  put16(p, 10, static_cast<std::uint16_t>(~reference_sum(p.data(), 20)));
  put16(p, 20, t.sport);
  put16(p, 22, t.dport);
  put32(p, 24, t.seq);
  put32(p, 28, t.ack);
  // The data offset counts 32-bit words in the high nibble: 32 bytes become 0x80, 20 bytes 0x50.
  p[32] = static_cast<std::uint8_t>(tcp_len / 4 << 4);
  p[33] = t.flags;
  put16(p, 34, 502);
  if (t.timestamps) {
    // Two one-byte no-ops pad the 10-byte timestamp option (kind 8, length 10) to a multiple of
    // four.
    const std::uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};
    std::memcpy(p.data() + 40, ts, 12);
  }
  for (std::size_t i = 0; i < t.payload; ++i)
    p[20 + tcp_len + i] = static_cast<std::uint8_t>(t.fill + i);
  // This comes last because the TCP checksum covers the options and the payload as well as the
  // header.
  put16(p, 36,
        static_cast<std::uint16_t>(
            ~reference_sum(p.data() + 20, p.size() - 20, pseudo(p, 6, p.size() - 20))));
  return p;
}

// Both checksums again, after a test changed a header.
void refresh(Bytes& p) {
  // Each field is cleared before its sum, since the sum runs over it and the old value would be
  // counted. Offset 36 is the TCP checksum: 20 bytes of IPv4 header plus 16.
  put16(p, 10, 0);
  put16(p, 10, static_cast<std::uint16_t>(~reference_sum(p.data(), 20)));
  put16(p, 36, 0);
  put16(p, 36,
        static_cast<std::uint16_t>(
            ~reference_sum(p.data() + 20, p.size() - 20, pseudo(p, 6, p.size() - 20))));
}

// Lays the descriptor's format out as one buffer: the 10 header bytes, then the packet unchanged.
Bytes frame_of(const VirtioNetHdr& h, const Bytes& packet) {
  Bytes f(kVirtioNetHdrLen);
  write_virtio_hdr(h, std::span<std::uint8_t, kVirtioNetHdrLen>(f.data(), kVirtioNetHdrLen));
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

// A super-packet as the kernel hands it over: one header, the checksum left as the
// pseudo-header's sum for us to complete.
Bytes tso_frame(const Tcp& t, std::uint16_t gso_size, std::uint8_t gso_type = kGsoTcpV4) {
  Bytes p = tcp_packet(t);
  const std::size_t tcp_len = t.timestamps ? 32 : 20;
  // `segment` clears this field before it sums, so the value left here cannot reach a segment.
  put16(p, 36, reference_sum(p.data() + 12, 8) == 0 ? 0 : 0x5555);  // anything: we recompute
  // For a GSO frame `parse` reads only the type and the size from this header and takes the header
  // lengths from the packet itself. The checksum fields point at 20 + 16 = 36.
  return frame_of(
      {kNeedsCsum, gso_type, static_cast<std::uint16_t>(20 + tcp_len), gso_size, 20, 16}, p);
}

// Takes the frame by mutable reference because `parse` may complete a checksum inside it.
std::vector<Bytes> split(Bytes& frame) {
  auto g = GsoPacket::parse(frame);
  EXPECT_TRUE(g.has_value()) << (g ? "" : to_string(g.error()));
  std::vector<Bytes> out;
  // EXPECT_TRUE does not stop the function, so without this return a failed parse would be
  // dereferenced below.
  if (!g) return out;
  for (std::size_t i = 0; i < g->segments(); ++i) {
    // Allocated larger than needed and then cut to the length `segment` returns, as the last
    // segment may be shorter than the maximum.
    Bytes seg(g->max_segment_len() + 64);
    seg.resize(g->segment(i, seg));
    out.push_back(std::move(seg));
  }
  return out;
}

TEST(TunOffloadChecksum, MatchesTheReferenceAtEveryLengthAndAlignment) {
  // Steps of 13 alternate even and odd lengths, so the padded last byte is exercised at every
  // start.
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t start : {0u, 1u, 2u, 3u, 7u})
    for (std::size_t n = 0; n + start <= data.size(); n += 13)
      EXPECT_EQ(internet_checksum({data.data() + start, n}),
                static_cast<std::uint16_t>(~reference_sum(data.data() + start, n)))
          << "start " << start << " length " << n;
  // Two full blocks of ones make each accumulator wrap: the first add leaves all ones, the second
  // overflows to all ones minus one, and the end-around carry restores all ones. A lost carry
  // would change the result.
  Bytes ones(64, 0xFF);
  EXPECT_EQ(internet_checksum(ones), static_cast<std::uint16_t>(~reference_sum(ones.data(), 64)));
}

// The bulk is summed in blocks over several accumulators: lengths on either side of a block and
// of the tail's word sizes, at every start within a word, with data that carries out of every
// accumulator (all ones, and a pattern just under it).
TEST(TunOffloadChecksum, MatchesTheReferenceAcrossBlocksAndCarries) {
  struct Case {
    const char* name;
    std::uint8_t (*byte)(std::size_t i);
  };
  const Case cases[] = {
      {"all ones", [](std::size_t) -> std::uint8_t { return 0xFF; }},
      {"ones but the low bit", [](std::size_t i) -> std::uint8_t { return i % 2 ? 0xFE : 0xFF; }},
      {"counting", [](std::size_t i) { return static_cast<std::uint8_t>(i * 151 + 3); }},
  };
  // 31, 32 and 33 surround one block; 39, 40 and 41 surround a block plus one 8-byte word. 1379 is
  // 43 blocks and 3 bytes, which end in a 2-byte load and the odd byte.
  const std::size_t lengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  15,  16,   31,   32,
                                 33, 35, 39, 40, 41, 63, 64, 65, 67, 100, 1379, 1380, 1500};
  for (const Case& c : cases) {
    // Eight spare bytes let the longest length start at offset 7 and stay inside the buffer.
    Bytes data(1500 + 8);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = c.byte(i);
    for (std::size_t start = 0; start < 8; ++start)
      for (std::size_t n : lengths)
        EXPECT_EQ(internet_checksum({data.data() + start, n}),
                  static_cast<std::uint16_t>(~reference_sum(data.data() + start, n)))
            << c.name << ", start " << start << ", length " << n;
  }
  // As long as a TSO read: the accumulators wrap many times over.
  Bytes big(65535, 0xFF);
  // 65535 bytes are 2047 blocks and 31 bytes, and 31 = 3 * 8 + 4 + 2 + 1 takes every branch of the
  // tail.
  EXPECT_EQ(internet_checksum(big),
            static_cast<std::uint16_t>(~reference_sum(big.data(), big.size())));
}

TEST(TunOffloadVirtioHdr, IsLittleEndianOnTheDescriptor) {
  const VirtioNetHdr h{kNeedsCsum, kGsoTcpV4, 52, 1360, 20, 16};
  std::array<std::uint8_t, kVirtioNetHdrLen> b{};
  write_virtio_hdr(h, b);
  // 1360 is 0x0550, so its low byte 0x50 comes first; in network order the two would be swapped.
  EXPECT_EQ(b, (std::array<std::uint8_t, 10>{1, 1, 52, 0, 0x50, 0x05, 20, 0, 16, 0}));
  const VirtioNetHdr back = read_virtio_hdr(b);
  EXPECT_EQ(back.gso_size, 1360);
  EXPECT_EQ(back.hdr_len, 52);
  EXPECT_EQ(back.csum_start, 20);
  EXPECT_EQ(back.csum_offset, 16);
}

struct SplitCase {
  const char* name;
  Tcp tcp;
  std::uint16_t gso_size;
  std::uint8_t gso_type;
  // Left empty, the list is worked out by the test from the payload and the GSO size.
  std::vector<std::size_t> sizes;  // payload per segment
};

TEST(TunOffloadSplit, SegmentsCarryTheirOwnHeadersAndChecksums) {
  // In the wrap case the second segment has identification 0xFFFF + 1 = 0 and sequence number
  // 0xFFFFFF00 + 256 = 0, so both counters must wrap and not saturate or widen.
  const std::vector<SplitCase> cases = {
      {"uneven tail", {.payload = 4000}, 1360, kGsoTcpV4, {1360, 1360, 1280}},
      {"exact multiple", {.payload = 2720}, 1360, kGsoTcpV4, {1360, 1360}},
      {"one short segment", {.payload = 1}, 1360, kGsoTcpV4, {1}},
      {"no options, odd sizes",
       {.timestamps = false, .payload = 1001},
       333,
       kGsoTcpV4,
       {333, 333, 333, 2}},
      {"FIN and PSH on the last only",
       {.flags = kAck | kPsh | kFin, .payload = 3000},
       1400,
       kGsoTcpV4,
       {1400, 1400, 200}},
      {"CWR on the first only",
       {.flags = kAck | kCwr | kEce, .payload = 2000},
       1000,
       kGsoTcpV4 | kGsoEcn,
       {1000, 1000}},
      {"identification and sequence wrap",
       {.id = 0xFFFF, .seq = 0xFFFFFF00u, .payload = 1024},
       256,
       kGsoTcpV4,
       {256, 256, 256, 256}},
      {"largest read", {.payload = 65535 - 52}, 1448, kGsoTcpV4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes original = tcp_packet(c.tcp);
    Bytes frame = tso_frame(c.tcp, c.gso_size, c.gso_type);
    auto segs = split(frame);
    std::vector<std::size_t> sizes = c.sizes;
    // For the largest read, 65483 payload bytes at 1448 each give 45 full segments and one of 323.
    if (sizes.empty())
      for (std::size_t left = c.tcp.payload; left; left -= std::min<std::size_t>(left, c.gso_size))
        sizes.push_back(std::min<std::size_t>(left, c.gso_size));
    // Fatal, because the loop indexes `sizes` by segment.
    ASSERT_EQ(segs.size(), sizes.size());
    const std::size_t headers = c.tcp.timestamps ? 52 : 40;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& s = segs[i];
      ASSERT_EQ(s.size(), headers + sizes[i]);
      EXPECT_EQ(be16(s, 2), s.size());
      EXPECT_EQ(be16(s, 4), static_cast<std::uint16_t>(c.tcp.id + i));
      EXPECT_TRUE(ip_checksum_ok(s));
      EXPECT_TRUE(l4_checksum_ok(s, 6));
      EXPECT_EQ(be32(s, 24), c.tcp.seq + static_cast<std::uint32_t>(offset));
      std::uint8_t want = c.tcp.flags;
      // The flags are expected per position: with three segments, FIN and PSH are cleared on 0 and
      // 1, and CWR on 1 and 2. A lone segment keeps them all.
      if (i + 1 < segs.size()) want &= static_cast<std::uint8_t>(~(kFin | kPsh));
      if (i > 0) want &= static_cast<std::uint8_t>(~kCwr);
      EXPECT_EQ(s[33], want);
      // Everything else of the headers is the super-packet's.
      EXPECT_TRUE(std::equal(s.begin() + 6, s.begin() + 10, original.begin() + 6));
      // The gaps between the compared ranges are the fields `segment` rewrites, checked above:
      // header checksum at 10, sequence number at 24, flags at 33 and TCP checksum at 36.
      EXPECT_TRUE(std::equal(s.begin() + 12, s.begin() + 24, original.begin() + 12));
      EXPECT_TRUE(std::equal(s.begin() + 28, s.begin() + 33, original.begin() + 28));
      EXPECT_TRUE(std::equal(s.begin() + 34, s.begin() + 36, original.begin() + 34));
      EXPECT_TRUE(std::equal(s.begin() + 38, s.begin() + headers, original.begin() + 38));
      EXPECT_TRUE(std::equal(s.begin() + headers, s.end(), original.begin() + headers + offset));
      offset += sizes[i];
    }
  }
}

// UDP from 100.64.0.1:5000 to 100.64.0.2:53 as the kernel hands it over with its checksum left
// to complete: the field holds the pseudo-header sum.
Bytes udp_left_to_complete(std::size_t payload, std::uint16_t last_word) {
  // The payload must be even and at least 2 bytes, so that `last_word` falls on a word boundary of
  // the sum and can steer it to a chosen value.
  Bytes udp(20 + 8 + payload, 0);
  udp[0] = 0x45;
  put16(udp, 2, static_cast<std::uint16_t>(udp.size()));
  udp[8] = 64;
  udp[9] = 17;
  put32(udp, 12, 0x64400001);
  put32(udp, 16, 0x64400002);
  put16(udp, 10, static_cast<std::uint16_t>(~reference_sum(udp.data(), 20)));
  put16(udp, 20, 5000);
  put16(udp, 22, 53);
  put16(udp, 24, static_cast<std::uint16_t>(8 + payload));
  // Stops before the last two bytes, which belong to `last_word`.
  for (std::size_t i = 28; i + 2 < udp.size(); ++i) udp[i] = static_cast<std::uint8_t>(i);
  put16(udp, udp.size() - 2, last_word);
  std::uint32_t ps = pseudo(udp, 17, 8 + payload);
  while (ps >> 16) ps = (ps & 0xFFFF) + (ps >> 16);
  // Stored folded but not complemented: completing the checksum sums over this field, which brings
  // the pseudo-header in.
  put16(udp, 26, static_cast<std::uint16_t>(ps));
  return udp;
}

TEST(TunOffloadSplit, CompletesALeftChecksumWithoutGso) {
  Bytes udp = udp_left_to_complete(14, 0);
  // Start 20 plus offset 6 places the field at byte 26, the UDP checksum.
  Bytes frame = frame_of({kNeedsCsum, kGsoNone, 0, 0, 20, 6}, udp);
  auto g = GsoPacket::parse(frame);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->segments(), 1u);
  Bytes out(g->whole().begin(), g->whole().end());
  EXPECT_TRUE(l4_checksum_ok(out, 17));

  // A datagram whose sum folds to zero carries 0xFFFF: a zero would tell the receiver that it
  // has no checksum at all.
  const std::uint16_t all_but_last = reference_sum(udp.data() + 20, 8 + 14);
  // `udp` was built with a last word of 0 and `parse` only changed the copy in `frame`, so its sum
  // covers everything else. Adding 0xFFFF minus that sum brings the total to 0xFFFF, whose
  // complement is zero.
  Bytes zero = udp_left_to_complete(14, static_cast<std::uint16_t>(0xFFFF - all_but_last));
  Bytes zero_frame = frame_of({kNeedsCsum, kGsoNone, 0, 0, 20, 6}, zero);
  auto z = GsoPacket::parse(zero_frame);
  ASSERT_TRUE(z);
  Bytes zero_out(z->whole().begin(), z->whole().end());
  EXPECT_EQ(be16(zero_out, 26), 0xFFFF);
  // In one's complement 0xFFFF and 0 both stand for zero, so the datagram still verifies.
  EXPECT_TRUE(l4_checksum_ok(zero_out, 17));

  // Without the flag the packet passes untouched.
  Bytes plain = tcp_packet({});
  Bytes plain_frame = frame_of({}, plain);
  auto p = GsoPacket::parse(plain_frame);
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->whole().begin(), p->whole().end()), plain);
}

TEST(TunOffloadSplit, RefusesWhatItCannotSplit) {
  // The copies below are altered without refreshing their checksums: `parse` does not verify those
  // of a GSO packet, so each case still fails for the reason it names.
  Bytes tcp = tcp_packet({.payload = 3000});
  Bytes udp = tcp;
  udp[9] = 17;
  Bytes v6 = tcp;
  v6[0] = 0x60;
  Bytes fragment = tcp;
  fragment[6] = 0x20;                              // MF
  // 45 bytes hold the minimum of 20 + 20, but the data offset asks for 20 + 32 = 52.
  Bytes short_tcp(tcp.begin(), tcp.begin() + 45);  // the TCP header is cut
  struct Case {
    const char* name;
    Bytes frame;
    SplitError error;
  };
  // The GSO type is checked before the size, and the size before the headers, so each frame must
  // be acceptable up to the check it aims at.
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes(9, 0), SplitError::TooShort},
      {"UDP GSO", frame_of({kNeedsCsum, 3, 28, 1400, 20, 6}, tcp), SplitError::UnsupportedGso},
      {"TCP/IPv6 GSO", frame_of({kNeedsCsum, 4, 60, 1400, 40, 16}, tcp),
       SplitError::UnsupportedGso},
      {"TCP GSO over UDP", frame_of({kNeedsCsum, kGsoTcpV4, 52, 1400, 20, 16}, udp),
       SplitError::NotTcpIpv4},
      {"TCP GSO over IPv6", frame_of({kNeedsCsum, kGsoTcpV4, 52, 1400, 20, 16}, v6),
       SplitError::NotTcpIpv4},
      {"a fragment", frame_of({kNeedsCsum, kGsoTcpV4, 52, 1400, 20, 16}, fragment),
       SplitError::NotTcpIpv4},
      {"truncated TCP header", frame_of({kNeedsCsum, kGsoTcpV4, 52, 1400, 20, 16}, short_tcp),
       SplitError::NotTcpIpv4},
      {"GSO size 0", frame_of({kNeedsCsum, kGsoTcpV4, 52, 0, 20, 16}, tcp), SplitError::BadGsoSize},
      {"checksum field past the end",
       frame_of({kNeedsCsum, kGsoNone, 0, 0, 20, static_cast<std::uint16_t>(tcp.size())}, tcp),
       SplitError::BadChecksumOffsets},
      {"checksum start past the end",
       frame_of({kNeedsCsum, kGsoNone, 0, 0, static_cast<std::uint16_t>(tcp.size()), 0}, tcp),
       SplitError::BadChecksumOffsets},
  };
  // Iterates by value because `parse` needs a frame it may write to.
  for (auto c : cases) {
    auto g = GsoPacket::parse(c.frame);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error(), c.error) << c.name;
  }
}

// ---- coalescing -------------------------------------------------------------------------------

struct Recorder : GroBatch::Sink {
  std::vector<Bytes> writes;
  bool refuse_gso = false;
  // Joins the iovecs into one owned buffer. The copy is needed because the batch reuses its header
  // memory after the write.
  bool write(std::span<const iovec> iov) override {
    Bytes w;
    for (const auto& v : iov) {
      const auto* b = static_cast<const std::uint8_t*>(v.iov_base);
      w.insert(w.end(), b, b + v.iov_len);
    }
    // Byte 1 is the GSO type. A refused write is not recorded, while the single packets that
    // follow it have type 0 and pass.
    if (refuse_gso && w[1] != kGsoNone) return false;
    writes.push_back(std::move(w));
    return true;
  }
  // The packets the device ends up with: every write split as the kernel's GSO would.
  std::vector<Bytes> packets() const {
    std::vector<Bytes> out;
    // Copied because `split` wants a mutable frame and the recorded writes have to stay as they
    // were.
    for (Bytes w : writes) {
      for (auto& s : split(w)) out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<std::size_t> segment_counts() const {
    std::vector<std::size_t> out;
    for (Bytes w : writes) {
      auto g = GsoPacket::parse(w);
      // A write that does not parse counts as 0, which matches none of the expected counts.
      out.push_back(g ? g->segments() : 0);
    }
    return out;
  }
};

// The segments of one stream, in order.
std::vector<Bytes> stream(Tcp t, std::vector<std::size_t> sizes) {
  std::vector<Bytes> out;
  for (std::size_t n : sizes) {
    t.payload = n;
    out.push_back(tcp_packet(t));
    // Sequence number, identification and payload pattern all run on from packet to packet. The
    // identification has to rise by one: the coalescer does not compare it, but the splitter
    // renumbers from the first packet, so any other step would not survive the round trip.
    t.seq += static_cast<std::uint32_t>(n);
    t.id += 1;
    t.fill = static_cast<std::uint8_t>(t.fill + n);
  }
  return out;
}

// The batch keeps only views of the packets, so the vector must outlive the flush. What `r` holds
// is complete only after that flush.
std::vector<Bytes> write_all(const std::vector<Bytes>& packets, Recorder& r) {
  GroBatch batch;
  for (const auto& p : packets) batch.add(p, r);
  batch.flush(r);
  return r.packets();
}

TEST(TunOffloadCoalesce, OneFlowBecomesOneSuperPacketTheKernelCanCheck) {
  auto packets = stream({.flags = kAck}, {1360, 1360, 1360});
  packets.back()[33] |= kPsh;
  // Without new checksums the coalescer would take the edited packet for a damaged one and write
  // it alone.
  refresh(packets.back());
  Recorder r;
  EXPECT_EQ(write_all(packets, r), packets);
  ASSERT_EQ(r.writes.size(), 1u);
  const Bytes& w = r.writes[0];
  const VirtioNetHdr h = read_virtio_hdr(std::span<const std::uint8_t, 10>(w.data(), 10));
  EXPECT_EQ(h.flags, kNeedsCsum);
  EXPECT_EQ(h.gso_type, kGsoTcpV4);
  EXPECT_EQ(h.gso_size, 1360);
  EXPECT_EQ(h.hdr_len, 52);
  EXPECT_EQ(h.csum_start, 20);
  EXPECT_EQ(h.csum_offset, 16);
  // As the kernel completes it: sum from csum_start over the pseudo-header sum left in the field.
  Bytes super(w.begin() + 10, w.end());
  EXPECT_EQ(be16(super, 2), super.size());
  EXPECT_TRUE(ip_checksum_ok(super));
  // The headers are copied from the first segment, which has no PSH; the flag has to be carried
  // over from the last.
  EXPECT_EQ(super[33], kAck | kPsh);
  // No pseudo-header is passed in here, because its sum already lies in the checksum field being
  // summed.
  const std::uint16_t completed =
      static_cast<std::uint16_t>(~reference_sum(super.data() + 20, super.size() - 20));
  put16(super, 36, completed);
  EXPECT_TRUE(l4_checksum_ok(super, 6));
}

TEST(TunOffloadCoalesce, KeepsEveryPacketAndItsOrderWithinAFlow) {
  const Tcp a{.sport = 1000}, b{.sport = 2000};
  auto fa = stream(a, {1000, 1000, 1000, 1000});
  auto fb = stream(b, {1000, 1000});
  Tcp bare = a;
  // With no payload it is not a data segment, whatever its sequence number.
  bare.payload = 0;
  bare.seq = 5;
  const Bytes pure_ack = tcp_packet(bare);
  Bytes icmp(28, 0);
  icmp[0] = 0x45;
  icmp[9] = 1;

  struct Case {
    const char* name;
    std::vector<Bytes> in;
    std::vector<std::size_t> writes;  // segments per write
  };
  auto gap = fa;
  // The third segment starts at 3001 instead of 3000. Its group then expects 4001, so the fourth,
  // at 4000, does not fit either and the writes are 2, 1, 1.
  put32(gap[2], 24, be32(gap[2], 24) + 1);
  refresh(gap[2]);
  auto bad_sum = fa;
  // Byte 100 lies in the payload, behind 52 bytes of headers. The checksum is left stale on
  // purpose.
  bad_sum[1][100] ^= 0xFF;
  auto ttl = fa;
  ttl[2][8] = 63;
  refresh(ttl[2]);
  auto fin = fa;
  fin[3][33] |= kFin;
  refresh(fin[3]);
  auto syn = fa;
  syn[0][33] = kSyn | kAck;
  refresh(syn[0]);
  // The 64 KiB case stops at 48 segments: 48 * 1360 + 52 = 65332 fits in 65535, a 49th would not.
  // The other limit is `kMaxSegments`, so 70 small segments become 64 and 6.
  const std::vector<Case> cases = {
      {"two interleaved flows", {fa[0], fb[0], fa[1], fb[1], fa[2], fa[3]}, {4, 2}},
      {"a pure ACK writes the groups first", {fa[0], fa[1], pure_ack, fa[2], fa[3]}, {2, 1, 2}},
      {"an ICMP packet writes the groups first", {fa[0], fb[0], icmp, fa[1]}, {1, 1, 1, 1}},
      {"a gap in the sequence starts a new group", gap, {2, 1, 1}},
      {"a wrong checksum is passed on alone", bad_sum, {1, 1, 2}},
      {"a different TTL starts a new group", ttl, {2, 1, 1}},
      {"a FIN segment goes alone", fin, {3, 1}},
      {"a SYN goes alone", syn, {1, 3}},
      {"a short segment ends the group", stream(a, {1000, 1000, 400, 1000}), {3, 1}},
      {"a larger segment starts a new group", stream(a, {1000, 1200}), {1, 1}},
      {"the 64 KiB limit", stream(a, std::vector<std::size_t>(50, 1360)), {48, 2}},
      {"the segment limit", stream(a, std::vector<std::size_t>(70, 100)), {64, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto out = write_all(c.in, r);
    EXPECT_EQ(r.segment_counts(), c.writes);
    // What the kernel splits out again is what went in, per flow in order (bad checksums and
    // all): compare flow by flow.
    auto per_flow = [](const std::vector<Bytes>& v, std::uint16_t port) {
      // Packets that are not TCP are kept for either port, so their place relative to each flow is
      // compared too.
      std::vector<Bytes> f;
      for (const auto& p : v)
        if (p[9] != 6 || be16(p, 20) == port) f.push_back(p);
      return f;
    };
    EXPECT_EQ(per_flow(out, 1000), per_flow(c.in, 1000));
    EXPECT_EQ(per_flow(out, 2000), per_flow(c.in, 2000));
    // Catches a packet that belongs to neither port and would slip through both filters.
    EXPECT_EQ(out.size(), c.in.size());
  }
}

TEST(TunOffloadCoalesce, ARefusedSuperPacketIsWrittenAsItsPackets) {
  auto packets = stream({}, {1200, 1200, 1200});
  Recorder r;
  r.refuse_gso = true;
  EXPECT_EQ(write_all(packets, r), packets);
  // Three writes of one segment each show that the fallback ran, since the refused super-packet
  // itself is not recorded.
  EXPECT_EQ(r.segment_counts(), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(TunOffloadCoalesce, ManyFlowsOutnumberingTheGroupsLoseNothing) {
  std::vector<Bytes> in;
  // Eleven flows take turns over eight groups, so a flow's group is written out to make room
  // before its next segment arrives. Sequence numbers rise by the payload length, 500, which keeps
  // every flow contiguous.
  for (int round = 0; round < 3; ++round)
    for (std::uint16_t f = 0; f < GroBatch::kMaxGroups + 3; ++f) {
      Tcp t{.seq = static_cast<std::uint32_t>(round * 500),
            .sport = static_cast<std::uint16_t>(3000 + f),
            .payload = 500};
      t.id = static_cast<std::uint16_t>(round);
      in.push_back(tcp_packet(t));
    }
  Recorder r;
  auto out = write_all(in, r);
  ASSERT_EQ(out.size(), in.size());
  // Sorting both sides leaves the order out of the comparison: a lost, doubled or altered packet
  // still shows.
  std::sort(out.begin(), out.end());
  std::sort(in.begin(), in.end());
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace platform::tun_offload
