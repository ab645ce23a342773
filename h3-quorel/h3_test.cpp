// Our HTTP/3 client and server over our QUIC stack on the in-memory network: settings, requests
// and responses, extended CONNECT, HTTP datagrams, GOAWAY.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "h3-quorel/testing.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace h3_quorel {
namespace {

using namespace std::chrono_literals;
using testing::H3Pair;

h3::Bytes text(std::string_view s) {
  return h3::Bytes::copy_from(s);
}
std::string str(const h3::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Accepts one request and answers it with `status` and `body`, echoing the request body after it.
runtime::Task<std::optional<h3::Request>> answer_one(h3::server::Connection& s,
                                                     std::uint16_t status, std::string body) {
  auto a = co_await s.accept();
  if (!a || !*a) co_return std::nullopt;
  // These names refer into `a`, which lives in the coroutine's frame, so they stay valid across
  // every suspension below.
  auto& [req, stream] = **a;
  h3::Response resp{status, {}};
  resp.headers.append("server", "test");
  // The response goes out before the request body is read, so the client may get the head and
  // `body` while it is still sending.
  if (!co_await stream.send_response(resp)) co_return std::nullopt;
  if (!body.empty() && !co_await stream.send_data(text(body))) co_return std::nullopt;
  for (;;) {
    auto d = co_await stream.recv_data();
    if (!d || !*d) break;
    if (!co_await stream.send_data(**d)) co_return std::nullopt;
  }
  (void)stream.finish();
  co_return req;
}

TEST(H3, SettingsAreExchanged) {
  H3Pair p;
  p.sim.rt.run_until(runtime::sleep(100ms));
  auto c = p.client_h3->peer_settings();
  // Only a first look, replaced below once the server has run its accept.
  auto s = p.server_h3->peer_settings();
  // The server learns the client's SETTINGS while it accepts.
  p.sim.rt.spawn([](h3::server::Connection& s) -> runtime::Task<void> {
    (void)co_await s.accept();
  }(*p.server_h3));
  p.sim.rt.run_until(runtime::sleep(100ms));
  s = p.server_h3->peer_settings();
  ASSERT_TRUE(c && s);
  for (const auto& x : {*c, *s}) {
    EXPECT_TRUE(x.enable_connect_protocol);
    EXPECT_TRUE(x.h3_datagram);
    // A capacity of 0 means that the peer's encoder may not use QPACK's dynamic table.
    EXPECT_EQ(x.qpack_max_table_capacity, 0u);
    // 2^62 - 1 is the largest varint, so the announced limit is as high as the setting can
    // express.
    EXPECT_EQ(x.max_field_section_size, (std::uint64_t{1} << 62) - 1);
  }
}

// A peer that allows exactly the three unidirectional streams HTTP/3 needs: the reserved stream
// we add for grease must not hold up the connection.
TEST(H3, ThreeUnidirectionalStreamsAreEnough) {
  // The three are the control stream and QPACK's encoder and decoder streams.
  auto t = std::make_shared<quorel_proto::TransportConfig>(quorel_proto::TransportConfig::make_default());
  t->max_uni_streams = quorel_proto::VarInt::from_u32(3);
  H3Pair p({}, {}, t);
  auto server = p.sim.rt.spawn(answer_one(*p.server_h3, 204, ""));
  auto status = p.sim.rt.run_until([](H3Pair& p) -> runtime::Task<int> {
    auto s = co_await p.sender->send_request(testing::get("/"));
    if (!s) co_return 0;
    (void)s->finish();
    auto r = co_await s->recv_response();
    // 0 is no HTTP status and stands for a failed step, so it can't be mistaken for the expected
    // 204.
    co_return r ? r->status : 0;
  }(p));
  EXPECT_EQ(status, 204);
}

TEST(H3, GetWithBodyBothWays) {
  H3Pair p;
  auto server = p.sim.rt.spawn(answer_one(*p.server_h3, 200, "hello "));
  // The server sends "hello " by itself and then echoes the request body, so the full text proves
  // that data went both ways and in order. Each failing step returns its own label in place of the
  // body.
  auto out = p.sim.rt.run_until([](H3Pair& p) -> runtime::Task<std::string> {
    auto req = testing::get("/index.html");
    req.method = "POST";
    auto s = co_await p.sender->send_request(req);
    if (!s) co_return "send: " + s.error().to_string();
    if (!co_await s->send_data(text("world"))) co_return "data";
    (void)s->finish();
    auto r = co_await s->recv_response();
    if (!r) co_return "response: " + r.error().to_string();
    if (r->status != 200 || r->headers.first("server") != "test") co_return "head";
    std::string body;
    for (;;) {
      auto d = co_await s->recv_data();
      if (!d) co_return "data: " + d.error().to_string();
      if (!*d) break;
      body += str(**d);
    }
    co_return body;
  }(p));
  EXPECT_EQ(out, "hello world");
  auto req = p.sim.rt.run_until(std::move(server));
  // The outer optional tells whether the task gave a result, the inner one whether `answer_one`
  // got through the whole exchange.
  ASSERT_TRUE(req && *req);
  EXPECT_EQ((*req)->method, "POST");
  EXPECT_EQ((*req)->path, "/index.html");
  EXPECT_EQ((*req)->authority, "server.test");
}

// Two CONNECT-UDP tunnels on one connection: each gets 200, and the HTTP datagrams of each arrive
// with its stream id in both directions, none on the other's.
TEST(H3, ConnectUdpDatagramsFollowTheirStreams) {
  H3Pair p;
  constexpr int kPerStream = 500;
  struct Seen {
    std::map<std::uint64_t, std::vector<std::string>> by_stream;
  };
  // Shared, because the spawned server task goes on writing to it independently of this function's
  // own steps.
  auto server_seen = std::make_shared<Seen>();
  // The server answers both CONNECTs with 200, then echoes every datagram on its own stream.
  p.sim.rt.spawn([](h3::server::Connection& s, std::shared_ptr<Seen> seen) -> runtime::Task<void> {
    // Keeps both request streams alive for as long as their datagrams are echoed.
    std::vector<h3::server::RequestStream> streams;
    for (int i = 0; i < 2; ++i) {
      auto a = co_await s.accept();
      if (!a || !*a) co_return;
      if ((*a)->request.protocol != "connect-udp") co_return;
      if (!co_await (*a)->stream.send_response(h3::Response{200, {}})) co_return;
      streams.push_back(std::move((*a)->stream));
    }
    // The server connection makes progress while it accepts, so one task keeps accepting while
    // this one waits for datagrams. No further request is expected; one that came would be
    // dropped.
    runtime::spawn([](h3::server::Connection& s) -> runtime::Task<void> {
      for (;;) {
        auto a = co_await s.accept();
        if (!a || !*a) co_return;
      }
    }(s));
    auto reader = s.datagram_reader();
    auto sender = s.datagram_sender();
    for (;;) {
      auto d = co_await reader.read();
      if (!d) co_return;
      seen->by_stream[d->stream_id].push_back(str(d->payload));
      (void)sender.send(d->stream_id, d->payload.span());
    }
  }(*p.server_h3, server_seen));

  auto client_seen = std::make_shared<Seen>();
  auto ids = p.sim.rt.run_until(
      [](H3Pair& p, std::shared_ptr<Seen> seen) -> runtime::Task<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> ids;
        std::vector<h3::client::RequestStream> streams;
        for (int i = 0; i < 2; ++i) {
          auto s = co_await p.sender->send_request(testing::connect_udp());
          if (!s) co_return ids;
          auto r = co_await s->recv_response();
          if (!r || r->status != 200) co_return ids;
          ids.push_back(s->id());
          streams.push_back(std::move(*s));
        }
        auto sender = p.client_h3->datagram_sender();
        auto reader = p.client_h3->datagram_reader();
        for (int i = 0; i < kPerStream; ++i) {
          for (std::uint64_t id : ids) {
            // The payload names its own stream, such as "4:17" for the eighteenth datagram on
            // stream 4, so one delivered under another id is recognised by its text.
            std::string payload = fmt::format("{}:{}", id, i);
            if (!sender.send(id, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                           payload.size())))
              co_return std::vector<std::uint64_t>{};
          }
          // Sending never waits for room, so a burst of all 1000 datagrams could overrun the
          // buffers. The pause comes after every 50 rounds, which is 100 datagrams, and lets the
          // network and the server catch up.
          if (i % 50 == 49) co_await runtime::sleep(1ms);
        }
        // Ends when all 1000 echoes are in or when none arrives for a second; the counts below
        // then reveal any loss. Indexing creates both map entries even if nothing came, so it is
        // the counts that prove delivery.
        while (seen->by_stream[ids[0]].size() + seen->by_stream[ids[1]].size() < 2 * kPerStream) {
          auto d = co_await runtime::timeout(1s, reader.read());
          if (!d || !*d) break;
          seen->by_stream[(*d)->stream_id].push_back(str((*d)->payload));
        }
        co_return ids;
      }(p, client_seen));
  // A tunnel that failed to open or a refused send returns fewer than two ids and stops the test
  // here, before they are used as keys.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const auto* seen : {server_seen.get(), client_seen.get()}) {
    // A third entry would mean a datagram that arrived with an id belonging to neither tunnel.
    EXPECT_EQ(seen->by_stream.size(), 2u);
    for (std::uint64_t id : ids) {
      const auto& got = seen->by_stream.at(id);
      EXPECT_EQ(got.size(), static_cast<std::size_t>(kPerStream));
      for (const auto& payload : got)
        EXPECT_TRUE(payload.starts_with(fmt::format("{}:", id))) << payload;
    }
  }
}

