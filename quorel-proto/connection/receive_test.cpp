#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quorel-proto/connection/receive_fixture.hpp"
#include "quorel-proto/connection/testing_pair.hpp"

namespace quorel_proto {
namespace {

using testing::connection_close;
using testing::ConnectionPair;
using testing::ConnOptions;
using testing::frames;
using testing::kPeerAddr;
using testing::kPeerElsewhere;
using testing::kPeerPortMoved;
using testing::TestConn;

constexpr std::array<std::uint32_t, 1> kV1{1};

void append(std::vector<std::uint8_t>& out, const ConnectionId& id) {
  out.push_back(static_cast<std::uint8_t>(id.size()));
  out.insert(out.end(), id.span().begin(), id.span().end());
}
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Hands one datagram to the connection as the endpoint would.
void deliver(TestConn& t, std::vector<std::uint8_t> bytes, const SocketAddr& from = kPeerAddr,
             PathId path = PathId::ZERO) {
  auto decoded = PartialDecode::create(std::move(bytes), 8, kV1, true);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  auto& [first, rest] = *decoded;
  t->handle_event(ProtoConnectionEvent{ProtoConnectionEvent::Datagram{
      ConnectionDatagram{t.now, NetworkPath::from_remote(from), path, std::nullopt,
                         std::move(first), std::move(rest)}}});
}

std::optional<ConnectionError> owed_error(const Connection& c) {
  State s = c.state_;
  return s.take_error();
}

// ---- stateless reset ----

struct ResetCase {
  std::string name;
  bool token_matches;
};

TEST(StatelessReset, TokenInTheLastBytesDrainsTheConnection) {
  for (const ResetCase& c :
       std::vector<ResetCase>{{"matching token", true}, {"other bytes", false}}) {
    TestConn t(ConnOptions{.side = crypto::Side::Client});
    Connection& conn = *t;
    // 1-RTT keys, so that a short header reaches the reset check.
    conn.keys_.space(SpaceId::Data) =
        crypto::initial_keys(crypto::KeySchedule::V1, t.remote_cid, crypto::Side::Client);
    auto next = crypto::initial_keys(crypto::KeySchedule::V1, t.local_cid, crypto::Side::Client);
    conn.keys_.next_keys = crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>{
        std::move(next.packet.local), std::move(next.packet.remote)};
    std::array<std::uint8_t, 16> token{};
    token.fill(0x5a);
    conn.peer_params_.stateless_reset_token = ResetToken(token);

    std::vector<std::uint8_t> d{0x41};
    d.insert(d.end(), t.local_cid.span().begin(), t.local_cid.span().end());
    for (int i = 0; i < 24; ++i) d.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    for (int i = 0; i < 16; ++i) d.push_back(c.token_matches ? 0x5a : 0x5b);
    deliver(t, std::move(d));

    if (c.token_matches) {
      EXPECT_EQ(conn.state().kind(), State::Kind::Drained) << c.name;
      auto e = owed_error(conn);
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->kind(), ConnectionError::Kind::Reset) << c.name;
      EXPECT_FALSE(conn.timer_table().is_set(Timer::connection(ConnTimer::Close))) << c.name;
    } else {
      EXPECT_EQ(conn.state().kind(), State::Kind::Established) << c.name;
      EXPECT_EQ(conn.key_state().authentication_failures, 1u) << c.name;
    }
  }
}

// ---- protected 1-RTT packets ----

// A client whose 1-RTT keys are known to the test, which seals packets as its peer would.
struct SealedLink {
  TestConn t{ConnOptions{.side = crypto::Side::Client}};
  crypto::Keys peer = crypto::initial_keys(crypto::KeySchedule::V1,
                                           ConnectionId(std::array<std::uint8_t, 4>{7, 7, 7, 7}),
                                           crypto::Side::Server);

  SealedLink() {
    Connection& c = *t;
    const ConnectionId k(std::array<std::uint8_t, 4>{7, 7, 7, 7});
    c.keys_.space(SpaceId::Data) =
        crypto::initial_keys(crypto::KeySchedule::V1, k, crypto::Side::Client);
    auto next = crypto::initial_keys(crypto::KeySchedule::V1, t.remote_cid, crypto::Side::Client);
    c.keys_.next_keys = crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>{
        std::move(next.packet.local), std::move(next.packet.remote)};
  }

  // Short header with a two-byte packet number; `extra` sets header bits (reserved bits).
  std::vector<std::uint8_t> seal(std::uint16_t pn, std::vector<std::uint8_t> payload,
                                 std::uint8_t extra = 0) const {
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(0x40 | 0x01 | extra)};
    b.insert(b.end(), t.local_cid.span().begin(), t.local_cid.span().end());
    const std::size_t pn_offset = b.size();
    b.push_back(static_cast<std::uint8_t>(pn >> 8));
    b.push_back(static_cast<std::uint8_t>(pn));
    const std::size_t header_len = b.size();
    if (payload.size() < 24) payload.resize(24, 0);  // room for the header-protection sample
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(b.size() + peer.packet.local->tag_len());
    peer.packet.local->encrypt(0, pn, b, header_len);
    peer.header.local->encrypt(pn_offset, b);
    return b;
  }
  std::uint64_t pings() { return t->stats().frame_rx.get(FrameStats::PING); }
};

TEST(ProtectedPackets, DuplicatesAndPacketsBelowTheWindowAreDropped) {
  struct Case {
    std::string name;
    std::vector<std::uint16_t> numbers;
    std::uint64_t processed;
  };
  const std::vector<Case> cases = {
      {"in order", {1, 2, 3}, 3},
      {"10, 12, 11", {10, 12, 11}, 3},
      {"second 11", {10, 12, 11, 11}, 3},
      {"second 12", {10, 12, 11, 12}, 3},
      {"128 below the highest", {300, 172}, 2},
      {"129 below the highest", {300, 171}, 1},
      {"a jump of 128 clears the window", {10, 139, 11}, 3},
  };
  for (const auto& c : cases) {
    SealedLink l;
    for (std::uint16_t pn : c.numbers) deliver(l.t, l.seal(pn, frames({frame::Ping{}})));
    EXPECT_EQ(l.pings(), c.processed) << c.name;
    EXPECT_EQ(l.t->state().kind(), State::Kind::Established) << c.name;
  }
}

TEST(ProtectedPackets, ResetTokenWinsOverAPayloadThatOpens) {
  SealedLink l;
  auto bytes = l.seal(1, frames({frame::Ping{}}));
  std::array<std::uint8_t, 16> tail{};
  std::copy(bytes.end() - 16, bytes.end(), tail.begin());
  l.t->peer_params_.stateless_reset_token = ResetToken(tail);
  deliver(l.t, std::move(bytes));
  EXPECT_EQ(l.t->state().kind(), State::Kind::Drained);
  auto e = owed_error(*l.t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ConnectionError::Kind::Reset);
}

TEST(ProtectedPackets, IllegalPacketClosesALiveConnectionAndIsIgnoredWhileDraining) {
  struct Case {
    std::string name;
    bool draining_first;
    State::Kind after;
  };
  for (const Case& c : std::vector<Case>{{"established", false, State::Kind::Closed},
                                         {"draining", true, State::Kind::Draining}}) {
    SealedLink l;
    if (c.draining_first) {
      deliver(l.t, l.seal(1, frames({connection_close(0)})));
      ASSERT_EQ(l.t->state().kind(), State::Kind::Draining) << c.name;
    }
    // Reserved header bits set: the payload opens, but the packet breaks the rules.
    deliver(l.t, l.seal(2, frames({frame::Ping{}}), 0x18));
    EXPECT_EQ(l.t->state().kind(), c.after) << c.name;
    if (c.after == State::Kind::Closed) {
      const auto* closed = l.t->state().as_closed();
      ASSERT_TRUE(closed);
      const auto* te = std::get_if<TransportError>(&closed->remote_reason.v);
      ASSERT_TRUE(te);
      EXPECT_EQ(te->code, TransportErrorCode::PROTOCOL_VIOLATION);
      EXPECT_EQ(te->reason, "reserved bits set");
      EXPECT_TRUE(l.t->timer_table().is_set(Timer::connection(ConnTimer::Close)));
      // The close goes back over the validated path it came from.
      EXPECT_TRUE(l.t->send_close_);
    }
  }
}

