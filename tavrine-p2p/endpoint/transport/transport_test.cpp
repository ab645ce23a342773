/*
 * Drives the transport on one thread against a scripted UDP socket and a clock moved by hand, so
 * that queueing, waking, expiry and log limits can be checked exactly. An outgoing transmit to a
 * mapped address lands in the send queue of a face, which the test empties as the client would;
 * one to an ordinary address reaches the fake socket. Incoming datagrams enter through a face or
 * the fake inbox and leave by the same receive poll. Tests open a face for a super peer before
 * asking for a mapped address there, since none is given without one.
 */
#include "tavrine-p2p/endpoint/transport/transport.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "base/testing/alloc_count.hpp"
#include "runtime/manual.hpp"
#include "runtime/sync_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_p2p::endpoint::transport {
namespace transport_test {

using namespace std::chrono_literals;
using runtime::testing::CountingWake;
using Out = std::expected<std::size_t, std::error_code>;

const std::string kUrlA = "https://sp-a.test";
const std::string kUrlB = "https://sp-b.test";

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr{base::Ipv4Addr{{a, b, c, d}}, port};
}

// The real socket as the transport sees it: queued datagrams, a scripted number of empty ready
// answers (a shim that diverted everything it read), and the sends it was given.
struct FakeUdp {
  std::deque<std::pair<SocketAddr, std::vector<std::uint8_t>>> inbox;
  int empty_ready = 0;
  runtime::Waker recv_waker;
  std::vector<std::pair<SocketAddr, std::vector<std::uint8_t>>> sent;
  std::optional<std::error_code> send_error;
  bool send_pending = false;
};

class FakeSender final : public quorel::RuntimeUdpSender {
 public:
  explicit FakeSender(std::shared_ptr<FakeUdp> u) : u_(std::move(u)) {}
  std::string debug() const override { return "FakeSender"; }
  quorel::IoPoll<void> poll_send(const quorel::Transmit& t, runtime::Context&) override {
    if (u_->send_pending) return runtime::pending;
    if (u_->send_error)
      return std::expected<void, std::error_code>(std::unexpected(*u_->send_error));
    u_->sent.emplace_back(t.destination,
                          std::vector<std::uint8_t>(t.contents.begin(), t.contents.end()));
    return std::expected<void, std::error_code>();
  }
  std::size_t max_transmit_segments() const override { return 64; }

 private:
  std::shared_ptr<FakeUdp> u_;
};

class FakeSocket final : public quorel::RuntimeUdpSocket {
 public:
  explicit FakeSocket(std::shared_ptr<FakeUdp> u) : u_(std::move(u)) {}
  std::string debug() const override { return "FakeSocket"; }
  std::unique_ptr<quorel::RuntimeUdpSender> create_sender() override {
    return std::make_unique<FakeSender>(u_);
  }
  quorel::IoPoll<std::size_t> poll_recv(runtime::Context& cx,
                                        std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<quorel::ReceiveMetadata> meta) override {
    // An empty ready answer stores no waker. A transport that went to sleep after one would have
    // nothing to wake it, which is what the diverted-socket test checks.
    if (u_->empty_ready > 0) {
      --u_->empty_ready;
      return Out(0);
    }
    if (u_->inbox.empty()) {
      u_->recv_waker = cx.waker();
      return runtime::pending;
    }
    auto [from, bytes] = std::move(u_->inbox.front());
    u_->inbox.pop_front();
    // Copied without cutting, so a queued datagram must fit the first buffer, 1500 bytes in the
    // fixture. One datagram is handed over per poll, however many buffers are offered.
    std::copy(bytes.begin(), bytes.end(), bufs[0].begin());
    meta[0].addr = from;
    meta[0].len = meta[0].stride = bytes.size();
    return Out(1);
  }
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override {
    return v4(127, 0, 0, 1, 4000);
  }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }

 private:
  std::shared_ptr<FakeUdp> u_;
};

