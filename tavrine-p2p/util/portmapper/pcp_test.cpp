#include "tavrine-p2p/util/portmapper/pcp.hpp"

#include <gtest/gtest.h>

namespace tavrine_p2p::util::portmapper::pcp {
namespace {

TEST(Pcp, MapRequestLayout) {
  MapRequest r;
  r.lifetime = 7200;
  r.client_ip = base::Ipv4Addr{{10, 7, 0, 2}};
  for (std::size_t i = 0; i < r.nonce.size(); ++i) r.nonce[i] = static_cast<std::uint8_t>(i + 1);
  r.internal_port = 4000;
  r.suggested_external_port = 4000;
  const auto b = encode_map(r);
  const std::array<std::uint8_t, kMapSize> want = {
      2,  1, 0, 0, 0,    0,    0x1c, 0x20,  // version, MAP, lifetime
      0,  0, 0, 0, 0,    0,    0,    0,    0, 0,  0xff, 0xff, 10, 7, 0, 2,   // client IP
      1,  2, 3, 4, 5,    6,    7,    8,    9, 10, 11,   12,                  // nonce
      17, 0, 0, 0, 0x0f, 0xa0, 0x0f, 0xa0,                                   // UDP, ports
      0,  0, 0, 0, 0,    0,    0,    0,    0, 0,  0xff, 0xff, 0,  0, 0, 0};  // any IPv4
  EXPECT_EQ(b, want);
}

TEST(Pcp, MapResponse) {
  std::array<std::uint8_t, kMapSize> b{};
  b[0] = 2;
  b[1] = 0x81;
  b[3] = 0;
  b[7] = 120;  // lifetime
  b[36] = 17;
  b[40] = 0x0f;
  b[41] = 0xa0;
  b[42] = 0x9c;
  b[43] = 0x40;
  const std::array<std::uint8_t, 16> ext = {0, 0, 0,    0,    0,  0,  0,  0,
                                            0, 0, 0xff, 0xff, 11, 22, 33, 1};
  std::copy(ext.begin(), ext.end(), b.begin() + 44);
  auto r = decode_map_response(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lifetime, 120u);
  EXPECT_EQ(r->internal_port, 4000);
  EXPECT_EQ(r->external_port, 40000);
  EXPECT_EQ(r->external_ip, base::IpAddr(base::Ipv4Addr{{11, 22, 33, 1}}));

  auto request = b;
  request[1] = 0x01;  // a request, not a response
  EXPECT_FALSE(decode_map_response(request));
  auto tcp = b;
  tcp[36] = 6;
  EXPECT_FALSE(decode_map_response(tcp));
  EXPECT_FALSE(decode_map_response(std::span(b).first(59)));
}

TEST(Pcp, EpochThatFallsBackOrDriftsFromTheClientsClockMeansTheServerLostItsMappings) {
  using std::chrono::seconds;
  struct Case {
    std::uint32_t previous, epoch;
    seconds elapsed;
    bool continues;
  };
  for (const Case& c : {
           Case{1000, 1025, seconds(25), true},   // in step
           Case{1000, 1000, seconds(0), true},    // answered twice in the same second
           Case{1000, 999, seconds(0), true},     // a second back is rounding
           Case{1000, 998, seconds(0), false},    // further back: a restart
           Case{1000, 3, seconds(25), false},     // restarted since
           Case{1000, 1027, seconds(25), true},   // two seconds of slack
           Case{1000, 1030, seconds(25), false},  // the server's clock ran ahead
           Case{1000, 1003, seconds(25), false},  // it fell behind: it restarted near 1000
           Case{1000, 4600, seconds(3600), true},
           Case{1000, 4400, seconds(3600), true},  // within a sixteenth
           Case{1000, 4100, seconds(3600), false},
       }) {
    EXPECT_EQ(epoch_continues(c.previous, c.epoch, c.elapsed), c.continues)
        << c.previous << " -> " << c.epoch << " in " << c.elapsed.count() << " s";
  }
}

}  // namespace
}  // namespace tavrine_p2p::util::portmapper::pcp