TEST(ProtectedPackets, FailedOpeningsAreDroppedQuietly) {
  SealedLink l;
  auto bytes = l.seal(1, frames({frame::Ping{}}));
  bytes[bytes.size() - 20] ^= 0xff;
  deliver(l.t, std::move(bytes));
  EXPECT_EQ(l.t->key_state().authentication_failures, 1u);
  EXPECT_EQ(l.t->state().kind(), State::Kind::Established);
  EXPECT_EQ(l.pings(), 0u);
}

// ---- version negotiation ----

TEST(VersionNegotiation, WithoutOurVersionTheClientDrains) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> versions;
    std::size_t trailing = 0;  // extra bytes after the list
    std::uint64_t authed_before = 0;
    bool drains;
  };
  const std::vector<Case> cases = {
      {"another version only", {0xff00001d}, 0, 0, true},
      {"five bytes, not ours", {0xaabbccdd}, 1, 0, true},
      {"ours listed last", {0xff00001d, 0x00000001}, 0, 0, false},
      {"after another authenticated packet", {0xff00001d}, 0, 1, false},
  };
  for (const auto& c : cases) {
    TestConn t(ConnOptions{.side = crypto::Side::Client, .established = false});
    t->total_authed_packets_ = c.authed_before;
    std::vector<std::uint8_t> d{0x80 | 0x2a};
    append_u32(d, 0);
    append(d, t.local_cid);
    append(d, t.remote_cid);
    for (auto v : c.versions) append_u32(d, v);
    for (std::size_t i = 0; i < c.trailing; ++i) d.push_back(0);
    deliver(t, std::move(d));
    if (c.drains) {
      EXPECT_EQ(t->state().kind(), State::Kind::Draining) << c.name;
      auto e = owed_error(*t);
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->kind(), ConnectionError::Kind::VersionMismatch) << c.name;
      EXPECT_TRUE(t->timer_table().is_set(Timer::connection(ConnTimer::Close))) << c.name;
    } else {
      EXPECT_EQ(t->state().kind(), State::Kind::Handshake) << c.name;
    }
  }
}

// ---- decrypted packets by state ----

TEST(ClosedState, OnlyThePeersCloseMatters) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
    State::Kind after;
    std::uint64_t pings;
  };
  const std::vector<Case> cases = {
      {"ping, close, ping",
       testing::cat(
           {frames({frame::Ping{}}), frames({connection_close(0)}), frames({frame::Ping{}})}),
       State::Kind::Draining, 1},
      {"padding only", testing::padding(30), State::Kind::Closed, 0},
      {"undecodable frame, then nothing", testing::raw({0x21, 0x01}), State::Kind::Closed, 0},
      {"application close", frames({testing::application_close(3)}), State::Kind::Draining, 0},
  };
  for (const auto& c : cases) {
    TestConn t;
    t->state_.move_to_closed(TransportError(TransportErrorCode::NO_ERROR, ""));
    auto r = t->process_decrypted_packet(t.now, NetworkPath::from_remote(kPeerAddr), PathId::ZERO,
                                         4, t.packet(c.payload));
    EXPECT_TRUE(r) << c.name;
    EXPECT_EQ(t->state().kind(), c.after) << c.name;
    EXPECT_EQ(t->stats().frame_rx.get(FrameStats::PING), c.pings) << c.name;
  }
  TestConn t;
  t->state_.move_to_closed(TransportError(TransportErrorCode::NO_ERROR, ""));
  auto r = t->process_decrypted_packet(t.now, NetworkPath::from_remote(kPeerAddr), PathId::ZERO, 4,
                                       t.packet({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().transport_error().reason, "packet payload is empty");
}

TEST(DecryptedPackets, UnknownPathIsDroppedInEveryState) {
  for (bool established : {false, true}) {
    TestConn t(ConnOptions{.established = established});
    const auto before = t->state().kind();
    auto r = t->process_decrypted_packet(t.now, NetworkPath::from_remote(kPeerAddr), PathId{7}, 1,
                                         t.packet(frames({testing::connection_close(0)})));
    EXPECT_TRUE(r);
    EXPECT_EQ(t->state().kind(), before);
    EXPECT_EQ(t->stats().frame_rx.get(FrameStats::CONNECTION_CLOSE), 0u);
  }
}

// ---- Retry ----

std::vector<std::uint8_t> retry_datagram(const TestConn& t, const ConnectionId& scid,
                                         std::string_view token) {
  std::vector<std::uint8_t> d{0xf0};
  append_u32(d, 1);
  append(d, t.local_cid);
  append(d, scid);
  d.insert(d.end(), token.begin(), token.end());
  for (int i = 0; i < 16; ++i) d.push_back(0xaa);  // integrity tag; the stub session accepts it
  return d;
}

TEST(Retry, ValidRetryRestartsTheHandshakeOnce) {
  TestConn t(ConnOptions{.side = crypto::Side::Client, .established = false});
  Connection& c = *t;
  c.state_.as_handshake()->client_hello = Bytes::copy_from("client hello");
  c.spaces_[0]->for_path(PathId::ZERO).next_packet_number = 3;
  const ConnectionId retry_cid(std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9});
  deliver(t, retry_datagram(t, retry_cid, "token"));

  ASSERT_TRUE(c.state().is_handshake());
  EXPECT_FALSE(c.state().as_handshake()->rem_cid_set);
  EXPECT_EQ(c.remote_handshake_cid_, retry_cid);
  EXPECT_EQ(c.retry_source_cid_, retry_cid);
  EXPECT_EQ(c.remote_cids_.at(0).active(), retry_cid);
  const auto& client = std::get<Connection::ClientSide>(c.side_);
  EXPECT_EQ(std::string(client.token.begin(), client.token.end()), "token");
  // The ClientHello goes again at offset 0 of a fresh Initial space; numbers continue.
  const PacketSpace* init = c.space(SpaceId::Initial);
  ASSERT_TRUE(init);
  ASSERT_EQ(init->pending.crypto.size(), 1u);
  EXPECT_EQ(init->pending.crypto.front().offset, 0u);
  EXPECT_EQ(init->pending.crypto.front().data, Bytes::copy_from("client hello"));
  EXPECT_EQ(init->for_path(PathId::ZERO).next_packet_number, 3u);

  // A second Retry comes after an authenticated packet: dropped.
  const ConnectionId other(std::array<std::uint8_t, 8>{8, 8, 8, 8, 8, 8, 8, 8});
  deliver(t, retry_datagram(t, other, "again"));
  EXPECT_EQ(c.remote_handshake_cid_, retry_cid);
}

TEST(Retry, EmptyTokenOrBadTagIsDropped) {
  for (bool bad_tag : {false, true}) {
    TestConn t(ConnOptions{.side = crypto::Side::Client, .established = false});
    t->state_.as_handshake()->client_hello = Bytes::copy_from("client hello");
    t.session->valid_retry = !bad_tag;
    const ConnectionId retry_cid(std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9});
    deliver(t, retry_datagram(t, retry_cid, bad_tag ? "token" : ""));
    EXPECT_EQ(t->remote_handshake_cid_, t.remote_cid) << bad_tag;
    EXPECT_FALSE(t->retry_source_cid_) << bad_tag;
  }
}