// Members are built in the order written, and the order matters: state refers into what socket
// holds, sender comes from socket, and bufs point into storage. One wake serves both sends and
// receives, so a test that cares which was woken has to take the count in between.
struct Fixture {
  runtime::ManualRuntime rt;
  std::shared_ptr<FakeUdp> udp = std::make_shared<FakeUdp>();
  std::unique_ptr<TransportSocket> socket =
      TransportState::create(std::make_unique<FakeSocket>(udp), std::nullopt,
                             std::make_shared<quorel::DefaultRuntime>(rt.handle()));
  TransportState& state = *socket->state();
  std::unique_ptr<quorel::RuntimeUdpSender> sender = socket->create_sender();
  CountingWake wake;
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(3 * 1500);
  std::vector<std::span<std::uint8_t>> bufs = {
      {storage.data(), 1500}, {storage.data() + 1500, 1500}, {storage.data() + 3000, 1500}};
  std::vector<quorel::ReceiveMetadata> meta = std::vector<quorel::ReceiveMetadata>(3);

  quorel::IoPoll<std::size_t> recv(std::size_t nbufs = 1, std::size_t nmeta = 1) {
    runtime::Context cx(wake.waker());
    return socket->poll_recv(cx, std::span(bufs).first(nbufs), std::span(meta).first(nmeta));
  }
  quorel::IoPoll<void> send(const SocketAddr& to, std::span<const std::uint8_t> bytes,
                            std::optional<std::size_t> segment = std::nullopt) {
    runtime::Context cx(wake.waker());
    quorel::Transmit t{to, std::nullopt, std::nullopt, bytes, segment};
    return sender->poll_send(t, cx);
  }
  static TunnelRecvDatagram datagram(const SocketAddr& from, std::size_t len,
                                     std::uint8_t fill = 7) {
    return TunnelRecvDatagram{from, base::Bytes::copy_from(std::vector<std::uint8_t>(len, fill)),
                              0};
  }
  // Stops at the first pending answer, error or end of stream. It polls with a waker of its own,
  // so a later wake of the face's client does not count in the fixture's wake.
  std::vector<TunnelTransmit> drain(TunnelFace& face) {
    std::vector<TunnelTransmit> out;
    CountingWake w;
    runtime::Context cx(w.waker());
    for (;;) {
      auto r = face.poll_next_transmit(cx);
      if (r.is_pending() || !r.value() || !*r.value()) break;
      out.push_back(std::move(**r.value()));
    }
    return out;
  }
};

TEST(TunnelFaces, IdsCountUpAndAreNeverReused) {
  Fixture f;
  std::optional<TunnelFace> a(f.state.open_tunnel_face(kUrlA));
  TunnelFace b = f.state.open_tunnel_face(kUrlA);
  EXPECT_EQ(a->id(), TunnelFaceId{1});
  EXPECT_EQ(b.id(), TunnelFaceId{2});
  // Destroying the face retires it, but id 1 stays used: the next face gets 3, even for another
  // super peer.
  a.reset();
  EXPECT_EQ(f.state.open_tunnel_face(kUrlB).id(), TunnelFaceId{3});
}

TEST(TunnelFaces, FullReceiveQueueHandsTheDatagramBackAndWakesWaitersOnDrain) {
  Fixture f;
  TunnelFace face = f.state.open_tunnel_face(kUrlA);
  for (std::size_t i = 0; i < kFaceQueueCapacity; ++i) {
    ASSERT_EQ(face.deliver_datagram(Fixture::datagram(v4(198, 51, 100, 1, 5000), 10)).kind,
              DeliveryKind::Accepted);
  }
  // One past capacity. The different fill byte, 0x99 against 7, proves that the payload handed
  // back is the refused one and not one already queued.
  auto full = face.deliver_datagram(Fixture::datagram(v4(198, 51, 100, 1, 5000), 10, 0x99));
  ASSERT_EQ(full.kind, DeliveryKind::ReceiveQueueFull);
  ASSERT_TRUE(full.returned);
  EXPECT_EQ(full.returned->payload[0], 0x99);

  CountingWake client;
  runtime::Context cx(client.waker());
  face.register_waker(cx);
  face.register_waker(cx);  // one entry per task
  f.udp->empty_ready = 0;
  auto r = f.recv(3, 2);  // poll 0 tries the real socket first, then the face
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(*r.value(), 2u);  // the smaller of buffers and metadata records
  EXPECT_EQ(client.count(), 1);
}

