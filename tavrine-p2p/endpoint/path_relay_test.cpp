#include "tavrine-p2p/endpoint/path_relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrine_p2p::endpoint {
namespace {

SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return SocketAddr{base::Ipv4Addr{{198, 51, 100, last}}, port};
}
// A peer behind a super peer's tunnel face, as the QUIC stack sees it.
SocketAddr tunnel_mapped(std::uint8_t n) {
  base::Ipv6Addr a;
  a.octets = {0xfd, 'T', 'V', 'R', 'N', 0x01, 0x00, 0x01};
  a.octets[15] = n;
  return SocketAddr{a, 12345};
}

// A path through a super peer's tunnel is relayed whatever the relay address sets hold, so that
// a direct path always outranks it; the sets decide only for ordinary addresses.
TEST(PathRelay, WhichPathsAreRelayed) {
  const SocketAddr remote = v4(10, 4433);
  RelayContext none;
  RelayContext targets;
  targets.relay_target_addrs = {v4(1, 55007)};
  RelayContext made_to_relay;
  made_to_relay.remote_is_relay = true;
  struct Case {
    std::string what;
    SocketAddr path;
    RelayContext ctx;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"a host candidate", v4(10, 4433), none, false},
      {"a tunnel-mapped address, no relay sets yet", tunnel_mapped(1), none, true},
      {"a tunnel-mapped address beside relay targets", tunnel_mapped(7), targets, true},
      {"a relay target's IP on another port", v4(1, 40000), targets, true},
      {"the connection's own remote when it was made to a relay", remote, made_to_relay, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_relayed_path(c.path, remote, c.ctx), c.relayed) << c.what;
  }
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
