#include <gtest/gtest.h>

#include <string>

#include "quorel-proto/connection/receive_fixture.hpp"
#include "quorel-proto/testing/log_capture.hpp"

namespace quorel_proto {
namespace {

using testing::application_close;
using testing::cat;
using testing::connection_close;
using testing::ConnOptions;
using testing::frames;
using testing::kPeerAddr;
using testing::new_cid;
using testing::padding;
using testing::raw;
using testing::TestConn;

using Code = TransportErrorCode;

struct Outcome {
  std::optional<Code> code;  // none: accepted
  std::string reason;
  MaybeFrame frame;
};

void expect_outcome(const std::expected<void, TransportError>& r, const Outcome& want,
                    const std::string& name) {
  if (!want.code) {
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().debug());
    return;
  }
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_EQ(r.error().code, *want.code) << name << ": " << r.error().debug();
  EXPECT_EQ(r.error().reason, want.reason) << name;
  EXPECT_EQ(r.error().frame, want.frame) << name << ": " << r.error().frame.debug();
}

Outcome ok() {
  return {};
}
Outcome pv(std::string reason, MaybeFrame f = {}) {
  return {Code::PROTOCOL_VIOLATION, std::move(reason), f};
}

// ---- 0-RTT and 1-RTT frames: what the peer's frames close the connection with ----

struct OneRttCase {
  std::string name;
  crypto::Side side;
  std::vector<std::uint8_t> payload;
  Outcome want;
  bool zero_rtt = false;
};

TEST(OneRttFrames, RefusedFramesCarryTheirCodeTextAndFrameType) {
  const auto server = crypto::Side::Server;
  const auto client = crypto::Side::Client;
  const std::uint64_t kLimit60 = std::uint64_t{1} << 60;
  ArrayRangeSet one;
  one.insert(0, 1);
  const std::vector<OneRttCase> cases = {
      {"empty payload", server, {}, pv("packet payload is empty")},
      {"padding only", server, padding(20), ok()},
      {"unknown frame type",
       server,
       raw({0x21}),
       {Code::FRAME_ENCODING_ERROR, "invalid frame ID", MaybeFrame::unknown(0x21)}},
      {"truncated MAX_DATA",
       server,
       raw({0x10}),
       {Code::FRAME_ENCODING_ERROR, "unexpected end", MaybeFrame(FrameKind::MaxData)}},
      {"NEW_TOKEN to a server", server, frames({frame::NewToken{Bytes::copy_from("tok")}}),
       pv("client sent NEW_TOKEN")},
      {"empty NEW_TOKEN", client, raw({0x07, 0}), {Code::FRAME_ENCODING_ERROR, "empty token", {}}},
      {"HANDSHAKE_DONE to a server", server, frames({frame::HandshakeDone{}}),
       pv("client sent HANDSHAKE_DONE")},
      {"STOP_SENDING on a peer uni stream",
       server,
       frames({frame::StopSending{StreamId{2}, 0}}),
       {Code::STREAM_STATE_ERROR, "STOP_SENDING on recv-only stream", {}}},
      {"STOP_SENDING on an unopened local stream",
       server,
       frames({frame::StopSending{StreamId{1}, 0}}),
       {Code::STREAM_STATE_ERROR, "STOP_SENDING on unopened stream", {}}},
      {"STOP_SENDING on a peer bidi stream", server, frames({frame::StopSending{StreamId{0}, 0}}),
       ok()},
      {"STREAM_DATA_BLOCKED on a local uni stream",
       server,
       raw({0x15, 3, 0}),
       {Code::STREAM_STATE_ERROR, "STREAM_DATA_BLOCKED on send-only stream", {}}},
      {"STREAM_DATA_BLOCKED on a peer stream", server, raw({0x15, 0, 10}), ok()},
      {"DATA_BLOCKED", server, raw({0x14, 10}), ok()},
      {"STREAMS_BLOCKED at 2^60", server, frames({frame::StreamsBlocked{Dir::Bi, kLimit60}}), ok()},
      {"STREAMS_BLOCKED above 2^60",
       server,
       frames({frame::StreamsBlocked{Dir::Uni, kLimit60 + 1}}),
       {Code::FRAME_ENCODING_ERROR, "unrepresentable stream limit", {}}},
      {"ACK_FREQUENCY below 1 ms", server, frames({frame::AckFrequency{0, 2, 999, 1}}),
       pv("Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay")},
      {"ACK_FREQUENCY at 1 ms", server, frames({frame::AckFrequency{0, 2, 1000, 1}}), ok()},
      {"OBSERVED_ADDRESS not negotiated", server,
       frames({frame::ObservedAddr{1, IpAddr(Ipv4Addr{{1, 2, 3, 4}}), 9}}),
       pv("received OBSERVED_ADDRESS frame when not negotiated")},
      {"NEW_CONNECTION_ID retiring beyond itself",
       server,
       frames({new_cid(1, 2)}),
       {Code::FRAME_ENCODING_ERROR, "malformed", MaybeFrame(FrameKind::NewConnectionId)}},
      {"NEW_CONNECTION_ID past the queue",
       server,
       frames({new_cid(9, 0)}),
       {Code::CONNECTION_ID_LIMIT_ERROR, "", {}}},
      {"PATH_ACK without multipath", server,
       frames({frame::PathAckOut{PathId{0}, &one, 0, std::nullopt}}),
       pv("received PATH_ACK frame when multipath was not negotiated")},
      {"PATH_NEW_CONNECTION_ID without multipath", server, frames({new_cid(1, 0, PathId{1})}),
       pv("received PATH_NEW_CONNECTION_ID frame when multipath was not negotiated")},
      {"PATH_ABANDON without multipath", server,
       frames({frame::PathAbandon{PathId{0}, TransportErrorCode(0)}}),
       pv("received PATH_ABANDON frame when multipath was not negotiated")},
      {"PATH_STATUS_AVAILABLE without multipath", server,
       frames({frame::PathStatusAvailable{PathId{0}, 1}}),
       pv("received PATH_STATUS_AVAILABLE frame when multipath was not negotiated")},
      {"PATH_STATUS_BACKUP without multipath", server,
       frames({frame::PathStatusBackup{PathId{0}, 1}}),
       pv("received PATH_STATUS_BACKUP frame when multipath was not negotiated")},
      {"MAX_PATH_ID without multipath", server, frames({frame::MaxPathId{PathId{5}}}),
       pv("received MAX_PATH_ID frame when multipath was not negotiated")},
      {"PATHS_BLOCKED without multipath", server, frames({frame::PathsBlocked{PathId{1}}}),
       pv("received PATHS_BLOCKED frame when not multipath was not negotiated")},
      {"PATH_CIDS_BLOCKED without multipath", server,
       frames({frame::PathCidsBlocked{PathId{0}, 1}}),
       pv("received PATH_CIDS_BLOCKED frame when not multipath was not negotiated")},
      {"ADD_ADDRESS without the extension", client,
       frames({frame::AddAddress{1, IpAddr(Ipv4Addr{{1, 2, 3, 4}}), 9}}),
       pv("Nat traversal(ADD_ADDRESS): z9's nat traversal was not negotiated")},
      {"REACH_OUT without the extension", server,
       frames({frame::ReachOut{1, IpAddr(Ipv4Addr{{1, 2, 3, 4}}), 9}}),
       pv("Nat traversal(REACH_OUT): z9's nat traversal was not negotiated")},
      {"REMOVE_ADDRESS without the extension", client, frames({frame::RemoveAddress{1}}),
       pv("Nat traversal(REMOVE_ADDRESS): z9's nat traversal was not negotiated")},
      // 0-RTT packets.
      {"CRYPTO in 0-RTT", server, frames({frame::Crypto{0, Bytes::copy_from("x")}}),
       pv("illegal frame type in 0-RTT"), true},
      {"APPLICATION_CLOSE in 0-RTT", server, frames({application_close(1)}),
       pv("illegal frame type in 0-RTT"), true},
      {"OBSERVED_ADDRESS in 0-RTT", server,
       frames({frame::ObservedAddr{1, IpAddr(Ipv4Addr{{1, 2, 3, 4}}), 9}}),
       pv("illegal frame type in 0-RTT"), true},
      {"transport CONNECTION_CLOSE in 0-RTT", server, frames({connection_close(0)}), ok(), true},
      {"PING in 0-RTT", server, frames({frame::Ping{}}), ok(), true},
  };
  for (const auto& c : cases) {
    TestConn t(ConnOptions{.side = c.side});
    expect_outcome(t.receive(c.payload, kPeerAddr, PathId::ZERO, c.zero_rtt), c.want, c.name);
  }
}

TEST(OneRttFrames, FramesBeforeARefusedOneStayApplied) {
  TestConn t;
  auto r = t.receive(cat({frames({frame::MaxData{5000}}), frames({frame::HandshakeDone{}}),
                          frames({frame::MaxData{9000}})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(t->stats().frame_rx.get(FrameStats::MAX_DATA), 1u);
  // The refused frame is counted, the one after it is never read.
  EXPECT_EQ(t->stats().frame_rx.get(FrameStats::HANDSHAKE_DONE), 1u);
}

TEST(OneRttFrames, ProbingAndAckElicitingFlagsFollowTheFrames) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
    bool ack_eliciting;
  };
  ArrayRangeSet none;
  const std::vector<Case> cases = {
      {"padding only", padding(10), false},
      {"ping", frames({frame::Ping{}}), true},
      {"challenge and padding", cat({frames({frame::PathChallenge{7}}), padding(5)}), true},
      {"connection close", frames({connection_close(0)}), false},
  };
  for (const auto& c : cases) {
    TestConn t;
    ASSERT_TRUE(t.receive(c.payload)) << c.name;
    const auto& pns = t->space(SpaceId::Data)->for_path(PathId::ZERO);
    EXPECT_EQ(pns.pending_acks.ack_eliciting_since_last_ack_sent, c.ack_eliciting ? 1u : 0u)
        << c.name;
    EXPECT_EQ(t->timer_table().is_set(Timer::path(PathId::ZERO, PathTimer::MaxAckDelay)),
              c.ack_eliciting)
        << c.name;
    // The packet is owed an acknowledgement in every case.
    EXPECT_FALSE(pns.pending_acks.ranges.empty()) << c.name;
  }
}

TEST(OneRttFrames, PeerCloseDrainsAfterTheLastFrame) {
  TestConn t;
  ASSERT_TRUE(t.receive(
      cat({frames({connection_close(0xa, "first")}), frames({application_close(7, "second")}),
           frames({frame::MaxData{1 << 20}})})));
  EXPECT_EQ(t->state().kind(), State::Kind::Draining);
  // Frames after the closes were still applied, and the later close is the error.
  EXPECT_EQ(t->stats().frame_rx.get(FrameStats::MAX_DATA), 1u);
  State s = t->state_;
  auto e = s.take_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ConnectionError::Kind::ApplicationClosed);
  EXPECT_TRUE(t->send_close_);
}

TEST(OneRttFrames, AckFrequencyStaleSequenceIgnoredRefusedOneStillMovesIt) {
  TestConn t;
  ASSERT_TRUE(t.receive(frames({frame::AckFrequency{5, 3, 2000, 1}})));
  EXPECT_EQ(t->max_ack_delay_, std::chrono::milliseconds(2));
  // Same sequence, even with an illegal delay: stale, ignored.
  ASSERT_TRUE(t.receive(frames({frame::AckFrequency{5, 3, 10, 1}})));
  auto r = t.receive(frames({frame::AckFrequency{6, 3, 999, 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(t->recovery_state().ack_frequency.last_ack_frequency_sequence, 6u);
  EXPECT_EQ(t->space(SpaceId::Data)->for_path(PathId::ZERO).pending_acks.ack_eliciting_threshold,
            3u);
}

TEST(OneRttFrames, ImmediateAckAsksEveryPathForAnAck) {
  TestConn t;
  ASSERT_TRUE(t.receive(frames({frame::ImmediateAck{}})));
  EXPECT_TRUE(t->space(SpaceId::Data)->for_path(PathId::ZERO).pending_acks.immediate_ack_required);
}

TEST(OneRttFrames, PathChallengeOnTheActivePathProvokesANonProbingPacket) {
  {
    TestConn t;
    ASSERT_TRUE(t.receive(frames({frame::PathChallenge{0x1234}})));
    const auto& pns = t->space(SpaceId::Data)->for_path(PathId::ZERO);
    ASSERT_EQ(pns.path_responses.entries().size(), 1u);
    EXPECT_EQ(pns.path_responses.entries()[0].token, 0x1234u);
    EXPECT_TRUE(pns.ping_pending);
  }
  {
    TestConn t;
    t->peer_params_.min_ack_delay = 1000;
    ASSERT_TRUE(t.receive(frames({frame::PathChallenge{1}})));
    EXPECT_TRUE(t->space(SpaceId::Data)->for_path(PathId::ZERO).immediate_ack_pending);
  }
  {
    TestConn t;
    ASSERT_TRUE(t.receive(frames({frame::PathChallenge{2}}), testing::kPeerElsewhere));
    const auto& pns = t->space(SpaceId::Data)->for_path(PathId::ZERO);
    EXPECT_EQ(pns.path_responses.entries().size(), 1u);
    EXPECT_FALSE(pns.ping_pending);
    EXPECT_FALSE(pns.immediate_ack_pending);
  }
}

TEST(OneRttFrames, PathResponseValidatesOnlyTheChallengedAddress) {
  TestConn t;
  PathData& d = t->path_data_mut(PathId::ZERO);
  d.validation.validated = false;
  d.validation.challenges[77] = {NetworkPath::from_remote(kPeerAddr), t.now};
  d.validation.challenges[78] = {NetworkPath::from_remote(testing::kPeerElsewhere), t.now};
  // Unknown token, then a token sent elsewhere: nothing validated.
  ASSERT_TRUE(t.receive(frames({frame::PathResponse{5}})));
  ASSERT_TRUE(t.receive(frames({frame::PathResponse{78}})));
  EXPECT_FALSE(t->path_data(PathId::ZERO).validation.validated);
  ASSERT_TRUE(t.receive(frames({frame::PathResponse{77}})));
  EXPECT_TRUE(t->path_data(PathId::ZERO).validation.validated);
  EXPECT_FALSE(t->timer_table().is_set(Timer::path(PathId::ZERO, PathTimer::PathValidationFailed)));
}

TEST(OneRttFrames, HandshakeDoneConfirmsTheClientOnce) {
  TestConn t(ConnOptions{.side = crypto::Side::Client, .established = false});
  Connection& c = *t;
  c.state_.move_to_established();
  c.keys_.space(SpaceId::Handshake) =
      crypto::initial_keys(crypto::KeySchedule::V1, t.remote_cid, crypto::Side::Client);
  ASSERT_TRUE(t.receive(frames({frame::HandshakeDone{}})));
  ASSERT_TRUE(t.receive(frames({frame::HandshakeDone{}})));
  std::size_t confirmed = 0;
  for (const Event& e : c.events_)
    confirmed += std::holds_alternative<Event::HandshakeConfirmed>(e.v);
  EXPECT_EQ(confirmed, 1u);
  EXPECT_FALSE(c.keys_.space(SpaceId::Handshake));
}

TEST(OneRttFrames, DatagramReachesTheApplication) {
  TestConn t;
  ASSERT_TRUE(t.receive(frames({frame::Datagram{Bytes::copy_from("overlay packet")}})));
  auto d = t->recv_datagram();
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->data(), d->data() + d->size()), "overlay packet");
  bool event = false;
  for (const Event& e : t->events_)
    event = event || std::holds_alternative<Event::DatagramReceived>(e.v);
  EXPECT_TRUE(event);
}

// ---- connection IDs ----

TEST(NewConnectionId, AcceptedIdRetiresOlderOnesAndUpdatesTheResetToken) {
  TestConn t;
  ASSERT_TRUE(t.receive(frames({new_cid(1, 0)})));
  ASSERT_TRUE(t.receive(frames({new_cid(2, 2)})));
  const auto& retire = t->space(SpaceId::Data)->pending.retire_cids;
  ASSERT_EQ(retire.size(), 2u);
  EXPECT_EQ(retire[0], (std::pair{PathId::ZERO, std::uint64_t{0}}));
  EXPECT_EQ(retire[1], (std::pair{PathId::ZERO, std::uint64_t{1}}));
  ASSERT_TRUE(t->peer_params().stateless_reset_token);
  EXPECT_EQ(*t->peer_params().stateless_reset_token, new_cid(2, 2).reset_token);
}

TEST(NewConnectionId, RetirementsThatWouldQueuePast50Fail) {
  for (const std::size_t queued : {std::size_t{48}, std::size_t{49}}) {
    TestConn t(ConnOptions{.side = crypto::Side::Client});
    ASSERT_TRUE(t.receive(frames({new_cid(1, 0)})));
    auto& pending = t->spaces_[2]->pending.retire_cids;
    for (std::size_t i = 0; i < queued; ++i) pending.emplace_back(PathId{3}, i);
    // Retiring 0 and 1 brings the queue to queued + 2.
    auto r = t.receive(frames({new_cid(2, 2)}));
    if (queued + 2 <= 50) {
      EXPECT_TRUE(r) << queued;
      EXPECT_EQ(pending.size(), 50u);
    } else {
      ASSERT_FALSE(r) << queued;
      EXPECT_EQ(r.error().code, Code::CONNECTION_ID_LIMIT_ERROR);
      EXPECT_EQ(r.error().reason, "queued too many retired CIDs");
      EXPECT_EQ(pending.size(), queued);
    }
  }
}

TEST(NewConnectionId, AlreadyRetiredIdsCannotGrowTheRetireQueue) {
  TestConn t;
  // Jump far ahead: everything below 100 is retired.
  ASSERT_TRUE(t.receive(frames({new_cid(100, 100)})));
  const auto& pending = t->space(SpaceId::Data)->pending.retire_cids;
  const std::size_t after_jump = pending.size();
  // A repeated frame for a retired ID is answered once.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.receive(frames({new_cid(7, 0)})));
  EXPECT_EQ(pending.size(), after_jump + 1);
  // Distinct retired IDs fill the queue to its bound, then close the connection.
  std::optional<TransportError> failure;
  for (std::uint64_t seq = 8; seq < 100 && !failure; ++seq) {
    if (auto r = t.receive(frames({new_cid(seq, 0)})); !r) failure = r.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Code::CONNECTION_ID_LIMIT_ERROR);
  EXPECT_EQ(failure->reason, "queued too many retired CIDs");
  EXPECT_LE(pending.size(), Connection::kMaxPendingRetirements);
}

TEST(NewConnectionId, ServerMovesOffTheClientsFirstIdAtOnce) {
  TestConn t;
  ASSERT_TRUE(t.receive(frames({new_cid(1, 0)})));
  EXPECT_EQ(t->remote_cids_.at(0).active(), new_cid(1, 0).id);
  const auto& retire = t->space(SpaceId::Data)->pending.retire_cids;
  ASSERT_EQ(retire.size(), 1u);
  EXPECT_EQ(retire[0].second, 0u);
}

TEST(RetireConnectionId, UnknownPathOnlyLoggedKnownPathAsksForAReplacement) {
  TestConn t;
  t->endpoint_events_.clear();
  ASSERT_TRUE(t.receive(frames({frame::RetireConnectionId{PathId{2}, 0}})));
  EXPECT_TRUE(t->endpoint_events_.empty());
  ASSERT_TRUE(t.receive(frames({frame::RetireConnectionId{std::nullopt, 0}})));
  ASSERT_EQ(t->endpoint_events_.size(), 1u);
  const auto* e = std::get_if<EndpointEvent::RetireConnectionId>(&t->endpoint_events_.back().v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sequence, 0u);
  EXPECT_TRUE(e->allow_more_cids);
  // A sequence number never issued is the peer's fault.
  auto r = t.receive(frames({frame::RetireConnectionId{std::nullopt, 40}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::PROTOCOL_VIOLATION);
}

// ---- values a peer controls never stop the program ----

TEST(PeerValues, HugeDelaysAndLimitsSaturate) {
  TestConn t;
  TransportParameters p = t->peer_params();
  p.max_idle_timeout = (std::uint64_t{1} << 62) - 1;
  p.ack_delay_exponent = 20;
  p.max_ack_delay = (std::uint64_t{1} << 14) - 1;
  p.min_ack_delay = (std::uint64_t{1} << 62) - 1;
  t->set_peer_params(p);
  // A sent packet for the peer to acknowledge with the largest delay it can write.
  auto& pns = t->spaces_[2]->for_path(PathId::ZERO);
  pns.next_packet_number = 1;
  SentPacket sp;
  sp.time_sent = t.now;
  sp.size = 100;
  sp.ack_eliciting = true;
  pns.sent_packets.insert(0, std::move(sp));
  ArrayRangeSet ranges;
  ranges.insert(0, 1);
  t.now += std::chrono::milliseconds(30);
  ASSERT_TRUE(t.receive(
      cat({frames({frame::AckFrequency{0, 1, (std::uint64_t{1} << 62) - 1, 1}}),
           frames({frame::AckOut{&ranges, (std::uint64_t{1} << 62) - 1, std::nullopt}})})));
  ASSERT_TRUE(t.receive(frames({frame::Ping{}})));
  auto deadline = t->timer_table().get(Timer::path(PathId::ZERO, PathTimer::MaxAckDelay));
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, t.now);
  EXPECT_TRUE(t->poll_timeout());
  // A min_ack_delay above any delay we could ask for is simply what we ask for.
  EXPECT_NO_FATAL_FAILURE(t->recovery_state().ack_frequency.should_send_ack_frequency(
      std::chrono::milliseconds(10), std::nullopt, p.min_ack_delay));
}

// ---- multipath frames ----

TEST(MultipathFrames, LimitsAtAndAboveTheLocalMaximum) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
    Outcome want;
  };
  // Local maximum path id: 4 concurrent paths - 1 = 3.
  const std::vector<Case> cases = {
      {"PATH_NEW_CONNECTION_ID at the maximum", frames({new_cid(0, 0, PathId{3})}), ok()},
      {"PATH_NEW_CONNECTION_ID above it", frames({new_cid(0, 0, PathId{4})}),
       pv("PATH_NEW_CONNECTION_ID contains path_id exceeding current max")},
      {"PATHS_BLOCKED at the maximum", frames({frame::PathsBlocked{PathId{3}}}), ok()},
      {"PATHS_BLOCKED above it", frames({frame::PathsBlocked{PathId{4}}}),
       pv("PATHS_BLOCKED maximum path identifier was larger than local maximum")},
      {"PATH_CIDS_BLOCKED for a path without CID state",
       frames({frame::PathCidsBlocked{PathId{2}, 9}}), ok()},
      {"PATH_CIDS_BLOCKED above the maximum", frames({frame::PathCidsBlocked{PathId{4}, 0}}),
       pv("PATH_CIDS_BLOCKED path identifier was larger than local maximum")},
      {"PATH_CIDS_BLOCKED ahead of what we issued", frames({frame::PathCidsBlocked{PathId{0}, 5}}),
       pv("PATH_CIDS_BLOCKED next sequence number larger than in local state")},
      {"PATH_CIDS_BLOCKED at the next one", frames({frame::PathCidsBlocked{PathId{0}, 1}}), ok()},
  };
  for (const auto& c : cases) {
    TestConn t(ConnOptions{.multipath = true});
    ASSERT_EQ(t->local_max_path_id(), 3u);
    expect_outcome(t.receive(c.payload), c.want, c.name);
  }
}

// The peer may wait for at most the sequence number after the highest one it can still use,
// not the one after the highest we ever issued.
TEST(MultipathFrames, PathCidsBlockedIsMeasuredAgainstTheActiveIds) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> retired;  // of the issued 0 .. 3
    std::uint64_t next_seq;
    Outcome want;
  };
  const std::string ahead = "PATH_CIDS_BLOCKED next sequence number larger than in local state";
  const std::vector<Case> cases = {
      {"all active, after the highest", {}, 4, ok()},
      {"all active, beyond it", {}, 5, pv(ahead)},
      {"highest retired, after it", {3}, 4, pv(ahead)},
      {"highest retired, after the highest active", {3}, 3, ok()},
      {"none active counts as 0, next 1", {0, 1, 2, 3}, 1, ok()},
      {"none active counts as 0, next 2", {0, 1, 2, 3}, 2, pv(ahead)},
  };
  for (const auto& c : cases) {
    TestConn t(ConnOptions{.multipath = true});
    std::vector<CidState::IssuedCid> ids;
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      const auto f = new_cid(seq, 0);
      ids.push_back({seq, f.id, f.reset_token});
    }
    t->local_cid_state_.at(0).new_cids(ids, t.now);
    for (std::uint64_t seq : c.retired)
      ASSERT_TRUE(t.receive(frames({frame::RetireConnectionId{std::nullopt, seq}}))) << c.name;
    expect_outcome(t.receive(frames({frame::PathCidsBlocked{PathId::ZERO, c.next_seq}})), c.want,
                   c.name);
  }
}

