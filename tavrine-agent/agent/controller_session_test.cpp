#include "tavrine-agent/agent/controller_session.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "base/sockaddr.hpp"
#include "masque/h2/pipe.hpp"
#include "proto/controller.hpp"
#include "rpc/grpc/server_session.hpp"
#include "runtime/manual.hpp"
#include "runtime/runtime.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::controller_session {
namespace {

using namespace std::chrono_literals;

TEST(NextSessionBackoff, GrowsBySeventyPercentUpToTenSeconds) {
  std::vector<std::string> seen;
  runtime::Duration d = kFirstDelay;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(format_duration(d));
    d = next_session_backoff(d);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"800ms", "1.36s", "2.312s", "3.9304s", "6.68168s",
                                            "10s", "10s", "10s"}));
}

TEST(SessionAuthMetadata, KeyAndHmacOrARefusal) {
  auto pk = *network::PubKey::from_str(std::string(64, 'a'));
  auto md = session_auth_metadata("c2VjcmV0", pk, 1766824800, "https://c.example");
  ASSERT_TRUE(md) << md.error();
  EXPECT_EQ(md->first, std::string(64, 'a'));
  EXPECT_EQ(md->second.rfind("HMAC-Auth 1766824800:sha256:32:hmac:", 0), 0u);
  EXPECT_TRUE(session_auth_metadata("c2VjcmV0", pk, 1, "http://127.0.0.1:50051"));
  auto bad = session_auth_metadata("c2VjcmV0=", pk, 1, "https://c.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Authentication failed: shared secret is not valid base64", 0), 0u);
  EXPECT_FALSE(session_auth_metadata("c2VjcmV0", pk, 1, "http://c.example:50051"));
}

// A scripted controller: each attempt ends as the next entry says, after its time has passed on
// the virtual clock.
struct Script {
  struct Step {
    runtime::Duration lasts;
    SessionEnd end;
  };
  std::deque<Step> steps;
  int attempts = 0;
  std::vector<runtime::Instant> started;
};

StreamOpener scripted(std::shared_ptr<Script> script) {
  return [script](const ControllerSessionParams&, OutboundReceiver&) -> runtime::Task<SessionEnd> {
    ++script->attempts;
    script->started.push_back(runtime::now());
    if (script->steps.empty()) {
      co_await runtime::sleep(24h);
      co_return SessionEnd{};
    }
    auto step = script->steps.front();
    script->steps.pop_front();
    co_await runtime::sleep(step.lasts);
    co_return step.end;
  };
}

struct Rig {
  runtime::ManualRuntime rt;
  std::optional<EventReceiver> events;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  driver::ControllerSessionHandle handle;
  StreamOpener opener;

  void start(std::string url = "https://c.example") {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<AgentEvent>();
    events = std::move(rx);
    rt.run_until([&]() -> runtime::Task<void> {
      handle = spawn_controller_session(
          driver::ControllerSessionStart{
              url, config::SecretString(std::string_view("c2VjcmV0")), {}, 7, tx, std::nullopt, {}},
          {}, opener ? opener : scripted(script));
      co_return;
    }());
  }
  // The outcomes the driver heard of, in order.
  std::vector<std::string> heard() {
    std::vector<std::string> out;
    while (auto ev = events->try_recv()) {
      auto* f = std::get_if<event::ControllerFetched>(&*ev);
      if (!f) continue;
      EXPECT_EQ(f->generation, 7u);
      std::visit(
          [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, controller_fetch::ConnectionLost>)
              out.push_back("lost");
            if constexpr (std::is_same_v<T, controller_fetch::AuthenticationRejected>)
              out.push_back("rejected: " + r.status);
          },
          *f->result);
    }
    return out;
  }
};

SessionEnd lost_end(std::string reason, std::optional<runtime::Duration> served = std::nullopt) {
  return {SessionEnd::Kind::Lost, std::move(reason), served};
}

