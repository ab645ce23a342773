#include "masque/h2/connection.hpp"

#include <gtest/gtest.h>

#include "masque/h2/pipe.hpp"
#include "masque/testing/poll_fn.hpp"
#include "runtime/manual.hpp"

namespace masque::h2 {
namespace {

using testing::poll_fn;

// A client and a server connection over an in-memory pipe, each driven by its own task.
struct Pair {
  explicit Pair(Settings server_settings = {65535, 65535, true}, Settings client_settings = {}) {
    auto [a, b] = memory_pipe();
    client.emplace(*Connection::client(std::move(a), client_settings));
    server.emplace(*Connection::server(std::move(b), server_settings));
    for (Connection* c : {&*client, &*server}) {
      tasks.push_back(rt.spawn(poll_fn([c](runtime::Context& cx) -> runtime::Poll<void> {
        if (c->poll_drive(cx).is_ready()) return runtime::ready;
        return runtime::pending;
      })));
    }
  }

  // A request from the client and its acceptance on the server.
  std::pair<ClientRequest, IncomingRequest> exchange(
      std::optional<std::string> protocol = "connect-udp") {
    masque_proto::RequestHead head{"CONNECT", "https", "sp.example", "/x", protocol, {}};
    head.headers.append("capsule-protocol", "?1");
    auto req = client->send_request(head);
    EXPECT_TRUE(req);
    auto in = rt.block_on(poll_fn([&](runtime::Context& cx) { return server->poll_accept(cx); }));
    EXPECT_TRUE(in);
    return {std::move(*req), std::move(*in)};
  }

  runtime::ManualRuntime rt;
  std::optional<Connection> client, server;
  std::vector<runtime::JoinHandle<void>> tasks;
};

std::size_t drain(Pair& p, RecvStream& recv, bool release) {
  std::size_t total = 0;
  for (;;) {
    p.rt.run_until_stalled();
    auto r = p.rt.block_on(
        poll_fn([&](runtime::Context& cx) -> runtime::Poll<std::optional<std::size_t>> {
          auto d = recv.poll_data(cx);
          if (d.is_pending()) return std::optional<std::size_t>();
          if (!d.value() || !*d.value()) return std::optional<std::size_t>();
          return std::optional<std::size_t>((*d.value())->size());
        }));
    if (!r) return total;
    total += *r;
    if (release) {
      EXPECT_TRUE(recv.release_capacity(*r));
    }
  }
}

TEST(H2Connection, ExtendedConnectCarriesItsPseudoHeaders) {
  Pair p;
  EXPECT_TRUE(p.rt.block_on(
      poll_fn([&](runtime::Context& cx) { return p.client->poll_extended_connect(cx); })));
  auto [req, in] = p.exchange();
  EXPECT_EQ(in.head.method, "CONNECT");
  EXPECT_EQ(in.head.protocol, "connect-udp");
  EXPECT_EQ(in.head.authority, "sp.example");
  EXPECT_EQ(in.head.path, "/x");
  EXPECT_EQ(in.head.headers.first("capsule-protocol"), "?1");

  masque_proto::ResponseHead resp{200, {}};
  resp.headers.append("proxy-public-address", " 192.0.2.1:443 ");
  ASSERT_TRUE(p.server->respond(in.stream_id, resp));
  auto got = p.rt.block_on(poll_fn([&](runtime::Context& cx) { return req.poll_response(cx); }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.status, 200);
  EXPECT_EQ(got->first.headers.first("proxy-public-address"), " 192.0.2.1:443 ")
      << "blanks around a value are kept";
}

TEST(H2Connection, AServerWithoutExtendedConnectSaysSo) {
  Pair p({65535, 65535, false});
  EXPECT_FALSE(p.rt.block_on(
      poll_fn([&](runtime::Context& cx) { return p.client->poll_extended_connect(cx); })));
}

TEST(H2Connection, AReaderThatReleasesNothingHoldsItsSenderBack) {
  Pair p({65535, 65535, true}, {16384, 65535, false});
  auto [req, in] = p.exchange();
  ASSERT_TRUE(p.server->respond(in.stream_id, {200, {}}));
  p.rt.run_until_stalled();
  auto resp = p.rt.block_on(poll_fn([&](runtime::Context& cx) { return req.poll_response(cx); }));
  ASSERT_TRUE(resp);
  // The server sends into the client's 16 KiB stream window.
  EXPECT_EQ(in.send->capacity(), 16384u);
  ASSERT_TRUE(in.send->send_data(base::Bytes::copy_from(std::vector<std::uint8_t>(16384, 1))));
  EXPECT_EQ(in.send->capacity(), 0u);
  EXPECT_EQ(drain(p, *resp->second, false), 16384u);
  EXPECT_EQ(in.send->capacity(), 0u) << "no window comes back unreleased";
  ASSERT_TRUE(resp->second->release_capacity(16384));
  p.rt.run_until_stalled();
  EXPECT_EQ(in.send->capacity(), 16384u);
}

TEST(H2Connection, DroppingBothSidesResetsTheStream) {
  Pair p;
  auto [req, in] = p.exchange();
  ASSERT_TRUE(p.server->respond(in.stream_id, {200, {}}));
  p.rt.run_until_stalled();
  {
    auto resp = p.rt.block_on(poll_fn([&](runtime::Context& cx) { return req.poll_response(cx); }));
    ASSERT_TRUE(resp);
    req.send.reset();
  }
  p.rt.run_until_stalled();
  auto r = p.rt.block_on(poll_fn([&](runtime::Context& cx) { return in.recv->poll_data(cx); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stream error received: CANCEL");
  EXPECT_FALSE(in.send->send_data(base::Bytes::copy_from(std::vector<std::uint8_t>{1})));
}

TEST(H2Connection, ThePeersEndReachesEveryStream) {
  Pair p;
  auto req = std::move(p.exchange().first);
  p.tasks[1].abort();
  p.rt.run_until_stalled();
  p.server.reset();  // the last handle of the server side: its end of the pipe goes
  p.rt.run_until_stalled();
  auto r = p.rt.block_on(poll_fn([&](runtime::Context& cx) { return req.poll_response(cx); }));
  ASSERT_FALSE(r);
  auto cap =
      p.rt.block_on(poll_fn([&](runtime::Context& cx) { return req.send->poll_capacity(cx); }));
  ASSERT_TRUE(cap);
  EXPECT_FALSE(*cap) << "a closed stream has no capacity to grant";
}

}  // namespace
}  // namespace masque::h2
