#include "tavrine-agent/agent/gateway/userspace/tcp/stack.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tavrine-agent/agent/gateway/userspace/packet_testing.hpp"

namespace tavrine_agent::agent::gateway::userspace::tcp {
namespace {

using namespace userspace::testing;
using namespace std::chrono_literals;

const std::uint32_t kPeer = ip(10, 77, 0, 1), kTarget = ip(203, 0, 113, 5);

// A scripted peer: sends segments into the stack and reads what the stack answers.
struct StackFixture : ::testing::Test {
  TcpStack stack{1280, 42};
  base::Instant now{std::chrono::seconds(1)};
  TcpStack::SocketId id = 0;
  std::uint32_t peer_seq = 5000;  // the peer's next sequence number
  std::uint32_t stack_seq = 0;    // the stack's next sequence number, as the peer saw it
  std::uint32_t ts = 100;

  void SetUp() override {
    SocketOptions o;
    o.rx_buffer = 1 << 20;
    o.tx_buffer = 1 << 20;
    o.timestamp = [this] { return ts; };
    id = *stack.listen(kTarget, 80, o);
  }
  void send(std::uint8_t flags, std::vector<std::uint8_t> payload = {},
            std::vector<std::uint8_t> options = {}, std::optional<std::uint32_t> seq = {}) {
    TcpSpec s{.src = kPeer,
              .dst = kTarget,
              .sport = 40000,
              .dport = 80,
              .seq = seq.value_or(peer_seq),
              .ack = stack_seq,
              .flags = flags,
              .window = 65535,
              .options = std::move(options),
              .payload = payload};
    stack.receive(Bytes(tcp_packet(s)));
    if (!seq)
      peer_seq += static_cast<std::uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }
  std::vector<TcpView> take(base::Duration advance = 0ms) {
    now += advance;
    stack.poll(now);
    std::vector<TcpView> out;
    auto& q = stack.transmit_queue();
    while (!q.empty()) {
      EXPECT_TRUE(parse_tcp_segment(q.front().span(), 20)) << "checksums right";
      out.push_back(tcp_view(q.front().span()));
      q.pop_front();
    }
    return out;
  }
  // The target reads exactly `want`, all that is readable.
  void expect_read(const std::vector<std::uint8_t>& want) {
    std::vector<std::uint8_t> got(want.size() + 16);
    ASSERT_EQ(*stack.recv_slice(id, got), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  }
  void handshake(std::vector<std::uint8_t> syn_options = {}) {
    send(kSyn, {}, std::move(syn_options));
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, kSyn | kAck);
    ASSERT_EQ(out[0].ack, peer_seq);
    stack_seq = out[0].seq + 1;
    send(kAck);
    EXPECT_TRUE(take().empty());
    ASSERT_EQ(stack.state(id), TcpState::Established);
  }
};

TEST_F(StackFixture, AnswersInTheNameOfTheTargetAndCarriesDataBothWays) {
  handshake();
  std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  send(kAck | kPsh, hello);
  auto acks = take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, peer_seq);
  EXPECT_EQ(acks[0].src, kTarget);
  EXPECT_EQ(acks[0].sport, 80);
  std::vector<std::uint8_t> got(16);
  ASSERT_EQ(*stack.recv_slice(id, got), 5u);
  EXPECT_TRUE(std::equal(hello.begin(), hello.end(), got.begin()));

  std::vector<std::uint8_t> body(3000, 7);
  ASSERT_EQ(*stack.send_slice(id, body), 3000u);
  auto data = take();
  std::size_t carried = 0;
  for (const auto& d : data) {
    EXPECT_LE(d.payload_len, 1240u) << "MSS of MTU 1280";
    carried += d.payload_len;
  }
  EXPECT_EQ(carried, 3000u);
  EXPECT_EQ(data[0].seq, stack_seq);
}

TEST_F(StackFixture, ResetInSynReceivedClosesTheSocket) {
  send(kSyn);
  auto synack = take();
  ASSERT_EQ(synack.size(), 1u);
  stack_seq = synack[0].seq + 1;
  send(kRst);
  take();
  EXPECT_EQ(stack.state(id), TcpState::Closed) << "not back to LISTEN";
}

TEST_F(StackFixture, RetransmittedSynGetsTheSynAckAgainAndTimeoutsResendIt) {
  send(kSyn);
  auto first = take();
  ASSERT_EQ(first.size(), 1u);
  send(kSyn, {}, {}, peer_seq - 1);
  auto again = take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flags, kSyn | kAck);
  EXPECT_EQ(again[0].seq, first[0].seq);
  auto resent = take(1500ms);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].flags, kSyn | kAck);
}