TEST(RunControllerSession, AnOutageIsToldOnceAndTheBackoffGrows) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  for (int i = 0; i < 7; ++i)
    rig.script->steps.push_back({0s, lost_end("connect failed: refused")});
  rig.start();
  rig.rt.run_until_stalled();
  for (int i = 0; i < 8; ++i) {
    rig.rt.advance(10s);
    rig.rt.run_until_stalled();
  }
  EXPECT_EQ(rig.heard(), std::vector<std::string>{"lost"});
  EXPECT_EQ(rig.script->attempts, 8);
  EXPECT_EQ(log.matching("reconnecting in 800ms").size(), 1u);
  EXPECT_EQ(log.matching("reconnecting in 1.36s").size(), 1u);
  EXPECT_EQ(log.matching("reconnecting in 6.68168s").size(), 1u);
  EXPECT_EQ(log.matching("reconnecting in 10s").size(), 2u);
}

TEST(RunControllerSession, AStreamThatServedTenSecondsResubscribesQuietly) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  rig.script->steps = {{9900ms, lost_end("stream ended", 9900ms)},
                       {10s, lost_end("stream ended", 10s)},
                       {0s, lost_end("connect failed: refused")}};
  rig.start();
  for (int i = 0; i < 40; ++i) {
    rig.rt.advance(1s);
    rig.rt.run_until_stalled();
  }
  // The short stream counts as an outage; the long one resets the back-off and the report, so
  // the next failure is told again.
  EXPECT_EQ(rig.heard(), (std::vector<std::string>{"lost", "lost"}));
  EXPECT_EQ(log.matching("connection lost (stream ended); reconnecting in 800ms").size(), 1u);
  EXPECT_EQ(log.matching("stream ended; re-subscribing in 800ms").size(), 1u);
}

TEST(RunControllerSession, ARejectionEndsTheTaskOnce) {
  Rig rig;
  rig.script->steps = {{0s, SessionEnd{SessionEnd::Kind::AuthRejected, {}, {}}},
                       {0s, lost_end("never")}};
  rig.start();
  rig.rt.advance(30s);
  rig.rt.run_until_stalled();
  EXPECT_EQ(rig.heard(), std::vector<std::string>{"rejected: controller authentication rejected"});
  EXPECT_EQ(rig.script->attempts, 1);
}

// Dropping the handle while the task sleeps between two attempts ends it: no further attempt.
TEST(RunControllerSession, AHandleDroppedDuringTheBackoffEndsTheTask) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  rig.script->steps = {{0s, lost_end("connect failed: refused")},
                       {0s, lost_end("connect failed: refused")}};
  rig.start();
  rig.rt.run_until_stalled();
  EXPECT_EQ(rig.script->attempts, 1);
  rig.handle = {};
  rig.rt.run_until_stalled();
  rig.rt.advance(60s);
  rig.rt.run_until_stalled();
  EXPECT_EQ(rig.script->attempts, 1);
  EXPECT_EQ(log.matching("controller-session: handle dropped, stopping task").size(), 1u);
}

// What one fake controller shows the test and takes from it. Once `stuck` is set it reads and
// writes nothing more, as a controller whose TCP connection lives on while its HTTP/2 layer has
// hung, until resume(). The test owns it; the controller's task holds it weakly, so the waker
// kept here makes no cycle with that task.
struct ControllerState {
  bool stuck = false;
  runtime::Waker waker;  // the controller's task, while stuck
  // The messages of the Session call in the order they came: "hello", or a report's field 8.
  std::vector<std::string> got;

  void resume() {
    stuck = false;
    waker.wake();
  }
};

