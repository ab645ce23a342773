// The HTTP/3 transport over our QUIC connection: what each QUIC result becomes for the layer.
#include "h3-quorel/connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "h3-quorel/datagram.hpp"
#include "h3-quorel/testing.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace h3_quorel {
namespace {

using namespace std::chrono_literals;
using testing::QuicPair;

// Starts from the default configuration and lets `tweak` change it before the object is shared as
// const, so nobody sees it half set up. `tweak` is a plain function pointer: a lambda given here
// must capture nothing.
std::shared_ptr<const quorel_proto::TransportConfig> transport(
    void (*tweak)(quorel_proto::TransportConfig&)) {
  auto t = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  tweak(*t);
  return t;
}

// Polls `f` once; whether it was pending.
template <typename F>
bool pending_once(F&& f) {
  // No runtime task stands behind this waker, so nothing polls `f` again by itself. The caller has
  // to poll the same operation later with a real context to see it finished.
  runtime::Waker w;
  runtime::Context cx(w);
  return f(cx).is_pending();
}

template <typename T>
using Poll = runtime::Poll<T>;

// An abandoned attempt must leave its half-done step in the opener, to be completed by whoever
// polls next. Both attempts therefore have to go through the same `opener`: a new one would start
// with no sequence and prove nothing.
TEST(H3Transport, AnOpenLeftPendingIsFinishedByTheNextOne) {
  QuicPair p(transport([](auto& t) { t.max_bidi_streams = quorel_proto::VarInt::from_u32(1); }));
  H3StreamOpener opener(*p.client);
  H3Connection server(*p.server);
  auto first = p.sim.rt.run_until(
      [](H3StreamOpener& o) -> runtime::Task<std::optional<h3::transport::BidiStream>> {
        auto s = co_await runtime::poll_fn(
            [&](runtime::Context& cx) { return o.open_bidirectional(cx); });
        if (!s) co_return std::nullopt;
        co_return std::move(*s);
      }(opener));
  ASSERT_TRUE(first);
  // QUIC numbers a client's bidirectional streams 0, 4, 8 and so on, as the two low bits hold
  // initiator and direction. The next id must be 4; an 8 would mean that the abandoned attempt had
  // taken a stream that nobody received.
  EXPECT_EQ(first->send->id(), 0u);
  // The budget is spent: this attempt waits, and its caller gives up.
  EXPECT_TRUE(pending_once([&](runtime::Context& cx) { return opener.open_bidirectional(cx); }));
  // The first stream ends on both sides, which frees the budget.
  first.reset();
  // Dropping the client's halves is not enough: a stream counts against the budget until both
  // directions have ended. The server reads up to the end or an error, then finishes its own half.
  p.sim.rt.run_until([](H3Connection& s) -> runtime::Task<void> {
    auto a =
        co_await runtime::poll_fn([&](runtime::Context& cx) { return s.accept_bidirectional(cx); });
    if (!a) co_return;
    for (;;) {
      auto c =
          co_await runtime::poll_fn([&](runtime::Context& cx) { return a->recv->read_data(cx); });
      if (!c || !*c) break;
    }
    (void)a->send->finish();
  }(server));
  auto again = p.sim.rt.run_until([](H3StreamOpener& o) -> runtime::Task<std::uint64_t> {
    auto s =
        co_await runtime::poll_fn([&](runtime::Context& cx) { return o.open_bidirectional(cx); });
    // 999 can't be the id of a client's bidirectional stream, since it is no multiple of 4, so a
    // failed open shows up as a clear mismatch.
    co_return s ? s->send->id() : 999;
  }(opener));
  // The stream after the first: none was opened and lost in between.
  EXPECT_EQ(again, 4u);
}

// What each operation failed with after the connection ended. A field stays empty if its operation
// succeeded or was never reached, so the test has to check for a value before it looks at the
// kind.
struct Outcomes {
  std::optional<h3::StreamError> read, flush, open;
  std::optional<h3::ConnectionError> accept;
};

// Starts a stream, lets `end` end the connection, then tries every operation once more.
runtime::Task<Outcomes> after_end(H3Connection& client, std::function<void()> end) {
  Outcomes out;
  auto opener = client.stream_opener();
  auto s = co_await runtime::poll_fn(
      [&](runtime::Context& cx) { return opener->open_bidirectional(cx); });
  if (!s) co_return out;
  (void)s->send->queue_data(h3::WriteBuf::raw(h3::Bytes::copy_from(std::string_view("hello"))));
  // The data is queued but not yet flushed here, so the flush below still has bytes to write when
  // it meets the ended connection.
  end();
  // Far longer than the idle timeout of 2000 milliseconds set by the test, so in that case the
  // connection has already timed out when the operations are tried.
  co_await runtime::sleep(100s);
  if (auto r =
          co_await runtime::poll_fn([&](runtime::Context& cx) { return s->recv->read_data(cx); });
      !r)
    out.read = r.error();
  if (auto f = co_await runtime::poll_fn([&](runtime::Context& cx) { return s->send->flush(cx); });
      !f)
    out.flush = f.error();
  // The opener's earlier step was completed and cleared, so this poll starts a new open on the
  // dead connection instead of repeating an old result.
  if (auto o = co_await runtime::poll_fn(
          [&](runtime::Context& cx) { return opener->open_bidirectional(cx); });
      !o)
    out.open = o.error();
  if (auto a = co_await runtime::poll_fn(
          [&](runtime::Context& cx) { return client.accept_unidirectional(cx); });
      !a)
    out.accept = a.error();
  co_return out;
}

// Stream operations report the end as `ConnectionFailed` with the connection's error inside, while
// accepting returns that error directly. Both ways must show the same kind for the same cause.
TEST(H3Transport, TheConnectionsEndReachesEveryOperation) {
  using K = h3::ConnectionError::Kind;
  struct Case {
    const char* name;
    int how;  // 0: the peer closes with 0x10c, 1: idle timeout, 2: we close
    K kind;
  } cases[] = {{"peer closes", 0, K::ApplicationClosed},
               {"idle timeout", 1, K::TimedOut},
               {"local close", 2, K::Transport}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPair p(
        transport([](auto& t) { t.max_idle_timeout = quorel_proto::VarInt::from_u32(2000); }));
    H3Connection client(*p.client);
    std::optional<H3Connection> server;
    server.emplace(*p.server);
    // The task and the lambda hold references to `client`, `server` and `c`; this works because
    // `run_until` comes back only with the task's result, while all three are still alive.
    auto out = p.sim.rt.run_until(after_end(client, [&] {
      if (c.how == 0) server->close(0x10c, {});
      if (c.how == 1) {
        // Both directions have to go silent. A packet that still arrived would restart the
        // receiver's idle timer, and the client must reach its timeout without hearing anything
        // from the server.
        p.sim.server_faults->drop_sent = [] { return true; };
        p.sim.client_faults->drop_sent = [] { return true; };
      }
      if (c.how == 2) client.close(0x100, {});
    }));
    for (const auto* e : {&out.read, &out.flush, &out.open}) {
      ASSERT_TRUE(e->has_value());
      EXPECT_EQ((*e)->kind, h3::StreamError::Kind::ConnectionFailed);
      ASSERT_TRUE((*e)->connection);
      EXPECT_EQ((*e)->connection->kind, c.kind) << (*e)->to_string();
      // Only a close by the peer brings an application code; 0x10c must arrive exactly as the
      // server passed it to `close`.
      if (c.kind == K::ApplicationClosed) {
        EXPECT_EQ((*e)->connection->code, 0x10cu);
      }
      // A local close has no kind of its own in the HTTP/3 layer. It comes as `Transport`, with
      // the QUIC error kept behind the opaque pointer, where the cast finds it.
      if (c.kind == K::Transport) {
        EXPECT_NE(std::dynamic_pointer_cast<const QuicConnectionError>((*e)->connection->opaque),
                  nullptr);
      }
    }
    ASSERT_TRUE(out.accept);
    EXPECT_EQ(out.accept->kind, c.kind);
  }
}

// The two calls act on opposite directions: the server's stop ends what the client writes, its
// reset ends what the client reads. The codes differ, 0x10c and 0x10b, so a mix-up of the two
// would show.
TEST(H3Transport, StopAndResetCarryThePeersCode) {
  QuicPair p;
  H3Connection client(*p.client), server(*p.server);
  auto out =
      p.sim.rt.run_until([](H3Connection& client,
                            H3Connection& server) -> runtime::Task<std::vector<h3::StreamError>> {
        std::vector<h3::StreamError> errs;
        auto opener = client.stream_opener();
        auto s = co_await runtime::poll_fn(
            [&](runtime::Context& cx) { return opener->open_bidirectional(cx); });
        if (!s) co_return errs;
        (void)s->send->queue_data(h3::WriteBuf::raw(h3::Bytes::copy_from(std::string_view("x"))));
        (void)co_await runtime::poll_fn([&](runtime::Context& cx) { return s->send->flush(cx); });
        // A peer learns of a QUIC stream only from frames sent on it, so the "x" had to be flushed
        // before this accept could complete.
        auto a = co_await runtime::poll_fn(
            [&](runtime::Context& cx) { return server.accept_bidirectional(cx); });
        if (!a) co_return errs;
        a->recv->stop(0x10c);
        a->send->reset(0x10b);
        // Gives both signals time to reach the client. Without the pause the next write might
        // still succeed, and only one error would be collected.
        co_await runtime::sleep(1s);
        (void)s->send->queue_data(h3::WriteBuf::raw(h3::Bytes::copy_from(std::string_view("y"))));
        if (auto f =
                co_await runtime::poll_fn([&](runtime::Context& cx) { return s->send->flush(cx); });
            !f)
          errs.push_back(f.error());
        if (auto r = co_await runtime::poll_fn(
                [&](runtime::Context& cx) { return s->recv->read_data(cx); });
            !r)
          errs.push_back(r.error());
        co_return errs;
      }(client, server));
  // The write error is pushed first and the read error second, which fixes the indexes below. The
  // size check also catches the early returns, which hand back an empty list.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, h3::StreamError::Kind::TerminatedByPeer);
  EXPECT_EQ(out[0].code, 0x10cu);
  EXPECT_EQ(out[1].kind, h3::StreamError::Kind::TerminatedByPeer);
  EXPECT_EQ(out[1].code, 0x10bu);
}

TEST(H3Transport, APartlyTakenWriteContinuesWhereItStopped) {
  QuicPair p(
      transport([](auto& t) { t.stream_receive_window = quorel_proto::VarInt::from_u32(1000); }));
  H3Connection client(*p.client), server(*p.server);
  std::vector<std::uint8_t> payload(5000);
  // The pattern repeats only every 256 bytes: index 36 gives 252 and index 37 gives 259 - 256 = 3.
  // A write that resumed a few bytes off, or started over after the first 1000, would not match.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto buf = h3::WriteBuf::frame(h3::frame::kData, h3::Bytes(payload));
  // Must be read before `buf` is moved into the stream. The first chunk is the frame header, to
  // which the payload is added by hand; a length of 5000 takes a two-byte varint.
  std::vector<std::uint8_t> expected(buf.chunk().begin(), buf.chunk().end());
  expected.insert(expected.end(), payload.begin(), payload.end());

  auto opener = client.stream_opener();
  auto s = p.sim.rt.run_until(
      [](h3::transport::StreamOpener& o) -> runtime::Task<h3::transport::BidiStream> {
        auto s = co_await runtime::poll_fn(
            [&](runtime::Context& cx) { return o.open_bidirectional(cx); });
        co_return std::move(*s);
      }(*opener));
  ASSERT_TRUE(s.send->queue_data(std::move(buf)));
  // The window takes the first 1000 bytes only.
  EXPECT_TRUE(pending_once([&](runtime::Context& cx) { return s.send->flush(cx); }));
  // The flush can complete only while the server reads and thereby widens the window, so it runs
  // as its own task beside the reader. `finish` follows the flush, and the reader's loop waits for
  // that end.
  auto flushed = p.sim.rt.spawn([](h3::transport::SendStream& s) -> runtime::Task<bool> {
    auto f = co_await runtime::poll_fn([&](runtime::Context& cx) { return s.flush(cx); });
    (void)s.finish();
    co_return f.has_value();
  }(*s.send));
  auto got =
      p.sim.rt.run_until([](H3Connection& server) -> runtime::Task<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out;
        auto a = co_await runtime::poll_fn(
            [&](runtime::Context& cx) { return server.accept_bidirectional(cx); });
        if (!a) co_return out;
        for (;;) {
          auto c = co_await runtime::poll_fn(
              [&](runtime::Context& cx) { return a->recv->read_data(cx); });
          if (!c || !*c) break;
          out.insert(out.end(), (**c).data(), (**c).data() + (**c).size());
        }
        co_return out;
      }(server));
  // A task that ended without a result counts as a failed flush.
  EXPECT_TRUE(p.sim.rt.run_until(std::move(flushed)).value_or(false));
  EXPECT_EQ(got, expected);
}

