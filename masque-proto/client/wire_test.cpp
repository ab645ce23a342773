/*
 * Pins the exact bytes the Bound-UDP wrapper writes and the parser reads. Expected results are hex
 * literals, so a change in field order, varint width or context choice shows up as a text
 * mismatch. The first test covers context choice and framing, the second the capsule size limit,
 * and the third the reverse direction with its error texts.
 */
#include "masque-proto/client/wire.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "masque-proto/capsule.hpp"
#include "masque-proto/test_util.hpp"
#include "quorel-proto/testing/log_capture.hpp"

namespace masque_proto::client {
namespace {

using masque_proto::testing::hex;
using masque_proto::testing::hex_bytes;
using masque_proto::testing::to_hex;

base::SocketAddr addr(const char* ip, std::uint16_t port) {
  base::SocketAddr a;
  a.port = port;
  base::Ipv6Addr v6;
  if (::inet_pton(AF_INET6, ip, v6.octets.data()) == 1) {
    a.ip = v6;
  } else {
    base::Ipv4Addr v4;
    EXPECT_EQ(::inet_pton(AF_INET, ip, v4.octets.data()), 1);
    a.ip = v4;
  }
  return a;
}

std::string wrap_hex(bool http, const TunnelDatagram& d, std::optional<std::uint64_t> marking,
                     std::optional<std::uint64_t> target) {
  auto w = wrap_datagram_for_proxy(http, d, marking, target);
  // "dropped" holds letters outside the hex alphabet, so it cannot be confused with real output.
  return w ? to_hex(*w) : "dropped";
}

TEST(BoundUdpPayload, WrapsUnderEachKindOfContext) {
  const TunnelDatagram v4{addr("192.0.2.1", 443), hex_bytes("aa"), 0};
  const TunnelDatagram mapped{addr("::ffff:192.0.2.1", 443), hex_bytes("aa"), 0};
  const TunnelDatagram v6{addr("2001:db8::1", 53), hex_bytes("aa"), 0};
  const TunnelDatagram raw{addr("192.0.2.1", 443), hex_bytes("aabb"), 0};
  // In 0204c000020101bbaa, 02 is the context id, 04 the IP version, c0000201 the address, 01bb
  // port 443 and aa the payload. The capsule form puts 00 (type) and 09 (the length of those nine
  // bytes) in front.
  struct Case {
    bool http;
    const TunnelDatagram& d;
    std::optional<std::uint64_t> marking, target;
    const char* want;
  } cases[] = {
      {true, v4, {}, {}, "0204c000020101bbaa"},
      {true, mapped, {}, {}, "0204c000020101bbaa"},
      {true,
       v6,
       {},
       {},
       "020620010db8000000000000000000000001"
       "0035aa"},
      {true, v4, 5, {}, "0504c000020101bbaa"},
      // A marking context keeps the address form even where a compressed context exists.
      {true, v4, 8, 4, "0804c000020101bbaa"},
      {true, raw, {}, 0, "00aabb"},
      {false, raw, {}, 0, "000300aabb"},
      {false, v4, {}, {}, "00090204c000020101bbaa"},
      {true, v4, kMaxVarint + 1, {}, "dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_hex(c.http, c.d, c.marking, c.target), c.want);
  EXPECT_EQ(to_hex(*encode_bound_udp_payload(2, v4.addr, hex("aa"))), "0204c000020101bbaa");
  EXPECT_EQ(encode_bound_udp_payload(kMaxVarint + 1, v4.addr, {}), std::nullopt);
}

TEST(BoundUdpPayload, CapsulesStopAtTheLargestDeclarableValue) {
  // The capture has to exist before the wrap calls, or the drop message counted below would be
  // missed.
  quorel_proto::testing::LogCapture logs("masque_proto::client::wire=debug");
  const TunnelDatagram fits{addr("192.0.2.1", 1),
                            base::Bytes::copy_from(std::vector<std::uint8_t>(65535)), 0};
  auto w = wrap_datagram_for_proxy(false, fits, std::nullopt, 0);
  ASSERT_TRUE(w);
  // One byte of context id plus 65535 of payload makes 65536, written as the four-byte varint
  // 80010000 between type 00 and context 00.
  EXPECT_EQ(to_hex(w->span().first(6)), "008001000000");
  EXPECT_EQ(w->size(), 5u + 65536u);

  const TunnelDatagram over{addr("192.0.2.1", 1),
                            base::Bytes::copy_from(std::vector<std::uint8_t>(65536)), 0};
  EXPECT_FALSE(wrap_datagram_for_proxy(false, over, std::nullopt, 0));
  EXPECT_EQ(logs.count("dropping a datagram longer than a capsule may declare len=65537 max=65536"),
            1u);
  EXPECT_TRUE(wrap_datagram_for_proxy(true, over, std::nullopt, 0))
      << "HTTP datagrams have no such bound";
}

TEST(BoundUdpPayload, ParsesSourcesAndRefusesShortForms) {
  auto d = parse_bound_udp_payload(hex_bytes("04c000020101bbaa"), 3);
  ASSERT_TRUE(d);
  EXPECT_EQ(base::to_string(d->addr), "192.0.2.1:443");
  EXPECT_EQ(to_hex(d->payload), "aa");
  EXPECT_EQ(d->ecn, 3);
  // The input ends right after the port: an empty payload is valid, not a short form.
  auto v6 = parse_bound_udp_payload(hex_bytes("0620010db8000000000000000000000001"
                                              "0035"),
                                    0);
  ASSERT_TRUE(v6);
  EXPECT_EQ(base::to_string(v6->addr), "[2001:db8::1]:53");
  EXPECT_TRUE(v6->payload.empty());

  // Each input stops inside a different field, except version 5, which is refused for its value.
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "bound UDP payload is missing its IP version"},
      {"04c000", "bound UDP payload has too few bytes for an IPv4 address"},
      {"0620010db8", "bound UDP payload has too few bytes for an IPv6 address"},
      {"05c0000201", "invalid IP version 5 (must be 4 or 6)"},
      {"04c000020101", "bound UDP payload is missing its UDP port"},
  };
  for (const auto& c : cases) {
    auto r = parse_bound_udp_payload(hex_bytes(c.hex), 0);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace masque_proto::client