// A controller over an in-memory connection: it answers the Session call with its head, keeps
// the stream open and takes each request message.
class OpenSession final : public rpc::grpc::Service {
  struct Reader final : rpc::grpc::MessageStream {
    std::unique_ptr<rpc::grpc::MessageStream> requests;
    std::weak_ptr<ControllerState> state;
    runtime::Poll<std::optional<rpc::grpc::StreamItem>> poll_next(runtime::Context& cx) override {
      for (;;) {
        auto item = requests->poll_next(cx);
        if (item.is_pending() || !item.value() || !*item.value()) return runtime::pending;
        auto* m = item.value()->value().as<::proto::controller::v1::AgentMessage>();
        auto shown = state.lock();
        if (!m || !shown) continue;
        if (auto* r = std::get_if<::proto::controller::v1::AgentStateReport>(&m->msg))
          shown->got.push_back(r->config_text.value_or(""));
        else
          shown->got.push_back("hello");
      }
    }
  };
  struct Call final : rpc::grpc::MethodCall {
    std::weak_ptr<ControllerState> state;
    rpc::grpc::CallKind kind() const override { return rpc::grpc::CallKind::Bidirectional; }
    const rpc::protobuf::MessageTable& request_table() const override {
      return ::proto::controller::v1::AgentMessage::kTable;
    }
    std::unique_ptr<rpc::grpc::Operation> start(rpc::grpc::CallRequest request) override {
      auto reply = std::make_unique<Reader>();
      reply->requests = std::move(request.stream);
      reply->state = state;
      return std::make_unique<rpc::grpc::ReadyOperation>(
          rpc::grpc::Response{{}, {}, std::move(reply)});
    }
  };

 public:
  explicit OpenSession(std::weak_ptr<ControllerState> state) : state_(std::move(state)) {}
  std::unique_ptr<rpc::grpc::MethodCall> dispatch(std::string_view path) override {
    if (path != session::kSessionPath) return nullptr;
    auto call = std::make_unique<Call>();
    call->state = state_;
    return call;
  }

 private:
  std::weak_ptr<ControllerState> state_;
};

struct FakeController {
  std::unique_ptr<masque::h2::ByteStream> io;
  std::unique_ptr<rpc::grpc::ServerSession> server;
  std::weak_ptr<ControllerState> state;
  std::vector<std::uint8_t> out;

  runtime::Poll<void> poll(runtime::Context& cx) {
    for (;;) {
      auto shown = state.lock();
      if (!shown) return runtime::ready;
      if (shown->stuck) {
        shown->waker = cx.waker();
        return runtime::pending;
      }
      server->poll(cx, runtime::now());
      auto& more = server->output();
      out.insert(out.end(), more.begin(), more.end());
      more.clear();
      while (!out.empty()) {
        auto w = io->poll_write(cx, out);
        if (w.is_pending()) break;
        if (!w.value()) return runtime::ready;
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*w.value()));
      }
      std::uint8_t buf[16384];
      auto r = io->poll_read(cx, buf);
      if (r.is_pending()) return runtime::pending;
      if (!r.value() || *r.value() == 0) return runtime::ready;
      if (!server->receive({buf, *r.value()}, runtime::now())) return runtime::ready;
    }
  }
};

// Each attempt dials a fresh fake controller over a connection that holds `pipe_bytes` unread
// bytes per direction.
struct Controllers {
  std::size_t pipe_bytes = 1 << 20;
  std::vector<std::shared_ptr<ControllerState>> dialled;
  std::vector<runtime::Instant> started;
};

StreamOpener dial_fake(std::shared_ptr<Controllers> c) {
  return [c](const ControllerSessionParams& p,
             OutboundReceiver& outbound) -> runtime::Task<SessionEnd> {
    auto [client, server_end] = masque::h2::memory_pipe(c->pipe_bytes);
    auto state = std::make_shared<ControllerState>();
    auto server = rpc::grpc::ServerSession::create(std::make_shared<OpenSession>(state));
    EXPECT_TRUE(server);
    c->started.push_back(runtime::now());
    c->dialled.push_back(state);
    runtime::spawn(FakeController{std::move(server_end), std::move(*server), state, {}});
    co_return co_await run_controller_stream(p, std::move(client), "127.0.0.1:50051", "http",
                                             outbound);
  };
}

