/*
 * Checks the exact error texts, the order in which next_event drains its sources, and the
 * bookkeeping of path statistics. The event test feeds next_event from a queue and two callbacks
 * that each give up their value once. The statistics tests fill counters by hand and then look at
 * totals, removal and the upper limit of the counters.
 */
#include "quorel-proto/connection/errors.hpp"

#include <gtest/gtest.h>

#include "quorel-proto/connection/events.hpp"
#include "quorel-proto/connection/stats.hpp"

namespace quorel_proto {
namespace {

TEST(ConnectionError, DisplayTexts) {
  EXPECT_EQ(ConnectionError::version_mismatch().to_string(),
            "peer doesn't implement any supported version");
  EXPECT_EQ(ConnectionError::reset().to_string(), "reset by peer");
  EXPECT_EQ(ConnectionError::timed_out().to_string(), "timed out");
  EXPECT_EQ(ConnectionError::locally_closed().to_string(), "closed");
  EXPECT_EQ(ConnectionError::cids_exhausted().to_string(), "CIDs exhausted");
  const TransportError bare(TransportErrorCode::PROTOCOL_VIOLATION, "");
  EXPECT_EQ(ConnectionError::transport(bare).to_string(),
            TransportErrorCode::PROTOCOL_VIOLATION.description());
  EXPECT_EQ(ConnectionError::timed_out().debug(), "TimedOut");
  // Only the prefix is checked, since the rest of the text comes from the close frame's own
  // to_string().
  EXPECT_TRUE(ConnectionError::connection_closed({}).to_string().starts_with("aborted by peer: "));
  EXPECT_TRUE(ConnectionError::application_closed({}).to_string().starts_with("closed by peer: "));
}

TEST(PathErrors, DisplayTextsAreExact) {
  EXPECT_EQ(PathError(PathError::Kind::MultipathNotNegotiated).to_string(),
            "multipath extension not negotiated");
  EXPECT_EQ(PathError(PathError::Kind::RemoteCidsExhausted).to_string(), "remoted CIDs exhausted");
  const auto bad = PathError::invalid_remote_address(SocketAddr{Ipv4Addr{{192, 0, 2, 7}}, 4433});
  EXPECT_EQ(bad.to_string(), "invalid remote address");
  // The address shows up here but not in the display text above, so logs can name it while users
  // see the plain sentence.
  EXPECT_EQ(bad.debug(), "InvalidRemoteAddress(192.0.2.7:4433)");
  // These functions return const char*, so EXPECT_STREQ is needed to compare characters rather
  // than pointers. The capital M differs from PathError's text and is part of what is checked.
  EXPECT_STREQ(to_string(ClosePathError::MultipathNotNegotiated),
               "Multipath extension not negotiated");
  EXPECT_STREQ(to_string(ClosePathError::LastOpenPath), "last open path");
}

TEST(Events, QueueBeforeStreamsBeforeTheFinalError) {
  EventQueue q;
  q.push_back(Event{Event::Connected{}});
  bool stream_pending = true;
  std::optional<ConnectionError> owed = ConnectionError::timed_out();
  // Yields one event and then nullopt, as the flag is cleared on the first call.
  auto poll_stream = [&]() -> std::optional<StreamEvent> {
    if (!stream_pending) return std::nullopt;
    stream_pending = false;
    return StreamEvent{StreamEvent::Kind::Opened, Dir::Bi, {}, 0};
  };
  // std::exchange hands out the error and leaves nullopt behind, so a later call finds nothing
  // owed.
  auto take_error = [&] { return std::exchange(owed, std::nullopt); };
  // All three sources are ready at this point, so the results of the successive calls show their
  // priority.
  EXPECT_EQ(next_event(q, poll_stream, take_error), Event{Event::Connected{}});
  EXPECT_TRUE(std::holds_alternative<StreamEvent>(next_event(q, poll_stream, take_error)->v));
  EXPECT_EQ(next_event(q, poll_stream, take_error),
            Event{Event::ConnectionLost{ConnectionError::timed_out()}});
  EXPECT_FALSE(next_event(q, poll_stream, take_error)) << "the error is handed out once";
}

TEST(Stats, DiscardedPathsStayInTheConnectionTotals) {
  StatsTable t;
  t.path_stats_entry(PathId::ZERO).udp_tx.on_io(3, 3600);
  PathStats& p1 = t.path_stats_entry(PathId{1});
  p1.udp_rx.on_io(2, 100);
  p1.lost_packets = 4;
  p1.frame_tx.record(FrameType(FrameKind::Ping));
  p1.cwnd = 99999;
  // A copy taken while both paths are still in the table, to compare with the totals after the
  // discard.
  const ConnectionStats before = t.stats();
  auto last = t.discard(PathId{1});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->lost_packets, 4u);
  EXPECT_EQ(t.find(PathId{1}), nullptr);
  const ConnectionStats after = t.stats();
  EXPECT_EQ(after.udp_tx, before.udp_tx);
  // Path 0 received nothing, so this total is all path 1's: 2 datagrams and 100 bytes from 1 on_io
  // call.
  EXPECT_EQ(after.udp_rx, (UdpStats{2, 100, 1}));
  EXPECT_EQ(after.lost_packets, 4u);
  EXPECT_EQ(after.frame_tx.get(FrameStats::PING), 1u);
  // The second discard returns nothing, so the same counters cannot be added to the totals twice.
  EXPECT_FALSE(t.discard(PathId{1})) << "a path is folded in once";
}

TEST(Stats, CountersSaturate) {
  UdpStats u{UINT64_MAX - 1, UINT64_MAX, 0};
  // Plain 64-bit addition would wrap here: UINT64_MAX - 1 plus 5 gives 3, and UINT64_MAX plus 5
  // gives 4.
  u.on_io(5, 5);
  EXPECT_EQ(u.datagrams, UINT64_MAX);
  EXPECT_EQ(u.bytes, UINT64_MAX);
  // ios counts calls to on_io, not datagrams, so it rises by 1 although 5 were reported.
  EXPECT_EQ(u.ios, 1u);
}

}  // namespace
}  // namespace quorel_proto