// ---- datagram admission ----

TEST(Admission, PathsOtherThanZeroWaitForTheHandshake) {
  TestConn t(ConnOptions{.established = false});
  std::vector<std::uint8_t> d{0x41};
  d.insert(d.end(), t.local_cid.span().begin(), t.local_cid.span().end());
  d.resize(60, 0x11);
  deliver(t, d, kPeerAddr, PathId{1});
  EXPECT_FALSE(t->stats_.find(PathId{1}));
  t->rs_.abandoned.insert(2);
  TestConn e;
  e->rs_.abandoned.insert(2);
  deliver(e, d, kPeerAddr, PathId{2});
  EXPECT_FALSE(e->stats_.find(PathId{2}));
}

TEST(Admission, HandshakeServerRefusesANewRemote) {
  TestConn t(ConnOptions{.established = false});
  std::vector<std::uint8_t> d{0x41};
  d.insert(d.end(), t.local_cid.span().begin(), t.local_cid.span().end());
  d.resize(60, 0x11);
  deliver(t, d, kPeerElsewhere);
  EXPECT_EQ(t->stats_.find(PathId::ZERO), nullptr);
  const std::uint64_t credit = t->path_data(PathId::ZERO).validation.total_recvd;
  // Known remote: counted and credited to the anti-amplification budget, though the packet is
  // then dropped for lack of keys.
  deliver(t, d, kPeerAddr);
  ASSERT_TRUE(t->stats_.find(PathId::ZERO));
  EXPECT_EQ(t->stats_.find(PathId::ZERO)->udp_rx.datagrams, 1u);
  EXPECT_EQ(t->stats_.find(PathId::ZERO)->udp_rx.bytes, 60u);
  EXPECT_EQ(t->path_data(PathId::ZERO).validation.total_recvd, credit + 60);
}

// ---- migration ----

struct MigrationCase {
  std::string name;
  ConnOptions options;
  std::vector<std::uint8_t> payload;
  SocketAddr from;
  bool migrates;
};

TEST(Migration, OnlyTheServersNewestNonProbingPacketMovesThePath) {
  const auto ping = frames({frame::Ping{}});
  const auto probe = frames({frame::PathChallenge{42}});
  const std::vector<MigrationCase> cases = {
      {"non-probing from a new address", {}, ping, kPeerElsewhere, true},
      {"probing from a new address", {}, probe, kPeerElsewhere, false},
      {"probing, multipath without NAT traversal",
       {.multipath = true},
       probe,
       kPeerElsewhere,
       true},
      {"server forbids migration", {.server_migration = false}, ping, kPeerElsewhere, false},
      {"client", {.side = crypto::Side::Client}, ping, kPeerElsewhere, false},
      {"same address", {}, ping, kPeerAddr, false},
  };
  for (const auto& c : cases) {
    TestConn t(c.options);
    ASSERT_TRUE(t.receive(c.payload, c.from)) << c.name;
    const bool moved =
        t->path_data(PathId::ZERO).network_path().remote == c.from && c.from != kPeerAddr;
    EXPECT_EQ(moved, c.migrates) << c.name;
    EXPECT_EQ(t->timer_table().is_set(Timer::path(PathId::ZERO, PathTimer::PathValidationFailed)),
              c.migrates)
        << c.name;
  }
}

TEST(Migration, ReorderedPacketDoesNotMove) {
  TestConn t;
  t.next_pn = 10;
  ASSERT_TRUE(t.receive(frames({frame::Ping{}})));
  t.next_pn = 5;
  ASSERT_TRUE(t.receive(frames({frame::Ping{}}), kPeerElsewhere));
  EXPECT_EQ(t->path_data(PathId::ZERO).network_path().remote, kPeerAddr);
}

TEST(Migration, PortRebindingKeepsRttAndCongestionStateNewAddressStartsFresh) {
  for (bool rebinding : {true, false}) {
    TestConn t;
    PathData& d = t->path_data_mut(PathId::ZERO);
    d.recovery.rtt.update(Duration::zero(), std::chrono::milliseconds(40));
    d.recovery.in_flight.bytes = 1000;
    ASSERT_TRUE(t.receive(frames({frame::Ping{}}), rebinding ? kPeerPortMoved : kPeerElsewhere));
    const PathData& now = t->path_data(PathId::ZERO);
    EXPECT_EQ(now.recovery.rtt.smoothed.has_value(), rebinding) << rebinding;
    EXPECT_EQ(now.recovery.in_flight.bytes, 0u) << rebinding;
    EXPECT_FALSE(now.validation.validated);
    EXPECT_TRUE(now.validation.send_new_challenge);
  }
}

TEST(Migration, FailedValidationRevertsToTheValidatedAddress) {
  TestConn t;
  ASSERT_TRUE(t->path_data(PathId::ZERO).validation.validated);
  ASSERT_TRUE(t.receive(frames({frame::Ping{}}), kPeerElsewhere));
  const PathRecord& rec = t->paths_.at(PathId::ZERO);
  ASSERT_TRUE(rec.prev);
  EXPECT_TRUE(rec.prev->validation.validated);
  EXPECT_EQ(rec.prev->network_path().remote, kPeerAddr);

  // The new address never answers: the validated one takes over again.
  auto deadline = t->timer_table().get(Timer::path(PathId::ZERO, PathTimer::PathValidationFailed));
  ASSERT_TRUE(deadline);
  t->handle_timeout(*deadline);
  EXPECT_EQ(t->path_data(PathId::ZERO).network_path().remote, kPeerAddr);
  EXPECT_TRUE(t->path_data(PathId::ZERO).validation.validated);
}

TEST(Migration, SecondUnvalidatedMoveKeepsTheValidatedRecord) {
  // A spoofed packet moves the path to an address that never validates; a second one moves it
  // on before that. The record to fall back to stays the validated original.
  TestConn t;
  ASSERT_TRUE(t.receive(frames({frame::Ping{}}), kPeerElsewhere));
  ASSERT_TRUE(t.receive(frames({frame::Ping{}}), kPeerPortMoved));
  const PathRecord& rec = t->paths_.at(PathId::ZERO);
  EXPECT_EQ(rec.data.network_path().remote, kPeerPortMoved);
  ASSERT_TRUE(rec.prev);
  EXPECT_EQ(rec.prev->network_path().remote, kPeerAddr);
  EXPECT_TRUE(rec.prev->validation.validated);
  auto deadline = t->timer_table().get(Timer::path(PathId::ZERO, PathTimer::PathValidationFailed));
  ASSERT_TRUE(deadline);
  t->handle_timeout(*deadline);
  EXPECT_EQ(t->path_data(PathId::ZERO).network_path().remote, kPeerAddr);
}

TEST(Migration, ObservedAddressFromTheNewAddressIsReported) {
  TestConn t(ConnOptions{.observed_addresses = true});
  const frame::ObservedAddr o{1, IpAddr(Ipv4Addr{{203, 0, 113, 1}}), 7000};
  ASSERT_TRUE(t.receive(testing::cat({frames({o}), frames({frame::Ping{}})}), kPeerElsewhere));
  bool reported = false;
  for (const Event& e : t->events_) {
    if (const auto* pe = std::get_if<PathEvent>(&e.v)) {
      if (const auto* oa = std::get_if<PathEvent::ObservedAddr>(&pe->v)) {
        reported = oa->addr == SocketAddr{o.ip, o.port};
      }
    }
  }
  EXPECT_TRUE(reported);
}

