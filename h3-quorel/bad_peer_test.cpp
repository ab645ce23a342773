// A peer that speaks broken HTTP/3 on a real QUIC connection: our server (and client) close the
// connection with the RFC 9114 code, or abort only the stream where the fault is the stream's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3-quorel/testing.hpp"
#include "h3/frame.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace h3_quorel {
namespace {

using namespace std::chrono_literals;
using testing::QuicPair;
using Wire = std::vector<std::uint8_t>;

// The length written is the payload's true size: a DATA frame holding "x" is 00 01 78. Tests that
// need a length that does not match spell out the bytes themselves.
Wire frame(std::uint64_t type, std::string_view payload) {
  Wire out;
  h3::append_frame_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// Used mostly for the stream type that has to open each unidirectional stream.
Wire varint(std::uint64_t v) {
  Wire out;
  h3::append_varint(out, v);
  return out;
}
Wire cat(std::initializer_list<Wire> parts) {
  Wire out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Setting 0x08 (extended CONNECT) and setting 0x33 (HTTP datagrams), both with value 1. The tests
// below that vary the SETTINGS leave out one of the two pairs.
const Wire kSettings = frame(h3::frame::kSettings, std::string_view("\x08\x01\x33\x01", 4));
// The shortest valid control stream: its type, then SETTINGS as the first frame. Most cases send
// it first so that the fault under test is the only one on the connection.
const Wire kControl = cat({varint(h3::stream_type::kControl), kSettings});

// A head the server can decode: nghttp3-free, a literal-with-literal-name block.
Wire headers_frame(const std::vector<h3::HeaderField>& fields) {
  // A new encoder for each block, so no block depends on one sent earlier.
  h3::QpackEncoder enc;
  auto block = enc.encode(0, fields);
  return frame(h3::frame::kHeaders,
               std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
}
// All four pseudo-headers of a plain request; the malformed requests below drop some of them or
// add a bad field.
const std::vector<h3::HeaderField> kGet = {
    {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};

// `bytes` goes out untouched, so a unidirectional stream has to bring its own type prefix.
// `finish` is off by default because the end of a control stream is a connection error of its own.
struct RawStream {
  bool uni;
  Wire bytes;
  bool finish = false;
};

// Writes each stream's bytes on a new stream of `c`, in order, keeping the streams open unless
// told to finish them.
runtime::Task<void> raw_send(
    quorel::Connection c, std::vector<RawStream> streams,
    std::vector<std::pair<quorel::SendStream, std::optional<quorel::RecvStream>>>* keep) {
  for (auto& s : streams) {
    std::optional<quorel::SendStream> send;
    std::optional<quorel::RecvStream> recv;
    if (s.uni) {
      auto o = co_await c.open_uni();
      if (!o) co_return;
      send.emplace(std::move(*o));
    } else {
      auto o = co_await c.open_bi();
      if (!o) co_return;
      send.emplace(std::move(o->first));
      recv.emplace(std::move(o->second));
    }
    // A write may take only part of the bytes; the loop offers the rest until all are accepted. A
    // failed write or open ends the whole task quietly, which is expected once the peer has closed
    // the connection.
    std::size_t off = 0;
    while (off < s.bytes.size()) {
      auto n = co_await send->write(std::span(s.bytes).subspan(off));
      if (!n) co_return;
      off += *n;
    }
    if (s.finish) (void)send->finish();
    // The handles move to the caller's vector, so they outlive this coroutine and the streams are
    // not dropped when it ends.
    keep->emplace_back(std::move(*send), std::move(recv));
    // Gives the peer time to take in this stream before the next one starts; the cases count on
    // the control stream being seen first.
    co_await runtime::sleep(1ms);
  }
}

// Our server on one end, the raw bytes from the other; the code our server closed with (0 if it
// did not close within a second).
std::uint64_t server_closes_with(std::vector<RawStream> streams, bool read_datagrams = false,
                                 Wire datagram = {}) {
  QuicPair p;
  h3::Config config;
  // The limit that makes the 5000-byte HEADERS payload in the table below oversized.
  config.max_header_block = 4096;
  auto server =
      p.sim.rt.run_until(h3::server::build(std::make_unique<H3Connection>(*p.server), config));
  // 1 here and 2 further down mark a failed setup and a close that did not come from the
  // application. HTTP/3 and QPACK codes start at 0x100, so neither can pass for an expected code.
  if (!server) return 1;
  auto conn = std::make_shared<h3::server::Connection>(std::move(*server));
  // The connection is a parameter and not a capture: a coroutine's frame keeps its parameters,
  // while captures would die with the temporary lambda at the end of this statement. The loop ends
  // at the first error or empty result.
  p.sim.rt.spawn([](std::shared_ptr<h3::server::Connection> c) -> runtime::Task<void> {
    for (;;) {
      auto a = co_await c->accept();
      if (!a || !*a) co_return;
    }
  }(conn));
  if (read_datagrams) {
    p.sim.rt.spawn([](std::shared_ptr<h3::server::Connection> c) -> runtime::Task<void> {
      auto r = c->datagram_reader();
      for (;;)
        if (!co_await r.read()) co_return;
    }(conn));
  }
  // Has to live until the wait for the close is over, as raw_send stores the open streams here
  // through a pointer.
  std::vector<std::pair<quorel::SendStream, std::optional<quorel::RecvStream>>> keep;
  p.sim.rt.spawn(raw_send(*p.client, std::move(streams), &keep));
  // Runs the simulation for 10 ms first, so that the control stream with its SETTINGS is sent
  // before the datagram.
  if (!datagram.empty()) {
    p.sim.rt.run_until(runtime::sleep(10ms));
    (void)p.client->send_datagram(quorel::Bytes(datagram));
  }
  // Watched from the client's end, so the code is the one that really crossed the connection. No
  // value means the second ran out.
  auto why = p.sim.rt.run_until(runtime::timeout(1s, p.client->closed()));
  // Comes before the function returns because raw_send was given a pointer to `keep`.
  p.sim.rt.shutdown();
  if (!why) return 0;
  if (why->kind() != quorel_proto::ConnectionError::Kind::ApplicationClosed) return 2;
  return why->application_close().error_code;
}

// Each case gets a connection of its own and must end it with exactly one code. The GOAWAY payload
// 04 00 is a whole stream ID followed by a byte too many. The SETTINGS payload 02 00 uses an
// identifier that HTTP/3 reserves. The last case announces a 9-byte HEADERS frame and finishes
// after one byte. Payloads holding a zero byte pass their length, since a plain literal would stop
// at it.
TEST(H3BadPeer, ConnectionErrorsCloseWithTheirCode) {
  const Wire request_stream_start = headers_frame(kGet);
  struct Case {
    const char* name;
    std::vector<RawStream> streams;
    std::uint64_t code;
  } cases[] = {
      {"malformed GOAWAY",
       {{true, cat({kControl, frame(h3::frame::kGoaway, std::string("\x04\x00", 2))})}},
       h3::code::H3_FRAME_ERROR},
      {"DATA on the control stream",
       {{true, cat({kControl, frame(h3::frame::kData, "x")})}},
       h3::code::H3_FRAME_UNEXPECTED},
      {"a second control stream",
       {{true, kControl}, {true, kControl}},
       h3::code::H3_STREAM_CREATION_ERROR},
      {"missing SETTINGS",
       {{true, cat({varint(0), frame(h3::frame::kGoaway, "\x04")})}},
       h3::code::H3_MISSING_SETTINGS},
      {"duplicated SETTINGS", {{true, cat({kControl, kSettings})}}, h3::code::H3_FRAME_UNEXPECTED},
      {"bad SETTINGS",
       {{true, cat({varint(0), frame(h3::frame::kSettings, std::string("\x02\x00", 2))})}},
       h3::code::H3_SETTINGS_ERROR},
      {"control stream closed", {{true, kControl, true}}, h3::code::H3_CLOSED_CRITICAL_STREAM},
      {"a push stream from a client",
       {{true, kControl}, {true, varint(h3::stream_type::kPush)}},
       h3::code::H3_STREAM_CREATION_ERROR},
      {"a second encoder stream",
       {{true, kControl}, {true, varint(2)}, {true, varint(2)}},
       h3::code::H3_STREAM_CREATION_ERROR},
      {"a bad encoder stream",
       {{true, kControl}, {true, cat({varint(2), Wire{0x3f, 0xbd, 0x01}})}},
       h3::code::QPACK_ENCODER_STREAM_ERROR},
      {"an oversized header block",
       {{true, kControl}, {false, frame(h3::frame::kHeaders, std::string(5000, 'x'))}},
       h3::code::H3_EXCESSIVE_LOAD},
      {"SETTINGS on a request stream",
       {{true, kControl}, {false, cat({kSettings, request_stream_start})}},
       h3::code::H3_FRAME_UNEXPECTED},
      {"DATA before HEADERS",
       {{true, kControl}, {false, frame(h3::frame::kData, "x")}},
       h3::code::H3_FRAME_UNEXPECTED},
      {"a header block that does not decode",
       {{true, kControl}, {false, frame(h3::frame::kHeaders, "\xff\xff")}},
       h3::code::QPACK_DECOMPRESSION_FAILED},
      {"a request ending inside a frame",
       {{true, kControl}, {false, Wire{0x01, 0x09, 'a'}, true}},
       h3::code::H3_FRAME_ERROR},
  };
  // The helper takes the streams by value, so the table stays intact; the name tells which case
  // failed.
  for (auto& c : cases) EXPECT_EQ(server_closes_with(c.streams), c.code) << c.name;
}

// The first byte 0xd0 starts with the bits 11, which announce an 8-byte integer; the remaining
// bits give 0x10 << 56 = 2^60. Stream IDs end at 2^62 - 1, so the largest quarter stream ID is
// 2^60 - 1 and this value is one too high.
TEST(H3BadPeer, AnInvalidQuarterStreamIdIsADatagramError) {
  EXPECT_EQ(server_closes_with({{true, kControl}}, true, Wire{0xd0, 0, 0, 0, 0, 0, 0, 0}),
            h3::code::H3_DATAGRAM_ERROR);
}

// The expected 0 is the helper's result for no close within a second. The faulty requests are one
// without :scheme and :authority, one with an upper-case field name, which HTTP/3 forbids, and one
// that ends without a byte. A valid request comes last, after all the faults.
TEST(H3BadPeer, StreamFaultsLeaveTheConnectionUp) {
  // Unknown stream types are refused one by one; malformed and incomplete requests are aborted;
  // none of it closes the connection.
  EXPECT_EQ(server_closes_with({{true, kControl},
                                {true, cat({varint(h3::grease_id(3)), Wire(100, 0)})},
                                {true, varint(0x54)},
                                {false, headers_frame({{":method", "GET"}, {":path", "/"}}), true},
                                {false,
                                 headers_frame({{":method", "GET"},
                                                {":scheme", "https"},
                                                {":authority", "a"},
                                                {":path", "/"},
                                                {"Upper", "x"}}),
                                 true},
                                {false, {}, true},
                                {false, headers_frame(kGet), true}}),
            0u);
}

// What a malformed request's stream sees: reset with H3_MESSAGE_ERROR; the next request works.
TEST(H3BadPeer, AMalformedRequestIsAbortedWithMessageError) {
  QuicPair p;
  auto server = p.sim.rt.run_until(h3::server::build(std::make_unique<H3Connection>(*p.server)));
  ASSERT_TRUE(server);
  auto conn = std::make_shared<h3::server::Connection>(std::move(*server));
  // Answers each request that accept() yields and stops at the first error. The good request is
  // therefore answered only if the malformed one does not come out of accept() as an error.
  p.sim.rt.spawn([](std::shared_ptr<h3::server::Connection> c) -> runtime::Task<void> {
    for (;;) {
      auto a = co_await c->accept();
      if (!a || !*a) co_return;
      (void)co_await (*a)->stream.send_response(h3::Response{204, {}});
      (void)(*a)->stream.finish();
    }
  }(conn));
  auto out = p.sim.rt.run_until(
      [](quorel::Connection c) -> runtime::Task<std::pair<std::string, std::string>> {
        std::pair<std::string, std::string> out;
        // Both streams are opened before anything is written, so the good request shares the
        // connection with the bad one and comes after it.
        auto bad = co_await c.open_bi();
        auto good = co_await c.open_bi();
        if (!bad || !good) co_return out;
        // Lacks :scheme and :authority. Both wires are named locals, so their bytes stay in place
        // while the writes are suspended.
        Wire b = headers_frame({{":method", "GET"}, {":path", "/"}});
        Wire g = headers_frame(kGet);
        (void)co_await bad->first.write(b);
        (void)bad->first.finish();
        (void)co_await good->first.write(g);
        (void)good->first.finish();
        // Any successful read, even a plain end of stream, gives "data"; only an error gives the
        // text that is compared below.
        auto r = co_await bad->second.read_chunk(1 << 16);
        out.first = r ? "data" : r.error().to_string();
        // Needs an actual chunk: an end of stream without bytes counts as "none".
        auto ok = co_await good->second.read_chunk(1 << 16);
        out.second = ok && *ok ? "response" : "none";
        co_return out;
      }(*p.client));
  // Compares the whole text, so it checks both that the stream was reset and the code it was reset
  // with.
  EXPECT_EQ(out.first, fmt::format("stream reset by peer: error {}", h3::code::H3_MESSAGE_ERROR));
  EXPECT_EQ(out.second, "response");
}

// Always a unidirectional stream that stays open; the bytes have to start with the stream type.
std::vector<RawStream> one_stream(Wire bytes) {
  std::vector<RawStream> out;
  out.push_back(RawStream{true, std::move(bytes)});
  return out;
}

// `p` is held by reference across suspensions and has to outlive the task; the other arguments
// move into the coroutine's frame. Besides the client's close code it yields 0 for no close within
// a second, 1 if no request arrived and 2 for a close that did not come from the application.
runtime::Task<std::uint64_t> misbehave_body(QuicPair& p, Wire response, bool push,
                                            std::vector<RawStream> control,
                                            std::vector<RawStream> push_stream) {
  std::vector<std::pair<quorel::SendStream, std::optional<quorel::RecvStream>>> keep;
  // The control stream goes first, so the client has valid SETTINGS before it sees the faulty
  // part.
  co_await raw_send(*p.server, std::move(control), &keep);
  auto req = co_await p.server->accept_bi();
  if (!req) co_return 1;
  // An empty response writes nothing: in the push stream case the request stays unanswered, so the
  // push stream is the only fault.
  if (!response.empty()) (void)co_await req->first.write(response);
  if (push) co_await raw_send(*p.server, std::move(push_stream), &keep);
  auto e = co_await runtime::timeout(1s, p.server->closed());
  if (!e) co_return 0;
  if (e->kind() != quorel_proto::ConnectionError::Kind::ApplicationClosed) co_return 2;
  co_return e->application_close().error_code;
}

// Plays a server that opens its control stream, answers the first request with `response` and,
// with `push`, opens a push stream; the code our client closed with (0: none within a second).
runtime::Task<std::uint64_t> misbehave(QuicPair& p, Wire response, bool push) {
  // Built outside the coroutine body: GCC 12 cannot keep initializer lists in a coroutine frame.
  std::vector<RawStream> control = one_stream(kControl);
  // The stream type, then push ID 0. That is the lowest ID there is, and the client is still
  // expected to refuse it.
  std::vector<RawStream> push_stream = one_stream(cat({varint(h3::stream_type::kPush), varint(0)}));
  // Hands the task on without co_await, which keeps this a plain function: the vectors are built
  // during the call, not in a coroutine frame.
  return misbehave_body(p, std::move(response), push, std::move(control), std::move(push_stream));
}

// Our client against a server that breaks the rules.
TEST(H3BadPeer, TheClientClosesOnAServersFault) {
  // The PUSH_PROMISE payload is a single zero byte, push ID 0; the explicit length 1 keeps the
  // string from being empty.
  struct Case {
    const char* name;
    Wire response;      // on the request stream
    bool push = false;  // a push stream too
    std::uint64_t code;
  } cases[] = {
      {"DATA before HEADERS", frame(h3::frame::kData, "x"), false, h3::code::H3_FRAME_UNEXPECTED},
      {"PUSH_PROMISE", frame(h3::frame::kPushPromise, std::string("\x00", 1)), false,
       h3::code::H3_ID_ERROR},
      {"a push stream", {}, true, h3::code::H3_ID_ERROR},
  };
  for (const auto& c : cases) {
    QuicPair p;
    auto built = p.sim.rt.run_until(h3::client::build(std::make_unique<H3Connection>(*p.client)));
    ASSERT_TRUE(built);
    // Shared by two tasks, one that drives the connection and one that sends the request. Both
    // have to make progress while misbehave plays the server.
    auto pair = std::make_shared<std::pair<h3::client::Connection, h3::client::SendRequest>>(
        std::move(*built));
    p.sim.rt.spawn(
        [](auto pair) -> runtime::Task<void> { (void)co_await pair->first.drive(); }(pair));
    p.sim.rt.spawn([](auto pair) -> runtime::Task<void> {
      auto s = co_await pair->second.send_request(testing::get("/"));
      if (s) (void)co_await s->recv_response();
    }(pair));
    auto why = p.sim.rt.run_until(misbehave(p, c.response, c.push));
    EXPECT_EQ(why, c.code) << c.name;
    p.sim.rt.shutdown();
  }
}

// Our client, built and driven, on the client end of `p`.
using ClientH3 = std::pair<h3::client::Connection, h3::client::SendRequest>;
// Aborts on a failed build because the ASSERT macros work only in functions that return void. The
// driving task holds its own reference, so the client lives on if the caller drops the result.
std::shared_ptr<ClientH3> driven_client(QuicPair& p) {
  auto built = p.sim.rt.run_until(h3::client::build(std::make_unique<H3Connection>(*p.client)));
  if (!built) std::abort();
  auto pair = std::make_shared<ClientH3>(std::move(*built));
  p.sim.rt.spawn([](std::shared_ptr<ClientH3> pair) -> runtime::Task<void> {
    (void)co_await pair->first.drive();
  }(pair));
  return pair;
}

// An extended CONNECT waits for the server's SETTINGS before it opens its stream, and so does any
// HTTP datagram; SETTINGS that do not allow extended CONNECT refuse it, without a stream.
TEST(H3BadPeer, ExtendedConnectAndDatagramsWaitForTheServersSettings) {
  // `request` does two jobs: it is the text the outcome must equal, and "sent" also means that a
  // stream must reach the server.
  struct Case {
    const char* name;
    std::string_view settings;  // the server's SETTINGS payload
    const char* request;        // how the CONNECT ends
    bool datagrams;
  } cases[] = {
      {"both allowed", std::string_view("\x08\x01\x33\x01", 4), "sent", true},
      {"no extended CONNECT", std::string_view("\x33\x01", 2),
       "request refused: the server's SETTINGS do not allow extended CONNECT", true},
      {"no HTTP datagrams", std::string_view("\x08\x01", 2), "sent", false},
  };
  for (const auto& c : cases) {
    QuicPair p;
    auto client = driven_client(p);
    // Empty for as long as the request is waiting, which is what the first check after the sleep
    // relies on.
    auto outcome = std::make_shared<std::optional<std::string>>();
    p.sim.rt.spawn([](std::shared_ptr<ClientH3> client,
                      std::shared_ptr<std::optional<std::string>> out) -> runtime::Task<void> {
      auto s = co_await client->second.send_request(testing::connect_udp());
      *out = s ? std::string("sent") : s.error().to_string();
    }(client, outcome));
    // Created before the SETTINGS arrive and used again afterwards, so the same sender has to pick
    // up the change.
    auto datagrams = client->first.datagram_sender();
    const std::vector<std::uint8_t> payload{1, 2, 3};

    // The server has opened no control stream yet, so after these 100 ms the CONNECT must still be
    // waiting and a datagram must be refused.
    p.sim.rt.run_until(runtime::sleep(100ms));
    EXPECT_FALSE(*outcome) << c.name << ": CONNECT sent before the server's SETTINGS";
    EXPECT_EQ(datagrams.send(0, payload).error().kind, h3::DatagramSendError::Kind::NotAvailable)
        << c.name;

    std::vector<std::pair<quorel::SendStream, std::optional<quorel::RecvStream>>> keep;
    p.sim.rt.run_until(raw_send(*p.server,
                                one_stream(cat({varint(h3::stream_type::kControl),
                                                frame(h3::frame::kSettings, c.settings)})),
                                &keep));
    // A refused CONNECT opens no stream, so in that case this runs into the timeout and holds no
    // value.
    auto stream = p.sim.rt.run_until(runtime::timeout(1s, p.server->accept_bi()));
    // Lets the request's task finish and store its outcome.
    p.sim.rt.run_until(runtime::sleep(10ms));
    EXPECT_EQ(outcome->value_or("pending"), c.request) << c.name;
    EXPECT_EQ(stream.has_value(), std::string_view(c.request) == "sent") << c.name;
    // Depends on setting 0x33 alone: in the second case the CONNECT is refused and datagrams still
    // go out.
    EXPECT_EQ(datagrams.send(0, payload).has_value(), c.datagrams) << c.name;
    p.sim.rt.shutdown();
  }
}

// HTTP datagrams ride QUIC datagrams: SETTINGS_H3_DATAGRAM from a server whose transport
// parameters took none is a settings error.
TEST(H3BadPeer, H3DatagramWithoutQuicDatagramsIsASettingsError) {
  auto no_datagrams = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  // Without a receive buffer size the endpoint announces no support for QUIC datagrams; `with`
  // keeps the default.
  no_datagrams->datagram_receive_buffer_size.reset();
  auto with = std::make_shared<const quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  // The server sends the same SETTINGS, with HTTP datagrams on, in both rounds. Only its transport
  // configuration differs, so the outcome hangs on that alone.
  for (bool server_takes_datagrams : {false, true}) {
    QuicPair p(server_takes_datagrams ? with : no_datagrams, with);
    auto client = driven_client(p);
    std::vector<std::pair<quorel::SendStream, std::optional<quorel::RecvStream>>> keep;
    p.sim.rt.run_until(raw_send(*p.server, one_stream(kControl), &keep));
    auto why = p.sim.rt.run_until(runtime::timeout(1s, p.server->closed()));
    if (server_takes_datagrams) {
      EXPECT_FALSE(why) << "a server that takes datagrams may offer HTTP datagrams";
    } else {
      // ASSERT and not EXPECT, because the lines after it read the close reason.
      ASSERT_TRUE(why);
      ASSERT_EQ(why->kind(), quorel_proto::ConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(why->application_close().error_code, h3::code::H3_SETTINGS_ERROR);
    }
    p.sim.rt.shutdown();
  }
}

}  // namespace
}  // namespace h3_quorel