TEST(TunnelFaces, ReceivedDatagramsGetTheirMappedSourceAndAreCutToTheBuffer) {
  Fixture f;
  TunnelFace face = f.state.open_tunnel_face(kUrlA);
  const SocketAddr peer = v4(198, 51, 100, 1, 5000);
  // 2000 bytes meet a 1500-byte buffer: the last 500 are lost, and both len and stride report
  // 1500.
  ASSERT_EQ(face.deliver_datagram(Fixture::datagram(peer, 2000)).kind, DeliveryKind::Accepted);
  auto r = f.recv();
  ASSERT_TRUE(r.is_ready());
  ASSERT_EQ(*r.value(), 1u);
  EXPECT_EQ(f.meta[0].len, 1500u);
  EXPECT_EQ(f.meta[0].stride, 1500u);
  EXPECT_FALSE(f.meta[0].ecn);
  // QUIC sees the mapped address and not the peer's port 5000; the lookup below is the way back to
  // the peer and its super peer.
  EXPECT_EQ(f.meta[0].addr.port, kTunnelMappedPort);
  auto lookup = f.state.lookup_mapped_address(f.meta[0].addr);
  ASSERT_TRUE(std::holds_alternative<MappedLive>(lookup));
  EXPECT_EQ(std::get<MappedLive>(lookup).peer_addr, peer);
  EXPECT_EQ(std::get<MappedLive>(lookup).super_peer_url, kUrlA);
}

TEST(TunnelFaces, TransmitWakesTheClientAndRetirementEndsTheStream) {
  Fixture f;
  std::optional<TunnelFace> face(f.state.open_tunnel_face(kUrlA));
  CountingWake client;
  runtime::Context cx(client.waker());
  EXPECT_TRUE(face->poll_next_transmit(cx).is_pending());

  const auto to = *f.state.faces_for_super_peer(kUrlA, v4(198, 51, 100, 1, 5000));
  const std::vector<std::uint8_t> bytes(100, 1);
  ASSERT_TRUE(f.send(to, bytes).is_ready());
  EXPECT_EQ(client.take(), 1);
  ASSERT_TRUE(f.send(to, bytes).is_ready());  // stays queued: retirement discards it

  // The shared part outlives the handle, so a second handle over it shows what a client sees after
  // retirement: the end of the stream instead of the datagram left in the queue, and refused
  // deliveries.
  auto shared = face->shared();
  face.reset();
  EXPECT_EQ(client.take(), 0);  // the waker was taken by the first transmit
  TunnelFace reopened(f.socket->state(), shared);
  auto r = reopened.poll_next_transmit(cx);
  ASSERT_TRUE(r.is_ready());
  ASSERT_TRUE(r.value());
  EXPECT_FALSE(*r.value());  // end of stream
  EXPECT_EQ(reopened.deliver_datagram(Fixture::datagram(v4(198, 51, 100, 1, 5000), 10)).kind,
            DeliveryKind::FaceClosed);
}

TEST(TransportSender, RealDestinationsGoStraightToTheSocket) {
  Fixture f;
  const std::vector<std::uint8_t> bytes(10, 1);
  SocketAddr outside_prefix{base::Ipv6Addr{{0xfd, 0x54, 0x56, 0x52, 0x4e, 0x01, 0x00, 0x02}}, 443};
  for (const SocketAddr& to : {v4(192, 0, 2, 1, 443), outside_prefix}) {
    ASSERT_TRUE(f.send(to, bytes).is_ready());
    EXPECT_EQ(f.udp->sent.back().first, to);
  }
  f.udp->send_pending = true;
  EXPECT_TRUE(f.send(v4(192, 0, 2, 1, 443), bytes).is_pending());
  f.udp->send_pending = false;
  // Pending and error answers of the real socket pass through to the caller, whereas a transmit
  // dropped on the tunnel side is reported as sent.
  f.udp->send_error = std::make_error_code(std::errc::network_unreachable);
  auto r = f.send(v4(192, 0, 2, 1, 443), bytes);
  ASSERT_TRUE(r.is_ready());
  EXPECT_FALSE(r.value());
}