TEST(LocalAddress, PassiveUpdateOnTheNewestPacket) {
  TestConn t(ConnOptions{.side = crypto::Side::Client});
  t->path_data_mut(PathId::ZERO).validation.network_path.local_ip = IpAddr(Ipv4Addr{{10, 0, 0, 1}});
  const NetworkPath np{kPeerAddr, IpAddr(Ipv4Addr{{10, 0, 0, 2}})};
  Connection& c = *t;
  const std::uint64_t pn = t.next_pn++;
  c.spaces_[2]->for_path(PathId::ZERO).dedup.insert(pn);
  c.record_received_packet(t.now, SpaceId::Data, PathId::ZERO, std::nullopt, pn, false, true, np);
  Packet p = t.packet(frames({frame::Ping{}}));
  ASSERT_TRUE(c.process_payload(t.now, np, PathId::ZERO, pn, p));
  EXPECT_EQ(c.path_data(PathId::ZERO).network_path().local_ip, np.local_ip);
  EXPECT_EQ(c.path_data(PathId::ZERO).network_path().remote, kPeerAddr);
}

// ---- path closing and CIDs for new paths ----

TEST(ClosePath, TheLastOpenPathClosesOnlyWhenThePeerAbandonedIt) {
  struct Case {
    std::string name;
    PathAbandonReason::Kind reason;
    bool established;
    bool multipath;
    std::optional<ClosePathError> want;
  };
  const std::vector<Case> cases = {
      {"handshake", PathAbandonReason::Kind::TimedOut, false, true,
       ClosePathError::MultipathNotNegotiated},
      {"no multipath", PathAbandonReason::Kind::TimedOut, true, false,
       ClosePathError::MultipathNotNegotiated},
      {"last path, timed out", PathAbandonReason::Kind::TimedOut, true, true,
       ClosePathError::LastOpenPath},
      {"last path, peer abandoned", PathAbandonReason::Kind::RemoteAbandoned, true, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    TestConn t(ConnOptions{.established = c.established, .multipath = c.multipath});
    auto r = t->close_path_inner(t.now, PathId::ZERO, PathAbandonReason{c.reason, 0});
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
      EXPECT_FALSE(t->abandoned_paths().contains(0)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(t->abandoned_paths().contains(0)) << c.name;
      EXPECT_TRUE(t->timer_table().is_set(Timer::connection(ConnTimer::NoAvailablePath))) << c.name;
    }
  }
}

TEST(ClosePath, PathsAboveTheSmallerMaximumAreClosed) {
  TestConn t(ConnOptions{.multipath = true});
  auto r = t->close_path_inner(t.now, PathId{9},
                               PathAbandonReason{PathAbandonReason::Kind::TimedOut, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClosePathError::ClosedPath);
}

// An idle path is closed like any other, and so never the last one.
TEST(ClosePath, IdlePathTimesOutUnlessItIsTheLastOne) {
  TestConn t(ConnOptions{.multipath = true});
  t->ensure_remote_path(PathId{1}, NetworkPath::from_remote(kPeerElsewhere), t.now, std::nullopt);
  t->events_.clear();
  t->timers_.set(Timer::path(PathId{1}, PathTimer::PathIdle), t.now);
  t->handle_timeout(t.now);
  EXPECT_TRUE(t->abandoned_paths().contains(1));
  EXPECT_EQ(t->space(SpaceId::Data)->pending.path_abandon.at(PathId{1}),
            TransportErrorCode::PATH_UNSTABLE_OR_POOR);
  ASSERT_FALSE(t->events_.empty());
  const auto* pe = std::get_if<PathEvent>(&t->events_.back().v);
  ASSERT_TRUE(pe);
  const auto* ab = std::get_if<PathEvent::Abandoned>(&pe->v);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->id, PathId{1});
  EXPECT_EQ(ab->reason.kind, PathAbandonReason::Kind::TimedOut);

  // Path 0 is now the last open path: its idle expiry is refused and changes nothing.
  t->timers_.set(Timer::path(PathId::ZERO, PathTimer::PathIdle), t.now);
  t->handle_timeout(t.now);
  EXPECT_FALSE(t->abandoned_paths().contains(0));
  EXPECT_FALSE(t->space(SpaceId::Data)->pending.path_abandon.count(PathId::ZERO));
  EXPECT_TRUE(t->state().is_established());
}

// ---- network changes ----

struct UnusablePaths final : NetworkChangeHint {
  std::vector<PathId> unusable;
  bool is_path_recoverable(PathId id, const NetworkPath&) const override {
    return std::find(unusable.begin(), unusable.end(), id) == unusable.end();
  }
};

// A client with multipath whose peer issued CIDs for the path ids 1 .. `spare_paths`.
TestConn multipath_client(std::uint32_t spare_paths) {
  TestConn t(ConnOptions{.side = crypto::Side::Client, .multipath = true});
  for (std::uint32_t id = 1; id <= spare_paths; ++id)
    EXPECT_TRUE(t.receive(frames({testing::new_cid(0, 0, PathId{id})})));
  return t;
}

bool revalidating(TestConn& t, PathId id) {
  return t->space(SpaceId::Data)->find(id)->ping_pending;
}

TEST(NetworkChange, ClientWithoutHintOpensTheReplacementBeforeClosingTheOnlyPath) {
  TestConn t = multipath_client(1);
  t->set_path_status(PathId::ZERO, PathStatus::Backup);
  t->handle_network_change(nullptr, t.now);
  // Closing first would have left no open path and been refused.
  ASSERT_TRUE(t->has_path(PathId{1}));
  EXPECT_EQ(t->path_data(PathId{1}).network_path(), NetworkPath::from_remote(kPeerAddr));
  EXPECT_EQ(*t->path_status(PathId{1}), PathStatus::Backup);
  EXPECT_TRUE(t->abandoned_paths().contains(0));
  EXPECT_EQ(t->space(SpaceId::Data)->pending.path_abandon.at(PathId::ZERO),
            TransportErrorCode::PATH_UNSTABLE_OR_POOR);
}

TEST(NetworkChange, ClientThatCannotOpenAReplacementRevalidatesWithANewCid) {
  for (const bool ack_frequency : {false, true}) {
    TestConn t = multipath_client(0);
    if (ack_frequency) t->peer_params_.min_ack_delay = 1000;
    ASSERT_TRUE(t.receive(frames({testing::new_cid(1, 0)})));
    t->path_data_mut(PathId::ZERO).recovery.pto_count = 3;
    t->endpoint_events_.clear();
    t->handle_network_change(nullptr, t.now);
    EXPECT_FALSE(t->abandoned_paths().contains(0)) << ack_frequency;
    EXPECT_FALSE(t->has_path(PathId{1})) << ack_frequency;
    const auto& pns = *t->space(SpaceId::Data)->find(PathId::ZERO);
    EXPECT_TRUE(pns.ping_pending) << ack_frequency;
    EXPECT_EQ(pns.immediate_ack_pending, ack_frequency);
    EXPECT_EQ(t->path_data(PathId::ZERO).recovery.pto_count, 0u);
    // The spare CID replaces the old one, which is retired; the endpoint learns the new token.
    EXPECT_EQ(t->remote_cids_.at(0).active(), testing::new_cid(1, 0).id);
    const auto& retire = t->space(SpaceId::Data)->pending.retire_cids;
    ASSERT_FALSE(retire.empty());
    EXPECT_EQ(retire.back(), (std::pair{PathId::ZERO, std::uint64_t{0}}));
    bool token = false;
    for (const auto& e : t->endpoint_events_) {
      if (const auto* r = std::get_if<EndpointEvent::ResetToken>(&e.v))
        token |= r->path_id == PathId::ZERO && r->token == testing::new_cid(1, 0).reset_token;
    }
    EXPECT_TRUE(token) << ack_frequency;
    // On path 0 it is also the token a stateless reset from the peer now carries.
    EXPECT_EQ(t->peer_params().stateless_reset_token, testing::new_cid(1, 0).reset_token);
  }
}

// A stateless reset carries the token of one path's CID and comes from the address that path
// runs to: the endpoint learns each path's token under that address, whichever path carried the
// CID, and the connection knows the reset by that path's token.
TEST(ResetTokens, EachPathsTokenGoesUnderTheAddressItRunsTo) {
  const auto cid = testing::new_cid(0, 0, PathId{1});
  for (const bool path_first : {false, true}) {
    SCOPED_TRACE(path_first ? "the path before its CID" : "the CID before the path");
    TestConn t(ConnOptions{.multipath = true});
    t->endpoint_events_.clear();
    auto open = [&] {
      t->ensure_remote_path(PathId{1}, NetworkPath::from_remote(kPeerElsewhere), t.now,
                            std::nullopt);
    };
    if (path_first) open();
    ASSERT_TRUE(t.receive(frames({cid})));  // over path 0, from kPeerAddr
    if (!path_first) open();
    std::vector<SocketAddr> registered;
    for (const auto& e : t->endpoint_events_) {
      const auto* r = std::get_if<EndpointEvent::ResetToken>(&e.v);
      if (!r || r->path_id != PathId{1}) continue;
      EXPECT_EQ(r->token, cid.reset_token);
      registered.push_back(r->remote);
    }
    EXPECT_EQ(registered, std::vector<SocketAddr>{kPeerElsewhere});
    EXPECT_EQ(t->remote_reset_token(PathId{1}), cid.reset_token);
    EXPECT_NE(t->remote_reset_token(PathId::ZERO), cid.reset_token);
  }
}

TEST(NetworkChange, UnusablePathBesideAUsableOneIsReplaced) {
  TestConn t = multipath_client(2);
  ASSERT_TRUE(t->open_path(NetworkPath::from_remote(kPeerElsewhere), PathStatus::Available, t.now));
  UnusablePaths hint;
  hint.unusable = {PathId{1}};
  t->handle_network_change(&hint, t.now);
  EXPECT_TRUE(t->abandoned_paths().contains(1));
  ASSERT_TRUE(t->has_path(PathId{2}));
  EXPECT_EQ(t->path_data(PathId{2}).network_path().remote, kPeerElsewhere);
  EXPECT_FALSE(t->abandoned_paths().contains(0));
  EXPECT_TRUE(revalidating(t, PathId::ZERO));
}

TEST(NetworkChange, ServerWithoutHintOnlyRevalidates) {
  TestConn t(ConnOptions{.multipath = true});
  t->ensure_remote_path(PathId{1}, NetworkPath::from_remote(kPeerElsewhere), t.now, std::nullopt);
  t->path_data_mut(PathId{1}).validation.network_path.local_ip = Ipv4Addr{{10, 1, 1, 1}};
  t->handle_network_change(nullptr, t.now);
  EXPECT_FALSE(t->abandoned_paths().contains(0));
  EXPECT_FALSE(t->abandoned_paths().contains(1));
  EXPECT_TRUE(revalidating(t, PathId::ZERO));
  EXPECT_TRUE(revalidating(t, PathId{1}));
  EXPECT_FALSE(t->path_data(PathId{1}).network_path().local_ip);
}

TEST(NetworkChange, DuringTheHandshakeOnlyAddressingIsRefreshed) {
  TestConn t(ConnOptions{.side = crypto::Side::Client, .established = false, .multipath = true});
  t->path_data_mut(PathId::ZERO).validation.network_path.local_ip = Ipv4Addr{{10, 1, 1, 1}};
  const auto spare = testing::new_cid(1, 0);
  ASSERT_TRUE(t->remote_cids_.at(0).insert(spare.sequence, 0, spare.id, spare.reset_token));
  UnusablePaths hint;
  hint.unusable = {PathId::ZERO};
  t->handle_network_change(&hint, t.now);
  EXPECT_EQ(t->path_ids(), std::vector<PathId>{PathId::ZERO});
  EXPECT_FALSE(t->abandoned_paths().contains(0));
  EXPECT_FALSE(t->path_data(PathId::ZERO).network_path().local_ip);
  EXPECT_EQ(t->remote_cids_.at(0).active(), spare.id);
  EXPECT_TRUE(t->space(t->highest_space_)->find(PathId::ZERO)->ping_pending);
}

TEST(NewPathCids, RaisingTheRemoteMaximumAsksForTheNewIdsOnly) {
  TestConn t(ConnOptions{.multipath = true});
  t->local_max_path_id_ = 5;
  t->remote_max_path_id_ = 2;
  t->max_path_id_with_cids_ = 2;
  t->endpoint_events_.clear();
  t->remote_max_path_id_ = 5;
  t->issue_cids_for_new_paths(t.now);
  std::vector<std::uint32_t> asked;
  for (const auto& e : t->endpoint_events_) {
    if (const auto* n = std::get_if<EndpointEvent::NeedIdentifiers>(&e.v))
      asked.push_back(n->path_id.value);
  }
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(t->max_path_id_with_cids_, 5u);
}

// ---- end to end ----

TEST(EndToEnd, HandshakeEventsInOrder) {
  ConnectionPair p;
  ASSERT_TRUE(p.handshake());
  std::vector<std::size_t> order;
  auto index_of = [](const std::vector<Event>& es, auto probe) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < es.size(); ++i) {
      if (std::holds_alternative<decltype(probe)>(es[i].v)) return i;
    }
    return std::nullopt;
  };
  auto sc = index_of(p.server().events, Event::Connected{});
  auto sh = index_of(p.server().events, Event::HandshakeConfirmed{});
  ASSERT_TRUE(sc && sh);
  EXPECT_LT(*sh, *sc);
  auto cc = index_of(p.client().events, Event::Connected{});
  auto ch = index_of(p.client().events, Event::HandshakeConfirmed{});
  ASSERT_TRUE(cc && ch);
  EXPECT_LT(*cc, *ch);
}