TEST(MultipathFrames, IssuedCidsForAnAbandonedPathAreIgnored) {
  TestConn t(ConnOptions{.multipath = true});
  t->rs_.abandoned.insert(2);
  ASSERT_TRUE(t.receive(frames({new_cid(0, 0, PathId{2})})));
  EXPECT_FALSE(t->remote_cids_.count(2));
}

TEST(MultipathFrames, PathStatusForUnknownPathStillReported) {
  TestConn t(ConnOptions{.multipath = true});
  ASSERT_TRUE(t.receive(frames({frame::PathStatusBackup{PathId{2}, 1}})));
  ASSERT_FALSE(t->events_.empty());
  const auto* pe = std::get_if<PathEvent>(&t->events_.back().v);
  ASSERT_TRUE(pe);
  const auto* rs = std::get_if<PathEvent::RemoteStatus>(&pe->v);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->id, PathId{2});
  EXPECT_EQ(rs->status, PathStatus::Backup);
}

TEST(MultipathFrames, MaxPathIdRequestsCidsOnlyUpToTheLocalMaximum) {
  TestConn t(ConnOptions{.multipath = true});
  t->issue_cids_for_new_paths(t.now);
  t->endpoint_events_.clear();
  const std::uint32_t remote = t->remote_max_path_id();
  ASSERT_TRUE(t.receive(frames({frame::MaxPathId{PathId{remote}}})));
  EXPECT_TRUE(t->endpoint_events_.empty());
  // Only the local maximum (3) bounds the request; the remote allowed 3 already.
  t->local_max_path_id_ = 6;
  ASSERT_TRUE(t.receive(frames({frame::MaxPathId{PathId{10}}})));
  std::vector<std::uint32_t> asked;
  for (const auto& e : t->endpoint_events_) {
    if (const auto* n = std::get_if<EndpointEvent::NeedIdentifiers>(&e.v)) {
      asked.push_back(n->path_id.value);
      EXPECT_EQ(n->count, 8u);
    }
  }
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{4, 5, 6}));
  EXPECT_EQ(t->remote_max_path_id(), 10u);
}

