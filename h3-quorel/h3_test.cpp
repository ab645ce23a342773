// Our HTTP/3 client and server over our QUIC stack on the in-memory network: settings, requests
// and responses, extended CONNECT, HTTP datagrams, GOAWAY.
#include <gtest/gtest.h>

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
  auto& [req, stream] = **a;
  h3::Response resp{status, {}};
  resp.headers.append("server", "test");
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
    EXPECT_EQ(x.qpack_max_table_capacity, 0u);
    EXPECT_EQ(x.max_field_section_size, (std::uint64_t{1} << 62) - 1);
  }
}

TEST(H3, GetWithBodyBothWays) {
  H3Pair p;
  auto server = p.sim.rt.spawn(answer_one(*p.server_h3, 200, "hello "));
  auto out = p.sim.rt.run_until([](H3Pair& p) -> runtime::Task<std::string> {
    auto req = testing::get("/index.html");
    req.method = "POST";
    auto s = co_await p.sender->send_request(req);
    if (!s) co_return "send: " + s.error().to_string();
    if (!co_await s->send_data(text("world"))) co_return "data";
    (void)s->finish();
    auto r = co_await s->recv_response();
    if (!r) co_return "response: " + r.error().to_string();
    if (r->status != 200 || r->headers.get("server") != "test") co_return "head";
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
  ASSERT_TRUE(req && *req);
  EXPECT_EQ((*req)->method, "POST");
  EXPECT_EQ((*req)->path, "/index.html");
  EXPECT_EQ((*req)->authority, "server.test");
}

}  // namespace
}  // namespace h3_quorel
