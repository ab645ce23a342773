/*
 * Drives a ServerSession through the client side of Peer and checks what the client gets back:
 * headers, messages, trailers and resets. TestService picks one of three call kinds by path, and
 * TestCall::start() chooses the operation from the flags of a Recorder that it shares with the
 * test and in which it also leaves what the handler received. Reply streams are played from a
 * Feed, shared in the same way. A test therefore sets up the Recorder and Feed first, opens the
 * call with call(), lets bytes and calls move with pump(), and only then looks at the exchange.
 * Deadline tests move time by adding to the peer's `now`.
 */
#include "rpc/grpc/server_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "proto/agent.hpp"
#include "rpc/grpc/framing.hpp"
#include "rpc/grpc/test_peer.hpp"
#include "rpc/protobuf/codec.hpp"
#include "runtime/runtime.hpp"

namespace rpc::grpc {
namespace {

namespace av1 = proto::agent::v1;
using testing::frame;
using testing::Peer;

// Takes a braced initializer at most call sites: bytes_of({"a"}) encodes config_url as 0a 01 61,
// to which frame() adds the gRPC prefix.
std::vector<std::uint8_t> bytes_of(const av1::AddNetworkRequest& m) {
  return protobuf::encode_to_vec(m);
}

// Items of a reply stream the test controls.
struct Feed {
  std::vector<StreamItem> items;
  // Index of the next item to hand out; the items before it have been moved from.
  std::size_t next = 0;
  // Read once the items run out: true ends the stream, false leaves it pending until the test
  // changes its mind.
  bool end = true;
  bool endless = false;  // yields 64 KiB chunks forever
  // Counts items handed out, errors included, but not the end of the stream.
  int produced = 0;
  // Set by FeedStream's destructor, which is how a test sees that the session let go of the
  // stream.
  bool dropped = false;
};

class FeedStream final : public MessageStream {
 public:
  explicit FeedStream(std::shared_ptr<Feed> f) : f_(std::move(f)) {}
  ~FeedStream() override { f_->dropped = true; }
  // An empty optional means the end, and an item may itself be an error status. The context is
  // ignored, so after a pending result nothing here wakes the session: a test that changes the
  // Feed later has to wake it itself.
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context&) override {
    if (f_->endless) {
      ++f_->produced;
      av1::BundleChunk chunk;
      chunk.data.assign(65536, 7);
      return std::optional<StreamItem>(AnyMessage::from(std::move(chunk)));
    }
    if (f_->next < f_->items.size()) {
      ++f_->produced;
      return std::optional<StreamItem>(std::move(f_->items[f_->next++]));
    }
    if (f_->end) return std::optional<StreamItem>();
    return runtime::pending;
  }

 private:
  std::shared_ptr<Feed> f_;
};

// Both the script for TestCall::start() and its log. The flags are read in a fixed order there:
// `never`, then `threaded`, then the bidirectional cases, then `status`; so `status` has no effect
// on a bidirectional call.
struct Recorder {
  int started = 0;
  Metadata metadata;
  std::optional<av1::AddNetworkRequest> request;
  // Filled by DrainOp, or by the reader thread in the Recorder that a ThreadedReader owns; holds
  // errors as well as messages.
  std::vector<StreamItem> requests;
  std::optional<Status> status;  // answer with this instead
  // Must be set before a server-streaming call or one with answer_at_once starts, because
  // FeedStream uses it without a null check.
  std::shared_ptr<Feed> feed;
  bool never = false;
  bool answer_at_once = false;  // a bidirectional call replies with `feed` before its requests end
  // Naming the struct here also declares it in the enclosing namespace, so its definition can
  // follow further down.
  std::shared_ptr<struct ThreadedReader> threaded;
};

// Keeps no waker and never answers, so the call stays in flight until a deadline, a reset or the
// end of the session removes it.
class PendingOp final : public Operation {
 public:
  runtime::Poll<OperationResult> poll(runtime::Context&) override { return runtime::pending; }
};

// Drains a bidirectional call's request stream, then answers.
class DrainOp final : public Operation {
 public:
  DrainOp(std::shared_ptr<Recorder> r, std::unique_ptr<MessageStream> s)
      : r_(std::move(r)), s_(std::move(s)) {}
  // Takes everything that is ready, then returns pending and goes on from there at the next poll.
  // An error item is recorded like a message and does not stop the loop; only the end of the
  // stream does.
  runtime::Poll<OperationResult> poll(runtime::Context& cx) override {
    for (;;) {
      auto item = s_->poll_next(cx);
      if (item.is_pending()) return runtime::pending;
      if (!item.value()) break;
      r_->requests.push_back(std::move(*item.value()));
    }
    Response resp;
    // A default Feed has no items and `end` set, so the reply finishes at its first poll: OK
    // trailers without a message.
    resp.stream = std::make_unique<FeedStream>(std::make_shared<Feed>());
    return OperationResult(std::move(resp));
  }