// A transmit is cut into pieces of the segment size, with the rest in the last: 3000 at 1200 gives
// 1200, 1200 and 600. No segment size, or one above the length, gives a single piece. The limit
// concerns pieces, not bytes: 128 fit an empty queue, while 129 could not fit even a drained one
// and are dropped instead of left pending.
TEST(TransportSender, SegmentsBecomeOneTunnelTransmitEach) {
  struct Case {
    std::size_t len;
    std::optional<std::size_t> segment;
    std::vector<std::size_t> want;  // sizes queued; empty: dropped
    const char* error;
  };
  const std::vector<Case> cases = {
      {3000, 1200, {1200, 1200, 600}, nullptr},
      {1000, 1200, {1000}, nullptr},
      {1000, std::nullopt, {1000}, nullptr},
      {1000, 0, {}, "zero-sized tunnel transmit segment"},
      {129 * 10, 10, {}, "tunnel transmit exceeds send queue capacity"},
      {128 * 10, 10, std::vector<std::size_t>(128, 10), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // A fresh fixture and log per case, so the queue starts empty and the single expected log line
    // cannot come from an earlier case.
    Fixture f;
    tavrine_p2p_proto::testing::LogCapture log;
    TunnelFace face = f.state.open_tunnel_face(kUrlA);
    const SocketAddr peer = v4(198, 51, 100, 1, 5000);
    const auto to = *f.state.faces_for_super_peer(kUrlA, peer);
    std::vector<std::uint8_t> bytes(c.len);
    // The pattern repeats every 256 bytes, and 1200 % 256 is 176, so the second piece starts with
    // another value than the first and swapped pieces would fail the comparison.
    for (std::size_t i = 0; i < c.len; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    auto r = f.send(to, bytes, c.segment);
    ASSERT_TRUE(r.is_ready());
    EXPECT_TRUE(r.value());  // QUIC always hears "sent"
    auto got = f.drain(face);
    // For a dropped transmit this also proves that no leading pieces were queued before the
    // refusal.
    ASSERT_EQ(got.size(), c.want.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].payload.size(), c.want[i]);
      EXPECT_EQ(got[i].peer_addr, peer);
      EXPECT_EQ(got[i].ecn, 0);
      EXPECT_TRUE(std::equal(got[i].payload.span().begin(), got[i].payload.span().end(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(off)));
      off += c.want[i];
    }
    if (c.error) {
      auto lines = log.matching("tunnel face send failed, dropped transmit");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.error), std::string::npos);
    }
  }
}

TEST(TransportSender, FullSendQueueWaitsForTheClientToTakeOne) {
  Fixture f;
  TunnelFace face = f.state.open_tunnel_face(kUrlA);
  const auto to = *f.state.faces_for_super_peer(kUrlA, v4(198, 51, 100, 1, 5000));
  const std::vector<std::uint8_t> one(100, 1), two(200, 2);
  // 127 pieces leave one place, and the next transmit needs two (200 bytes at 100). It waits as a
  // whole: once the client takes one, 126 + 2 = 128 fit, and the final count of 128 shows that the
  // first try queued no half.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(f.send(to, one).is_ready());
  EXPECT_TRUE(f.send(to, two, 100).is_pending());
  f.wake.take();
  CountingWake client;
  runtime::Context cx(client.waker());
  ASSERT_TRUE(face.poll_next_transmit(cx).is_ready());
  EXPECT_EQ(f.wake.take(), 1);
  EXPECT_TRUE(f.send(to, two, 100).is_ready());
  EXPECT_EQ(f.drain(face).size(), 128u);
}