TEST(H3, InterimResponsesAreSkippedAndALengthMismatchIsMalformed) {
  H3Pair p;
  p.sim.rt.spawn([](h3::server::Connection& s) -> runtime::Task<void> {
    auto a = co_await s.accept();
    if (!a || !*a) co_return;
    auto& stream = (*a)->stream;
    (void)co_await stream.send_response(h3::Response{103, {}});
    h3::Response resp{200, {}};
    // The body sent is "short", 5 bytes against the 10 announced.
    resp.headers.append("content-length", "10");
    (void)co_await stream.send_response(resp);
    (void)co_await stream.send_data(text("short"));
    (void)stream.finish();
    (void)co_await s.accept();
  }(*p.server_h3));
  auto out = p.sim.rt.run_until([](H3Pair& p) -> runtime::Task<std::string> {
    auto s = co_await p.sender->send_request(testing::get("/"));
    if (!s) co_return "send";
    // The 103 sent first must not surface here: the call has to go on to the final response with
    // status 200.
    auto r = co_await s->recv_response();
    if (!r || r->status != 200) co_return "response";
    // The missing 5 bytes can be noticed only when the stream ends, so the data that did arrive
    // may be handed out before the error. The loop therefore reads on until an error or an end.
    for (;;) {
      auto d = co_await s->recv_data();
      if (!d) co_return d.error().to_string();
      if (!*d) co_return "clean end";
    }
  }(p));
  EXPECT_EQ(out, "stream aborted with H3_MESSAGE_ERROR (0x10e): less content than content-length");
}