 private:
  std::shared_ptr<Recorder> r_;
  std::unique_ptr<MessageStream> s_;
};

// Hands a bidirectional call's request stream to a thread of its own, as a handler that reads
// its requests from a task on another worker does; the thread keeps what it reads.
struct ThreadedReader {
  std::shared_ptr<Recorder> rec;
  std::thread thread;
  std::promise<void> ended;
  // Joined by the test once the reader ended; a reader that never ends is left to itself.
  ~ThreadedReader() {
    // Destroying a joinable std::thread would terminate the process. Joining is no choice here:
    // the thread's lambda shares ownership of this object, so the last release can come from that
    // very thread.
    if (thread.joinable()) thread.detach();
  }
};

class ThreadedReadOp final : public Operation {
 public:
  ThreadedReadOp(std::shared_ptr<ThreadedReader> reader, std::unique_ptr<MessageStream> s) {
    // The lambda owns the stream and a share of the reader, so both outlive this operation if the
    // session drops the call first. It is mutable because polling and resetting `s` change the
    // capture.
    reader->thread = std::thread([reader, s = std::move(s)]() mutable {
      auto rt = runtime::Runtime::current_thread();
      rt.block_on(runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
        for (;;) {
          auto item = s->poll_next(cx);
          // The thread sleeps in block_on() until the request stream wakes this context, so a wake
          // lost between the session's task and this thread would show as a reader that never
          // ends.
          if (item.is_pending()) return runtime::pending;
          if (!item.value()) return runtime::ready;
          reader->rec->requests.push_back(std::move(*item.value()));
        }
      }));
      // Released before the promise is set, so whoever sees `ended` knows that the request stream
      // is already gone.
      s.reset();
      reader->ended.set_value();
    });
  }
  runtime::Poll<OperationResult> poll(runtime::Context&) override { return runtime::pending; }
};

class TestCall final : public MethodCall {
 public:
  TestCall(std::shared_ptr<Recorder> r, CallKind k) : r_(std::move(r)), k_(k) {}
  CallKind kind() const override { return k_; }
  const protobuf::MessageTable& request_table() const override {
    return av1::AddNetworkRequest::kTable;
  }
  // The order of the checks matters: each one returns, so an earlier flag hides the later ones.
  // Whatever is not moved out of `req`, such as an unused request stream, is destroyed when this
  // returns.
  std::unique_ptr<Operation> start(CallRequest req) override {
    ++r_->started;
    r_->metadata = req.metadata;
    if (req.message) r_->request = *req.message.as<av1::AddNetworkRequest>();
    if (r_->never) return std::make_unique<PendingOp>();
    if (r_->threaded) return std::make_unique<ThreadedReadOp>(r_->threaded, std::move(req.stream));
    // req.stream is not taken over here, so the reply does not depend on the requests having been
    // read or ended.
    if (k_ == CallKind::Bidirectional && r_->answer_at_once) {
      Response resp;
      resp.stream = std::make_unique<FeedStream>(r_->feed);
      return std::make_unique<ReadyOperation>(std::move(resp));
    }
    if (k_ == CallKind::Bidirectional) {
      return std::make_unique<DrainOp>(r_, std::move(req.stream));
    }
    // Reached by unary and server-streaming calls only; the error takes the place of a Response,
    // so neither x-reply nor a message is sent.
    if (r_->status) return std::make_unique<ReadyOperation>(std::unexpected(*r_->status));
    Response resp;
    resp.metadata.emplace_back("x-reply", "1");
    if (k_ == CallKind::ServerStreaming) {
      resp.stream = std::make_unique<FeedStream>(r_->feed);
    } else {
      av1::AddNetworkResponse out;
      out.success = true;
      // Echoes the request stored above. The dereference relies on the session ending a unary call
      // without a message before start(), which the empty body case checks.
      out.message = r_->request->config_url;
      resp.message = AnyMessage::from(std::move(out));
    }
    return std::make_unique<ReadyOperation>(std::move(resp));
  }