TEST(MultipathFrames, PathAbandonTwiceDrainsAndRaisesTheLimitOnce) {
  TestConn t(ConnOptions{.multipath = true});
  t->ensure_remote_path(PathId{1}, NetworkPath::from_remote(testing::kPeerElsewhere), t.now,
                        std::nullopt);
  const std::uint32_t before = t->local_max_path_id();
  ASSERT_TRUE(t.receive(frames({frame::PathAbandon{PathId{1}, TransportErrorCode(0)}})));
  EXPECT_EQ(t->local_max_path_id(), before + 1);
  const auto drained = t->timer_table().get(Timer::path(PathId{1}, PathTimer::PathDrained));
  ASSERT_TRUE(drained);
  t.now += std::chrono::milliseconds(5);
  ASSERT_TRUE(t.receive(frames({frame::PathAbandon{PathId{1}, TransportErrorCode(0)}})));
  EXPECT_EQ(t->local_max_path_id(), before + 1);
  EXPECT_EQ(t->timer_table().get(Timer::path(PathId{1}, PathTimer::PathDrained)), drained);
}

TEST(MultipathFrames, AbandonAtTheLargestPathIdLeavesTheLimit) {
  TestConn t(ConnOptions{.multipath = true});
  t->ensure_remote_path(PathId{1}, NetworkPath::from_remote(testing::kPeerElsewhere), t.now,
                        std::nullopt);
  t->local_max_path_id_ = UINT32_MAX;
  ASSERT_TRUE(t.receive(frames({frame::PathAbandon{PathId{1}, TransportErrorCode(0)}})));
  EXPECT_EQ(t->local_max_path_id(), UINT32_MAX);
}

