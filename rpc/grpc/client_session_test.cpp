#include "rpc/grpc/client_session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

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

// A bare HTTP/2 server that answers each request as soon as its headers arrive, with one message
// and then trailers, and leaves the request body open: HTTP/2 lets a server end its half first
// without a reset.
class EarlyAnswer {
 public:
  Bytes message = {0, 0, 0, 0, 2, 0x08, 0x01};
  bool got_rst = false;
  std::uint32_t rst_code = 0;

  EarlyAnswer() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &EarlyAnswer::on_frame);
    nghttp2_session_server_new(&s_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~EarlyAnswer() { nghttp2_session_del(s_); }

  // Carries what each side has to send until neither has more.
  void pump(ClientSession& client) {
    for (int round = 0; round < 8; ++round) {
      client.flush();
      Bytes up(client.output().begin(), client.output().end());
      client.output().clear();
      if (!up.empty()) nghttp2_session_mem_recv(s_, up.data(), up.size());
      Bytes down;
      const std::uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(s_, &data)) > 0) down.insert(down.end(), data, data + n);
      if (!down.empty()) {
        ASSERT_TRUE(client.receive(down));
      }
      if (up.empty() && down.empty()) return;
    }
  }

 private:
  nghttp2_session* s_ = nullptr;
  bool sent_ = false;

  static int on_frame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto& self = *static_cast<EarlyAnswer*>(user);
    if (f->hd.type == NGHTTP2_RST_STREAM) {
      self.got_rst = true;
      self.rst_code = f->rst_stream.error_code;
    }
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    nghttp2_nv head[] = {nv(":status", "200"), nv("content-type", "application/grpc")};
    nghttp2_data_provider body;
    body.source.ptr = &self;
    body.read_callback = &EarlyAnswer::on_read;
    nghttp2_submit_response(s, f->hd.stream_id, head, 2, &body);
    return 0;
  }

  static ssize_t on_read(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                         std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto& self = *static_cast<EarlyAnswer*>(src->ptr);
    std::size_t n = self.sent_ ? 0 : std::min(len, self.message.size());
    std::memcpy(buf, self.message.data(), n);
    self.sent_ = true;
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailers[] = {nv("grpc-status", "13"), nv("grpc-message", "disk full")};
    nghttp2_submit_trailer(s, id, trailers, 2);
    return static_cast<ssize_t>(n);
  }

  static nghttp2_nv nv(const char* k, const char* v) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(k)),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(v)), std::strlen(k), std::strlen(v),
            NGHTTP2_NV_FLAG_NONE};
  }
};

TEST(ClientSession, AServersEndFinishesTheCallWhileTheRequestIsStillOpen) {
  EarlyAnswer server;
  auto client = *ClientSession::create();
  auto id = client->start_call("/t.S/Bidi", {});
  client->send_encoded(id, Bytes{0x08, 0x02});  // the request side stays open
  server.pump(*client);

  std::vector<ClientEvent> events;
  while (auto ev = client->next_event(id)) events.push_back(std::move(*ev));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, ClientEvent::Kind::Headers);
  EXPECT_EQ(events[1].kind, ClientEvent::Kind::Message);
  ASSERT_EQ(events[2].kind, ClientEvent::Kind::Finished);
  EXPECT_EQ(events[2].status.code, Code::Internal);
  EXPECT_EQ(events[2].status.message, "disk full");
  EXPECT_TRUE(client->finished(id));
  EXPECT_EQ(client->pending_send(id), 0u);
  // This side is reset without an error, so the stream does not linger half open.
  EXPECT_TRUE(server.got_rst);
  EXPECT_EQ(server.rst_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));

  // A late send on the ended call goes nowhere, and the call reports nothing more.
  client->send_encoded(id, Bytes{0x08, 0x03});
  client->close_send(id);
  server.pump(*client);
  EXPECT_FALSE(client->next_event(id));
}

}  // namespace
}  // namespace rpc::grpc
