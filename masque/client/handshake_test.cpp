#include "masque/client/handshake.hpp"

#include <gtest/gtest.h>

#include "masque-proto/test_util.hpp"
#include "masque/testing/memory_h2.hpp"
#include "masque/testing/memory_h3.hpp"
#include "masque/testing/test_proxy.hpp"
#include "runtime/manual.hpp"

namespace masque {
namespace {

namespace mc = masque_proto::client;
namespace mp = masque_proto;
using masque_proto::testing::hex;
using masque_proto::testing::hex_bytes;
using masque_proto::testing::to_hex;
using std::chrono::seconds;
using testing::MemoryH2Link;
using testing::MemoryH3Link;
using testing::TestProxy;
using Kind = CompressionHandshakeError::Kind;

constexpr std::uint64_t kStream = 4;

base::Bytes capsules(std::initializer_list<std::string_view> hexes) {
  std::string all;
  for (auto h : hexes) all += h;
  return hex_bytes(all);
}

struct H3Fixture {
  runtime::ManualRuntime rt;
  std::shared_ptr<MemoryH3Link> link = std::make_shared<MemoryH3Link>();
  std::unique_ptr<H3TunnelIo> io = testing::memory_h3_client(link);
  std::optional<HandshakeDriverState> state;
  base::Instant start;