TEST(EndToEnd, DuplicatedAndReorderedDatagramsStillCarryData) {
  testing::PairConfig cfg;
  cfg.link.duplicate = 1.0;
  cfg.link.reorder = 0.3;
  cfg.link.seed = 9;
  ConnectionPair p(cfg);
  ASSERT_TRUE(p.handshake());
  for (int i = 0; i < 20; ++i) {
    const std::string s = "datagram " + std::to_string(i);
    ASSERT_TRUE(p.c().send_datagram(Bytes::copy_from(s), true));
  }
  std::size_t got = 0;
  ASSERT_TRUE(p.drive([&] {
    while (p.s().recv_datagram()) ++got;
    return got >= 20;
  }));
  // Each datagram arrived twice; the duplicates were dropped by the receive window.
  EXPECT_EQ(got, 20u);
}

TEST(EndToEnd, PeerCloseReachesTheOtherSide) {
  ConnectionPair p;
  ASSERT_TRUE(p.handshake());
  p.c().close(p.now(), VarInt::from_u32(7), Bytes::copy_from("bye"));
  ASSERT_TRUE(p.drive([&] { return p.s().state().kind() >= State::Kind::Draining; }));
  bool lost = false;
  ASSERT_TRUE(p.drive([&] {
    for (const Event& e : p.server().events) {
      if (const auto* l = std::get_if<Event::ConnectionLost>(&e.v)) {
        lost = l->reason.kind() == ConnectionError::Kind::ApplicationClosed;
      }
    }
    return lost;
  }));
}