// Four reasons to drop, each with its own log line and each answered as ready, so QUIC does not
// wait on a destination that cannot take the datagram.
TEST(TransportSender, DropsToUnknownRetiredInactiveAndForeignDestinations) {
  Fixture f;
  tavrine_p2p_proto::testing::LogCapture log;
  const std::vector<std::uint8_t> bytes(10, 1);
  const SocketAddr peer = v4(198, 51, 100, 1, 5000);

  const SocketAddr unknown = mapped_socket_addr(TunnelMappedAddr::from_number(777));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.send(unknown, bytes).is_ready());
  // One line a second for a flood of datagrams to addresses that never existed.
  EXPECT_EQ(log.matching("unknown tunnel mapped address, dropped transmit").size(), 1u);
  // Of the three sends above, the first was logged and two were held back. The fourth, a second
  // later, is logged again and reports them as suppressed=2.
  f.rt.advance(1s);
  EXPECT_TRUE(f.send(unknown, bytes).is_ready());
  auto lines = log.matching("unknown tunnel mapped address, dropped transmit");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("suppressed=2"), std::string::npos);

  std::optional<TunnelFace> face(f.state.open_tunnel_face(kUrlA));
  const TunnelFaceId face_id = face->id();
  const auto to = *f.state.faces_for_super_peer(kUrlA, peer);
  face.reset();
  EXPECT_TRUE(f.send(to, bytes).is_ready());
  EXPECT_EQ(log.matching("retired tunnel mapped address, dropped transmit").size(), 1u);
  // A pair met through the face after it went (a receive or a send that took the face just
  // before): its address is retired at once, never live without its face.
  const auto late =
      mapped_socket_addr(f.state.tunnel_addrs().map_peer({peer, face_id}, kUrlA, f.state.now()));
  EXPECT_TRUE(std::holds_alternative<MappedRetired>(f.state.lookup_mapped_address(late)));
  EXPECT_TRUE(f.send(late, bytes).is_ready());
  // Two lines although the clock has not moved between the sends, unlike the unknown address,
  // where one line stood for three.
  EXPECT_EQ(log.matching("retired tunnel mapped address, dropped transmit").size(), 2u);
  EXPECT_TRUE(log.matching("inactive tunnel face for mapped address, dropped transmit").empty());

  // A mapping whose face never was in the registry.
  const auto orphan =
      f.state.tunnel_addrs().map_peer({peer, TunnelFaceId{99}}, kUrlA, f.state.now());
  EXPECT_TRUE(f.send(mapped_socket_addr(orphan), bytes).is_ready());
  EXPECT_EQ(log.matching("inactive tunnel face for mapped address, dropped transmit").size(), 1u);

  TunnelFace b = f.state.open_tunnel_face(kUrlB);
  // The peer is now a relay target of the first super peer alone. The second still hands out a
  // mapped address for it; the drop comes at the send.
  f.state.set_masque_relay_targets({{kUrlA, {peer}}});
  const auto via_b = *f.state.faces_for_super_peer(kUrlB, peer);
  EXPECT_TRUE(f.send(via_b, bytes).is_ready());
  EXPECT_EQ(log.matching("dropped tunnel transmit to a foreign Super Peer relay target").size(),
            1u);
  EXPECT_TRUE(f.drain(b).empty());
  EXPECT_TRUE(f.udp->sent.empty());
}

// The first poll asks the socket first, the next the faces first, and so on, so a busy side cannot
// shut out the other. Among the faces the newest goes first: newer has three datagrams, enough for
// the three face turns, so older is not reached in six polls.
TEST(TransportSocket, PollsAlternateBetweenTheSocketAndTheFaces) {
  Fixture f;
  TunnelFace older = f.state.open_tunnel_face(kUrlA);
  TunnelFace newer = f.state.open_tunnel_face(kUrlB);
  const SocketAddr real = v4(192, 0, 2, 9, 443);
  for (int i = 0; i < 3; ++i) {
    f.udp->inbox.emplace_back(real, std::vector<std::uint8_t>(10, 0));
    older.deliver_datagram(Fixture::datagram(v4(198, 51, 100, 1, 1), 10));
    newer.deliver_datagram(Fixture::datagram(v4(198, 51, 100, 2, 2), 10));
  }
  std::vector<std::string> order;
  for (int poll = 0; poll < 6; ++poll) {
    auto r = f.recv();
    ASSERT_TRUE(r.is_ready());
    auto l = f.state.lookup_mapped_address(f.meta[0].addr);
    if (std::holds_alternative<MappedNotMapped>(l)) {
      order.push_back("udp");
    } else {
      order.push_back(std::get<MappedLive>(l).super_peer_url == kUrlB ? "newer" : "older");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"udp", "newer", "udp", "newer", "udp", "newer"}));
}