// The connection's PING finds a controller that holds the connection open but has stopped
// answering: the stream ends as lost 30 s + 10 s into it, and the task dials again. A controller
// that answers keeps its stream for good.
TEST(ControllerStream, AControllerThatStopsAnsweringPingsIsLostAndRedialled) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  auto c = std::make_shared<Controllers>();
  rig.opener = dial_fake(c);
  rig.start("http://127.0.0.1:50051");
  rig.rt.run_until_stalled();
  ASSERT_EQ(c->started.size(), 1u);
  ASSERT_EQ(log.matching("controller-session: stream established").size(), 1u);
  auto t0 = rig.rt.now();
  c->dialled[0]->stuck = true;
  rig.rt.advance(39s);
  rig.rt.run_until_stalled();
  EXPECT_EQ(c->started.size(), 1u);
  EXPECT_TRUE(log.matching("re-subscribing").empty());
  rig.rt.advance(2s);
  rig.rt.run_until_stalled();
  // Served 40 s: the quiet re-subscribe after 800 ms, and the driver hears nothing.
  auto ended =
      log.matching("keep-alive timed out: no PING ACK within 10000ms; re-subscribing in 800ms");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("served=\"40s\""), std::string::npos) << ended[0];
  ASSERT_EQ(c->started.size(), 2u);
  EXPECT_EQ(c->started[1] - t0, 40s + 800ms);
  EXPECT_TRUE(rig.heard().empty());

  // The second controller answers: ten minutes later the stream is still the same.
  for (int i = 0; i < 20; ++i) {
    rig.rt.advance(30s);
    rig.rt.run_until_stalled();
  }
  EXPECT_EQ(c->started.size(), 2u);
  EXPECT_EQ(log.matching("re-subscribing").size(), 1u);
  EXPECT_EQ(log.matching("controller-session: stream established").size(), 2u);
}

session::AgentMessage numbered_report(int n, std::size_t bytes) {
  session::AgentStateReport r;
  r.field8 = fmt::format("report {:04} {}", n, std::string(bytes, '.'));
  return session::AgentMessage{std::move(r)};
}

// A controller that stops reading holds at most 32 messages unwritten on its stream: one more
// waits for room, the session's queue takes 32, and the driver's next report is refused. The
// count holds both where HTTP/2 has taken the messages into its frames (small reports, the
// window wide open) and where they wait in the call's send buffer (reports that close the
// window). Every report is longer than the connection holds unread, so none gets through the
// stuck controller. Once it reads again every report arrives once, in order, and later ones flow.
TEST(ControllerStream, AStuckControllerHoldsThirtyTwoMessagesAndLosesNone) {
  for (std::size_t bytes : {std::size_t{600}, std::size_t{48} << 10}) {
    SCOPED_TRACE(bytes);
    Rig rig;
    auto c = std::make_shared<Controllers>();
    c->pipe_bytes = 256;
    rig.opener = dial_fake(c);
    rig.start("http://127.0.0.1:50051");
    rig.rt.run_until_stalled();
    ASSERT_EQ(c->dialled.size(), 1u);
    auto& controller = *c->dialled[0];
    ASSERT_EQ(controller.got, std::vector<std::string>{"hello"});

    controller.stuck = true;
    std::vector<std::string> sent{"hello"};
    auto offer = [&](int n) {
      auto m = numbered_report(n, bytes);
      auto text = *std::get<session::AgentStateReport>(m.msg).field8;
      if (!rig.handle.reports->try_send(std::move(m))) return false;
      sent.push_back(std::move(text));
      rig.rt.run_until_stalled();
      return true;
    };
    int n = 0;
    while (n < 200 && offer(n)) ++n;
    EXPECT_EQ(n, 32 + 1 + 32);
    EXPECT_EQ(controller.got, std::vector<std::string>{"hello"});

    controller.resume();
    rig.rt.run_until_stalled();
    EXPECT_EQ(controller.got, sent);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(offer(1000 + i)) << i;
    EXPECT_EQ(controller.got, sent);
    EXPECT_EQ(c->dialled.size(), 1u);
  }
}

