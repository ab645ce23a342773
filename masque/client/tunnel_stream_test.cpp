#include "masque/client/tunnel_stream.hpp"

#include <gtest/gtest.h>

#include "masque-proto/client/testing.hpp"
#include "masque/testing/memory_h2.hpp"
#include "masque/testing/memory_h3.hpp"
#include "masque/testing/test_proxy.hpp"
#include "runtime/sync_testing.hpp"

namespace masque {
namespace tunnel_stream_test {

namespace mc = masque_proto::client;
namespace mp = masque_proto;
using mc::testing::active_bound;
using mc::testing::addr;
using mc::testing::datagram;
using mc::testing::kStream;
using mp::testing::hex_bytes;
using mp::testing::to_hex;
using testing::MemoryH2Link;
using testing::MemoryH3Link;

struct Poller {
  runtime::testing::CountingWake wake;
  bool poll(TunnelStream& t) {
    runtime::Context cx(wake.waker());
    return poll_tunnel_capsule_stream(t, cx);
  }
  // Polls until a poll reports no progress; the number of polls.
  int settle(TunnelStream& t) {
    int n = 1;
    while (poll(t)) ++n;
    return n;
  }
};

TunnelStream h3_tunnel(std::shared_ptr<MemoryH3Link> link, base::Bytes leftover = {},
                       mc::MasqueClient client = active_bound(true)) {
  return TunnelStream::h3(EstablishedTunnel{std::move(client), std::move(leftover)}, kStream,
                          testing::memory_h3_client(std::move(link)));
}

TunnelStream h2_tunnel(std::shared_ptr<MemoryH2Link> link, base::Bytes leftover = {},
                       std::size_t credit = 0) {
  return TunnelStream::h2(EstablishedTunnel{active_bound(false), std::move(leftover)}, kStream,
                          std::make_unique<testing::MemoryH2Send>(link),
                          std::make_unique<testing::MemoryH2Recv>(link), credit);
}

TEST(TunnelStreamPump, TheLeftoverGoesFirstBeforeAnyRead) {
  auto link = std::make_shared<MemoryH3Link>();
  link->send_stream(hex_bytes("00090204c000020101bb02"));  // would be read after the leftover
  auto t = h3_tunnel(link, hex_bytes("00090204c000020101bb01"));
  Poller p;
  p.settle(t);
  EXPECT_EQ(to_hex(t.client.pop_received(kStream)->payload), "01");
  EXPECT_EQ(to_hex(t.client.pop_received(kStream)->payload), "02");
  EXPECT_FALSE(t.error);
}

TEST(TunnelStreamPump, AClosedStreamIsRecordedOnceAndEndsThePump) {
  auto link = std::make_shared<MemoryH3Link>();
  link->finish_stream();
  auto t = h3_tunnel(link);
  Poller p;
  p.settle(t);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->message(), "the tunnel's stream failed: the proxy closed the tunnel's stream");
  EXPECT_EQ(t.error->io.kind, IoError::Kind::UnexpectedEof);
  link->send_stream(hex_bytes("00090204c000020101bb01"));
  EXPECT_FALSE(p.poll(t));
  EXPECT_FALSE(t.client.pop_received(kStream));
}

TEST(TunnelStreamPump, ACapsuleThatDoesNotDecodeStopsReceiving) {
  auto link = std::make_shared<MemoryH3Link>();
  link->send_stream(hex_bytes("1100"));
  auto t = h3_tunnel(link);
  Poller p;
  p.settle(t);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->kind, TunnelStreamError::Kind::Capsule);
  EXPECT_EQ(t.error->message(),
            "COMPRESSION_ASSIGN value must contain Context ID (VarInt) and IP version");
  EXPECT_TRUE(t.recv_finished);
}

TEST(TunnelStreamPump, AnOversizedCapsuleFailsTheTunnel) {
  auto link = std::make_shared<MemoryH3Link>();
  link->send_stream(hex_bytes("00 80010001"));
  auto t = h3_tunnel(link);
  Poller p;
  p.settle(t);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->message(), "capsule value length 65537 exceeds maximum 65536");
}

TEST(TunnelStreamPump, Http2ReturnsOnlyTheWindowTheHandshakeDidNot) {
  auto link = std::make_shared<MemoryH2Link>();
  const base::Bytes leftover = hex_bytes(
      "00090204c000020101bb01"
      "0009");  // one and a bit
  auto t = h2_tunnel(link, leftover, leftover.size());
  Poller p;
  p.settle(t);
  EXPECT_TRUE(link->released.empty()) << "the leftover's window went back already";
  link->deliver(
      hex_bytes("0204c000020101bb02"
                "120102"));
  p.settle(t);
  EXPECT_EQ(link->released, std::vector<std::size_t>{12});
  EXPECT_EQ(t.carried_credit, 0u);
  EXPECT_EQ(to_hex(t.client.pop_received(kStream)->payload), "01");
  EXPECT_EQ(to_hex(t.client.pop_received(kStream)->payload), "02");
}