TEST(TransportSocket, NothingReadyLeavesAWakerThatANewFaceWakes) {
  Fixture f;
  EXPECT_TRUE(f.recv().is_pending());
  EXPECT_TRUE(f.udp->recv_waker);
  TunnelFace face = f.state.open_tunnel_face(kUrlA);
  // Opening the face wakes the parked endpoint before any datagram arrives, since the pending poll
  // could not have registered with a face that did not exist.
  EXPECT_EQ(f.wake.take(), 1);
}

// Within one receive call the transport asks again after an empty answer. Two empties and then
// data give one datagram; one empty and then pending leaves a waker. The asking is bounded: with
// 100 empties the call ends ready with 0 before the queued datagram is reached.
TEST(TransportSocket, ASocketThatDivertedEverythingIsAskedAgain) {
  struct Case {
    int empty_ready;
    bool data_after;
    const char* want;  // "data", "pending" (socket waker registered), "empty" (endpoint retries)
  };
  for (const Case& c :
       {Case{2, true, "data"}, Case{1, false, "pending"}, Case{100, true, "empty"}}) {
    SCOPED_TRACE(c.empty_ready);
    Fixture f;
    f.udp->empty_ready = c.empty_ready;
    if (c.data_after)
      f.udp->inbox.emplace_back(v4(192, 0, 2, 9, 443), std::vector<std::uint8_t>(5));
    auto r = f.recv();
    if (std::string_view(c.want) == "pending") {
      EXPECT_TRUE(r.is_pending());
      EXPECT_TRUE(f.udp->recv_waker);
    } else {
      ASSERT_TRUE(r.is_ready());
      EXPECT_EQ(*r.value(), std::string_view(c.want) == "data" ? 1u : 0u);
    }
  }
}

// The answer depends on how far an address got: an ordinary one is not mapped, one in the mapped
// range that was never issued is unknown, and an issued one is live while its face is open and
// retired afterwards.
TEST(TransportState, LookupMappedAddress) {
  Fixture f;
  const SocketAddr peer = v4(198, 51, 100, 1, 5000);
  EXPECT_TRUE(std::holds_alternative<MappedNotMapped>(f.state.lookup_mapped_address(peer)));
  const SocketAddr never = mapped_socket_addr(TunnelMappedAddr::from_number(4242));
  EXPECT_TRUE(std::holds_alternative<MappedUnknown>(f.state.lookup_mapped_address(never)));

  std::optional<TunnelFace> face(f.state.open_tunnel_face(kUrlA));
  const auto to = *f.state.faces_for_super_peer(kUrlA, peer);
  EXPECT_TRUE(std::holds_alternative<MappedLive>(f.state.lookup_mapped_address(to)));
  face.reset();
  auto l = f.state.lookup_mapped_address(to);
  ASSERT_TRUE(std::holds_alternative<MappedRetired>(l));
  EXPECT_EQ(std::get<MappedRetired>(l).record, (RetiredTunnelAddr{kUrlA, peer, TunnelFaceId{1}}));

  // Live in the map but its face has no metadata: retired record if any, else unknown.
  const auto orphan =
      f.state.tunnel_addrs().map_peer({peer, TunnelFaceId{99}}, kUrlA, f.state.now());
  EXPECT_TRUE(std::holds_alternative<MappedUnknown>(
      f.state.lookup_mapped_address(mapped_socket_addr(orphan))));
}