// The bound only keeps a broken dial from hanging the test; a sound one takes about 300 ms.
runtime::Task<std::expected<std::expected<runtime::AsyncFd, std::string>, runtime::Elapsed>>
dial_within(std::vector<base::SocketAddr> addrs) {
  co_return co_await runtime::timeout(60s, happy_eyeballs_connect(std::move(addrs)));
}

// A first address whose listener drops SYNs (its accept queue is full) does not hold the dial
// for the whole connect timeout: the next address starts 300 ms later and wins.
TEST(HappyEyeballsConnect, AnAddressThatSwallowsSynsGivesWayToTheNext) {
  auto listener = [](int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return std::pair{fd, base::from_sockaddr(s)};
  };
  auto [full, full_addr] = listener(0);
  auto [open, open_addr] = listener(8);
  // One connection nobody accepts fills a queue of backlog 0; later SYNs are dropped.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage fs{};
  auto flen = base::to_sockaddr(full_addr, fs);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&fs), flen), 0);

  auto rt = runtime::Runtime::current_thread();
  auto dialled = rt.block_on(dial_within({full_addr, open_addr}));
  ASSERT_TRUE(dialled) << "the dial waited on the first address";
  auto& fd = *dialled;
  ASSERT_TRUE(fd) << fd.error();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(fd->native_handle(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(base::from_sockaddr(peer).port, open_addr.port);

  // Every address refused: the last error.
  ::close(open);
  auto refused = rt.block_on(dial_within({open_addr}));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_NE(refused->error().find("refused"), std::string::npos) << refused->error();
  ::close(filler);
  ::close(full);
}

TEST(HandleControllerMessage, EachMessageAndWhatTheDriverHears) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<AgentEvent>();
  tavrine_p2p_proto::testing::LogCapture log;
  // A hello without an offer: logged, nothing sent.
  handle_controller_message({session::ServerHello{}}, 3, tx);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(log.matching("controller-session: server hello").size(), 1u);

  session::UpdateOffer offer;
  offer.installable = {{session::BuildId{"1.2.0", "2026-12-01T00:00:00Z"}, "https://u/1"},
                       {std::nullopt, "https://u/2"}};
  handle_controller_message({session::ServerHello{offer}}, 3, tx);
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  auto* offered = std::get_if<event::UpdateOffered>(&*ev);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->offer->installable.size(), 1u);

  handle_controller_message({session::ConfigUpdate{"network = [", 1}}, 3, tx);
  ev = rx.try_recv();
  ASSERT_TRUE(ev);
  auto* fetched = std::get_if<event::ControllerFetched>(&*ev);
  ASSERT_TRUE(fetched && fetched->result.has_value());
  auto* err = std::get_if<controller_fetch::ControllerError>(&*fetched->result);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->status.rfind("invalid config pushed by controller: Configuration parse error: ", 0), 0u)
      << err->status;

  const std::string doc =
      "[[network]]\nid = \"3f9a1c2e-0000-4000-8000-000000000001\"\nnetwork = \"10.7.0.0/24\"\n"
      "[[network.node]]\npk = \"" +
      std::string(64, 'a') + "\"\nip = \"10.7.0.1\"\nhostname = \"a\"\n";
  handle_controller_message({session::ConfigUpdate{doc, 2}}, 3, tx);
  ev = rx.try_recv();
  ASSERT_TRUE(ev);
  fetched = std::get_if<event::ControllerFetched>(&*ev);
  ASSERT_TRUE(fetched && fetched->result.has_value());
  auto* nets = std::get_if<controller_fetch::Networks>(&*fetched->result);
  ASSERT_TRUE(nets);
  EXPECT_TRUE(nets->networks.contains("controller://3f9a1c2e-0000-4000-8000-000000000001"));
  EXPECT_TRUE(nets->pushed.contains("controller://3f9a1c2e-0000-4000-8000-000000000001"));
}

}  // namespace
}  // namespace tavrine_agent::agent::controller_session