 private:
  std::shared_ptr<Recorder> r_;
  CallKind k_;
};

class TestService final : public Service {
 public:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // When set, every call is refused with this status by check_headers(); when unset, calls pass.
  std::optional<Status> refuse;
  // Compares the whole path, so a call to "/t.S/Unary?x=1" gets here only if the session has cut
  // off the query. Null stands for an unknown method.
  std::unique_ptr<MethodCall> dispatch(std::string_view path) override {
    if (path == "/t.S/Unary") return std::make_unique<TestCall>(rec, CallKind::Unary);
    if (path == "/t.S/Stream") return std::make_unique<TestCall>(rec, CallKind::ServerStreaming);
    if (path == "/t.S/Bidi") return std::make_unique<TestCall>(rec, CallKind::Bidirectional);
    return nullptr;
  }
  std::optional<Status> check_headers(const Metadata&) override { return refuse; }
};

// `svc` has to stay declared before `peer`, whose initializer uses it. Tests keep access to the
// service to set flags before a call and read the log afterwards.
struct Fixture {
  std::shared_ptr<TestService> svc = std::make_shared<TestService>();
  Peer peer{svc};
};

TEST(Framing, AppendedFrameCarriesItsLengthAndARefusedOneLeavesTheBuffer) {
  av1::AddNetworkRequest m{"controller://x"};
  const auto body = bytes_of(m);
  std::vector<std::uint8_t> out = {9, 9};
  ASSERT_TRUE(append_frame(out, av1::AddNetworkRequest::kTable, &m, body.size()));
  // One flag byte, then the length as four big-endian bytes. Only the last of them is filled in,
  // which works because the body is short: 14 characters plus tag and length make 16 bytes.
  std::vector<std::uint8_t> expected = {9, 9, 0, 0, 0, 0, static_cast<std::uint8_t>(body.size())};
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(out, expected);

  // With a 16-byte body the limit is 15. The buffer already holds two 9s and a good frame, all of
  // which must survive the refusal.
  auto refused = append_frame(out, av1::AddNetworkRequest::kTable, &m, body.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::OutOfRange);
  EXPECT_EQ(refused.error().message,
            fmt::format("Error, encoded message length too large: found {} bytes, the limit is: "
                        "{} bytes",
                        body.size(), body.size() - 1));
  EXPECT_EQ(out, expected);
}

TEST(ServerSession, UnknownPathIsATrailersOnlyUnimplemented) {
  Fixture f;
  auto id = f.peer.call("/t.S/Nope", {}, frame(std::vector<std::uint8_t>(1000, 0)));
  f.peer.pump();
  auto& ex = f.peer.ex(id);
  // Asserted rather than expected, because the next lines index the first three headers. The
  // status is among the headers since a trailers-only answer has a single header block.
  ASSERT_GE(ex.headers.size(), 3u);
  EXPECT_EQ(ex.headers[0], (std::pair<std::string, std::string>(":status", "200")));
  EXPECT_EQ(ex.headers[1], (std::pair<std::string, std::string>("grpc-status", "12")));
  EXPECT_EQ(ex.headers[2],
            (std::pair<std::string, std::string>("content-type", "application/grpc")));
  EXPECT_EQ(ex.headers.size(), 3u);
  EXPECT_TRUE(ex.data.empty());
  EXPECT_TRUE(ex.trailers.empty());
  EXPECT_EQ(f.svc->rec->started, 0);
  // The connection stays usable.
  auto ok = f.peer.call("/t.S/Unary", {}, frame(bytes_of({"a"})));
  f.peer.pump();
  EXPECT_EQ(f.peer.ex(ok).status().code, Code::Ok);
}

TEST(ServerSession, UnaryCallAnswersOneFrameAndOkTrailers) {
  Fixture f;
  auto id = f.peer.call("/t.S/Unary?x=1", {{"authorization", "bearer t"}},
                        frame(bytes_of({"controller://n"})), true, {{"x-trailer", "v"}});
  f.peer.pump();
  auto& ex = f.peer.ex(id);
  EXPECT_EQ(find(ex.headers, "content-type"), "application/grpc");
  EXPECT_EQ(find(ex.headers, "x-reply"), "1");
  EXPECT_FALSE(find(ex.headers, "grpc-encoding"));
  ASSERT_EQ(ex.messages().size(), 1u);
  // The first byte of the body is the compression flag of the first frame.
  EXPECT_EQ(ex.data[0], 0);  // never compressed
  auto resp = protobuf::decode<av1::AddNetworkResponse>(ex.messages()[0]);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->message, "controller://n");
  EXPECT_EQ(find(ex.trailers, "grpc-status"), "0");
  EXPECT_EQ(find(f.svc->rec->metadata, "authorization"), "bearer t");
  EXPECT_EQ(find(f.svc->rec->metadata, "x-trailer"), "v");  // trailers merged into metadata
}

