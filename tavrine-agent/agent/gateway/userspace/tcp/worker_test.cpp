#include "tavrine-agent/agent/gateway/userspace/tcp/worker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/gateway/userspace/packet_testing.hpp"

namespace tavrine_agent::agent::gateway::userspace::tcp {
namespace {

using namespace userspace::testing;
using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 that accepts and holds what connects; a receive buffer
// size given is inherited by the connections it accepts.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A loopback port nothing listens on: one a listener has just let go.
std::uint16_t closed_port() {
  Listener l;
  return l.port;
}

struct WorkerFixture : ::testing::Test {
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
  std::optional<runtime::mpsc::Receiver<components::TunDeviceEvent>> events;
  std::optional<TcpWorker> worker;

  void start(TcpFlowConfig config = {}) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    events.emplace(std::move(rx));
    auto guard = rt.handle().enter();
    worker.emplace(start_tcp_worker(std::move(tx), 1280, std::move(config)));
  }
  void TearDown() override {
    if (worker) worker->cancel.cancel();
  }
  void push(const PubKey& peer, std::vector<std::uint8_t> packet) {
    auto parsed = parse_tcp_segment(packet, 20);
    ASSERT_TRUE(parsed);
    parsed->key.peer = peer;
    TcpPacket p{Bytes(std::move(packet)), {}, parsed->key, parsed->bare_syn};
    rt.block_on([&]() -> runtime::Task<void> {
      auto sent = co_await worker->commands.send(TcpCommand(std::move(p)));
      EXPECT_TRUE(sent);
    }());
  }
  // The segments the manager sent to peers within `wait` (collected until quiet).
  std::vector<TcpView> collect(base::Duration wait) {
    std::vector<TcpView> out;
    rt.block_on([&]() -> runtime::Task<void> {
      auto deadline = runtime::now() + wait;
      while (runtime::now() < deadline) {
        auto got = co_await runtime::timeout_at(deadline, events->recv());
        if (!got || !*got) break;
        if (auto* s = std::get_if<components::SendToPeer>(&**got))
          out.push_back(tcp_view(s->packet.span()));
      }
    }());
    return out;
  }
  // Segments until `done` holds of them (within `limit`, far above what a loaded machine needs),
  // then for `tail` more, so that one segment too many still shows.
  std::vector<TcpView> collect_until(const std::function<bool(const std::vector<TcpView>&)>& done,
                                     base::Duration tail, base::Duration limit = 30s) {
    std::vector<TcpView> out;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done(out) && std::chrono::steady_clock::now() < give_up)
      for (auto& v : collect(200ms)) out.push_back(v);
    for (auto& v : collect(tail)) out.push_back(v);
    return out;
  }
};

TEST_F(WorkerFixture, StrayAcksAreAnsweredWithinTheirPeersBudget) {
  start();
  // 150 stray ACKs to a destination without a flow, from one peer, at once.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 150; ++i)
    push(peer_key(1), tcp_packet({.sport = static_cast<std::uint16_t>(20000 + i),
                                  .ack = static_cast<std::uint32_t>(i),
                                  .flags = kAck}));
  auto resets = collect_until([](const auto& got) { return got.size() >= 100; }, 100ms);
  // The bucket gains a token every 10 ms while the ACKs are handled: a slow run earns more.
  const auto earned = (std::chrono::steady_clock::now() - began) / 10ms;
  EXPECT_GE(resets.size(), 100u);
  EXPECT_LE(resets.size(), 100u + earned);
  for (const auto& r : resets) EXPECT_EQ(r.flags, kRst);
  // Another peer has its own budget; a stray RST gets no answer.
  push(peer_key(2), tcp_packet({.flags = kAck}));
  push(peer_key(2), tcp_packet({.flags = kRst}));
  EXPECT_EQ(collect_until([](const auto& got) { return !got.empty(); }, 500ms).size(), 1u);
}

TEST_F(WorkerFixture, APeerHoldsAtMost128Flows) {
  Listener target;
  start();
  const std::uint32_t dst = ip(127, 0, 0, 1);
  for (int i = 0; i < 129; ++i)
    push(peer_key(1), tcp_packet({.dst = dst,
                                  .sport = static_cast<std::uint16_t>(30000 + i),
                                  .dport = target.port,
                                  .flags = kSyn}));
  // Counted by flow: an unanswered SYN-ACK is sent again.
  std::set<std::uint16_t> answered;
  auto note = [&](const std::vector<TcpView>& got) {
    for (const auto& a : got)
      if (a.flags == (kSyn | kAck)) answered.insert(a.dport);
    return answered.size() >= 128;
  };
  note(collect_until(note, 1s));
  EXPECT_EQ(answered.size(), 128u) << "the 129th SYN is dropped without an answer";
  // Another peer still opens one.
  push(peer_key(2), tcp_packet({.dst = dst, .sport = 50000, .dport = target.port, .flags = kSyn}));
  auto other = [](const std::vector<TcpView>& got) {
    return std::ranges::any_of(
        got, [](const TcpView& a) { return a.dport == 50000 && a.flags == (kSyn | kAck); });
  };
  EXPECT_TRUE(other(collect_until(other, 0s)));
}

