// Our HTTP/3 client and server over real UDP on 127.0.0.1: SETTINGS, two CONNECT-UDP tunnels
// answered 200, and 10,000 HTTP datagrams routed by their quarter stream id, none crossing to
// the other tunnel, in both directions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "h3-quorel/connection.hpp"
#include "h3-quorel/testing.hpp"
#include "h3-quorel/testing_loopback.hpp"
#include "h3/client.hpp"
#include "h3/server.hpp"
#include "runtime/time.hpp"

namespace h3_quorel {
namespace {

using namespace std::chrono_literals;

constexpr int kPerStream = 5000;
constexpr std::size_t kPayload = 1200;

// Tallies of one side's received datagrams: how many per stream, and how many carried another
// stream's tag.
struct Tally {
  std::mutex mu;
  std::map<std::uint64_t, int> by_stream;
  int crossed = 0;
  void add(const h3::Datagram& d) {
    std::uint64_t tag = 0;
    if (d.payload.size() >= 8) std::memcpy(&tag, d.payload.data(), 8);
    std::lock_guard lock(mu);
    ++by_stream[d.stream_id];
    if (tag != d.stream_id || d.payload.size() != kPayload) ++crossed;
  }
  int count(std::uint64_t id) {
    std::lock_guard lock(mu);
    return by_stream[id];
  }
};

// The server: answers every CONNECT-UDP with 200 and echoes each datagram on its own stream.
runtime::Task<void> serve(std::shared_ptr<h3::server::Connection> conn,
                          std::shared_ptr<Tally> tally,
                          std::shared_ptr<std::vector<h3::server::RequestStream>> keep) {
  runtime::spawn([](std::shared_ptr<h3::server::Connection> conn,
                    std::shared_ptr<Tally> tally) -> runtime::Task<void> {
    auto reader = conn->datagram_reader();
    auto sender = conn->datagram_sender();
    for (;;) {
      auto d = co_await reader.read();
      if (!d) co_return;
      tally->add(*d);
      (void)sender.send(d->stream_id, d->payload.span());
    }
  }(conn, tally));
  for (;;) {
    auto a = co_await conn->accept();
    if (!a || !*a) co_return;
    const bool tunnel =
        (*a)->request.method == "CONNECT" && (*a)->request.protocol == "connect-udp";
    if (!co_await (*a)->stream.send_response(
            h3::Response{static_cast<std::uint16_t>(tunnel ? 200 : 400), {}}))
      co_return;
    keep->push_back(std::move((*a)->stream));
  }
}

struct Outcome {
  std::string failed;
  std::optional<h3::Settings> client_saw, server_saw;
  std::vector<std::uint16_t> statuses;
  std::vector<std::uint64_t> ids;
};

runtime::Task<Outcome> run(testing::LoopbackQuic& p, std::shared_ptr<Tally> at_server,
                           std::shared_ptr<Tally> at_client) {
  Outcome out;
  auto quic = co_await p.connect();
  if (!quic) {
    out.failed = "QUIC handshake";
    co_return out;
  }
  auto client_quic = quic->first;
  auto built_server = co_await h3::server::build(std::make_unique<H3Connection>(quic->second));
  auto built_client = co_await h3::client::build(std::make_unique<H3Connection>(quic->first));
  if (!built_server || !built_client) {
    out.failed = "HTTP/3 build";
    co_return out;
  }
  auto server = std::make_shared<h3::server::Connection>(std::move(*built_server));
  auto keep = std::make_shared<std::vector<h3::server::RequestStream>>();
  runtime::spawn(serve(server, at_server, keep));
  auto client = std::make_shared<std::pair<h3::client::Connection, h3::client::SendRequest>>(
      std::move(*built_client));
  runtime::spawn(
      [](auto client) -> runtime::Task<void> { (void)co_await client->first.drive(); }(client));
  runtime::spawn([](std::shared_ptr<decltype(client)::element_type> client,
                    std::shared_ptr<Tally> tally) -> runtime::Task<void> {
    auto reader = client->first.datagram_reader();
    for (;;) {
      auto d = co_await reader.read();
      if (!d) co_return;
      tally->add(*d);
    }
  }(client, at_client));

  std::vector<h3::client::RequestStream> tunnels;
  for (int i = 0; i < 2; ++i) {
    auto s = co_await client->second.send_request(testing::connect_udp());
    if (!s) {
      out.failed = "send_request: " + s.error().to_string();
      co_return out;
    }
    auto r = co_await s->recv_response();
    if (!r) {
      out.failed = "recv_response: " + r.error().to_string();
      co_return out;
    }
    out.statuses.push_back(r->status);
    out.ids.push_back(s->id());
    tunnels.push_back(std::move(*s));
  }
  // Path MTU discovery raises the datagram limit; the bound is generous for a busy machine.
  for (int i = 0; i < 3000 && client_quic.max_datagram_size().value_or(0) < kPayload + 8; ++i)
    co_await runtime::sleep(10ms);

  auto sender = client->first.datagram_sender();
  std::vector<std::uint8_t> payload(kPayload);
  auto send_some = [&](int n) -> bool {
    for (int i = 0; i < n; ++i) {
      for (std::uint64_t id : out.ids) {
        std::memcpy(payload.data(), &id, 8);
        auto r = sender.send(id, payload);
        // The path MTU may drop again under loss (the black-hole detector); such a datagram is
        // refused whole, like one lost on the way.
        if (!r && r.error().kind != h3::DatagramSendError::Kind::TooLarge) {
          out.failed = "datagram send: " + r.error().to_string();
          return false;
        }
      }
    }
    return true;
  };
  for (int i = 0; i < kPerStream; i += 32) {
    if (!send_some(32)) co_return out;
    // Keep the send queue below its limit, where the oldest datagrams would be dropped.
    (void)co_await client_quic.datagram_send_space(256 * 1024);
  }
  // Datagrams may be lost; until each tunnel had one through both ways, a few more go (bounded).
  for (int i = 0; i < 3000; ++i) {
    bool through = true;
    for (std::uint64_t id : out.ids)
      through = through && at_server->count(id) > 0 && at_client->count(id) > 0;
    if (through) break;
    if (!send_some(1)) co_return out;
    co_await runtime::sleep(10ms);
  }
  co_await runtime::sleep(200ms);
  out.client_saw = client->first.peer_settings();
  out.server_saw = server->peer_settings();
  client->first.close(h3::code::H3_NO_ERROR, "");
  co_return out;
}

class H3Loopback : public ::testing::TestWithParam<std::size_t> {};

TEST_P(H3Loopback, TwoTunnelsKeepTheirDatagramsApart) {
  testing::LoopbackQuic p(GetParam());
  auto at_server = std::make_shared<Tally>();
  auto at_client = std::make_shared<Tally>();
  Outcome out = p.rt.block_on(run(p, at_server, at_client));
  ASSERT_EQ(out.failed, "");
  for (const auto& s : {out.client_saw, out.server_saw}) {
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->enable_connect_protocol);
    EXPECT_TRUE(s->h3_datagram);
  }
  EXPECT_EQ(out.statuses, (std::vector<std::uint16_t>{200, 200}));
  ASSERT_EQ(out.ids.size(), 2u);
  for (Tally* t : {at_server.get(), at_client.get()}) {
    EXPECT_EQ(t->crossed, 0);
    EXPECT_EQ(t->by_stream.size(), 2u);
    for (std::uint64_t id : out.ids) EXPECT_GT(t->count(id), 0);
  }
  std::printf("datagrams received per stream: server %d/%d, client %d/%d of %d\n",
              at_server->count(out.ids[0]), at_server->count(out.ids[1]),
              at_client->count(out.ids[0]), at_client->count(out.ids[1]), kPerStream);
}

INSTANTIATE_TEST_SUITE_P(Workers, H3Loopback, ::testing::Values(0, 2));

}  // namespace
}  // namespace h3_quorel