struct BodyCase {
  const char* what;
  std::vector<std::uint8_t> body;
  Code code;
  std::string message;
  bool started;
};

TEST(ServerSession, RequestSideFaultsEndTheCallBeforeTheHandler) {
  auto good = frame(bytes_of({"a"}));
  // Both bodies built here begin with a complete, valid message. The handler must still not start,
  // which shows that a unary call is read to its end before start().
  auto two = good;
  // 0x0a is the tag of field 1 with a length, 0x01 the length, and 0xff a byte that cannot occur
  // in UTF-8.
  auto bad_second = frame({0x0a, 0x01, 0xff});
  two.insert(two.end(), bad_second.begin(), bad_second.end());
  auto truncated_second = good;
  // The prefix announces 9 bytes but a single one follows before the body ends.
  truncated_second.insert(truncated_second.end(), {0, 0, 0, 0, 9, 1});
  // An empty body and a zero-length frame differ: the first holds no message, while the second is
  // a complete message with default fields, so it reaches the handler.
  const std::vector<BodyCase> cases = {
      {"empty body", {}, Code::Internal, "Missing request message.", false},
      {"zero-length frame", {0, 0, 0, 0, 0}, Code::Ok, "", true},
      {"three bytes", {0, 0, 0}, Code::Internal, "Unexpected EOF decoding stream.", false},
      {"compressed flag", frame(bytes_of({"a"}), 1), Code::Internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified",
       false},
      {"flag 2", frame(bytes_of({"a"}), 2), Code::Internal,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 "
       "and 1), while sending request",
       false},
      {"bad UTF-8", frame({0x0a, 0x01, 0xff}), Code::Internal,
       "failed to decode Protobuf message: AddNetworkRequest.config_url: invalid string value: "
       "data is not UTF-8 encoded",
       false},
      {"second frame undecodable", two, Code::Internal,
       "failed to decode Protobuf message: AddNetworkRequest.config_url: invalid string value: "
       "data is not UTF-8 encoded",
       false},
      {"second frame cut short", truncated_second, Code::Internal,
       "Unexpected EOF decoding stream.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session and Recorder for each case, as `started` adds up over the calls of one
    // service.
    Fixture f;
    auto id = f.peer.call("/t.S/Unary", {}, c.body);
    f.peer.pump();
    auto st = f.peer.ex(id).status();
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(f.svc->rec->started, c.started ? 1 : 0);
    if (!c.started) {
      EXPECT_TRUE(f.peer.ex(id).data.empty());
    }
  }
}

TEST(ServerSession, OversizeLengthIsRefusedBeforeTheMessageArrives) {
  Fixture f;
  // The length bytes 00 40 00 01 are big-endian: 0x400001, one more than the default max_receive
  // of 4194304.
  std::vector<std::uint8_t> prefix = {0, 0x00, 0x40, 0x00, 0x01};  // 4194305
  // Only the prefix is sent and the body stays open, so the refusal can rest on the announced
  // length alone.
  auto id = f.peer.call("/t.S/Unary", {}, prefix, /*end_body=*/false);
  f.peer.pump();
  auto& ex = f.peer.ex(id);
  auto st = ex.status();
  EXPECT_EQ(st.code, Code::OutOfRange);
  EXPECT_EQ(st.message,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
            "bytes");
  EXPECT_TRUE(ex.got_rst);  // the client is told to stop sending
  EXPECT_EQ(ex.rst_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));

  FrameDecoder at_limit;
  std::vector<std::uint8_t> exact = {0, 0x00, 0x40, 0x00, 0x00};
  at_limit.feed(exact);
  auto r = at_limit.next();
  // Two layers: the outer one says that there was no error, the inner one whether a message is
  // complete.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // accepted, waiting for the 4194304 bytes
}