TEST_F(StackFixture, OffersBackTheOptionsThePeerOffered) {
  auto opts =
      concat(concat(mss_option(1460), {1, 3, 3, 7}), concat({4, 2}, timestamps_option(900, 0)));
  send(kSyn, {}, opts);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  const auto& o = out[0].options;
  auto has = [&](std::uint8_t kind) { return std::find(o.begin(), o.end(), kind) != o.end(); };
  EXPECT_TRUE(has(3)) << "window scale";
  EXPECT_TRUE(has(4)) << "SACK permitted";
  EXPECT_TRUE(has(8)) << "timestamps";
  // MSS of the stack's own MTU.
  EXPECT_EQ(be16(o, 2), 1240);
}

TEST_F(StackFixture, ReassemblesOutOfOrderDataAndSacksIt) {
  handshake(concat(concat(mss_option(1460), {1, 3, 3, 7}), {1, 1, 4, 2}));
  std::vector<std::uint8_t> a(100, 'a'), b(100, 'b');
  send(kAck, b, {}, peer_seq + 100);  // the second segment first
  auto dup = take();
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].ack, peer_seq) << "a duplicate ACK";
  ASSERT_GE(dup[0].options.size(), 10u);
  EXPECT_NE(std::find(dup[0].options.begin(), dup[0].options.end(), 5), dup[0].options.end())
      << "with a SACK block";
  send(kAck, a);
  peer_seq += 100;
  auto ack = take();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].ack, peer_seq);
  std::vector<std::uint8_t> got(300);
  ASSERT_EQ(*stack.recv_slice(id, got), 200u);
  EXPECT_EQ(got[0], 'a');
  EXPECT_EQ(got[100], 'b');
}

// A segment about half the sequence space away from what the stack expects holds nothing it can
// take, wherever its ends fall; it must not be read as bytes before and past the window.
TEST_F(StackFixture, ASegmentHalfTheSequenceSpaceAwayIsTakenForNothing) {
  handshake();
  for (std::uint32_t away : {0x80000000u, 0x80000001u, 0x80000fffu, 0x8000ea60u}) {
    SCOPED_TRACE(away);
    send(kAck, std::vector<std::uint8_t>(768, 'z'), {}, peer_seq + away);
    take();
    expect_read({});
  }
  std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  send(kAck | kPsh, hello);
  take();
  expect_read(hello);
}

// A peer that leaves a gap after every byte it sends: the stack keeps 256 such pieces and no more
// (the highest SACKed edge stops there), and the data still arrives whole once it comes in order.
TEST_F(StackFixture, KeepsABoundedNumberOfOutOfOrderPieces) {
  handshake(concat(mss_option(1460), {1, 1, 4, 2}));
  auto byte_at = [&](std::uint32_t offset) { return static_cast<std::uint8_t>(offset * 7); };
  auto highest_sack_edge = [](const TcpView& v) -> std::optional<std::uint32_t> {
    for (std::size_t i = 0; i < v.options.size();) {
      const std::uint8_t kind = v.options[i];
      if (kind == 0) break;
      if (kind == 1) {
        ++i;
        continue;
      }
      if (i + 1 >= v.options.size()) break;
      const std::uint8_t len = v.options[i + 1];
      if (kind == 5 && len >= 10)
        return std::uint32_t{v.options[i + 6]} << 24 | std::uint32_t{v.options[i + 7]} << 16 |
               std::uint32_t{v.options[i + 8]} << 8 | v.options[i + 9];
      i += std::max<std::size_t>(len, 2);
    }
    return std::nullopt;
  };
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const std::uint32_t offset = 1 + 2 * i;
    send(kAck, {byte_at(offset)}, {}, peer_seq + offset);
  }
  auto acks = take();
  ASSERT_FALSE(acks.empty());
  auto edge = highest_sack_edge(acks.back());
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge - peer_seq, 2u * 256) << "the 256th piece is the last one kept";

  std::vector<std::uint8_t> whole(2000);
  for (std::uint32_t k = 0; k < whole.size(); ++k) whole[k] = byte_at(k);
  send(kAck | kPsh, whole);
  take();
  expect_read(whole);
}

// Data toward a peer whose own data arrives with holes carries SACK blocks besides timestamps:
// the segments shrink to keep every packet within the MTU.
TEST_F(StackFixture, DataSegmentsWithSackBlocksStayWithinTheMtu) {
  handshake(concat(concat(mss_option(1460), {1, 3, 3, 7, 1, 1, 4, 2}), timestamps_option(7, 0)));
  for (std::uint32_t hole = 1; hole <= 3; ++hole)
    send(kAck | kPsh, std::vector<std::uint8_t>(100, 'x'), timestamps_option(8, ts),
         peer_seq + hole * 200);
  take();
  std::vector<std::uint8_t> body(1240 * 8, 1);
  ASSERT_EQ(*stack.send_slice(id, body), body.size());
  auto out = take();
  ASSERT_FALSE(out.empty());
  std::size_t carried = 0;
  for (const auto& v : out) {
    EXPECT_LE(40 + v.options.size() + v.payload_len, 1280u);
    EXPECT_NE(std::find(v.options.begin(), v.options.end(), 5), v.options.end())
        << "with SACK blocks";
    carried += v.payload_len;
  }
  EXPECT_GT(carried, 0u);
}