// The pair's link with the IP header's ECN field set by the test: `mark` is what the receiver
// sees on every datagram of `from`.
void exchange(ConnectionPair& p, ConnectionPair::Side& from, Connection& to,
              std::optional<EcnCodepoint> mark) {
  for (auto& d : p.poll_datagrams(from)) {
    auto decoded = PartialDecode::create(std::move(d), 8, kSupportedVersions, true);
    if (!decoded) continue;
    auto& [first, rest] = *decoded;
    to.handle_event(ProtoConnectionEvent{ProtoConnectionEvent::Datagram{ConnectionDatagram{
        p.now(), from.address, PathId::ZERO, mark, std::move(first), std::move(rest)}}});
  }
}

TEST(EndToEndEcn, CongestionMarksAndRewrittenMarks) {
  struct Case {
    std::string name;
    EcnCodepoint seen_by_server;
    bool congestion;
    bool marking_after;
  };
  const std::vector<Case> cases = {
      {"ECT(0) arrives as sent", EcnCodepoint::Ect0, false, true},
      {"routers mark CE", EcnCodepoint::Ce, true, true},
      {"a path rewrites ECT(0) to ECT(1)", EcnCodepoint::Ect1, false, false},
  };
  for (const auto& c : cases) {
    ConnectionPair p;
    ASSERT_TRUE(p.handshake()) << c.name;
    // The pair's own link bleaches every mark: let it go quiet, then start ECN afresh.
    p.drive([] { return false; }, std::chrono::seconds(1));
    p.c().path_data_mut(PathId::ZERO).recovery.ecn_marking = true;
    p.c().spaces_[2]->for_path(PathId::ZERO).ecn_feedback = {};
    // Unmarked packets from before are never acknowledged in the marked phase.
    p.s().spaces_[2]->for_path(PathId::ZERO).pending_acks.ranges = ArrayRangeSet();
    const std::uint64_t before = p.c().path_stats(PathId::ZERO)->congestion_events;
    for (int round = 0; round < 6; ++round) {
      ASSERT_TRUE(p.c().send_datagram(Bytes::copy_from("ecn probe"), true)) << c.name;
      p.c().ping();
      exchange(p, p.client(), p.s(), c.seen_by_server);
      p.set_now(p.now() + std::chrono::milliseconds(30));
      p.s().handle_timeout(p.now());
      exchange(p, p.server(), p.c(), EcnCodepoint::Ect0);
      p.set_now(p.now() + std::chrono::milliseconds(10));
    }
    const std::uint64_t after = p.c().path_stats(PathId::ZERO)->congestion_events;
    EXPECT_EQ(after > before, c.congestion) << c.name;
    EXPECT_EQ(p.c().path_data(PathId::ZERO).recovery.ecn_marking, c.marking_after) << c.name;
    EXPECT_GT(p.s().space(SpaceId::Data)->for_path(PathId::ZERO).ecn_counters.ect0 +
                  p.s().space(SpaceId::Data)->for_path(PathId::ZERO).ecn_counters.ect1 +
                  p.s().space(SpaceId::Data)->for_path(PathId::ZERO).ecn_counters.ce,
              0u)
        << c.name;
  }
}

template <typename E>
bool has_path_event(const ConnectionPair::Side& s, PathId id) {
  for (const Event& e : s.events) {
    if (const auto* pe = std::get_if<PathEvent>(&e.v)) {
      if (const auto* x = std::get_if<E>(&pe->v); x && x->id == id) return true;
    }
  }
  return false;
}

TEST(EndToEndMultipath, SecondPathValidatesChangesStatusAndIsAbandoned) {
  testing::PairConfig cfg;
  cfg.client_transport->max_concurrent_multipath_paths = 4;
  cfg.server_transport->max_concurrent_multipath_paths = 4;
  ConnectionPair p(cfg);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.c().multipath_negotiated());
  ASSERT_TRUE(p.drive([&] { return p.c().remote_cids_.count(1) != 0; }));

  auto id = p.c().open_path(p.server().address, PathStatus::Available, p.now());
  ASSERT_TRUE(id) << id.error().to_string();
  ASSERT_EQ(*id, PathId{1});
  // Same addresses as the validated path 0: the new path may carry data before its own
  // challenge is answered.
  ASSERT_TRUE(p.drive([&] { return p.s().has_path(PathId{1}); }));
  EXPECT_TRUE(p.c().path_data(PathId{1}).validation.validated);

  ASSERT_TRUE(p.c().set_path_status(PathId{1}, PathStatus::Backup));
  ASSERT_TRUE(
      p.drive([&] { return has_path_event<PathEvent::RemoteStatus>(p.server(), PathId{1}); }));
  EXPECT_EQ(p.s().path_data(PathId{1}).validation.remote_status->second, PathStatus::Backup);

  ASSERT_TRUE(p.c().close_path(p.now(), PathId{1}, VarInt::from_u32(0)));
  ASSERT_TRUE(p.drive([&] { return p.s().abandoned_paths().contains(1); }));
  ASSERT_TRUE(p.drive([&] { return has_path_event<PathEvent::Discarded>(p.server(), PathId{1}); }));
  // Path 0 carries on.
  EXPECT_TRUE(p.c().state().is_established());
  EXPECT_TRUE(p.s().state().is_established());
}

// Both ends keep the connection and every path alive each interval (a second unless given) and
// give a path up after three silent intervals.
testing::PairConfig keep_alives(Duration interval = std::chrono::seconds(1)) {
  testing::PairConfig cfg;
  for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()}) {
    t->max_concurrent_multipath_paths = 4;
    t->keep_alive_interval = interval;
    t->default_path_keep_alive_interval = interval;
    t->default_path_max_idle_timeout = 3 * interval;
  }
  return cfg;
}

// After the handshake the client opens a backup path to the server's address: its id, once the
// server has the path too.
std::optional<PathId> open_backup_path(ConnectionPair& p) {
  if (!p.handshake() || !p.drive([&] { return p.c().remote_cids_.count(1) != 0; }))
    return std::nullopt;
  auto id = p.c().open_path(p.server().address, PathStatus::Backup, p.now());
  if (!id || !p.drive([&] { return p.s().has_path(*id); })) return std::nullopt;
  return *id;
}

// Keep-alives on a path that carries only the acknowledgements of another path's pings: an
// ACK-only packet answers nothing, so sending one must not stand in for a keep-alive, or neither
// end ever pings the path and it times out while both ends still use it.
TEST(EndToEndMultipath, KeepAlivesHoldAPathThatCarriesOnlyAcknowledgements) {
  using namespace std::chrono_literals;
  testing::PairConfig cfg = keep_alives();
  // The server's path keep-alives come a little more often than the client's: each of them is
  // acknowledged before the client's own keep-alive falls due.
  cfg.server_transport->default_path_keep_alive_interval = 800ms;
  ConnectionPair p(cfg);
  const auto id = open_backup_path(p);
  ASSERT_TRUE(id);
  // The server pings the client's backup path; the client acknowledges on path 0, the path it
  // sends on. From then on, unless something breaks the cycle, the server's keep-alive on path 1
  // is the first timer due each time, and path 0 hears only acknowledgements.
  p.drive([] { return false; }, 100ms);
  p.s().packet_space(SpaceId::Data)->find(*id)->ping_pending = true;

  const Instant start = p.now();
  p.drive([&] { return false; }, 20s);
  ASSERT_GE(p.now(), start + 15s);
  for (const auto* side : {&p.client(), &p.server()}) {
    const char* who = side == &p.client() ? "client" : "server";
    EXPECT_FALSE(has_path_event<PathEvent::Abandoned>(*side, PathId::ZERO)) << who;
    EXPECT_FALSE(has_path_event<PathEvent::Abandoned>(*side, *id)) << who;
  }
  EXPECT_TRUE(p.c().state().is_established());
  EXPECT_TRUE(p.s().state().is_established());
}

