/*
 * Checks the decode, the ICMP answers and the address text on packets built by one helper. Its
 * defaults make a packet that decodes and may be answered, and each case changes only the bytes it
 * is about. The ICMP tests decode each packet first, because the builder and the filter both take
 * the decoded header.
 */
#include "tavrine-agent/agent/netif/ipv4.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavrine_agent::agent::netif::ipv4 {
namespace {

// `len` may be shorter than a header: the header is built whole, then cut to `len`.
std::vector<std::uint8_t> packet(std::size_t len, std::uint8_t first = 0x45,
                                 std::uint8_t proto = 17) {
  // At least 20 bytes are allocated so that the header writes below stay in bounds for a shorter
  // `len`.
  std::vector<std::uint8_t> p(std::max<std::size_t>(len, 20), 0xab);
  p[0] = first;
  p[6] = 0x40;
  // The 0xab filler left here would read as a fragment offset, and the filter would refuse every
  // packet.
  p[7] = 0;
  p[9] = proto;
  const std::uint8_t src[4] = {100, 64, 0, 5}, dst[4] = {10, 1, 2, 3};
  std::copy_n(src, 4, p.begin() + 12);
  std::copy_n(dst, 4, p.begin() + 16);
  p.resize(len);
  return p;
}

TEST(Ipv4Decode, HeaderChecksInOrder) {
  struct Case {
    std::size_t len;
    std::uint8_t first;
    std::optional<DecodeError> error;
  } cases[] = {
      {19, 0x45, DecodeError::TooShort},    {40, 0x60, DecodeError::NotIpv4},
      {20, 0x44, DecodeError::HeaderLengthTooSmall}, {20, 0x46, DecodeError::TruncatedHeader},
      {24, 0x46, std::nullopt},             {20, 0x45, std::nullopt},
  };
  // The 0x60 row also has a header length of 0, so it shows that the version is checked before the
  // length. 0x46 asks for 24 bytes: 20 fail and exactly 24 pass.
  for (const auto& c : cases) {
    auto p = packet(c.len, c.first);
    auto r = decode(p);
    if (c.error) {
      ASSERT_FALSE(r) << c.len;
      EXPECT_EQ(r.error(), *c.error) << c.len;
    } else {
      ASSERT_TRUE(r) << c.len;
      EXPECT_EQ(r->header_len, std::size_t{(c.first & 0x0f) * 4u});
    }
  }
}

TEST(Ipv4Icmp, UnreachableAnswersAreWellFormed) {
  struct Case {
    std::size_t len;
    std::uint8_t first;
    std::uint8_t code;
    std::size_t quoted;
  } cases[] = {
      {1500, 0x45, kCodeFragmentationNeeded, 28},
      {1500, 0x46, kCodeFragmentationNeeded, 32},
      {100, 0x45, kCodeHostUnreachable, 28},
      {24, 0x45, kCodeHostUnreachable, 24},  // shorter than the quote: all of it
  };
  for (const auto& c : cases) {
    auto p = packet(c.len, c.first);
    IcmpBuffer out;
    std::size_t n = build_icmp_unreachable(p, *decode(p), c.code, 1400, out);
    // The 28 are the answer's two headers, 20 and 8 bytes; 0x46 adds 4 bytes of options to the
    // quote, hence 32.
    ASSERT_EQ(n, 28 + c.quoted);
    std::span<const std::uint8_t> a(out.data(), n);
    EXPECT_EQ(a[0], 0x45);
    EXPECT_EQ((a[2] << 8 | a[3]), static_cast<int>(n));
    EXPECT_EQ(a[6], 0x40);
    EXPECT_EQ(a[8], 64);
    EXPECT_EQ(a[9], 1);
    EXPECT_EQ(source(a), destination(p));
    EXPECT_EQ(destination(a), source(p));
    // The range includes the stored checksum, so a correct one brings the result to 0.
    EXPECT_EQ(checksum(a.first(20)), 0) << "IPv4 header checksum";
    EXPECT_EQ(checksum(a.subspan(20)), 0) << "ICMP checksum";
    EXPECT_EQ(a[20], 3);
    EXPECT_EQ(a[21], c.code);
    // Bytes 6 and 7 of the ICMP header, which starts at byte 20; they stay zero for other codes.
    int mtu = a[26] << 8 | a[27];
    EXPECT_EQ(mtu, c.code == kCodeFragmentationNeeded ? 1400 : 0);
    EXPECT_TRUE(std::equal(a.begin() + 28, a.end(), p.begin()));
  }
}

TEST(Ipv4Icmp, NoErrorAboutErrorsBroadcastsOrLaterFragments) {
  auto echo = packet(84, 0x45, 1);
  // With a 20-byte header, byte 20 is the ICMP type.
  echo[20] = 8;  // echo request
  auto error = packet(56, 0x45, 1);
  error[20] = 3;
  auto multicast = packet(40);
  multicast[16] = 224;
  auto broadcast = packet(40);
  std::fill(broadcast.begin() + 16, broadcast.begin() + 20, 0xff);
  auto fragment = packet(40);
  // The offset counts units of 8 bytes, so this fragment starts at byte 80 of its datagram.
  fragment[7] = 10;
  struct Case {
    const std::vector<std::uint8_t>* p;
    bool answer;
  } cases[] = {{&echo, true}, {&error, false}, {&multicast, false}, {&broadcast, false},
               {&fragment, false}};
  for (const auto& c : cases)
    EXPECT_EQ(may_answer_with_icmp_error(*c.p, *decode(*c.p)), c.answer);
}

TEST(Ipv4Text, DottedDecimal) {
  EXPECT_EQ(format_addr(0).view(), "0.0.0.0");
  EXPECT_EQ(format_addr(0x64400005).view(), "100.64.0.5");
  // The longest text, 15 characters, still fits the 16-byte buffer.
  EXPECT_EQ(format_addr(0xffffffff).view(), "255.255.255.255");
}

}  // namespace
}  // namespace tavrine_agent::agent::netif::ipv4
