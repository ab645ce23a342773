// A MASQUE tunnel's request stream and HTTP datagrams over our HTTP/3 client and server, on a
// QUIC connection over the in-memory network.
#include "masque/client/h3/stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/alloc_count.hpp"
#include "h3-quorel/testing.hpp"
#include "quorel-proto/testing/log_capture.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace masque {
namespace {

using namespace std::chrono_literals;
using h3_quorel::testing::H3Pair;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string str(const base::Bytes& b) {
  return std::string(b.as_string_view());
}

template <typename F>
auto poll_once(F&& f) {
  runtime::Waker w;
  runtime::Context cx(w);
  return f(cx);
}

// Client tunnels on streams 0, 4 and 8, each answered 200 by the server (which keeps them).
struct Tunnels {
  H3Pair p;
  std::vector<h3::client::RequestStream> streams;
  std::shared_ptr<std::vector<h3::server::RequestStream>> at_server =
      std::make_shared<std::vector<h3::server::RequestStream>>();

  explicit Tunnels(int n, std::shared_ptr<const quorel_proto::TransportConfig> t = nullptr,
                   h3::Config server = {})
      : p({}, server, std::move(t)) {
    p.sim.rt.spawn([](h3::server::Connection& s, auto keep) -> runtime::Task<void> {
      for (;;) {
        auto a = co_await s.accept();
        if (!a || !*a) co_return;
        if (!co_await (*a)->stream.send_response(h3::Response{200, {}})) co_return;
        keep->push_back(std::move((*a)->stream));
      }
    }(*p.server_h3, at_server));
    for (int i = 0; i < n; ++i) {
      auto s = p.sim.rt.run_until(
          [](H3Pair& p) -> runtime::Task<std::optional<h3::client::RequestStream>> {
            auto s = co_await p.sender->send_request(h3_quorel::testing::connect_udp());
            if (!s || !co_await s->recv_response()) co_return std::nullopt;
            co_return std::move(*s);
          }(p));
      if (!s) std::abort();
      streams.push_back(std::move(*s));
    }
  }
  std::unique_ptr<H3TunnelIo> io(std::size_t i) {
    return h3_tunnel_io(std::move(streams[i]), p.client_h3->datagram_reader(),
                        p.client_h3->datagram_sender());
  }
};

TEST(H3TunnelIo, ADatagramOfAnotherTunnelIsDroppedAndTheNextDelivered) {
  Tunnels t(3);
  auto io = t.io(1);
  ASSERT_EQ(io->stream_id(), 4u);
  quorel_proto::testing::LogCapture log("masque::client::h3=trace");
  auto to_client = t.p.server_h3->datagram_sender();
  ASSERT_TRUE(to_client.send(8, bytes("eight")));
  ASSERT_TRUE(to_client.send(4, bytes("four")));
  t.p.sim.rt.run_until(runtime::sleep(50ms));
  auto got = poll_once([&](runtime::Context& cx) { return io->poll_datagram(cx); });
  ASSERT_TRUE(got.is_ready());
  ASSERT_TRUE(*got);
  EXPECT_EQ(str(**got), "four");
  auto lines = log.matching("dropping an H3 datagram for another tunnel");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stream_id=8"), std::string::npos) << lines[0];
}

// Every relayed datagram a node receives comes this way: it is handed on in the storage the
// QUIC connection received it in, not copied into new storage.
TEST(H3TunnelIo, AReceivedDatagramIsHandedOnWithoutAnAllocation) {
  Tunnels t(1);
  auto io = t.io(0);
  auto to_client = t.p.server_h3->datagram_sender();
  for (std::string_view d : {"first", "second", "third"}) ASSERT_TRUE(to_client.send(0, bytes(d)));
  t.p.sim.rt.run_until(runtime::sleep(50ms));
  auto poll = [&] {
    return poll_once([&](runtime::Context& cx) { return io->poll_datagram(cx); });
  };
  auto first = poll();  // warms the reader
  ASSERT_TRUE(first.is_ready() && *first);
  const std::uint64_t before = base::testing::thread_allocations();
  auto second = poll();
  auto third = poll();
  const std::uint64_t made = base::testing::thread_allocations() - before;
  ASSERT_TRUE(second.is_ready() && *second);
  ASSERT_TRUE(third.is_ready() && *third);
  EXPECT_EQ(str(**second), "second");
  EXPECT_EQ(str(**third), "third");
  EXPECT_EQ(made, 0u);
}

TEST(H3TunnelIo, ReceivingWaitsWhileASendIsStuck) {
  auto config = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  config->stream_receive_window = quorel_proto::VarInt::from_u32(1000);
  Tunnels t(1, config);
  auto io = t.io(0);
  t.p.sim.rt.run_until(runtime::sleep(50ms));
  auto& proxy_end = t.at_server->front();
  // A capsule from the proxy arrives while the client's write is stuck on flow control.
  t.p.sim.rt.spawn([](h3::server::RequestStream& s) -> runtime::Task<void> {
    (void)co_await s.send_data(h3::Bytes::copy_from(std::string_view("capsule")));
  }(proxy_end));
  const base::Bytes big = base::Bytes::copy_from(std::string(5000, 'x'));
  EXPECT_TRUE(poll_once([&](runtime::Context& cx) { return io->poll_send(cx, big); }).is_pending());
  t.p.sim.rt.run_until(runtime::sleep(50ms));
  EXPECT_TRUE(poll_once([&](runtime::Context& cx) { return io->poll_recv(cx); }).is_pending());

  // The proxy reads, the write completes, and reading resumes.
  t.p.sim.rt.spawn([](h3::server::RequestStream& s) -> runtime::Task<void> {
    for (;;) {
      auto d = co_await s.recv_data();
      if (!d || !*d) co_return;
    }
  }(proxy_end));
  auto sent = t.p.sim.rt.run_until(
      runtime::poll_fn([&](runtime::Context& cx) { return io->poll_send(cx, big); }));
  EXPECT_TRUE(sent);
  auto got = poll_once([&](runtime::Context& cx) { return io->poll_recv(cx); });
  ASSERT_TRUE(got.is_ready());
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(str(***got), "capsule");
}

TEST(H3TunnelIo, ATooLargeDatagramIsDroppedButNoDatagramsEndTheTunnel) {
  {
    Tunnels t(1);
    auto io = t.io(0);
    quorel_proto::testing::LogCapture log("masque::client::h3=debug");
    std::vector<std::uint8_t> big(4000);
    EXPECT_TRUE(io->send_relayed_datagram(big));
    EXPECT_EQ(log.count("dropping a relayed datagram the sink will not carry"), 1u);
    EXPECT_TRUE(io->send_relayed_datagram(bytes("small")));
  }
  h3::Config no_datagrams;
  no_datagrams.enable_datagram = false;
  Tunnels t(1, nullptr, no_datagrams);
  auto io = t.io(0);
  auto r = io->send_relayed_datagram(bytes("small"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::Other);
  EXPECT_EQ(r.error().to_string(), "datagrams not available");
}

}  // namespace
}  // namespace masque