// ---- NAT-traversal frames ----

TEST(NatTraversalFrames, RoleDecidesWhoMaySendWhat) {
  struct Case {
    std::string name;
    crypto::Side side;
    std::vector<std::uint8_t> payload;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"REACH_OUT to a client", crypto::Side::Client,
       frames({frame::ReachOut{1, IpAddr(Ipv4Addr{{203, 0, 113, 5}}), 9000}}),
       pv("Nat traversal(REACH_OUT): Not allowed for this endpoint's connection side")},
      {"ADD_ADDRESS to a server", crypto::Side::Server,
       frames({frame::AddAddress{1, IpAddr(Ipv4Addr{{203, 0, 113, 5}}), 9000}}),
       pv("Nat traversal(ADD_ADDRESS): Not allowed for this endpoint's connection side")},
      {"REMOVE_ADDRESS to a server", crypto::Side::Server, frames({frame::RemoveAddress{1}}),
       pv("Nat traversal(REMOVE_ADDRESS): Not allowed for this endpoint's connection side")},
      {"ADD_ADDRESS to a client", crypto::Side::Client,
       frames({frame::AddAddress{1, IpAddr(Ipv4Addr{{203, 0, 113, 5}}), 9000}}), ok()},
      {"REACH_OUT to a server", crypto::Side::Server,
       frames({frame::ReachOut{1, IpAddr(Ipv4Addr{{203, 0, 113, 5}}), 9000}}), ok()},
  };
  for (const auto& c : cases) {
    TestConn t(ConnOptions{.side = c.side, .multipath = true, .nat_traversal = true});
    ASSERT_TRUE(t->nat_traversal_.negotiated()) << c.name;
    expect_outcome(t.receive(c.payload), c.want, c.name);
  }
}