// A quiet two-path connection: each path is pinged by one end per keep-alive interval, the two
// paths in the same wake, and the peer acknowledges both in one packet. Two ends that fall due
// together must part: left in step, both ends ping every path and acknowledge every ping.
TEST(EndToEndMultipath, AQuietConnectionPingsEachPathOncePerInterval) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool both_ends;  // both ends ping both paths at once, rather than one end one path
    bool grid;       // keep-alives fall due on a grid of the clock, at both ends the same
  };
  for (const Case& c : {Case{"both ends ping both paths together", true, false},
                        Case{"one end pings the backup path", false, false},
                        Case{"both ends together, keep-alives on a grid", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::PairConfig cfg = keep_alives();
    if (c.grid) {
      for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()}) {
        t->keep_alive_grid = 100ms;
        t->keep_alive_grid_phase = 30ms;
      }
    }
    ConnectionPair p(cfg);
    const auto id = open_backup_path(p);
    ASSERT_TRUE(id);
    p.drive([] { return false; }, 100ms);
    for (auto* side : {&p.c(), &p.s()}) {
      if (!c.both_ends && side == &p.c()) continue;
      for (PathId path : {PathId::ZERO, *id}) {
        if (!c.both_ends && path == PathId::ZERO) continue;
        side->packet_space(SpaceId::Data)->find(path)->ping_pending = true;
      }
    }
    // Time to settle, then a count over twenty intervals.
    p.drive([] { return false; }, 5s);
    auto pings = [&](PathId path) {
      return p.c().path_stats(path)->frame_tx.get(FrameStats::PING) +
             p.s().path_stats(path)->frame_tx.get(FrameStats::PING);
    };
    auto datagrams = [&] {
      return p.c().stats().udp_tx.datagrams + p.s().stats().udp_tx.datagrams;
    };
    const std::uint64_t pings0 = pings(PathId::ZERO), pings1 = pings(*id), sent = datagrams();
    p.drive([] { return false; }, 20s);
    EXPECT_LE(pings(PathId::ZERO) - pings0, 23u);
    EXPECT_LE(pings(*id) - pings1, 23u);
    EXPECT_GE(pings(*id) - pings1, 17u);
    // Two pings and one packet of acknowledgements an interval.
    EXPECT_LE(datagrams() - sent, 70u);
    for (const auto* side : {&p.client(), &p.server()}) {
      EXPECT_FALSE(has_path_event<PathEvent::Abandoned>(*side, PathId::ZERO));
      EXPECT_FALSE(has_path_event<PathEvent::Abandoned>(*side, *id));
    }
    if (c.grid) {
      for (Connection* side : {&p.c(), &p.s()}) {
        const auto at = side->timer_table().get(Timer::connection(ConnTimer::KeepAlive));
        ASSERT_TRUE(at);
        EXPECT_EQ((at->time_since_epoch() - 30ms) % 100ms, Duration::zero());
      }
    }
  }
}

// A keep-alive that asks for an immediate acknowledgement is answered as it arrives; a PING waits
// out the peer's ACK delay, a wake-up more at the peer for every keep-alive of an idle connection.
// Paths pinged together ask once, and are answered in one packet.
TEST(EndToEndMultipath, AKeepAliveIsAnsweredAsItArrivesWhenItAsksToBe) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool immediate;
    bool two_paths;
  };
  for (const Case& c : {Case{"PING", false, false}, Case{"IMMEDIATE_ACK", true, false},
                        Case{"IMMEDIATE_ACK, two paths", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::PairConfig cfg = keep_alives();
    for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()})
      t->keep_alive_immediate_ack = c.immediate;
    const Duration delay = cfg.link.one_way_delay;
    ConnectionPair* pair = nullptr;
    std::vector<std::pair<bool, Instant>> sends;  // by the client?, when
    cfg.link.on_send = [&](bool by_client, const SocketAddr&) {
      if (pair) sends.emplace_back(by_client, pair->now());
    };
    ConnectionPair p(cfg);
    pair = &p;
    std::vector<PathId> paths{PathId::ZERO};
    if (c.two_paths) {
      const auto id = open_backup_path(p);
      ASSERT_TRUE(id);
      paths.push_back(*id);
    } else {
      ASSERT_TRUE(p.handshake());
    }
    p.drive([] { return false; }, 5s);
    auto frames = [&](FrameStats::Counter kind) {
      std::uint64_t n = 0;
      for (PathId path : paths)
        n +=
            p.c().path_stats(path)->frame_tx.get(kind) + p.s().path_stats(path)->frame_tx.get(kind);
      return n;
    };
    const std::uint64_t pings0 = frames(FrameStats::PING);
    const std::uint64_t asks0 = frames(FrameStats::IMMEDIATE_ACK);
    sends.clear();
    p.drive([] { return false; }, 20s);
    const std::uint64_t pings = frames(FrameStats::PING) - pings0;
    const std::uint64_t asks = frames(FrameStats::IMMEDIATE_ACK) - asks0;
    // Sent the instant the other side's datagram arrived.
    std::uint64_t at_once = 0;
    for (const auto& [by_client, at] : sends) {
      at_once += std::ranges::any_of(
          sends, [&](const auto& o) { return o.first != by_client && o.second + delay == at; });
    }
    if (c.immediate) {
      EXPECT_EQ(pings, (paths.size() - 1) * asks);
      EXPECT_GE(asks, 17u);
      EXPECT_LE(asks, 23u);
      EXPECT_EQ(at_once, asks);
    } else {
      EXPECT_EQ(asks, 0u);
      EXPECT_GE(pings, 17u);
      EXPECT_EQ(at_once, 0u);
    }
    // Every path's keep-alive, and one packet that answers them.
    EXPECT_EQ(sends.size(), pings + 2 * asks + (c.immediate ? 0 : pings / paths.size()));
    for (const auto* side : {&p.client(), &p.server()})
      for (PathId path : paths) EXPECT_FALSE(has_path_event<PathEvent::Abandoned>(*side, path));
  }
}

// The connection's keep-alive and its paths' fall due together (always so on a grid), and their
// pings ask once: on the path whose ping is likeliest to arrive last, so that one answer
// acknowledges them all. That is the path kept in reserve (a relay's detour) whatever the RTT
// estimates say, which are poor when acknowledgements come back on another path; else the
// slowest.
TEST(EndToEndMultipath, KeepAlivesDueTogetherAskOnceOnThePathKeptInReserve) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool reserve;          // path 1 kept in reserve; both in use otherwise
    Duration rtt0, rtt1;   // smoothed RTTs of paths 0 and 1
    std::uint32_t asking;  // the path whose keep-alive asks
  };
  for (const Case& c : {Case{"reserve, quicker by its estimate", true, 30ms, 10ms, 1},
                        Case{"reserve, slower", true, 10ms, 30ms, 1},
                        Case{"both in use, path 0 slower", false, 30ms, 10ms, 0},
                        Case{"both in use, path 1 slower", false, 10ms, 30ms, 1}}) {
    SCOPED_TRACE(c.name);
    testing::PairConfig cfg = keep_alives();
    cfg.client_transport->keep_alive_immediate_ack = true;
    ConnectionPair p(cfg);
    const auto id = open_backup_path(p);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->value, 1u);
    Connection& conn = p.c();
    if (!c.reserve) {
      ASSERT_TRUE(conn.set_path_status(*id, PathStatus::Available));
    }
    conn.paths_.find(PathId::ZERO)->second.data.recovery.rtt.smoothed = c.rtt0;
    conn.paths_.find(*id)->second.data.recovery.rtt.smoothed = c.rtt1;
    const Instant due = p.now() + 1ms;
    conn.timers_.set(Timer::connection(ConnTimer::KeepAlive), due);
    for (PathId path : {PathId::ZERO, *id})
      conn.timers_.set(Timer::path(path, PathTimer::PathKeepAlive), due);
    conn.handle_timeout(due);
    PacketSpace& sp = *conn.packet_space(SpaceId::Data);
    for (PathId path : {PathId::ZERO, *id}) {
      const PacketNumberSpace& pns = *sp.find(path);
      const bool asks = path.value == c.asking;
      EXPECT_EQ(pns.immediate_ack_pending, asks) << "path " << path.value;
      EXPECT_EQ(pns.ping_pending, !asks) << "path " << path.value;
    }
  }
}