TEST(ServerSession, CompressionIsRefusedWithoutReadingTheBody) {
  // "Identity" is refused because the name is compared with its case; the lowercase form is
  // accepted further down.
  for (const char* enc : {"gzip", "Identity"}) {
    Fixture f;
    auto id = f.peer.call("/t.S/Unary", {{"grpc-encoding", enc}}, frame(bytes_of({"a"})));
    f.peer.pump();
    auto& ex = f.peer.ex(id);
    auto st = ex.status();
    EXPECT_EQ(st.code, Code::Unimplemented);
    EXPECT_EQ(st.message,
              fmt::format("Content is compressed with `{}` which isn't supported", enc));
    EXPECT_EQ(find(ex.headers, "grpc-accept-encoding"), "identity");
    EXPECT_EQ(f.svc->rec->started, 0);
  }
  Fixture f;
  auto id = f.peer.call("/t.S/Unary", {{"grpc-encoding", "identity"}}, frame(bytes_of({"a"})));
  f.peer.pump();
  EXPECT_EQ(f.peer.ex(id).status().code, Code::Ok);
  // A value that is not UTF-8 is shown as its bytes.
  Fixture g;
  auto raw = g.peer.call("/t.S/Unary", {{"grpc-encoding", std::string("\xff\xfe", 2)}}, {});
  g.peer.pump();
  EXPECT_EQ(g.peer.ex(raw).status().message,
            "Content is compressed with `[255, 254]` which isn't supported");
}

TEST(ServerSession, HandlerStatusAndHeaderCheckAnswerTrailersOnly) {
  Fixture f;
  f.svc->rec->status = Status(Code::Unauthenticated, "token wrong 100%");
  auto id = f.peer.call("/t.S/Unary", {}, frame(bytes_of({"a"})));
  f.peer.pump();
  auto& ex = f.peer.ex(id);
  EXPECT_TRUE(ex.data.empty());
  EXPECT_TRUE(ex.trailers.empty());
  EXPECT_EQ(find(ex.headers, "grpc-status"), "16");
  // A percent sign is the escape character of grpc-message, so it travels as %25; status() on the
  // peer undoes this.
  EXPECT_EQ(find(ex.headers, "grpc-message"), "token wrong 100%25");
  EXPECT_EQ(ex.status().message, "token wrong 100%");

  Fixture g;
  g.svc->refuse = Status(Code::Unauthenticated, "bearer token missing");
  // The body is left open, so the refusal must come from the headers and not wait for the end of
  // the request.
  auto refused = g.peer.call("/t.S/Unary", {}, frame(bytes_of({"a"})), /*end_body=*/false);
  g.peer.pump();
  EXPECT_EQ(g.peer.ex(refused).status().code, Code::Unauthenticated);
  EXPECT_EQ(g.svc->rec->started, 0);
}

TEST(ServerSession, GrpcTimeoutCancelsACallThatHasNotAnswered) {
  Fixture f;
  f.svc->rec->never = true;
  // The unit m means milliseconds (M is minutes), so the 60 ms added below pass a deadline of 50
  // ms.
  auto id = f.peer.call("/t.S/Unary", {{"grpc-timeout", "50m"}}, frame(bytes_of({"a"})));
  // A value that does not parse is ignored instead of failing the call, which then runs without a
  // deadline.
  auto junk = f.peer.call("/t.S/Unary", {{"grpc-timeout", "soon"}}, frame(bytes_of({"a"})));
  f.peer.pump();
  EXPECT_TRUE(f.peer.ex(id).headers.empty());
  ASSERT_TRUE(f.peer.server().next_deadline());
  f.peer.now += std::chrono::milliseconds(60);
  f.peer.pump();
  auto st = f.peer.ex(id).status();
  EXPECT_EQ(st.code, Code::Cancelled);
  EXPECT_EQ(st.message, "Timeout expired");
  EXPECT_TRUE(f.peer.ex(junk).headers.empty());  // no deadline: still running
  EXPECT_EQ(parse_grpc_timeout("2S"), std::chrono::seconds(2));
  // Nine digits are one more than the format allows.
  EXPECT_EQ(parse_grpc_timeout("123456789S"), std::nullopt);
  EXPECT_EQ(parse_grpc_timeout("S"), std::nullopt);
}