TEST(TransportState, FacesForSuperPeerCanonicalisesAndTakesTheNewestFace) {
  Fixture f;
  EXPECT_FALSE(f.state.faces_for_super_peer(kUrlA, v4(192, 0, 2, 1, 5000)));
  TunnelFace a1 = f.state.open_tunnel_face(kUrlA);
  TunnelFace a2 = f.state.open_tunnel_face(kUrlA);
  SocketAddr mapped_v4{base::Ipv6Addr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
                       5000};
  const auto x = f.state.faces_for_super_peer(kUrlA, v4(192, 0, 2, 1, 5000));
  EXPECT_EQ(f.state.faces_for_super_peer(kUrlA, mapped_v4), x);
  auto l = f.state.lookup_mapped_address(*x);
  EXPECT_EQ(std::get<MappedLive>(l).face_id, a2.id());

  // p6 and p6b differ in flowinfo and scope_id only; for this address neither takes part in the
  // identity of a peer.
  SocketAddr p6{base::Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 7000,
                5, 9};
  SocketAddr p6b = p6;
  p6b.flowinfo = 0;
  p6b.scope_id = 2;
  EXPECT_EQ(f.state.faces_for_super_peer(kUrlA, p6), f.state.faces_for_super_peer(kUrlA, p6b));
}

TEST(TransportState, ExpiryRetiresMappingsIdleForTwoMinutes) {
  Fixture f;
  TunnelFace face = f.state.open_tunnel_face(kUrlA);
  const auto old_one = *f.state.faces_for_super_peer(kUrlA, v4(192, 0, 2, 1, 1));
  f.rt.advance(1ms);
  const auto young = *f.state.faces_for_super_peer(kUrlA, v4(192, 0, 2, 2, 2));
  // The clock now stands 120,000 ms after old_one and 119,999 ms after young. The limit is
  // inclusive: exactly two minutes idle retires a mapping, one millisecond less does not.
  f.rt.advance(119999ms);
  f.state.expire_tunnel_mappings(f.state.now());
  EXPECT_TRUE(std::holds_alternative<MappedRetired>(f.state.lookup_mapped_address(old_one)));
  EXPECT_TRUE(std::holds_alternative<MappedLive>(f.state.lookup_mapped_address(young)));
  // Taking the notes empties them, so this retirement is told to the client once.
  EXPECT_EQ(face.take_retired_notes(), (std::vector<SocketAddr>{v4(192, 0, 2, 1, 1)}));
  EXPECT_TRUE(face.take_retired_notes().empty());
}

// A target is foreign to a super peer when another one lists it. Only the IP counts, so port 8443,
// or the IPv4-mapped form with port 9, gives the same answer as port 443. When both list it, it is
// foreign to both: being on one's own list does not help.
TEST(RelayTargets, ForeignTargets) {
  const SocketAddr t = v4(198, 51, 100, 7, 443);
  SocketAddr mapped{base::Ipv6Addr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7}}, 9};
  EXPECT_FALSE(MasqueRelayTargets::build({}).is_foreign(t, kUrlA));
  auto only_a = MasqueRelayTargets::build({{kUrlA, {t}}});
  EXPECT_FALSE(only_a.is_foreign(t, kUrlA));
  EXPECT_TRUE(only_a.is_foreign(t, kUrlB));
  EXPECT_TRUE(only_a.is_foreign(mapped, kUrlB));
  EXPECT_TRUE(only_a.is_foreign(v4(198, 51, 100, 7, 8443), kUrlB));
  auto both = MasqueRelayTargets::build({{kUrlA, {t}}, {kUrlB, {t}}});
  EXPECT_TRUE(both.is_foreign(t, kUrlA));
  EXPECT_TRUE(both.is_foreign(t, kUrlB));
}

TEST(RelayTargets, InstalledTablesAndCandidateLists) {
  Fixture f;
  const SocketAddr x = v4(198, 51, 100, 7, 443), y = v4(203, 0, 113, 1, 443);
  // The return value says whether the installed table changed. Order does not count there, so {y,
  // x} after {x, y} is no change, while same_candidate_lists below does see the order.
  EXPECT_TRUE(f.state.set_masque_relay_targets({{kUrlA, {x, y}}}));
  EXPECT_FALSE(f.state.set_masque_relay_targets({{kUrlA, {x, y}}}));
  EXPECT_FALSE(f.state.set_masque_relay_targets({{kUrlA, {y, x}}}));
  EXPECT_TRUE(same_candidate_lists({{kUrlA, {x, y}}}, {{kUrlA, {x, y}}}));
  EXPECT_FALSE(same_candidate_lists({{kUrlA, {x, y}}}, {{kUrlA, {y, x}}}));

  TunnelFace b = f.state.open_tunnel_face(kUrlB);
  // x is a relay target of the first super peer, so its datagram arriving through b is dropped.
  // The client still hears Accepted: unlike with a full queue, there is nothing to retry.
  EXPECT_EQ(b.deliver_datagram(Fixture::datagram(x, 10)).kind, DeliveryKind::Accepted);
  EXPECT_TRUE(f.recv().is_pending());  // dropped, never queued
}