// After GOAWAY the server hands out the requests it had, rejects later ones, and the client
// stops sending new ones.
TEST(H3, GoawayEndsNewRequests) {
  H3Pair p;
  // Returns how many requests were handed out. Shutdown follows the first answer, and the loop
  // goes on accepting until it gets an error or nothing more.
  auto accepted = p.sim.rt.spawn([](h3::server::Connection& s) -> runtime::Task<int> {
    int n = 0;
    for (;;) {
      auto a = co_await s.accept();
      if (!a || !*a) co_return n;
      ++n;
      (void)co_await (*a)->stream.send_response(h3::Response{204, {}});
      (void)(*a)->stream.finish();
      s.shutdown();
    }
  }(*p.server_h3));
  auto out = p.sim.rt.run_until([](H3Pair& p) -> runtime::Task<std::string> {
    auto first = co_await p.sender->send_request(testing::get("/1"));
    if (!first || !co_await first->recv_response()) co_return "first";
    // GOAWAY needs time to reach the client. Without the pause the second request could be sent
    // before the client knew of the shutdown.
    co_await runtime::sleep(100ms);
    auto second = co_await p.sender->send_request(testing::get("/2"));
    if (second) co_return "second was sent";
    co_return second.error().to_string();
  }(p));
  EXPECT_EQ(out, "request refused: the server is going away");
  // Exactly one request reached the server's handler; -1 would stand for a task that gave no
  // result.
  EXPECT_EQ(p.sim.rt.run_until(std::move(accepted)).value_or(-1), 1);
}

}  // namespace
}  // namespace h3_quorel