TEST(ServerSession, HugeGrpcTimeoutSaturatesInsteadOfExpiringAtOnce) {
  // 99999999 hours are about 3.6e20 ns, while a signed 64-bit count ends near 9.2e18, so the
  // product has to be capped before it wraps. The same digits in nanoseconds fit as they are.
  EXPECT_EQ(parse_grpc_timeout("99999999H"), std::chrono::nanoseconds::max());
  EXPECT_EQ(parse_grpc_timeout("99999999n"), std::chrono::nanoseconds(99999999));
  Fixture f;
  f.svc->rec->never = true;
  auto id = f.peer.call("/t.S/Unary", {{"grpc-timeout", "99999999H"}}, frame(bytes_of({"a"})));
  f.peer.pump();
  f.peer.now += std::chrono::hours(24);
  f.peer.pump();
  EXPECT_TRUE(f.peer.ex(id).headers.empty());  // still running a day later
  ASSERT_TRUE(f.peer.server().next_deadline());
  // Adding the capped timeout to the current time could overflow as well; a wrapped deadline would
  // lie in the past and fail here.
  EXPECT_GT(*f.peer.server().next_deadline(), f.peer.now + std::chrono::hours(24 * 365));
}

TEST(ServerSession, ServerStreamSendsItemsThenTrailers) {
  Fixture f;
  auto feed = std::make_shared<Feed>();
  for (int i = 0; i < 3; ++i) {
    feed->items.push_back(AnyMessage::from(av1::AddNetworkResponse{true, std::to_string(i)}));
  }
  // An error item ends the reply: its status goes into the trailers, and the message queued after
  // it must not be pulled. Hence `produced` is 4, three messages and the status.
  feed->items.push_back(std::unexpected(Status(Code::Internal, "boom")));
  feed->items.push_back(AnyMessage::from(av1::AddNetworkResponse{true, "never"}));
  f.svc->rec->feed = feed;
  auto id = f.peer.call("/t.S/Stream", {{"grpc-timeout", "1m"}}, frame(bytes_of({"a"})));
  f.peer.pump();
  auto& ex = f.peer.ex(id);
  ASSERT_EQ(ex.messages().size(), 3u);
  EXPECT_EQ(protobuf::decode<av1::AddNetworkResponse>(ex.messages()[2])->message, "2");
  EXPECT_EQ(find(ex.trailers, "grpc-status"), "13");
  EXPECT_EQ(find(ex.trailers, "grpc-message"), "boom");
  EXPECT_EQ(feed->produced, 4);  // nothing asked after the status
  EXPECT_TRUE(feed->dropped);

  // The deadline ends with the response head.
  Fixture g;
  g.svc->rec->feed = std::make_shared<Feed>();
  // No items and no end: the response head goes out, then the stream hangs.
  g.svc->rec->feed->end = false;
  auto slow = g.peer.call("/t.S/Stream", {{"grpc-timeout", "1m"}}, frame(bytes_of({"a"})));
  g.peer.pump();
  // Far beyond the 1 ms timeout, yet the call must go on, because its head has already been sent.
  g.peer.now += std::chrono::seconds(1);
  g.peer.pump();
  EXPECT_TRUE(g.peer.ex(slow).trailers.empty());
  EXPECT_EQ(find(g.peer.ex(slow).headers, "grpc-status"), std::nullopt);
  g.svc->rec->feed->end = true;
  // FeedStream kept no waker when it returned pending, so the test signals the change itself.
  g.peer.wake_.wake();
  g.peer.pump();
  EXPECT_EQ(find(g.peer.ex(slow).trailers, "grpc-status"), "0");
  EXPECT_TRUE(g.peer.ex(slow).messages().empty());

  // A server-streaming call without a request message never starts.
  Fixture h;
  h.svc->rec->feed = std::make_shared<Feed>();
  auto missing = h.peer.call("/t.S/Stream", {}, {});
  h.peer.pump();
  EXPECT_EQ(h.peer.ex(missing).status().message, "Missing request message.");
  EXPECT_EQ(h.svc->rec->started, 0);
}

TEST(ServerSession, CancelledStreamIsDroppedAtOnce) {
  Fixture f;
  auto feed = std::make_shared<Feed>();
  // Keeps the reply open, so that the call is still in flight when the client resets it.
  feed->end = false;
  f.svc->rec->feed = feed;
  auto id = f.peer.call("/t.S/Stream", {}, frame(bytes_of({"a"})));
  f.peer.pump();
  EXPECT_EQ(f.peer.server().active_calls(), 1u);
  f.peer.cancel(id);
  f.peer.pump();
  EXPECT_EQ(f.peer.server().active_calls(), 0u);
  EXPECT_TRUE(feed->dropped);
  EXPECT_TRUE(f.peer.ex(id).trailers.empty());
}