TEST(NatTraversalFrames, AddedAndRemovedAddressesReachTheApplication) {
  TestConn t(ConnOptions{.side = crypto::Side::Client, .multipath = true, .nat_traversal = true});
  const SocketAddr a{Ipv4Addr{{203, 0, 113, 5}}, 9000};
  ASSERT_TRUE(t.receive(frames({frame::AddAddress{1, a.ip, a.port}})));
  ASSERT_TRUE(t.receive(frames({frame::RemoveAddress{1}})));
  std::vector<NatTraversalEvent> got;
  for (const Event& e : t->events_) {
    if (const auto* n = std::get_if<NatTraversalEvent>(&e.v)) got.push_back(*n);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (NatTraversalEvent{NatTraversalEvent::Kind::AddressAdded, a}));
  EXPECT_EQ(got[1], (NatTraversalEvent{NatTraversalEvent::Kind::AddressRemoved, a}));
}

TEST(NatTraversalFrames, ReachOutArmsTheProbeRetry) {
  TestConn t(ConnOptions{.side = crypto::Side::Server, .multipath = true, .nat_traversal = true});
  ASSERT_TRUE(t.receive(frames({frame::ReachOut{1, IpAddr(Ipv4Addr{{203, 0, 113, 5}}), 9000}})));
  EXPECT_TRUE(t->timer_table().is_set(Timer::connection(ConnTimer::NatTraversalProbeRetry)));
}

