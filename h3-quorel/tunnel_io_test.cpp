// A MASQUE tunnel's request stream and HTTP datagrams over our HTTP/3 connection.
#include "h3-quorel/tunnel_io.hpp"

#include <gtest/gtest.h>

#include <string>

#include "h3-quorel/testing.hpp"
#include "quorel-proto/testing/log_capture.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace h3_quorel {
namespace {

using namespace std::chrono_literals;
using testing::H3Pair;

// The span borrows the characters of `s` without copying them, so the text must outlive it; the
// tests pass string literals.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string str(const h3::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Calls `f` with a waker that belongs to no task, so a pending answer comes back to the test as a
// value instead of suspending it.
template <typename F>
auto poll_once(F&& f) {
  runtime::Waker w;
  runtime::Context cx(w);
  return f(cx);
}

TEST(H3TunnelIo, ADatagramOfAnotherTunnelIsDroppedAndTheNextDelivered) {
  H3Pair p;
  quorel_proto::testing::LogCapture log("h3_quorel::tunnel_io=trace");
  auto to_client = p.server_h3->datagram_sender();
  ASSERT_TRUE(to_client.send(8, bytes("eight")));
  ASSERT_TRUE(to_client.send(4, bytes("four")));
  // Both datagrams must have arrived before the reader is polled, since a single poll cannot wait
  // for them. Stream 8's was sent first, so that poll has to discard it and go on to stream 4's.
  p.sim.rt.run_until(runtime::sleep(50ms));
  auto reader = p.client_h3->datagram_reader();
  auto got = poll_once([&](runtime::Context& cx) { return route_h3_datagram(4, reader, cx); });
  ASSERT_TRUE(got.is_ready());
  ASSERT_TRUE(*got);
  EXPECT_EQ(str(**got), "four");
  auto lines = log.matching("dropping an H3 datagram for another tunnel");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stream_id=8"), std::string::npos) << lines[0];
}

TEST(H3TunnelIo, ReceivingWaitsWhileASendIsStuck) {
  auto t = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  // The 5000 byte send below cannot fit into a window of 1000 bytes, so it stays pending until the
  // server reads and grants more credit.
  t->stream_receive_window = quorel_proto::VarInt::from_u32(1000);
  H3Pair p({}, {}, t);
  // The server answers, sends one capsule's worth of bytes, and reads only when told to.
  auto read_now = std::make_shared<bool>(false);
  // The coroutine takes its state as parameters, which live in its frame; captures would die with
  // the temporary lambda while the task still runs.
  p.sim.rt.spawn(
      [](h3::server::Connection& s, std::shared_ptr<bool> read_now) -> runtime::Task<void> {
        auto a = co_await s.accept();
        if (!a || !*a) co_return;
        auto& stream = (*a)->stream;
        if (!co_await stream.send_response(h3::Response{200, {}})) co_return;
        if (!co_await stream.send_data(h3::Bytes::copy_from(std::string_view("capsule"))))
          co_return;
        while (!*read_now) co_await runtime::sleep(10ms);
        // Reading on until the end keeps opening the window, which lets the stuck send finish.
        for (;;) {
          auto d = co_await stream.recv_data();
          if (!d || !*d) co_return;
        }
      }(*p.server_h3, read_now));
  auto stream =
      p.sim.rt.run_until([](H3Pair& p) -> runtime::Task<std::optional<h3::client::RequestStream>> {
        auto s = co_await p.sender->send_request(testing::connect_udp());
        // The response head has to be read here, because reading content is refused before it.
        if (!s || !co_await s->recv_response()) co_return std::nullopt;
        co_return std::move(*s);
      }(p));
  ASSERT_TRUE(stream);
  p.sim.rt.run_until(runtime::sleep(50ms));

  // One buffer serves the stuck poll and the later completion, as a pending send must be offered
  // the same bytes until it is done.
  const h3::Bytes big(std::vector<std::uint8_t>(5000, 0xab));
  EXPECT_TRUE(
      poll_once([&](runtime::Context& cx) { return poll_h3_send(*stream, cx, big); }).is_pending());
  // The server's capsule has arrived, but the stream belongs to the send.
  EXPECT_TRUE(
      poll_once([&](runtime::Context& cx) { return h3_tunnel_recv(*stream, cx); }).is_pending());

  *read_now = true;
  auto sent = p.sim.rt.run_until(
      [](h3::client::RequestStream& s, const h3::Bytes& big) -> runtime::Task<bool> {
        // Adapts the poll function to `co_await`; it continues the send that the single poll above
        // began.
        struct Send {
          h3::client::RequestStream* s;
          const h3::Bytes* b;
          auto poll(runtime::Context& cx) { return poll_h3_send(*s, cx, *b); }
        };
        co_return (co_await Send{&s, &big}).has_value();
      }(*stream, big));
  EXPECT_TRUE(sent);
  // The same receive that was pending during the send now yields the bytes that had been waiting.
  auto got = poll_once([&](runtime::Context& cx) { return h3_tunnel_recv(*stream, cx); });
  ASSERT_TRUE(got.is_ready());
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(str(***got), "capsule");
}

TEST(H3TunnelIo, ATooLargeDatagramIsDroppedButNoDatagramsEndTheTunnel) {
  {
    H3Pair p;
    quorel_proto::testing::LogCapture log("h3_quorel::tunnel_io=debug");
    auto sender = p.client_h3->datagram_sender();
    std::vector<std::uint8_t> big(4000);
    // An oversized datagram still returns success, so the relay carries on; the log line is the
    // sign that it was dropped, and the small one after it is accepted.
    EXPECT_TRUE(send_relayed_datagram(0, sender, big));
    EXPECT_EQ(log.count("dropping a relayed datagram the sink will not carry"), 1u);
    EXPECT_TRUE(send_relayed_datagram(0, sender, bytes("small")));
  }
  h3::Config no_datagrams;
  // With this off, that side's SETTINGS do not offer HTTP datagrams, and the send fails with an
  // error instead of dropping quietly.
  no_datagrams.enable_datagram = false;
  H3Pair p({}, no_datagrams);
  p.sim.rt.run_until(runtime::sleep(50ms));
  auto sender = p.client_h3->datagram_sender();
  auto r = send_relayed_datagram(0, sender, bytes("small"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::IoError::Kind::Other);
  EXPECT_EQ(r.error().to_string(), "datagrams not available");
}

}  // namespace
}  // namespace h3_quorel