TEST(TunnelStreamPump, Http2WritesOnlyWhatTheGrantedWindowHolds) {
  auto link = std::make_shared<MemoryH2Link>();
  link->capacity = 1000;
  auto t = h2_tunnel(link);
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(t.client.push_datagram(kStream, datagram(addr("192.0.2.1", 1), 489)));
  Poller p;
  p.settle(t);
  std::size_t sent = 0;
  for (const auto& b : link->sent) sent += b.size();
  EXPECT_EQ(sent, 1000u) << "two 500-byte capsules";
  EXPECT_EQ(link->reserved.back(), 262144u);
  link->grant(2000);
  p.settle(t);
  sent = 0;
  for (const auto& b : link->sent) sent += b.size();
  EXPECT_EQ(sent, 3000u);
  EXPECT_TRUE(t.client.tunnel(kStream)->send_queue.empty());
}

TEST(TunnelStreamPump, AFullReceiveQueueStopsReadingWithoutLosingAnything) {
  auto link = std::make_shared<MemoryH3Link>();
  auto t = h3_tunnel(link);
  base::BytesMut wire;
  for (int i = 0; i < 300; ++i) {
    mp::write_capsule(wire, mp::capsule_type::kDatagram, mp::testing::hex("0204c000020101bbaa"));
  }
  link->send_stream(wire.freeze());
  Poller p;
  p.settle(t);
  EXPECT_FALSE(t.error);
  EXPECT_EQ(t.client.tunnel(kStream)->recv_queue.size(), 256u);
  EXPECT_TRUE(t.client.has_parked(kStream));
  EXPECT_EQ(t.recv.size(), 43u * 11u) << "the unconsumed capsules stay buffered";
  int got = 0;
  while (t.client.pop_received(kStream)) ++got;
  p.settle(t);
  while (t.client.pop_received(kStream)) ++got;
  EXPECT_EQ(got, 300);
  EXPECT_EQ(t.client.tunnel(kStream)->dropped_relayed, 0u);
}

TEST(TunnelStreamPump, OutgoingDatagramsGo160APoll) {
  auto link = std::make_shared<MemoryH3Link>();
  auto t = h3_tunnel(link);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(t.client.push_datagram(kStream, datagram(addr("192.0.2.1", 1), 10)));
  Poller p;
  EXPECT_TRUE(p.poll(t));
  EXPECT_EQ(link->to_proxy_datagrams.size(), 160u);
  EXPECT_TRUE(p.poll(t)) << "it did work";
  EXPECT_EQ(link->to_proxy_datagrams.size(), 200u);
  EXPECT_FALSE(p.poll(t));
  EXPECT_EQ(to_hex(link->to_proxy_datagrams[0].span().first(8)), "0204c00002010001");
}

TEST(TunnelStreamPump, DatagramSinkFailuresAndOversizedDatagrams) {
  auto link = std::make_shared<MemoryH3Link>();
  link->max_datagram = 100;
  auto t = h3_tunnel(link);
  ASSERT_TRUE(t.client.push_datagram(kStream, datagram(addr("192.0.2.1", 1), 500)));
  ASSERT_TRUE(t.client.push_datagram(kStream, datagram(addr("192.0.2.1", 1), 10)));
  Poller p;
  p.settle(t);
  EXPECT_FALSE(t.error) << "a datagram the connection will not carry is dropped";
  EXPECT_EQ(link->to_proxy_datagrams.size(), 1u);

  link->datagrams_refused = true;
  ASSERT_TRUE(t.client.push_datagram(kStream, datagram(addr("192.0.2.1", 1), 10)));
  p.settle(t);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->kind, TunnelStreamError::Kind::Io);
  EXPECT_EQ(t.error->message(), "datagrams are not enabled");
}

// The owner learns a tunnel the proxy ended or left without a context to send under.
TEST(TunnelStreamPump, ATunnelTheClientEndedFailsVisibly) {
  auto link = std::make_shared<MemoryH3Link>();
  link->send_stream(hex_bytes("130102"));  // COMPRESSION_CLOSE of context 2
  auto t = h3_tunnel(link);
  Poller p;
  p.settle(t);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(
      t.error->message(),
      "the MASQUE tunnel ended: the proxy retired every context this tunnel could send under");

  auto link2 = std::make_shared<MemoryH3Link>();
  link2->send_datagram(hex_bytes("00aa"));  // the reserved context on a bound tunnel
  auto t2 = h3_tunnel(link2);
  p.settle(t2);
  ASSERT_TRUE(t2.error);
  EXPECT_EQ(t2.error->message(),
            "the MASQUE tunnel ended: a datagram named the reserved context id on a bound tunnel");
}