TEST(NatTraversalFrames, AddAddressReusingASequenceNumberWarnsAndReplacesTheCandidate) {
  TestConn t(ConnOptions{.side = crypto::Side::Client, .multipath = true, .nat_traversal = true});
  testing::LogCapture log("quorel_proto::connection=warn");
  const SocketAddr a{Ipv4Addr{{203, 0, 113, 5}}, 9000};
  const SocketAddr b{Ipv4Addr{{203, 0, 113, 6}}, 9000};
  const SocketAddr a_other_port{a.ip, 9001};
  struct Step {
    const char* name;
    std::uint64_t seq;
    SocketAddr addr;
    bool warns;
    std::optional<SocketAddr> added;
    std::vector<SocketAddr> candidates;
  };
  const std::vector<Step> steps = {
      {"new number", 1, a, false, a, {a}},
      {"same number, same address", 1, a, false, std::nullopt, {a}},
      {"same number, another address", 1, b, true, b, {b}},
      {"same number, another port", 1, a_other_port, true, a_other_port, {a_other_port}},
      {"another number, a known address",
       2,
       a_other_port,
       false,
       a_other_port,
       {a_other_port, a_other_port}},
  };
  for (const Step& s : steps) {
    const std::size_t warned = log.count("server sent illegal ADD_ADDRESS frame");
    t->events_.clear();
    ASSERT_TRUE(t.receive(frames({frame::AddAddress{s.seq, s.addr.ip, s.addr.port}}))) << s.name;
    const auto lines = log.matching("server sent illegal ADD_ADDRESS frame");
    EXPECT_EQ(lines.size() - warned, s.warns ? 1u : 0u) << s.name;
    if (s.warns && !lines.empty()) {
      EXPECT_NE(lines.back().find("addr=\"" + to_string(s.addr) + "\""), std::string::npos)
          << s.name << ": " << lines.back();
    }
    std::optional<SocketAddr> added;
    for (const Event& e : t->events_) {
      if (const auto* n = std::get_if<NatTraversalEvent>(&e.v)) {
        if (n->kind == NatTraversalEvent::Kind::AddressAdded) added = n->address;
      }
    }
    EXPECT_EQ(added, s.added) << s.name;
    EXPECT_EQ(*t->nat_traversal_.remote_addresses(), s.candidates) << s.name;
  }
}