// Two ends that pinged together each send their acknowledgement about when the other's arrives.
// The postponement an answered ping earns must survive that packet, and must hold the
// connection's keep-alive (which pings every path) as well as the path's: otherwise both ends
// fall due together again and ping every path every interval, each ping crossing the other's.
TEST(EndToEndMultipath, AnAnsweredPingPostponesTheKeepAlivesPastTheNextPackets) {
  using namespace std::chrono_literals;
  ConnectionPair p(keep_alives(5s));
  ASSERT_TRUE(p.handshake());
  Connection& c = p.c();
  const Timer conn_ka = Timer::connection(ConnTimer::KeepAlive);
  const Timer path_ka = Timer::path(PathId::ZERO, PathTimer::PathKeepAlive);
  const Instant answered = p.now();
  c.path_ping_answered(answered, PathId::ZERO);
  const auto postponed = c.timer_table().get(path_ka);
  ASSERT_TRUE(postponed);
  const Duration extra = *postponed - (answered + 5s);
  ASSERT_GT(extra, 0us);
  EXPECT_LT(extra, 625ms);
  EXPECT_EQ(c.timer_table().get(conn_ka), postponed);
  // A packet sent or received within the postponement leaves both keep-alives where they are.
  c.reset_keep_alive(PathId::ZERO, answered + extra / 2);
  EXPECT_EQ(c.timer_table().get(path_ka), postponed);
  EXPECT_EQ(c.timer_table().get(conn_ka), postponed);
  // One past it re-arms both a whole interval on.
  const Instant later = answered + extra + 1ms;
  c.reset_keep_alive(PathId::ZERO, later);
  EXPECT_EQ(c.timer_table().get(path_ka), later + 5s);
  EXPECT_EQ(c.timer_table().get(conn_ka), later + 5s);

  // On a grid both keep-alives go to its instants, and an answered ping's a step past where a
  // receipt at the same time puts them: the peer, whose keep-alive our ping reset, still falls
  // due first.
  testing::PairConfig cfg = keep_alives(5s);
  for (auto* t : {cfg.client_transport.get(), cfg.server_transport.get()}) {
    t->keep_alive_grid = 500ms;
    t->keep_alive_grid_phase = 250ms;
  }
  ConnectionPair g(cfg);
  ASSERT_TRUE(g.handshake());
  auto on_grid = [](std::optional<Instant> at) {
    return at && (at->time_since_epoch() - 250ms) % 500ms == Duration::zero();
  };
  const Instant t = g.now() + 1s + 123us;
  g.c().reset_keep_alive(PathId::ZERO, t);
  const auto received = g.c().timer_table().get(path_ka);
  ASSERT_TRUE(on_grid(received));
  EXPECT_GE(*received, t + 5s);
  EXPECT_LT(*received, t + 5s + 500ms);
  EXPECT_EQ(g.c().timer_table().get(conn_ka), received);
  g.c().path_ping_answered(t, PathId::ZERO);
  const auto postponed_on_grid = g.c().timer_table().get(path_ka);
  ASSERT_TRUE(on_grid(postponed_on_grid));
  EXPECT_GE(*postponed_on_grid, *received + 500ms);
  EXPECT_EQ(g.c().timer_table().get(conn_ka), postponed_on_grid);
}

// A server inherits validation only for the addresses of a validated path; a path the client
// opens to another of the server's addresses is challenged by the server before it sends on it.
TEST(EndToEndMultipath, ServerValidatesAPathToAnotherOfItsAddresses) {
  const SocketAddr server_alias{Ipv4Addr{{10, 0, 1, 2}}, 7443};
  struct Case {
    const char* name;
    bool to_alias;
    bool validated_at_once;
  };
  for (const Case& c : {Case{"same addresses as path 0", false, true},
                        Case{"another server address", true, false}}) {
    testing::PairConfig cfg;
    cfg.client_transport->max_concurrent_multipath_paths = 4;
    cfg.server_transport->max_concurrent_multipath_paths = 4;
    cfg.link.route_by_destination = true;
    ConnectionPair p(cfg);
    p.server().aliases = {server_alias};
    ASSERT_TRUE(p.handshake()) << c.name;
    ASSERT_TRUE(p.drive([&] { return p.c().remote_cids_.count(1) != 0; })) << c.name;
    const NetworkPath to = c.to_alias ? NetworkPath::from_remote(server_alias) : p.server().address;
    auto id = p.c().open_path(to, PathStatus::Available, p.now());
    ASSERT_TRUE(id) << c.name;
    ASSERT_TRUE(p.drive([&] { return p.s().has_path(*id); })) << c.name;
    EXPECT_EQ(p.s().path_data(*id).validation.validated, c.validated_at_once) << c.name;

    ASSERT_TRUE(p.drive([&] { return p.s().path_data(*id).validation.validated; })) << c.name;
    const auto challenges = p.s().path_stats(*id)->frame_tx.get(FrameStats::PATH_CHALLENGE);
    EXPECT_EQ(challenges > 0, !c.validated_at_once) << c.name;
    EXPECT_EQ(has_path_event<PathEvent::Established>(p.server(), *id), !c.validated_at_once)
        << c.name;
    // The server sends on the path once it is its only Available one.
    ASSERT_TRUE(p.s().set_path_status(PathId::ZERO, PathStatus::Backup)) << c.name;
    ASSERT_TRUE(p.s().send_datagram(Bytes::copy_from("on the new path"), false)) << c.name;
    ASSERT_TRUE(p.drive([&] { return p.c().recv_datagram().has_value(); })) << c.name;
    EXPECT_EQ(p.c().path_stats(*id)->frame_rx.get(FrameStats::DATAGRAM), 1u) << c.name;
  }
}

struct Unrecoverable final : NetworkChangeHint {
  bool is_path_recoverable(PathId, const NetworkPath&) const override { return false; }
};

TEST(EndToEndMultipath, NetworkChangeWithAHintReopensThePath) {
  testing::PairConfig cfg;
  cfg.client_transport->max_concurrent_multipath_paths = 4;
  cfg.server_transport->max_concurrent_multipath_paths = 4;
  ConnectionPair p(cfg);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.drive([&] { return p.c().remote_cids_.count(1) != 0; }));

  const Unrecoverable hint;
  p.c().handle_network_change(&hint, p.now());
  EXPECT_TRUE(p.c().abandoned_paths().contains(0));
  ASSERT_TRUE(p.c().has_path(PathId{1}));

  // Traffic goes on over the new path; the server lets the old one go.
  ASSERT_TRUE(p.c().send_datagram(Bytes::copy_from("after the change"), false));
  ASSERT_TRUE(p.drive([&] { return p.s().recv_datagram().has_value(); }));
  ASSERT_TRUE(p.drive([&] { return p.s().abandoned_paths().contains(0); }));
  EXPECT_TRUE(p.s().has_path(PathId{1}));
  EXPECT_TRUE(p.c().state().is_established());
  EXPECT_TRUE(p.s().state().is_established());
}

}  // namespace
}  // namespace quorel_proto