TEST(ServerSession, SlowReaderBoundsWhatTheStreamProduces) {
  auto svc = std::make_shared<TestService>();
  // Without automatic window updates the client's flow control window is used up and stays shut,
  // as with a reader that has stopped reading.
  Peer peer(svc, /*auto_window=*/false);
  auto feed = std::make_shared<Feed>();
  feed->endless = true;
  svc->rec->feed = feed;
  auto id = peer.call("/t.S/Stream", {}, frame(bytes_of({"a"})));
  for (int i = 0; i < 50; ++i) peer.pump();
  // The client never opens its 64 KiB window further: a couple of 64 KiB items at most.
  EXPECT_LE(feed->produced, 3);
  // 65535 bytes is HTTP/2's initial window. One 65536-byte chunk with its framing already exceeds
  // it, so not even the first item can leave completely.
  EXPECT_LE(peer.ex(id).data.size(), 65535u);
}

TEST(ServerSession, BidirectionalCallStreamsRequestsToTheOperation) {
  Fixture f;
  auto body = frame(bytes_of({"1"}));
  auto second = frame(bytes_of({"2"}));
  auto id = f.peer.call("/t.S/Bidi", {}, body, /*end_body=*/false);
  f.peer.pump();
  EXPECT_EQ(f.svc->rec->started, 1);  // started before any body
  f.peer.append_body(id, second, true);
  f.peer.pump();
  ASSERT_EQ(f.svc->rec->requests.size(), 2u);
  EXPECT_EQ(f.svc->rec->requests[1]->as<av1::AddNetworkRequest>()->config_url, "2");
  EXPECT_EQ(find(f.peer.ex(id).trailers, "grpc-status"), "0");

  Fixture g;
  // Three bytes and the end, which is less than a frame prefix. A unary call would fail before its
  // handler, but here the handler is already running and gets the fault as an item of its request
  // stream.
  auto cut = g.peer.call("/t.S/Bidi", {}, {0, 0, 0});
  g.peer.pump();
  ASSERT_EQ(g.svc->rec->requests.size(), 1u);
  ASSERT_FALSE(g.svc->rec->requests[0]);
  EXPECT_EQ(g.svc->rec->requests[0].error().message, "Unexpected EOF decoding stream.");
  (void)cut;

  Fixture h;
  // The encoding is known from the headers, so a bidirectional call is refused before start() too.
  auto gz = h.peer.call("/t.S/Bidi", {{"grpc-encoding", "gzip"}}, body);
  h.peer.pump();
  EXPECT_EQ(h.peer.ex(gz).status().code, Code::Unimplemented);
  EXPECT_EQ(h.svc->rec->started, 0);
}

// A reply that ends while the client still sends: its trailers, then a reset without an error,
// so that a client waiting for the stream to close sees the call end.
TEST(ServerSession, AReplyThatEndsBeforeTheRequestsResetsTheRequestSide) {
  Fixture f;
  f.svc->rec->answer_at_once = true;
  f.svc->rec->feed = std::make_shared<Feed>();
  f.svc->rec->feed->items.push_back(AnyMessage::from(av1::AddNetworkResponse{true, "1"}));
  // The error follows a message, so its status belongs in the trailers, after the one data frame
  // that the client must still receive.
  f.svc->rec->feed->items.push_back(std::unexpected(Status(Code::Internal, "disk full")));
  auto id = f.peer.call("/t.S/Bidi", {}, frame(bytes_of({"1"})), /*end_body=*/false);
  f.peer.pump();
  auto& ex = f.peer.ex(id);
  EXPECT_EQ(ex.messages().size(), 1u);
  EXPECT_EQ(find(ex.trailers, "grpc-status"), "13");
  EXPECT_TRUE(ex.got_rst);
  EXPECT_EQ(ex.rst_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));

  // A client that had ended its requests gets no reset.
  Fixture g;
  g.svc->rec->answer_at_once = true;
  // A default Feed ends at once, so the reply is over with no message; call() has already ended
  // the request side.
  g.svc->rec->feed = std::make_shared<Feed>();
  auto done = g.peer.call("/t.S/Bidi", {}, frame(bytes_of({"1"})));
  g.peer.pump();
  EXPECT_EQ(find(g.peer.ex(done).trailers, "grpc-status"), "0");
  EXPECT_FALSE(g.peer.ex(done).got_rst);
}