  H3Fixture() {
    start = rt.now();
    auto started = mc::start_compressed_tunnel(true, kStream, seconds(5), start);
    state.emplace(std::move(started->first), std::move(started->second));
  }
  std::expected<EstablishedTunnel, CompressionHandshakeError> run() {
    struct Drive {
      H3Fixture* f;
      HandshakePoll poll(runtime::Context& cx) {
        return drive_tunnel_handshake_h3(*f->state, *f->io, cx);
      }
    };
    return rt.run_until(Drive{this});
  }
};

TEST(HandshakeDriverH3, TheAcknowledgementEstablishesAndKeepsWhatCameWithIt) {
  H3Fixture f;
  TestProxy proxy;
  // The proxy's answer also carries a compressed context and a datagram for the tunnel.
  proxy.assign_context(base::SocketAddr{base::Ipv4Addr{{192, 0, 2, 1}}, 443});
  auto task = f.rt.spawn(testing::ProxyOverH3{f.link, &proxy});
  auto r = f.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->client.tunnel(kStream)->state, mc::TunnelState::Active);
  EXPECT_TRUE(proxy.uncompressed_acked);
  f.rt.run_until_stalled();
  // The client's ACK of context 1 went out before the driver finished.
  ASSERT_EQ(proxy.capsules_in.size(), 2u);
  EXPECT_EQ(proxy.capsules_in[1], mp::Capsule{mp::CompressionAckCapsule{1}});
}

TEST(HandshakeDriverH3, AnswersQueuedWithTheAcknowledgementAreFlushedAndTheRestIsLeftOver) {
  H3Fixture f;
  // Assign 5, ACK 2 and a DATAGRAM capsule in one chunk.
  f.link->send_stream(
      capsules({"1108050"
                "4c000020101bb",
                "120102", "00090204c000020101bbaa"}));
  auto r = f.run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(to_hex(r->leftover), "00090204c000020101bbaa");
  std::lock_guard lock(f.link->mu);
  ASSERT_EQ(f.link->to_proxy_stream.size(), 2u);
  EXPECT_EQ(to_hex(f.link->to_proxy_stream[0]), "11020200");
  EXPECT_EQ(to_hex(f.link->to_proxy_stream[1]), "120105");
}

TEST(HandshakeDriverH3, RefusalStreamEndAndBadCapsules) {
  struct Case {
    std::function<void(MemoryH3Link&)> proxy;
    Kind kind;
    const char* text;
  } cases[] = {
      {[](MemoryH3Link& l) { l.send_stream(hex_bytes("130102")); }, Kind::Refused,
       "the proxy refused the compression context"},
      {[](MemoryH3Link& l) { l.finish_stream(); }, Kind::StreamClosed,
       "the tunnel's stream closed before the compression handshake produced an answer"},
      {[](MemoryH3Link& l) { l.send_stream(hex_bytes("1200")); }, Kind::Capsule,
       "COMPRESSION_ACK value must contain Context ID (VarInt)"},
      {[](MemoryH3Link& l) {
         l.stream_failure = IoError{IoError::Kind::Other, "H3_REQUEST_RESET"};
       },
       Kind::Receive, "the tunnel's stream failed: H3_REQUEST_RESET"},
  };
  for (auto& c : cases) {
    H3Fixture f;
    c.proxy(*f.link);
    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(HandshakeDriverH3, SilenceTimesOutExactlyFiveSecondsAfterTheStart) {
  for (bool stalled : {false, true}) {
    H3Fixture f;
    f.link->stall_writes = stalled;  // the COMPRESSION_ASSIGN write never completes
    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the compression acknowledgement timed out");
    EXPECT_EQ(f.rt.now() - f.start, seconds(5)) << (stalled ? "stalled" : "silent");
  }
}

// ---- HTTP/2 ---------------------------------------------------------------------------------

struct H2Fixture {
  runtime::ManualRuntime rt;
  std::shared_ptr<MemoryH2Link> link = std::make_shared<MemoryH2Link>();
  testing::MemoryH2Send send{link};
  testing::MemoryH2Recv recv{link};
  std::optional<HandshakeDriverState> state;
  std::optional<std::expected<EstablishedTunnel, CompressionHandshakeError>> result;

  H2Fixture() {
    auto started = mc::start_compressed_tunnel(false, kStream, seconds(5), rt.now());
    state.emplace(std::move(started->first), std::move(started->second));
    struct Drive {
      H2Fixture* f;
      runtime::Poll<void> poll(runtime::Context& cx) {
        auto r = drive_tunnel_handshake_h2(*f->state, f->send, f->recv, cx);
        if (r.is_pending()) return runtime::pending;
        f->result.emplace(std::move(r).value());
        return runtime::ready;
      }
    };
    task = rt.spawn(Drive{this});
  }
  runtime::JoinHandle<void> task;
};

TEST(HandshakeDriverH2, TheCapsuleWaitsForAWindowThatHoldsItWhole) {
  H2Fixture f;
  f.link->capacity = 3;  // below the four bytes of COMPRESSION_ASSIGN
  f.rt.run_until_stalled();
  EXPECT_TRUE(f.link->sent.empty());
  EXPECT_EQ(f.link->reserved, std::vector<std::size_t>{4096});
  f.link->grant(1);
  f.rt.run_until_stalled();
  ASSERT_EQ(f.link->sent.size(), 1u);
  EXPECT_EQ(to_hex(f.link->sent[0]), "11020200");
  EXPECT_FALSE(f.result);
}

TEST(HandshakeDriverH2, EveryChunkIsReturnedToTheReceiveWindowAsItIsFed) {
  H2Fixture f;
  f.rt.run_until_stalled();
  for (const char* part : {"12", "01",
                           "02"
                           "00050204c000020101bbaa"}) {
    f.link->deliver(hex_bytes(part));
    f.rt.run_until_stalled();
  }
  ASSERT_TRUE(f.result && *f.result);
  EXPECT_EQ(f.link->released, (std::vector<std::size_t>{1, 1, 12}));
  EXPECT_EQ(to_hex((*f.result)->leftover), "00050204c000020101bbaa") << "the bytes after the ACK";
}

TEST(HandshakeDriverH2, ASendStreamClosedWhileWaitingForCapacity) {
  H2Fixture f;
  f.link->capacity = 0;
  f.rt.run_until_stalled();
  f.link->send_closed = true;
  f.link->grant(0);
  f.rt.run_until_stalled();
  ASSERT_TRUE(f.result && !*f.result);
  EXPECT_EQ(f.result->error().kind, Kind::Send);
  EXPECT_EQ(f.result->error().message(),
            "the tunnel's stream failed: the tunnel's send stream closed during the compression "
            "handshake");
}

TEST(HandshakeDriverH2, AStalledWindowCannotOutliveTheDeadline) {
  H2Fixture f;
  f.link->capacity = 0;
  f.rt.advance(seconds(5) - std::chrono::milliseconds(1));
  EXPECT_FALSE(f.result);
  f.rt.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(f.result && !*f.result);
  EXPECT_EQ(f.result->error().kind, Kind::TimedOut);
}

}  // namespace
}  // namespace masque