// A peer that announces an MSS of a few bytes, or less than its timestamps take, still gets the
// data, in segments of no less than 48 bytes: not one byte a packet, and not nothing.
TEST(StackMss, ATinyAnnouncedMssStillCarriesTheDataInSegmentsOfTheFloor) {
  struct Scripted : StackFixture {
    void TestBody() override {}
  };
  struct Case {
    std::uint16_t mss;
    bool timestamps;
  };
  for (const Case c :
       {Case{0, false}, Case{1, false}, Case{5, true}, Case{12, true}, Case{60, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "MSS " << c.mss << (c.timestamps ? " with" : " without") << " timestamps");
    Scripted f;
    f.SetUp();
    auto ts = [&] {
      return c.timestamps ? timestamps_option(8, f.ts) : std::vector<std::uint8_t>{};
    };
    f.handshake(c.timestamps ? concat(concat(mss_option(c.mss), {1, 1}), timestamps_option(7, 0))
                             : mss_option(c.mss));
    std::vector<std::uint8_t> body(3000, 7);
    ASSERT_EQ(*f.stack.send_slice(f.id, body), body.size());
    std::size_t carried = 0, segments = 0;
    for (int round = 0; round < 100 && carried < body.size(); ++round) {
      auto out = f.take(1ms);
      for (const auto& v : out) {
        if (v.payload_len == 0) continue;
        ++segments;
        carried += v.payload_len;
        if (carried < body.size()) EXPECT_GE(v.payload_len, 48u);
        EXPECT_LE(40 + v.options.size() + v.payload_len, 1280u);
        f.stack_seq = v.seq + static_cast<std::uint32_t>(v.payload_len);
      }
      f.send(kAck, {}, ts());
    }
    EXPECT_EQ(carried, body.size());
    EXPECT_LE(segments, body.size() / 48 + 1);
  }
}

TEST_F(StackFixture, RetransmitsAfterATimeoutAndAfterThreeDuplicateAcks) {
  handshake(mss_option(1240));
  std::vector<std::uint8_t> body(1240 * 6, 1);
  stack.send_slice(id, body);
  auto sent = take();
  ASSERT_EQ(sent.size(), 6u);
  // The peer lost the first segment: three duplicate ACKs.
  for (int i = 0; i < 3; ++i) send(kAck);
  auto fast = take();
  ASSERT_FALSE(fast.empty());
  EXPECT_EQ(fast[0].seq, sent[0].seq) << "fast retransmit of the first segment";
  // Nothing acknowledged for a while: the time-out resends from the oldest byte.
  auto late = take(1500ms);
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late[0].seq, sent[0].seq);
}

TEST_F(StackFixture, ClosesInBothOrders) {
  handshake();
  // The peer first: its FIN makes the stack's receive side finished after the data.
  send(kAck | kFin);
  take();
  EXPECT_EQ(stack.state(id), TcpState::CloseWait);
  std::vector<std::uint8_t> buf(10);
  auto r = stack.recv_slice(id, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StackError::Finished);
  stack.close(id);
  auto fin = take();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].flags & kFin);
  stack_seq = fin[0].seq + 1;
  send(kAck);
  take();
  EXPECT_EQ(stack.state(id), TcpState::Closed);
}

TEST_F(StackFixture, AbortSendsOneResetPastListen) {
  handshake();
  stack.abort(id);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].flags & kRst);
  EXPECT_EQ(stack.state(id), TcpState::Closed);
  TcpStack other(1280, 1);
  auto listening = *other.listen(kTarget, 81, {});
  other.abort(listening);
  other.poll(now);
  EXPECT_TRUE(other.transmit_queue().empty()) << "a listener has no peer to tell";
  EXPECT_FALSE(other.listen(kTarget, 0, {})) << "port 0 is unaddressable";
}

// Anonymous memory of this process, from /proc/self/status.
std::size_t rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("RssAnon:")) return std::stoul(line.substr(8));
  return 0;
}

TEST(StackBuffers, CostOnlyWhatPassesThroughThemAndGoBackWhenFreed) {
  // 32 flows with the gateway's large buffers, twice over: 320 MiB of capacity in all.
  SocketOptions large{.rx_buffer = 4 << 20, .tx_buffer = 1 << 20};
  const std::size_t base = rss_anon_kib();
  for (int batch = 0; batch < 2; ++batch) {
    TcpStack stack(1280, 7);
    std::vector<TcpStack::SocketId> ids;
    for (std::uint16_t port = 1; port <= 32; ++port)
      ids.push_back(*stack.listen(kTarget, port, large));
    EXPECT_LT(rss_anon_kib(), base + 16 * 1024)
        << "batch " << batch << ": buffers touched up front";
    for (auto id : ids) stack.remove(id);
  }
  EXPECT_LT(rss_anon_kib(), base + 16 * 1024) << "freed buffers kept";
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway::userspace::tcp