TEST(TransportState, EndpointTransportCarriesTheShimOnlyWithForwarding) {
  runtime::ManualRuntime rt;
  auto binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  for (bool forwarding : {false, true}) {
    auto udp = std::make_shared<FakeUdp>();
    auto socket = build_endpoint_transport(std::make_unique<FakeSocket>(udp), std::nullopt, binding,
                                           forwarding);
    EXPECT_EQ(socket->state()->forwarding_shim().has_value(), forwarding);
    // The address of the real socket has to come through unchanged, with the shim in place as well
    // as without it.
    EXPECT_EQ(socket->local_addr(), v4(127, 0, 0, 1, 4000));
  }
}

TEST(TransportState, InterfaceHandleAndExpectedBindings) {
  Fixture f;
  f.state.close_udp_interface_socket();
  // The fake socket offers no operating system handle, so the rebind has to fail. The error
  // compares equal to the generic condition yet carries its own message, so a caller can branch on
  // the one and log the other.
  auto r = f.state.rebind_udp_interface(windows::UdpSocketMode::DualStack, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::operation_not_supported);
  EXPECT_EQ(r.error().message(), "UDP interface binding refresh requires a UDP socket handle");

  const windows::UdpInterfaceBinding eth{"eth0", 2};
  EXPECT_EQ(expected_udp_interface_bindings({eth, eth}, windows::UdpSocketMode::DualStack).size(),
            1u);
  // In Ipv6Only mode the binding in the first place is left out and the empty second one adds
  // none. In DualStack mode above, the same interface given twice counts once.
  EXPECT_EQ(
      expected_udp_interface_bindings({eth, std::nullopt}, windows::UdpSocketMode::Ipv6Only).size(),
      0u);
}

}  // namespace transport_test
}  // namespace tavrine_p2p::endpoint::transport

namespace tavrine_p2p::endpoint::transport {
namespace transport_test {

// The datagram path through a face, both ways, allocates nothing once warm.
TEST(TransportDatagramPath, SteadyStateAllocatesNothing) {
  Fixture f;
  TunnelFace face = f.state.open_tunnel_face(kUrlA);
  const SocketAddr peer = v4(198, 51, 100, 1, 5000);
  const auto to = *f.state.faces_for_super_peer(kUrlA, peer);
  const std::vector<std::uint8_t> bytes(1200, 3);
  // Built once, outside the rounds. Each delivery passes a copy, and the count of 0 can hold only
  // if such a copy shares the payload bytes.
  const TunnelRecvDatagram incoming = Fixture::datagram(peer, 1200);
  CountingWake client;
  runtime::Context cx(client.waker());
  std::size_t moved = 0;
  // Each round moves one datagram each way and empties both queues again, so neither fills up over
  // the 10,200 rounds.
  auto round = [&] {
    if (f.send(to, bytes).is_ready()) {
      auto t = face.poll_next_transmit(cx);
      if (t.is_ready() && t.value() && *t.value()) moved += (**t.value()).payload.size();
    }
    (void)face.deliver_datagram(incoming);
    auto r = f.recv();
    if (r.is_ready() && r.value()) moved += *r.value();
  };
  // The warm-up lets the containers reach their working size, so what is counted afterwards is the
  // cost of the datagrams alone.
  for (int i = 0; i < 200; ++i) round();
  const std::uint64_t before = base::testing::thread_allocations();
  for (int i = 0; i < 10000; ++i) round();
  EXPECT_EQ(base::testing::thread_allocations() - before, 0u);
  // The sum mixes bytes sent with datagrams received, so only its being above 0 matters: it shows
  // that the rounds did real work.
  EXPECT_GT(moved, 0u);
}

}  // namespace transport_test
}  // namespace tavrine_p2p::endpoint::transport