// A burst of segments and the peer's FIN reach a target that reads slowly through a small
// window: the target gets every byte in order before its end of stream, and the gateway
// acknowledges all of it.
TEST_F(WorkerFixture, APeersStreamReachesASlowTargetWholeAndInOrder) {
  Listener target(4096);
  start();
  const std::uint32_t dst = ip(127, 0, 0, 1);
  const TcpSpec base{.dst = dst, .dport = target.port};
  auto segment = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                     std::vector<std::uint8_t> payload = {}) {
    TcpSpec s = base;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.payload = std::move(payload);
    return s;
  };
  push(peer_key(1), tcp_packet(segment(1000, 0, kSyn)));
  std::optional<std::uint32_t> iss;
  auto synack = [&](const std::vector<TcpView>& got) {
    for (const auto& a : got)
      if (a.flags == (kSyn | kAck)) iss = a.seq;
    return iss.has_value();
  };
  synack(collect_until(synack, 0ms));
  ASSERT_TRUE(iss) << "no SYN-ACK";
  int conn = ::accept(target.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  constexpr std::size_t kSegments = 400, kSize = 1200;
  std::vector<std::uint8_t> sent;
  push(peer_key(1), tcp_packet(segment(1001, *iss + 1, kAck)));
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::vector<std::uint8_t> payload(kSize);
    for (std::size_t j = 0; j < kSize; ++j)
      payload[j] = static_cast<std::uint8_t>((i * 7 + j * 13) % 251);
    sent.insert(sent.end(), payload.begin(), payload.end());
    push(peer_key(1), tcp_packet(segment(static_cast<std::uint32_t>(1001 + i * kSize), *iss + 1,
                                         kAck | kPsh, std::move(payload))));
  }
  const auto fin_seq = static_cast<std::uint32_t>(1001 + kSegments * kSize);
  push(peer_key(1), tcp_packet(segment(fin_seq, *iss + 1, kAck | kFin)));

  std::vector<std::uint8_t> got;
  std::uint8_t buf[1000];
  for (;;) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    ASSERT_GE(n, 0) << "the target's read failed or timed out after " << got.size() << " bytes";
    if (n == 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(conn);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes arrived changed or out of order";
  std::uint32_t acked = 0;
  auto all_acked = [&](const std::vector<TcpView>& got) {
    for (const auto& a : got)
      if (a.flags & kAck) acked = a.ack;
    return acked == fin_seq + 1;
  };
  all_acked(collect_until(all_acked, 0ms));
  EXPECT_EQ(acked, fin_seq + 1) << "the data and the FIN are acknowledged";
}

TEST_F(WorkerFixture, AClosedTargetPortGetsThePeerNoAnswer) {
  start();
  push(peer_key(1), tcp_packet({.dst = ip(127, 0, 0, 1), .dport = closed_port(), .flags = kSyn}));
  EXPECT_TRUE(collect(1s).empty()) << "no SYN-ACK and no reset";
}

// The peer's SYN is answered only once the target has answered the gateway's: a target whose
// accept queue is full drops the gateway's SYN until there is room again.
TEST_F(WorkerFixture, ThePeerIsAnsweredOnlyOnceTheTargetHasAnswered) {
  Listener target;
  ::listen(target.fd, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(target.port);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  start();
  push(peer_key(1), tcp_packet({.dst = ip(127, 0, 0, 1), .dport = target.port, .flags = kSyn}));
  EXPECT_TRUE(collect(500ms).empty()) << "answered before the target was";
  // Room in the queue: the gateway's next SYN (a second after its first) gets through.
  int accepted = ::accept(target.fd, nullptr, nullptr);
  auto syn_ack = [](const std::vector<TcpView>& got) {
    return std::ranges::any_of(got, [](const TcpView& v) { return v.flags == (kSyn | kAck); });
  };
  EXPECT_TRUE(syn_ack(collect_until(syn_ack, 0s)));
  ::close(accepted);
  ::close(filler);
}

// The allocator's free pages go back at the sweep after flows closed, and only then.
TEST_F(WorkerFixture, FreePagesGoBackAtTheSweepAfterAFlowClosed) {
  std::atomic<int> given{0};
  TcpFlowConfig config;
  config.sweep_interval = 100ms;
  config.give_back = [&] { ++given; };
  start(std::move(config));
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(given.load(), 0) << "no flow has closed";
  // Its connect fails at once and the flow closes.
  push(peer_key(1), tcp_packet({.dst = ip(127, 0, 0, 1), .dport = closed_port(), .flags = kSyn}));
  for (int i = 0; i < 300 && given.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(given.load(), 1);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(given.load(), 1) << "given back again with nothing closed";
}

TEST_F(WorkerFixture, AWithdrawnDestinationIsDroppedSilently) {
  start();
  rt.block_on([&]() -> runtime::Task<void> {
    // Named first: GCC 12 miscompiles a braced temporary built inside the co_await.
    TcpCommand elsewhere(ForwardingSet{net(ip(198, 18, 0, 0), 16)});
    co_await worker->commands.send(std::move(elsewhere));
  }());
  push(peer_key(1), tcp_packet({.flags = kAck}));  // to 203.0.113.5, not forwarded any more
  push(peer_key(1), tcp_packet({.flags = kSyn}));
  EXPECT_TRUE(collect(500ms).empty());
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace::tcp