TEST(NatTraversalRound, ErrorsInOrderAndTheProbedAddresses) {
  const SocketAddr local{Ipv4Addr{{192, 0, 2, 1}}, 5000};
  const SocketAddr candidate{Ipv4Addr{{203, 0, 113, 5}}, 9000};
  using K = NatExtensionError::Kind;
  struct Case {
    const char* name;
    crypto::Side side;
    bool nat_traversal;
    bool closed;
    bool with_local_address;
    std::optional<K> error;
  };
  const std::vector<Case> cases = {
      {"closed, not negotiated", crypto::Side::Client, false, true, true, K::Closed},
      {"closed server", crypto::Side::Server, true, true, false, K::Closed},
      {"closed client", crypto::Side::Client, true, true, true, K::Closed},
      {"not negotiated", crypto::Side::Client, false, false, true, K::ExtensionNotNegotiated},
      {"server", crypto::Side::Server, true, false, false, K::WrongConnectionSide},
      {"client without local address", crypto::Side::Client, true, false, false,
       K::NotEnoughAddresses},
      {"client", crypto::Side::Client, true, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    TestConn t(ConnOptions{.side = c.side, .multipath = true, .nat_traversal = c.nat_traversal});
    if (c.side == crypto::Side::Client && c.nat_traversal) {
      ASSERT_TRUE(t.receive(frames({frame::AddAddress{0, candidate.ip, candidate.port}})))
          << c.name;
    }
    if (c.with_local_address && c.nat_traversal) {
      ASSERT_TRUE(t->add_nat_traversal_address(local)) << c.name;
    }
    if (c.closed) t->close(t.now, VarInt::from_u32(0), Bytes());
    auto r = t->initiate_nat_traversal_round(t.now);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
      EXPECT_TRUE(t->space(SpaceId::Data)->pending.reach_out.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, std::vector<SocketAddr>{candidate}) << c.name;
    EXPECT_EQ(t->space(SpaceId::Data)->pending.reach_out, std::vector<SocketAddr>{local}) << c.name;
  }
}

// ---- Initial and Handshake packets ----

TEST(HandshakeFrames, OnlyHandshakeFramesAreAccepted) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
    Outcome want;
    bool ack_eliciting = false;
  };
  ArrayRangeSet one;
  one.insert(0, 1);
  const std::vector<Case> cases = {
      {"empty", {}, pv("packet payload is empty")},
      {"padding only", padding(30), ok(), false},
      {"ping and padding", cat({frames({frame::Ping{}}), padding(10)}), ok(), true},
      {"crypto", frames({frame::Crypto{0, Bytes::copy_from("hello")}}), ok(), true},
      {"NEW_TOKEN", frames({frame::NewToken{Bytes::copy_from("t")}}),
       pv("illegal frame type in handshake", MaybeFrame(FrameKind::NewToken))},
      {"HANDSHAKE_DONE", frames({frame::HandshakeDone{}}),
       pv("illegal frame type in handshake", MaybeFrame(FrameKind::HandshakeDone))},
      {"STREAM", frames({frame::StreamHeader{StreamId{0}, 0, 0, true, true}}),
       pv("illegal frame type in handshake",
          MaybeFrame(FrameType::stream(FrameType::kStreamFin | FrameType::kStreamLen)))},
      {"PATH_ACK", frames({frame::PathAckOut{PathId{0}, &one, 0, std::nullopt}}),
       pv("illegal frame type in handshake")},
      {"OBSERVED_ADDRESS", frames({frame::ObservedAddr{1, IpAddr(Ipv4Addr{{1, 2, 3, 4}}), 9}}),
       pv("illegal frame type in handshake")},
      {"malformed",
       raw({0x06, 0}),
       {Code::FRAME_ENCODING_ERROR, "unexpected end", MaybeFrame(FrameKind::Crypto)}},
  };
  for (bool handshake : {false, true}) {
    for (const auto& c : cases) {
      TestConn t(ConnOptions{.established = false});
      Packet p = t.long_packet(c.payload, handshake);
      const SpaceId space = handshake ? SpaceId::Handshake : SpaceId::Initial;
      auto r = t->process_early_payload(t.now, PathId::ZERO, p);
      expect_outcome(r, c.want, c.name + (handshake ? " (Handshake)" : " (Initial)"));
      if (r) {
        EXPECT_EQ(t->space(space)->for_path(PathId::ZERO).pending_acks.immediate_ack_required,
                  c.ack_eliciting)
            << c.name;
      }
    }
  }
}