TEST(ServerSession, RequestStreamWindowStaysShutOnlyWhileTheHandlerHoldsTooMuch) {
  std::vector<std::uint8_t> body;
  for (int i = 0; i < 512; ++i) {  // 8 MiB in 16 KiB messages
    // Each message is 16384 characters plus 4 bytes of tag and length and 5 of prefix, 16393
    // bytes; 512 of them make 8393216.
    auto m = frame(bytes_of({std::string(16384, 'x')}));
    body.insert(body.end(), m.begin(), m.end());
  }
  // A handler that never reads holds its client to one receive bound and one stream window.
  Fixture f;
  f.svc->rec->never = true;
  auto stuck = f.peer.call("/t.S/Bidi", {}, body, /*end_body=*/true);
  for (int i = 0; i < 20; ++i) f.peer.pump();
  // 4194304 + 1048576 + 16384 + 5 = 5259269 bytes, well below the 8393216 on offer, so a window
  // that kept reopening would break this bound.
  EXPECT_LE(f.peer.ex(stuck).sent, ServerOptions{}.max_receive + (1u << 20) + 16384 + 5);
  // The lower bound rules out passing merely because the window hardly opened.
  EXPECT_GT(f.peer.ex(stuck).sent, 1u << 20);
  // A handler that reads gets all of it.
  Fixture g;
  auto id = g.peer.call("/t.S/Bidi", {}, body, /*end_body=*/true);
  for (int i = 0; i < 20; ++i) g.peer.pump();
  EXPECT_EQ(g.peer.ex(id).sent, body.size());
  EXPECT_EQ(g.svc->rec->requests.size(), 512u);
}

// The session queues requests on its own task while the handler takes them on another thread:
// every message and the end arrive, however the two interleave.
TEST(ServerSession, RequestsReadOnAnotherThreadAllArriveWithTheirEnd) {
  Fixture f;
  auto reader = std::make_shared<ThreadedReader>();
  // A Recorder of its own: f.svc->rec holds the reader through `threaded`, so using that one here
  // would make a cycle of shared pointers that is never freed.
  reader->rec = std::make_shared<Recorder>();
  f.svc->rec->threaded = reader;
  auto ended = reader->ended.get_future();
  // Opened without a body, so the reader thread is started before the first message is queued.
  auto id = f.peer.call("/t.S/Bidi", {}, {}, /*end_body=*/false);
  f.peer.pump();
  for (int i = 0; i < 200; ++i) {
    auto m = frame(bytes_of({std::to_string(i)}));
    // The end comes with the last message, so the reader has to notice both even if it is woken
    // once.
    f.peer.append_body(id, m, /*end=*/i == 199);
    f.peer.pump();
  }
  // The time limit turns a lost wake into a failure instead of a hang; the reader's destructor
  // then detaches the thread.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the reader missed the end after " << reader->rec->requests.size() << " messages";
  // After the join nothing else touches `requests`, so it can be read without a lock.
  reader->thread.join();
  ASSERT_EQ(reader->rec->requests.size(), 200u);
  EXPECT_EQ(reader->rec->requests[199]->as<av1::AddNetworkRequest>()->config_url, "199");
}

// One message larger than the 64 KiB a stream starts with must not wait for a window that only
// its own completion would open.
TEST(ServerSession, AStreamedMessageLargerThanTheInitialWindowArrives) {
  Fixture f;
  // The frame is 1048585 bytes, about 16 times the initial window. The session has to reopen the
  // window while the message is still incomplete, or both sides would wait for each other.
  auto big = frame(bytes_of({std::string(1 << 20, 'y')}));
  auto id = f.peer.call("/t.S/Bidi", {}, big, /*end_body=*/true);
  for (int i = 0; i < 20; ++i) f.peer.pump();
  EXPECT_EQ(f.peer.ex(id).sent, big.size());
  ASSERT_EQ(f.svc->rec->requests.size(), 1u);
  ASSERT_TRUE(f.svc->rec->requests[0]);
  EXPECT_EQ(f.svc->rec->requests[0]->as<av1::AddNetworkRequest>()->config_url.size(), 1u << 20);
}

}  // namespace
}  // namespace rpc::grpc
