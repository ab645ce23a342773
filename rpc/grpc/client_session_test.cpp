#include "rpc/grpc/client_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace rpc::grpc {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

Bytes ping_frame(bool ack, const Bytes& opaque) {
  Bytes f = {0, 0, 8, 0x6, static_cast<std::uint8_t>(ack ? 1 : 0), 0, 0, 0, 0};
  f.insert(f.end(), opaque.begin(), opaque.end());
  return f;
}

// The opaque data of every PING (ack or not, as asked) in what the client wrote.
std::vector<Bytes> pings_in(const Bytes& out, bool ack) {
  std::vector<Bytes> found;
  std::size_t i = 24;  // the connection preface
  while (i + 9 <= out.size()) {
    std::size_t len = (std::size_t{out[i]} << 16) | (std::size_t{out[i + 1]} << 8) | out[i + 2];
    if (out[i + 3] == 0x6 && ((out[i + 4] & 1) != 0) == ack && i + 9 + len <= out.size())
      found.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(i + 9),
                         out.begin() + static_cast<std::ptrdiff_t>(i + 9 + len));
    i += 9 + len;
  }
  return found;
}

struct Client {
  std::unique_ptr<ClientSession> s = *ClientSession::create();
  Bytes written;
  Client() {
    const Bytes server_settings = {0, 0, 0, 0x4, 0, 0, 0, 0, 0};
    EXPECT_TRUE(s->receive(server_settings));
  }
  const Bytes& drain() {
    s->flush();
    written.insert(written.end(), s->output().begin(), s->output().end());
    s->output().clear();
    return written;
  }
};

TEST(ClientSession, AnswersThePeersPing) {
  Client c;
  const Bytes opaque = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(c.s->receive(ping_frame(false, opaque)));
  EXPECT_EQ(pings_in(c.drain(), true), std::vector<Bytes>{opaque});
}

TEST(ClientSession, KeepAlivePingsOnItsIntervalAndFailsWithoutAnAck) {
  Client c;
  c.s->set_keepalive(KeepAlive{30s, 10s, true});
  const Time t0{};
  EXPECT_EQ(*c.s->keepalive(t0), t0 + 30s);
  EXPECT_TRUE(pings_in(c.drain(), false).empty());

  // Idle (no call open), and still the PING goes at 30 s; its ACK is due 10 s later.
  EXPECT_EQ(*c.s->keepalive(t0 + 30s), t0 + 40s);
  auto sent = pings_in(c.drain(), false);
  ASSERT_EQ(sent.size(), 1u);
  // An ACK of some other PING does not count; the right one sets the next PING 30 s after this.
  ASSERT_TRUE(c.s->receive(ping_frame(true, Bytes(8, 0xee))));
  EXPECT_EQ(*c.s->keepalive(t0 + 35s), t0 + 40s);
  ASSERT_TRUE(c.s->receive(ping_frame(true, sent[0])));
  EXPECT_EQ(*c.s->keepalive(t0 + 36s), t0 + 60s);

  EXPECT_EQ(*c.s->keepalive(t0 + 60s), t0 + 70s);
  sent = pings_in(c.drain(), false);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0], sent[1]);
  EXPECT_EQ(*c.s->keepalive(t0 + 69s), t0 + 70s);
  auto dead = c.s->keepalive(t0 + 70s);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), "keep-alive timed out: no PING ACK within 10000ms");
}

TEST(ClientSession, KeepAliveOffOrIdleWithoutIdlePings) {
  Client off;
  EXPECT_EQ(*off.s->keepalive(Time{} + 1h), std::nullopt);
  EXPECT_TRUE(pings_in(off.drain(), false).empty());

  Client idle;
  idle.s->set_keepalive(KeepAlive{30s, 10s, false});
  const Time t0{};
  (void)idle.s->keepalive(t0);
  EXPECT_EQ(*idle.s->keepalive(t0 + 30s), t0 + 60s);
  EXPECT_TRUE(pings_in(idle.drain(), false).empty());
  // With a call open the PING goes.
  idle.s->start_call("/t.S/M", {});
  EXPECT_EQ(*idle.s->keepalive(t0 + 60s), t0 + 70s);
  EXPECT_EQ(pings_in(idle.drain(), false).size(), 1u);
}

}  // namespace
}  // namespace rpc::grpc