TEST(TunnelStreamPump, AnswersWaitingOnAFullQueueGoOutAndReadingResumes) {
  auto link = std::make_shared<MemoryH3Link>();
  link->stall_writes = true;
  auto t = h3_tunnel(link);
  base::BytesMut wire;
  for (std::uint16_t i = 0; i < 20; ++i) {
    (void)mp::encode_compression_assign(
        {2u * i + 1, mp::IpVersion::Ipv4, addr("192.0.2.1", static_cast<std::uint16_t>(i))}, wire);
  }
  link->send_stream(wire.freeze());
  Poller p;
  p.settle(t);
  EXPECT_TRUE(t.answers_waiting);
  EXPECT_FALSE(t.recv.empty());
  link->release_writes();
  p.settle(t);
  EXPECT_TRUE(t.recv.empty());
  EXPECT_EQ(link->to_proxy_stream.size(), 20u) << "every assignment got its ACK";
  EXPECT_EQ(t.client.tunnel(kStream)->proxy_contexts.size(), 20u);
}

// ---- forwarded mode -------------------------------------------------------------------------

class NullSocket final : public quorel::RuntimeUdpSocket {
 public:
  struct Sender final : quorel::RuntimeUdpSender {
    std::vector<std::vector<std::uint8_t>>* sent;
    std::string debug() const override { return "sender"; }
    quorel::IoPoll<void> poll_send(const quorel::Transmit& t, runtime::Context&) override {
      sent->emplace_back(t.contents.begin(), t.contents.end());
      return std::expected<void, std::error_code>();
    }
    std::size_t max_transmit_segments() const override { return 1; }
  };
  std::vector<std::vector<std::uint8_t>> sent;
  std::string debug() const override { return "null"; }
  std::unique_ptr<quorel::RuntimeUdpSender> create_sender() override {
    auto s = std::make_unique<Sender>();
    s->sent = &sent;
    return s;
  }
  quorel::IoPoll<std::size_t> poll_recv(runtime::Context&, std::span<const std::span<std::uint8_t>>,
                                        std::span<quorel::ReceiveMetadata>) override {
    return runtime::pending;
  }
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override {
    return addr("192.0.2.100", 1);
  }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
};

TEST(TunnelStreamPump, ForwardedModeClaimsVcidsAndSendsRawPackets) {
  auto socket = std::make_unique<NullSocket>();
  auto* raw = socket.get();
  auto [shim, handle] = forwarding::SocketShim::create(std::move(socket));
  auto link = std::make_shared<MemoryH3Link>();
  const auto target = addr("192.0.2.9", 4433);
  auto client =
      mc::MasqueClient::new_fixed_target(true, kStream, {target.ip, target.port}, std::nullopt);
  ASSERT_TRUE(client.enable_quic_forwarding(kStream));
  auto t = h3_tunnel(link, {}, std::move(client));
  const auto proxy = addr("192.0.2.50", 443);
  t.attach_forwarding_demux(handle, proxy);
  auto* first = t.demux.get();
  t.attach_forwarding_demux(handle, addr("192.0.2.51", 443));
  EXPECT_EQ(t.demux.get(), first) << "one demux per tunnel";
  auto& fwd = *t.client.tunnel(kStream)->forwarded;
  fwd.client = mc::CidArm{mc::CidArm::State::InFlight, hex_bytes("0101010101010101"), {}, {}};
  fwd.target = mc::CidArm{mc::CidArm::State::Registered,
                          hex_bytes("0202020202020202"),
                          {},
                          hex_bytes("0303030303030303")};
  t.client.handle_capsule(kStream, mp::AckClientCidCapsule{hex_bytes("0101010101010101"),
                                                           hex_bytes("0909090909090909")});
  ASSERT_TRUE(t.client.push_datagram(kStream, {target,
                                               hex_bytes("40"
                                                         "0202020202020202"
                                                         "ee"),
                                               2}));
  Poller p;
  p.settle(t);
  EXPECT_EQ(t.demux->claimed(), std::vector<base::Bytes>{hex_bytes("0909090909090909")});
  ASSERT_EQ(raw->sent.size(), 1u);
  EXPECT_EQ(to_hex(raw->sent[0]),
            "40"
            "0303030303030303"
            "ee")
      << "the target CID swapped";
  EXPECT_TRUE(link->to_proxy_datagrams.empty());
}

}  // namespace tunnel_stream_test
}  // namespace masque