// The stream has room for one pending buffer, and only `flush` empties it. The test never flushes,
// so the second call finds the first buffer still there.
TEST(H3Transport, ASecondWriteBeforeTheFirstWasFlushedIsRefused) {
  QuicPair p;
  H3Connection client(*p.client);
  auto s = p.sim.rt.run_until(
      [](H3Connection& c) -> runtime::Task<std::unique_ptr<h3::transport::SendStream>> {
        auto s = co_await runtime::poll_fn(
            [&](runtime::Context& cx) { return c.open_unidirectional(cx); });
        co_return std::move(*s);
      }(client));
  ASSERT_TRUE(s->queue_data(h3::WriteBuf::stream_type(0)));
  auto second = s->queue_data(h3::WriteBuf::stream_type(0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, h3::ConnectionError::Kind::Internal);
  EXPECT_EQ(second.error().to_string(), "internal error in the http stack");
}

TEST(H3Transport, DatagramsTooLargeOrNotTakenFailAtOnce) {
  {
    QuicPair p;
    H3DatagramSender to_server(*p.client);
    auto big = to_server.send(h3::Bytes(std::vector<std::uint8_t>(4000)));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, h3::DatagramSendError::Kind::TooLarge);
    // The size error concerns that one datagram only: the same sender still takes a small one
    // afterwards.
    EXPECT_TRUE(to_server.send(h3::Bytes(std::vector<std::uint8_t>(10))));
  }
  // A server that announced no datagram support.
  auto without = transport([](auto& t) { t.datagram_receive_buffer_size.reset(); });
  // The first configuration is the server's, the second the client's. The client sends here, and
  // what counts for it is what the server announced.
  QuicPair p(without, transport([](auto&) {}));
  H3DatagramSender to_server(*p.client);
  auto none = to_server.send(h3::Bytes(std::vector<std::uint8_t>(10)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, h3::DatagramSendError::Kind::NotAvailable);
}

TEST(H3Transport, TheEndOfAStreamIsNoError) {
  QuicPair p;
  H3Connection client(*p.client), server(*p.server);
  auto out = p.sim.rt.run_until([](H3Connection& client,
                                   H3Connection& server) -> runtime::Task<std::string> {
    auto s = co_await runtime::poll_fn(
        [&](runtime::Context& cx) { return client.open_unidirectional(cx); });
    if (!s) co_return "open";
    (void)(*s)->queue_data(h3::WriteBuf::raw(h3::Bytes::copy_from(std::string_view("abc"))));
    (void)co_await runtime::poll_fn([&](runtime::Context& cx) { return (*s)->flush(cx); });
    (void)(*s)->finish();
    auto r = co_await runtime::poll_fn(
        [&](runtime::Context& cx) { return server.accept_unidirectional(cx); });
    if (!r) co_return "accept";
    std::string got;
    for (;;) {
      auto c = co_await runtime::poll_fn([&](runtime::Context& cx) { return (*r)->read_data(cx); });
      // Three results must be told apart: an error, an empty optional for the regular end, and a
      // chunk of data. The returned text names the step that failed, so it appears in the test's
      // output.
      if (!c) co_return "error " + c.error().to_string();
      if (!*c) break;
      got.append(reinterpret_cast<const char*>((**c).data()), (**c).size());
    }
    co_return got;
  }(client, server));
  EXPECT_EQ(out, "abc");
}

TEST(H3TransportDeathTest, CodesOutsideAVarIntAreFatal) {
  QuicPair p;
  H3Connection client(*p.client);
  // A varint holds at most 2^62 - 1, so 2^62 is the smallest code that must be refused. The death
  // check runs the call in a child process, which leaves this process alive.
  EXPECT_DEATH(client.close(std::uint64_t{1} << 62, {}), "error code VarInt");
}

}  // namespace
}  // namespace h3_quorel