TEST(HandshakeFrames, CloseEndsThePacketUnreadAndUnacknowledged) {
  TestConn t(ConnOptions{.established = false});
  Packet p = t.long_packet(cat({frames({frame::Crypto{0, Bytes::copy_from("abc")}}),
                                frames({connection_close(0)}), frames({frame::Ping{}})}),
                           true);
  ASSERT_TRUE(t->process_early_payload(t.now, PathId::ZERO, p));
  EXPECT_EQ(t->state().kind(), State::Kind::Draining);
  ASSERT_EQ(t.session->fed.size(), 1u);
  EXPECT_EQ(t->stats().frame_rx.get(FrameStats::PING), 0u);
  EXPECT_FALSE(
      t->space(SpaceId::Handshake)->for_path(PathId::ZERO).pending_acks.immediate_ack_required);
}

TEST(HandshakeFrames, CryptoDataAtOldLevelsAndPastTheBuffer) {
  // Retransmitted bytes already read at an old level pass; new ones fail.
  TestConn t(ConnOptions{.established = false});
  ASSERT_TRUE(t->read_crypto(SpaceId::Initial, frame::Crypto{0, Bytes::copy_from("abcd")}, 100));
  t->highest_space_ = SpaceId::Handshake;
  EXPECT_TRUE(t->read_crypto(SpaceId::Initial, frame::Crypto{0, Bytes::copy_from("abcd")}, 100));
  auto late = t->read_crypto(SpaceId::Initial, frame::Crypto{0, Bytes::copy_from("abcde")}, 100);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(late.error().reason, "new data at unexpected encryption level");

  const std::uint64_t limit = t->config_->crypto_buffer_size;
  EXPECT_TRUE(
      t->read_crypto(SpaceId::Handshake, frame::Crypto{limit - 1, Bytes::copy_from("x")}, 100));
  auto over = t->read_crypto(SpaceId::Handshake, frame::Crypto{limit, Bytes::copy_from("x")}, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Code::CRYPTO_BUFFER_EXCEEDED);
}

}  // namespace
}  // namespace quorel_proto
